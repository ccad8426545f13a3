// Timing of the engine. Production uses these constants unchanged; tests shrink them or speed up the clock so that
// hours of schedule run in seconds.
#pragma once
#include <memory>

#include "base/clock.h"
#include "funpay/session.h"

namespace zf {

struct EngineOptions {
  std::shared_ptr<const Clock> clock = system_clock();
  // Engine seconds per real second: every wait of the engine lasts its time divided by this (tests only).
  double time_scale = 1;

  double RAISE_PERIOD = 14400;
  double ORDERS_SWEEP = 600;
  double SRAS_EVERY = 3600;
  double CATS_EVERY = 3600;
  int BASELINE_PAGES = 30;
  size_t SEEN_ORDERS_KEEP = 5000;
  size_t SEEN_MSGS_KEEP = 5000;
  double TICK = 1;                 // the worker's loop round
  double BACKOFF_START = 5, BACKOFF_MAX = 60;
  double ERROR_RETRY = 30;
  double NO_WAIT_NAMED = 1800;     // a refused raise whose message names no time
  double GAMES_TTL = 3600;
  double POLL_PENALTY = 600;

  // The marketplace session's pacing and time-outs; never lowered outside tests.
  funpay::SessionOptions session;
};

// A Clock that runs `scale` times faster than the wall clock, from the moment it is made (tests only).
class ScaledClock final : public Clock {
 public:
  explicit ScaledClock(double scale, double start = wall_now()) : scale_(scale), start_(start), real0_(wall_now()) {}
  double now() const override { return start_ + (wall_now() - real0_) * scale_; }

 private:
  double scale_, start_, real0_;
};

}  // namespace zf
