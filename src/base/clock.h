// Injectable time: the engine and tools take a Clock so tests can run hours of schedule in milliseconds.
#pragma once
#include <chrono>
#include <ctime>
#include <memory>

namespace zf {

// Seconds since the Unix epoch with fraction.
inline double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Calendar fields of a moment, in the local time zone and in UTC (the C library's thread-safe forms differ by system).
inline std::tm local_tm(std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  return tm;
}
inline std::tm utc_tm(std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &t);
#else
  gmtime_r(&t, &tm);
#endif
  return tm;
}

class Clock {
 public:
  virtual ~Clock() = default;
  virtual double now() const = 0;  // seconds since the Unix epoch
};

class SystemClock final : public Clock {
 public:
  double now() const override { return wall_now(); }
};

inline std::shared_ptr<const Clock> system_clock() {
  static auto c = std::make_shared<SystemClock>();
  return c;
}

}  // namespace zf
