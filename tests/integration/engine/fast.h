// Engine options for tests (a clock 100 times faster, no request pacing) and a wait for a condition.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "engine/options.h"

namespace zf::testing {

inline EngineOptions fast_options(double scale = 100) {
  EngineOptions o;
  o.clock = std::make_shared<ScaledClock>(scale);
  o.time_scale = scale;
  o.session.min_gap = 0;  // pacing is not what these tests look at
  o.session.jitter = {0, 0};
  o.session.timeout = 5;
  o.session.connect_timeout = 2;
  return o;
}

// Waits up to `seconds` of real time for cond.
inline bool eventually(const std::function<bool()>& cond, double seconds = 10) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

}  // namespace zf::testing
