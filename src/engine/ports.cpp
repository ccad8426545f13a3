/*
 * Implements the small pieces each account's worker leans on: settings with fallbacks, stop and
 * resume signalling, the memory of handled orders and messages, and the error count behind the
 * journal. Pieces that change at run time guard their state with a mutex of their own. The seen
 * memory works on maps in RAM: load() fills them, the parts query and mark them, and persist()
 * prunes them and writes them back, so marks made after the last persist() do not survive a
 * restart.
 */
#include "engine/ports.h"

#include <algorithm>
#include <chrono>

#include "base/text.h"
#include "store/settings_schema.h"
#include "store/state.h"

namespace zf {

// ---------------------------------------------------------------- StateMemory

Json StateMemory::get(std::string_view key, const Json& def) const { return state_.get(key, def); }
bool StateMemory::has(std::string_view key) const { return state_.has(key); }
void StateMemory::set(std::string_view key, Json value) { state_.set(key, std::move(value)); }
void StateMemory::update(const Json& values) { state_.update(values); }

// ---------------------------------------------------------------- Settings

const Json& Settings::defaults() {
  // Built once on first use and unchanged afterwards, so the readers below can keep iterators into
  // it without a lock.
  static const Json d = settings::every_default();
  return d;
}

Json Settings::_get(std::string_view key) const {
  // Only null falls through to the default: a stored false, 0 or empty string wins. A key known to
  // neither side gives null.
  Json v = source_ ? source_(key) : Json(nullptr);
  if (!v.is_null()) return v;
  auto it = defaults().find(key);
  return it == defaults().end() ? Json(nullptr) : *it;
}

bool Settings::flag(std::string_view key) const {
  Json holder = {{"v", _get(key)}};
  auto d = defaults().find(key);
  return json::flag(holder, "v", d != defaults().end() && d->is_boolean() && d->get<bool>());
}

double Settings::number(std::string_view key) const {
  Json v = _get(key);
  // Text is not parsed as a number: a stored "5" with a default of 3 reads as 3.
  if (v.is_number()) return v.get<double>();
  auto d = defaults().find(key);
  return d != defaults().end() && d->is_number() ? d->get<double>() : 0;
}

std::string Settings::text(std::string_view key) const { return json::str(Json{{"v", _get(key)}}, "v"); }

Json Settings::list(std::string_view key) const {
  Json v = _get(key);
  return v.is_array() ? v : Json::array();
}

Json Settings::object(std::string_view key) const {
  Json v = _get(key);
  return v.is_object() ? v : Json::object();
}

// ---------------------------------------------------------------- AccountInfo

AccountInfo::AccountInfo(Json account) : acc_(std::move(account)) {}

void AccountInfo::set(Json account) {
  std::lock_guard lk(mu_);
  acc_ = std::move(account);
}

Json AccountInfo::get() const {
  std::lock_guard lk(mu_);
  // The copy is made under the lock, so the caller can read it while set() replaces the record.
  return acc_;
}

bool AccountInfo::flag(std::string_view name) const {
  std::lock_guard lk(mu_);
  auto it = acc_.find(name);
  return it == acc_.end() || !it->is_boolean() || it->get<bool>();
}

// ---------------------------------------------------------------- Lifeline

void Lifeline::request_stop() {
  // The flag is atomic, yet it is set under the mutex: otherwise a waiter that has just tested its
  // condition and not yet gone to sleep would miss the notification.
  std::lock_guard lk(mu_);
  stopping_ = true;
  resume_ = true;
  cv_.notify_all();
}

bool Lifeline::wait(double seconds) {
  // With a scale of 60, wait(30) sleeps half a second. A negative time counts as zero, which makes
  // the call a plain check of the stop.
  auto real = std::chrono::duration<double>(std::max(seconds, 0.0) / scale_);
  std::unique_lock lk(mu_);
  // resume() notifies the same condition variable; testing only the stop here keeps it from
  // cutting an ordinary wait short.
  cv_.wait_for(lk, real, [this] { return stopping_.load(); });
  return !stopping_;
}

// Must come before the pause becomes visible: a resume() arriving before wait_resume() then leaves
// the flag set and the wait returns at once. Clearing later would wipe that signal out.
void Lifeline::clear_resume() {
  std::lock_guard lk(mu_);
  resume_ = false;
}

void Lifeline::resume() {
  std::lock_guard lk(mu_);
  resume_ = true;
  cv_.notify_all();
}

void Lifeline::wait_resume() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return resume_ || stopping_; });
}

void Lifeline::report_halt(std::exception_ptr halt) {
  std::lock_guard lk(mu_);
  // The first halt wins; later ones are dropped until take_halt() empties the slot.
  if (!halt_) halt_ = std::move(halt);
}

bool Lifeline::halted() const {
  std::lock_guard lk(mu_);
  return halt_ != nullptr;
}

std::exception_ptr Lifeline::take_halt() {
  std::lock_guard lk(mu_);
  return std::exchange(halt_, nullptr);
}

// ---------------------------------------------------------------- SeenMemory

namespace {

// Strings matter most here because persist() writes message ids as text. Text that does not start
// with a number, or overflows, gives 0.
int64_t _id_of(const Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number()) return static_cast<int64_t>(v.get<double>());
  if (v.is_string()) try {
      return std::stoll(v.get<std::string>());
    } catch (...) {
    }
  return 0;
}

}  // namespace

SeenMemory::SeenMemory(Memory& memory, std::string aid, const EngineOptions& options)
    : state_(memory), aid_(std::move(aid)), options_(options) {}

// Replaces everything held in RAM, so it belongs before the first mark() or note_msg(). The stored
// values are fetched before the lock is taken.
void SeenMemory::load() {
  Json orders = state_.get("seen_orders:" + aid_, Json::object());
  Json msgs = state_.get("seen_msgs:" + aid_, Json::object());
  std::lock_guard lk(mu_);
  orders_.clear();
  msgs_.clear();
  msgs_order_.clear();
  double now = options_.clock->now();
  if (orders.is_array()) {
    // An earlier build kept a plain list of ids.
    for (auto& id : orders)
      if (id.is_string()) orders_[id.get<std::string>()] = now;
  } else if (orders.is_object()) {
    for (auto& [id, t] : orders.items()) orders_[id] = t.is_number() ? t.get<double>() : now;
  }
  if (msgs.is_object())
    for (auto& [node, id] : msgs.items()) {
      msgs_[node] = _id_of(id);
      // The deque holds the same nodes as the map and decides which go first, so every insertion
      // must reach both.
      msgs_order_.push_back(node);
    }
}

bool SeenMemory::seen(const std::string& order_id) const {
  std::lock_guard lk(mu_);
  return orders_.count(order_id) > 0;
}

void SeenMemory::mark(const std::string& order_id) {
  double now = options_.clock->now();
  std::lock_guard lk(mu_);
  orders_[order_id] = now;
}

void SeenMemory::forget(const std::string& order_id) {
  std::lock_guard lk(mu_);
  orders_.erase(order_id);
}

std::optional<int64_t> SeenMemory::last_msg(const std::string& node) const {
  std::lock_guard lk(mu_);
  auto it = msgs_.find(node);
  if (it == msgs_.end()) return std::nullopt;
  return it->second;
}

// Ids only rise: 100 after 120 leaves 120. An update does not move the chat in the deque, so
// pruning goes by when a chat was added, not by its latest message.
void SeenMemory::note_msg(const std::string& node, int64_t top) {
  std::lock_guard lk(mu_);
  auto it = msgs_.find(node);
  if (it == msgs_.end()) {
    msgs_[node] = top;
    msgs_order_.push_back(node);
  } else if (top > it->second) {
    it->second = top;
  }
}

void SeenMemory::persist() {
  Json orders = Json::object(), msgs = Json::object();
  {
    std::lock_guard lk(mu_);
    if (orders_.size() > options_.SEEN_ORDERS_KEEP) {
      std::vector<std::pair<double, std::string>> by_time;
      for (auto& [id, t] : orders_) by_time.emplace_back(t, id);
      size_t drop = by_time.size() - options_.SEEN_ORDERS_KEEP;
      // Puts the oldest entries in front without sorting the rest: with a cap of 1000 and 1003
      // orders, the first 3 are erased.
      std::nth_element(by_time.begin(), by_time.begin() + static_cast<long>(drop), by_time.end());
      for (size_t i = 0; i < drop; ++i) orders_.erase(by_time[i].second);
    }
    while (msgs_order_.size() > options_.SEEN_MSGS_KEEP) {
      msgs_.erase(msgs_order_.front());
      msgs_order_.pop_front();
    }
    for (auto& [id, t] : orders_) json::append_unique(orders, id, t);
    for (auto& node : msgs_order_) json::append_unique(msgs, node, std::to_string(msgs_[node]));
  }
  // Written after the lock is released, so seen() and mark() do not wait for the store.
  state_.update({{"seen_orders:" + aid_, std::move(orders)}, {"seen_msgs:" + aid_, std::move(msgs)}});
}

// ---------------------------------------------------------------- AccountLog

void AccountLog::log(const std::string& kind, const std::string& text, const Json& extra) {
  publish(Event::line(kind, text, extra));
}

void AccountLog::publish(Event e) {
  e.account_id = aid_;
  e.account = name_;
  // Level and time are taken from the event the bus hands back, not from the one passed in.
  Event out = bus_.publish(std::move(e));
  if (json::str(out.extra, "level") == "err") note_error(out.at);
}

void AccountLog::note_error(double at) {
  constexpr double KEEP = 3600;
  constexpr size_t MOST = 10000;  // a failure loop must not grow this without bound
  std::lock_guard lk(mu_);
  errors_.push_back(at);
  while (!errors_.empty() && (errors_.front() < at - KEEP || errors_.size() > MOST)) errors_.pop_front();
}

int64_t AccountLog::errors_since(double since) const {
  std::lock_guard lk(mu_);
  // Old entries are removed only when a new error is noted, so after a quiet spell the time filter
  // is what keeps them out of the count.
  return std::count_if(errors_.begin(), errors_.end(), [&](double t) { return t >= since; });
}

bool is_closed_status(const std::string& status) {
  // The markers are lower-case fragments, so "Refunded" matches through "refund". An empty status
  // is not closed.
  std::string low = utf8::lower(status);
  for (auto* s : CLOSED_STATUSES)
    if (low.find(s) != std::string::npos) return true;
  return false;
}

}  // namespace zf
