/*
 * Runs the exchange between the engine and the hub on one thread. The event subscription filters
 * and queues into the Inbox; each turn of the loop takes the whole queue, posts it, records the
 * result for status() and carries out the commands in the answer, acknowledging each. Three
 * mutexes split the state: the Inbox's guards the queue and the loop's flags, status_mu_ the
 * outcome of the last exchange, life_mu_ the thread object. Start and stop may alternate, and the
 * queue survives a stop.
 */
#include "remote/pult.h"

#include <chrono>
#include <condition_variable>
#include <deque>

#include "base/hub_error.h"
#include "base/log.h"
#include "base/text.h"
#include "base/threads.h"
#include "engine/combine.h"
#include "engine/events.h"
#include "hub/hub_client.h"

namespace zf {
namespace {

auto _log() { return log::get("zf.pult"); }

// Negative pauses become 0 and fractions of a millisecond are cut off: 0.0015 s gives 1 ms.
std::chrono::milliseconds _ms(double seconds) {
  return std::chrono::milliseconds(static_cast<int64_t>(std::max(0.0, seconds) * 1000));
}

}  // namespace

// The queue and the loop's wake-up: all that an events publisher touches.
struct Pult::Inbox {
  Inbox(Combine& combine, PultOptions options) : c(combine), o(std::move(options)) {}
  Combine& c;
  const PultOptions o;
  // A plain condition variable and a stop flag under one mutex: the stop-token waits of condition_variable_any were
  // seen to deadlock against request_stop in the Windows build.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Json> queue;
  bool woken = false;
  bool running = false;
  bool stopping = false;

  // Under the lock: a full queue drops its oldest entry.
  void push_locked(Json event) {
    queue.push_back(std::move(event));
    while (queue.size() > QUEUE_MAX) queue.pop_front();
    woken = true;
  }
  // The filter and the cleaning run before the lock is taken, so the mutex is held only for the
  // push. The hour is judged when the event is emitted, not when it is sent.
  void emit(std::string_view kind, const Json& data) {
    if (!pult::wants(pult::config(c.settings()), kind, o.local_hour(o.clock->now()))) return;
    Json event = {{"kind", std::string(kind)}, {"at", o.clock->now()}, {"data", pult::clean_data(data)}};
    {
      std::lock_guard lk(mu);
      push_locked(std::move(event));
    }
    cv.notify_all();
  }
  std::vector<Json> take() {
    std::lock_guard lk(mu);
    // Reset under the same lock that empties the queue: an event pushed after this sets the flag
    // anew, and the next wait returns at once.
    woken = false;
    std::vector<Json> out(std::make_move_iterator(queue.begin()), std::make_move_iterator(queue.end()));
    queue.clear();
    return out;
  }
  // Back at the front in their order; when that overflows, the newest entries are the ones dropped.
  void put_back(std::vector<Json>& taken) {
    std::lock_guard lk(mu);
    queue.insert(queue.begin(), std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
    while (queue.size() > QUEUE_MAX) queue.pop_back();
  }
  // Until woken, stopped or the time is up.
  void wait(double seconds) {
    std::unique_lock lk(mu);
    // A new event ends the pause early, so after an error it also triggers the next attempt.
    cv.wait_for(lk, _ms(seconds), [this] { return woken || stopping; });
  }
  void set_stopping(bool on) {
    {
      // The flag changes under the mutex so that a waiter which has just tested its condition, but
      // does not sleep yet, cannot miss the notification.
      std::lock_guard lk(mu);
      stopping = on;
    }
    cv.notify_all();
  }
};

// in_ must stay declared before o_ in the class, since o_ is bound to the options inside the
// inbox. The subscription captures the shared inbox and not this, and events without data are not
// queued.
Pult::Pult(Combine& combine, HubClient& hub, PultOptions options)
    : c_(combine), hub_(hub), in_(std::make_shared<Inbox>(combine, std::move(options))), o_(in_->o) {
  sub_ = c_.events().subscribe(
      REMOTE_EVENTS, [in = in_](const Event& e) {
        if (!e.data.is_null()) in->emit(event_name(e.type), e.data);
      },
      {.name = "remote"});
}

Pult::~Pult() {
  // Unsubscribed before the loop is stopped, so the engine stops feeding the queue first.
  c_.events().unsubscribe(sub_);
  std::lock_guard lk(life_mu_);
  if (thread_.joinable()) {
    // The stop is requested before the wake-up: woken the other way round, the loop could find no
    // stop requested yet and begin another exchange.
    thread_.request_stop();
    in_->set_stopping(true);
    thread_.join();
  }
}

void Pult::emit(std::string_view kind, const Json& data) { in_->emit(kind, data); }

bool Pult::wants(std::string_view kind) const {
  return pult::wants(cfg(), kind, o_.local_hour(o_.clock->now()));
}

bool Pult::quiet_now() const {
  pult::Config c = cfg();
  return pult::quiet_at(o_.local_hour(o_.clock->now()), c.quiet_from, c.quiet_to);
}

pult::Config Pult::cfg() const { return pult::config(c_.settings()); }

// The two locks are taken one after the other, not nested, so the exchange fields and the queue
// fields may come from slightly different moments.
Json Pult::status() const {
  Json s = cfg().to_json();
  {
    std::lock_guard lk(status_mu_);
    s["linked"] = linked_ ? Json(*linked_) : Json(nullptr);
    s["last_ok"] = last_ok_;
    s["last_error"] = last_error_;
  }
  std::lock_guard lk(in_->mu);
  s["queued"] = in_->queue.size();
  s["running"] = in_->running;
  return s;
}

void Pult::start() {
  std::lock_guard lk(life_mu_);
  if (thread_.joinable()) {
    if (!thread_.get_stop_token().stop_requested()) return;  // runs already
    // A stopped loop may still be finishing a command. It has to be joined before the flags below
    // are set, because its last act is to clear running.
    thread_.join();
  }
  {
    std::lock_guard ilk(in_->mu);
    // Set before the thread exists, so wait_stopped called right after start does not report a
    // loop that has not begun as ended. A stopping flag left from the last stop would make every
    // pause return at once.
    in_->running = true;
    in_->stopping = false;
  }
  thread_ = spawn_thread("zf-pult", [this](std::stop_token st) { _loop(st); });
}

void Pult::stop() {
  std::lock_guard lk(life_mu_);
  if (!thread_.joinable()) return;
  thread_.request_stop();  // gives up a held exchange
  in_->set_stopping(true);  // wakes the waits
}

bool Pult::wait_stopped(double seconds) const {
  std::unique_lock lk(in_->mu);
  // Shares the condition variable with the loop's pauses, which is why notifications go to all
  // waiters. Before the first start it returns true immediately.
  return in_->cv.wait_for(lk, _ms(seconds), [this] { return !in_->running; });
}

void Pult::test_message() {
  {
    std::lock_guard lk(in_->mu);
    in_->push_locked({{"kind", "trouble"}, {"at", o_.clock->now()}, {"data", {{"text", TEST_TEXT}}}});
  }
  in_->cv.notify_all();
}

void Pult::_loop(std::stop_token st) {
  while (!st.stop_requested()) {
    try {
      _exchange(st);
    } catch (const std::exception& e) {
      // Nothing of one turn may end the loop.
      _log()->error("pult: {}", e.what());
      // Keeps a lasting failure from spinning the loop; stop still ends the pause through the
      // stopping flag.
      in_->wait(o_.RETRY_AFTER_ERROR);
    }
  }
  {
    std::lock_guard lk(in_->mu);
    in_->running = false;
  }
  in_->cv.notify_all();
}

void Pult::_exchange(std::stop_token st) {
  std::vector<Json> events = in_->take();
  // With events in hand the hub is asked to answer at once; with none it may hold the request for
  // WAIT, which paces an idle loop.
  const double wait = events.empty() ? o_.WAIT : 0.0;
  Json body = {{"events", Json(events)}, {"wait", wait}};
  // The revision is read before the settings: a change landing in between makes the remembered
  // number too old, so the block is sent once more rather than missed.
  const uint64_t rev = c_.settings_rev();
  const bool with_settings = !sent_rev_ || *sent_rev_ != rev;
  if (with_settings) body["settings"] = pult::settings_block(c_.settings());
  HubCall call = HubCall::of(std::move(body));
  call.timeout = HubClient::TIMEOUT + wait;  // the hold comes on top of the usual answer time
  call.stop = st;

  Json answer;
  try {
    answer = hub_._call("POST", "/client/pult", call);
  } catch (const HubError& e) {
    // Returned to the front of the queue before anything else, even when stop caused the failure,
    // so these events go out with the next exchange or after a restart.
    in_->put_back(events);
    if (st.stop_requested()) return;  // given up by stop: no failure of the hub
    {
      std::lock_guard lk(status_mu_);
      last_error_ = e.message();
    }
    in_->wait(o_.HUB_RETRY);
    return;
  } catch (const std::exception& e) {
    _log()->warn("pult: {}", e.what());
    {
      std::lock_guard lk(status_mu_);
      last_error_ = utf8::cut(e.what(), 200);
    }
    in_->wait(o_.RETRY_AFTER_ERROR);
    return;
  }
  // Remembered only once the hub has it: a failed exchange must not lose a settings change.
  if (with_settings) sent_rev_ = rev;
  {
    std::lock_guard lk(status_mu_);
    last_ok_ = o_.clock->now();
    last_error_.clear();
    linked_ = json::flag(answer, "linked", false);
  }
  // An answer without a command list still counts as a successful exchange; the status above is
  // already updated.
  if (!answer.is_object() || !answer.contains("commands") || !answer["commands"].is_array()) return;
  // Commands run on this thread in the order given, so the next exchange starts only after the
  // last one has been carried out.
  for (auto& cmd : answer["commands"]) _command(cmd);
}

void Pult::_command(const Json& cmd) {
  std::string kind = json::str(cmd, "kind");
  // A missing or non-numeric id is acknowledged as 0; the command itself is still carried out.
  int64_t id = cmd.is_object() && cmd.contains("id") && cmd["id"].is_number() ? cmd["id"].get<int64_t>() : 0;
  pult::Outcome out = pult::carry_out(c_, cmd);
  try {
    hub_._call("POST", "/client/pult/ack",
               HubCall::of({{"id", id}, {"ok", out.ok}, {"result", utf8::cut(out.result, 500)}}));
  } catch (const std::exception& e) {
    // A HubError carries its own message(), which is logged in place of what().
    const auto* he = dynamic_cast<const HubError*>(&e);
    _log()->warn("pult ack: {}", he ? he->message() : std::string(e.what()));
  }
  std::string text = "Команда из Telegram «" + kind + "»: " + (out.ok ? "выполнена" : "не удалась — " + out.result);
  c_.events().publish(Event::line(out.ok ? "info" : "warn", text));
}

}  // namespace zf
