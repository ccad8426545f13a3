// Injectable time: the engine and tools take a Clock so tests can run hours of schedule in milliseconds.
#pragma once
#include <chrono>
#include <memory>

namespace zf {

// Seconds since the Unix epoch with fraction.
inline double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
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
