// Pult: the seller's Telegram bot, reached through the hub. It subscribes to the engine's events, keeps the wanted
// ones in a bounded queue and hands them to the hub in a long-polling exchange; in the same exchange the hub hands
// back the seller's commands, which it carries out and acknowledges one by one. Publishing an event only queues it:
// no engine thread ever waits for the hub.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/json.h"
#include "remote/commands.h"
#include "remote/rules.h"

namespace zf {

class Combine;
class HubClient;

// Timing of the remote. Production uses these constants unchanged; tests shorten them.
struct PultOptions {
  std::shared_ptr<const Clock> clock = system_clock();
  std::function<int(double now)> local_hour = pult::local_hour;  // the hour the quiet hours are judged by
  double WAIT = 20.0;        // how long the hub may hold an exchange that carries no events
  double HUB_RETRY = 15.0;   // the pause after a hub error
  double RETRY_AFTER_ERROR = 30.0; // the pause after any other failure
};

class Pult {
 public:
  static constexpr size_t QUEUE_MAX = 100;
  static constexpr const char* TEST_TEXT = "Проверка пульта: комбайн на связи ✅";

  // Subscribes to the combine's events at once; the loop waits for start.
  Pult(Combine& combine, HubClient& hub, PultOptions options = {});
  ~Pult();  // unsubscribes, stops and joins the loop
  Pult(const Pult&) = delete;
  Pult& operator=(const Pult&) = delete;

  // Queues an event when it is wanted (any thread, never blocks on the hub).
  void emit(std::string_view kind, const Json& data);
  bool wants(std::string_view kind) const;
  bool quiet_now() const;
  pult::Config cfg() const;
  // The configuration plus linked (null before the first exchange), last_ok, last_error, queued and running.
  Json status() const;

  // Starts the loop thread "zf-pult" unless it runs; a loop still finishing after stop is waited for first.
  void start();
  // Asks the loop to end and returns; a held exchange is given up at once.
  void stop();
  // Waits up to `seconds` for the loop to end (true when it is not running).
  bool wait_stopped(double seconds) const;

  // The test message: a "trouble" event queued past every switch, the quiet hours and pult_on.
  void test_message();

 private:
  struct Inbox;
  void _loop(std::stop_token st);
  void _exchange(std::stop_token st);
  void _command(const Json& command);

  Combine& c_;
  HubClient& hub_;
  std::shared_ptr<Inbox> in_;  // shared with the events subscription: a publish in flight may outlive the Pult
  const PultOptions& o_;       // the inbox's
  int sub_ = 0;

  mutable std::mutex status_mu_;
  std::optional<bool> linked_;
  double last_ok_ = 0;
  std::string last_error_;

  std::optional<uint64_t> sent_rev_;  // the loop thread's own
  std::mutex life_mu_;                // start and stop
  std::jthread thread_;
};

}  // namespace zf
