// AccountWorker: one thread per started marketplace account, and the scheduler of its parts. It logs in, learns the
// categories, takes the one-time baseline, then loops once a second: raising, polling, delayed replies, order checks,
// rating restrictions, category refresh. Challenges pause it until the seller resumes; an expired key ends it. The
// parts (chat, orders, questionnaire, reviews, code commands) reach the outside only through the ports it hands them;
// none calls back into it.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "engine/chat.h"
#include "engine/code_command.h"
#include "engine/orders.h"
#include "engine/outbox.h"
#include "engine/ports.h"
#include "engine/questionnaire.h"
#include "engine/reviews.h"
#include "engine/sessions.h"

namespace zf {

class AccountWorker : public std::enable_shared_from_this<AccountWorker> {
 public:
  // What the engine hands a worker. previous: the account's earlier worker, still ending; this one starts its work
  // only once that one has ended, so two workers never act on one account. lot_work: where a sale's lot work goes
  // (none in tests of the parts).
  struct Deps {
    SharedPorts shared;
    const Settings& settings;
    Events& events;
    Memory& state;
    const EngineOptions& options;
    std::shared_ptr<Marketplace> market;
    std::shared_ptr<AccountWorker> previous;
    LotWork* lot_work = nullptr;
  };

  AccountWorker(Json account, Deps deps);
  ~AccountWorker();  // stops and joins (or lets go, when the worker's own thread drops the last reference)
  AccountWorker(const AccountWorker&) = delete;
  AccountWorker& operator=(const AccountWorker&) = delete;

  // Starts the thread; the worker must be owned by a shared_ptr. The thread keeps the worker alive until it ends.
  void start();
  // Sets the stop and the resume events: a worker paused on a challenge wakes up and ends.
  void request_stop();
  // Ends a challenge pause; the worker boots again.
  void resume();
  bool finished() const { return finished_.load(); }
  // Waits up to `seconds` of real time for the thread to end.
  bool wait_finished(double seconds) const;
  bool stopping() const { return life_.stopping(); }
  // No action by hand may go through this account: it has no session, is stopping or has ended, or its key expired.
  bool down() const;
  // The account waits on the anti-bot check, or a check met by another thread is still to be taken up.
  bool paused() const;

  void set_account(Json account) { account_.set(std::move(account)); }
  Json account() const { return account_.get(); }
  const std::string& aid() const { return aid_; }
  const std::string& name() const { return name_; }
  Marketplace& market() { return *market_; }
  const SeenMemory& seen() const { return seen_; }
  const Counters& counters() const { return counters_; }

  // The parts, for the engine's own methods (deliveries and messages by hand). Any thread.
  OrderDesk& orders() { return orders_; }
  Outbox& outbox() { return outbox_; }
  ChatHandler& chat() { return chat_; }
  // A challenge or an expired key met by another thread on this account: the worker loop takes it up.
  void report_halt(std::exception_ptr halt) { life_.report_halt(std::move(halt)); }
  // Runs an action of another thread on this account's session; a challenge or an expired key met there goes on to
  // the worker as well.
  template <typename F>
  auto by_hand(F&& f) {
    try {
      return f();
    } catch (const funpay::AccountHalt&) {
      report_halt(std::current_exception());
      throw;
    }
  }

  int raise_now();
  // The categories holding the account's lots, as last read.
  std::vector<funpay::Category> categories() const;
  // Reads the categories again now (after a new lot, so that its category is raised too); throws the marketplace's
  // errors.
  void refresh_categories();
  Json snapshot() const;
  std::string status() const;

  const double started_at;

 private:
  void _run();
  bool _await_previous();
  void _boot();
  void _baseline();
  void _loop();
  void _raise_step(double now);
  void _refresh_categories();
  void _refresh_categories_step();
  void _check_sras();
  void _challenge_pause(const funpay::Challenge& ch);
  void _set_status(const std::string& status, const std::string& detail);
  void _persist_raise();
  double _poll_interval(double now);
  double _now() const { return options_.clock->now(); }
  double _jitter(double lo, double hi);

  const std::string aid_;
  const std::string name_;
  PendingQueue& pending_;
  Alerts& alerts_;
  Directory& directory_;
  const Settings& settings_;
  Memory& state_;
  const EngineOptions& options_;
  std::shared_ptr<Marketplace> market_;
  std::shared_ptr<AccountWorker> previous_;

  AccountInfo account_;
  Lifeline life_;
  Counters counters_;
  SeenMemory seen_;
  AccountLog log_;
  Outbox outbox_;
  AccountContext ctx_;
  ChatHandler chat_;
  OrderDesk orders_;
  Questionnaires quest_;
  Reviews reviews_;
  CodeCommands codes_;

  mutable std::mutex mu_;  // guards status_, detail_, categories_, next_raise_
  std::string status_ = "starting", detail_;
  std::vector<funpay::Category> categories_;
  std::unordered_map<std::string, double> next_raise_;

  // When the marketplace last answered a poll and a raise: what the seller checks to see a stuck account.
  std::atomic<double> last_poll_ok_{0}, last_raise_ok_{0};
  double last_poll_ = 0, last_orders_ = 0, last_sras_ = 0, last_cats_ = 0, penalty_until_ = 0;
  std::mt19937_64 rng_{std::random_device{}()};
  std::atomic<bool> finished_{false};
  std::jthread thread_;
};

}  // namespace zf
