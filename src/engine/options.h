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
  double RETRY_AFTER_ERROR = 30;
  double NO_WAIT_NAMED = 1800;     // a refused raise whose message names no time
  double GAMES_TTL = 3600;
  double GAMES_RETRY = 60;        // the least wait after a failed category-map read
  double POLL_PENALTY = 600;
  double RESTART_WAIT = 120;      // real seconds a restarted account waits for its earlier worker to end

  // Chat handling: replies in one chat at least REPLY_GAP apart, the same text at least REPLY_COOLDOWN apart, at
  // most REPLY_FLOOD in REPLY_WINDOW (two bots answering each other stop there).
  double REPLY_COOLDOWN = 120;
  double REPLY_GAP = 6;
  size_t REPLY_FLOOD = 6;
  double REPLY_WINDOW = 600;
  double MANUAL_PAUSE = 600;      // silence in a chat after the seller wrote there by hand
  double WAKE_REPEAT = 600;       // a chat wakes the seller at most once in this time
  double VIEWING_REFRESH = 30;    // viewing lookups at most this often
  double VIEWING_ACTIVE = 900;    // for buyers who wrote within this time
  size_t VIEWING_BATCH = 20;
  size_t QUESTIONNAIRE_POLLED = 5;
  double SEND_RETRY = 4;          // one retry of a refused chat message after this
  double DELAY_THRESHOLD = 0.5;   // replies due later than this wait in the delayed queue
  double AI_NOTICE_EVERY = 3600;  // the AI-pause warning, once in this time for all accounts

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
