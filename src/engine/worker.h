// AccountWorker: one thread per started marketplace account. Logs in, learns the categories, takes the one-time
// baseline, then loops once a second: raising, polling, delayed replies, order checks, rating restrictions,
// category refresh. Challenges pause it until the seller resumes; an expired key ends it.
#pragma once
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "funpay/account_ops.h"
#include "funpay/session.h"

namespace zf {

class Combine;
class ChatHandler;
class OrderDesk;
class Questionnaires;

// Closed or refunded when the lower-case status contains one of these.
inline const char* const CLOSED_STATUSES[] = {"закрыт", "возврат", "closed", "refund"};
bool is_closed_status(const std::string& status);

class AccountWorker {
 public:
  AccountWorker(Combine& combine, Json account);
  ~AccountWorker();  // stops and joins
  AccountWorker(const AccountWorker&) = delete;
  AccountWorker& operator=(const AccountWorker&) = delete;

  void start();
  // Sets the stop and the resume events: a worker paused on a challenge wakes up and ends.
  void request_stop();
  // Ends a challenge pause; the worker boots again.
  void resume();
  bool finished() const { return finished_.load(); }
  bool stopping() const { return stop_.stop_requested(); }

  void set_account(Json account);
  Json account() const;
  bool flag(const char* name) const;

  const std::string& aid() const { return aid_; }
  const std::string& name() const { return name_; }
  std::shared_ptr<funpay::FunPaySession> session() const;

  Json log(const std::string& kind, const std::string& text, const Json& extra = Json::object());
  // The chat side (engine/chat.h): every chat text of the program goes through send_rich.
  ChatHandler& chat() { return *chat_; }
  bool send_rich(const std::string& node, const std::string& text);
  // Orders (engine/orders.h) and the buyer questionnaire (engine/questionnaire.h).
  // The delivery result; an empty node means the chat is read from the order page. Any thread.
  Json deliver(const Json& order, const Json& product, const Json& answers = Json::object(),
               const std::string& node = {});
  // Marks a manual pending item delivered; true when the "done" message reached the buyer. Any thread.
  bool manual_done(const Json& item, const std::string& text = {});
  void _questionnaire_start(const Json& order, const Json& product);
  bool _questionnaire_answer(const std::string& node, const std::string& text);
  OrderDesk& orders_desk() { return *orders_; }
  Questionnaires& questionnaires() { return *quest_; }
  Combine& combine() { return c_; }
  int raise_now();
  void refresh_categories();
  Json snapshot() const;
  std::string status() const;
  void _mark_seen(const std::string& order_id);
  void _forget_seen(const std::string& order_id);
  bool _seen(const std::string& order_id) const;
  void _persist();

  // Counters shown in the snapshot and summed by the Combine.
  std::atomic<int64_t> raised{0}, replied{0}, orders{0}, delivered{0}, errors{0};
  const double started_at;

 protected:
  friend class ChatHandler;
  void _run();
  void _boot();
  void _baseline();
  void _loop();
  void _raise_step(double now);
  void _check_sras();
  void _challenge_pause(const funpay::Challenge& ch);
  void _set_status(const std::string& status, const std::string& detail);
  double _poll_interval(double now);
  // Waits engine seconds; false when the stop event came first.
  bool _wait(double seconds);
  double _now() const;
  double _jitter(double lo, double hi);

  // Steps of the loop whose bodies belong to the chat and order handling.
  void _poll();
  void _flush_delayed(double now);

 public:
  void _check_orders();

 protected:
  Combine& c_;
  const std::string aid_;
  const std::string name_;

  mutable std::mutex mu_;  // guards acc_, status_, detail_, categories_, next_raise_, session_
  Json acc_;
  std::string status_ = "starting", detail_;
  std::vector<funpay::Category> categories_;
  std::unordered_map<std::string, double> next_raise_;
  std::shared_ptr<funpay::FunPaySession> session_;

  mutable std::mutex seen_mu_;  // guards the seen maps
  std::unordered_map<std::string, double> seen_orders_;
  std::unordered_map<std::string, std::string> seen_msgs_;
  std::deque<std::string> seen_msgs_order_;

  funpay::TagsMap tags_;
  double last_poll_ = 0, last_orders_ = 0, last_sras_ = 0, last_cats_ = 0, penalty_until_ = 0;

  std::stop_source stop_;
  std::mutex wake_mu_;
  std::condition_variable_any wake_;
  bool resume_flag_ = false;
  std::atomic<bool> finished_{false};
  std::mt19937_64 rng_{std::random_device{}()};
  std::unique_ptr<ChatHandler> chat_;
  std::unique_ptr<OrderDesk> orders_;
  std::unique_ptr<Questionnaires> quest_;
  std::jthread thread_;
};

}  // namespace zf
