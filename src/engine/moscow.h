// Marketplace dates are Moscow time: UTC+3, no daylight saving.
#pragma once
#include <chrono>
#include <cmath>
#include <string>

namespace zf::moscow {

inline constexpr double OFFSET = 3 * 3600.0;

// Start of the Moscow day that holds t.
inline double day_start(double t) { return std::floor((t + OFFSET) / 86400.0) * 86400.0 - OFFSET; }

inline std::chrono::year_month_day date_of(double t) {
  auto days = static_cast<long>(std::floor((t + OFFSET) / 86400.0));
  return std::chrono::year_month_day{std::chrono::sys_days{std::chrono::days{days}}};
}

// "2026-12-15"
inline std::string iso_day(double t) {
  auto d = date_of(t);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return buf;
}

// Seconds since the epoch of a Moscow wall time; the date must be valid.
inline double at(std::chrono::year_month_day d, int hour, int minute) {
  return std::chrono::sys_days{d}.time_since_epoch().count() * 86400.0 + hour * 3600.0 + minute * 60.0 - OFFSET;
}

}  // namespace zf::moscow
