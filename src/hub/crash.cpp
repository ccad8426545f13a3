/*
 * Turns an exception into a JSON crash report and posts it to the hub from a detached thread.
 * install() stores the hub, journal and clock in one process-wide State and hooks std::terminate
 * and the thread error hook, both of which end in report(). From there _report logs, applies the
 * hourly limit, builds the body on the failing thread and passes it to _send. Two mutexes split
 * the state: mu covers the configuration and send times, flight_mu the count of running sends that
 * wait_sends watches.
 */
#include "hub/crash.h"

#include <cxxabi.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <typeinfo>

#include "base/version.h"
#include "base/log.h"
#include "base/text.h"
#include "base/threads.h"
#include "hub/hub_client.h"
#include "platform/env.h"

namespace zf::crash {
namespace {

constexpr double HOUR = 3600;
constexpr size_t TRACE_KEEP = 20000;
constexpr size_t JOURNAL_KEEP = 20000;
constexpr auto MAIN_SEND_WAIT = std::chrono::seconds(5);

struct State {
  std::mutex mu;
  std::shared_ptr<HubClient> hub;
  JournalSource journal;
  std::shared_ptr<const Clock> clock = system_clock();
  std::deque<double> sent;
  bool hooks = false;
  std::terminate_handler prev_terminate = nullptr;
  std::thread::id main_thread;

  std::mutex flight_mu;
  std::condition_variable flight_cv;
  int in_flight = 0;
};

// Never destroyed: a detached sender may still run while the process exits.
State& _st() {
  static State* s = new State;
  return *s;
}

// Keeps the last n code points, not bytes, so a cut never splits a UTF-8 character. With n =
// 20000, a text of 20500 code points loses its first 500.
std::string _tail(std::string_view s, size_t n) {
  if (utf8::length(s) <= n) return std::string(s);
  std::u32string cps = utf8::decode(s);
  return utf8::encode(std::u32string_view(cps).substr(cps.size() - n));
}

std::string _demangle(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = status == 0 && d ? d : name;
  std::free(d);
  return out;
}

// Rethrows to get at the dynamic type. A std::runtime_error("x") gives "std::runtime_error: x",
// while a thrown int has no text and gives "int: ".
std::string _describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return _demangle(typeid(x).name()) + ": " + x.what();
  } catch (...) {
    auto* t = abi::__cxa_current_exception_type();
    return (t ? _demangle(t->name()) : std::string("unknown")) + ": ";
  }
}

std::string _current_trace() {
  std::string out;
  for (auto& f : platform::env().stack_frames(64)) {
    if (!out.empty()) out += '\n';
    out += f;
  }
  return out;
}

std::string _os_version() { return utf8::cut(platform::env().os_version(), 120); }

// A journal that throws costs the report only its journal field. Entries arrive oldest first, so
// cutting from the front keeps the newest.
std::string _journal_text(const JournalSource& journal) {
  if (!journal) return {};
  try {
    std::string out;
    for (const auto& e : journal(JOURNAL_LINES)) {
      if (!out.empty()) out += '\n';
      out += json::str(e, "kind") + ": " + json::str(e, "text");
    }
    return _tail(out, JOURNAL_KEEP);
  } catch (...) {
    return {};
  }
}

void _send(std::shared_ptr<HubClient> hub, Json report) {
  auto& s = _st();
  {
    std::lock_guard lk(s.flight_mu);
    // Counted before the thread starts, so a wait_sends right after report() already sees this
    // send.
    ++s.in_flight;
  }
  auto done = [] {
    auto& s = _st();
    std::lock_guard lk(s.flight_mu);
    --s.in_flight;
    s.flight_cv.notify_all();
  };
  try {
    spawn_thread("zf-crash", [hub = std::move(hub), report = std::move(report), done] {
      // Nothing may escape this body: it would reach the thread error hook and set off a report
      // about the failed report.
      try {
        hub->crash(report);
      } catch (const std::exception& e) {
        log::get("zf.crash")->debug("crash report не ушёл: {}", e.what());
      } catch (...) {
      }
      done();
    }).detach();
  } catch (...) {
    // No thread started, so the count is taken back here; otherwise wait_sends would run to its
    // limit.
    done();
  }
}

void _on_terminate() {
  static std::atomic<bool> entered{false};
  auto& s = _st();
  // Only the first thread to get here reports. A second one, or a terminate raised while
  // reporting, goes straight to the previous handler.
  if (!entered.exchange(true)) {
    if (auto e = std::current_exception()) {
      std::string name = current_thread_name();
      std::string where = std::this_thread::get_id() == s.main_thread ? "main" : "thread:" + (name.empty() ? "?" : name);
      report(where, e);
      // The process ends right after: give the report its chance to leave.
      wait_sends(std::chrono::duration_cast<std::chrono::milliseconds>(MAIN_SEND_WAIT));
    }
  }
  if (s.prev_terminate) s.prev_terminate();
  std::abort();
}

void _chain_hooks() {
  auto& s = _st();
  // install() calls this with mu held, which makes the check and the set one step. Chaining twice
  // would make _on_terminate its own previous handler.
  if (s.hooks) return;
  s.hooks = true;
  s.main_thread = std::this_thread::get_id();
  s.prev_terminate = std::set_terminate(&_on_terminate);
  auto prev = std::make_shared<ThreadErrorHook>();
  *prev = set_thread_error_hook([prev](const std::string& name, std::exception_ptr e) {
    report("thread:" + (name.empty() ? std::string("?") : name), e);
    if (*prev) (*prev)(name, e);
  });
}

}  // namespace

void install(std::shared_ptr<HubClient> hub, JournalSource journal, std::shared_ptr<const Clock> clock) {
  auto& s = _st();
  {
    std::lock_guard lk(s.mu);
    s.hub = std::move(hub);
    s.journal = std::move(journal);
    s.clock = clock ? std::move(clock) : system_clock();
    _chain_hooks();
  }
}

namespace {

Json _build(std::string_view where, const std::string& description, std::string trace, const JournalSource& journal) {
  // Has to run on the reporting thread, since the sender thread's stack would say nothing about
  // the error.
  if (trace.empty()) trace = _current_trace();
  return Json{{"where", utf8::cut(utf8::sanitize(where), 200)},
              {"message", utf8::cut(utf8::sanitize(description), 2000)},
              {"trace", _tail(utf8::sanitize(trace), TRACE_KEEP)},
              {"journal", _journal_text(journal)},
              {"version", APP_VERSION},
              {"os_version", utf8::sanitize(_os_version())}};
}

void _report(std::string_view where, const std::string& description, std::string trace) {
  auto& s = _st();
  std::string w = utf8::cut(utf8::sanitize(where), 200);
  log::get("zf.crash")->error("Падение ({}): {}", w, utf8::cut(utf8::sanitize(description), 2000));
  std::shared_ptr<HubClient> hub;
  JournalSource journal;
  {
    // Hub and journal are copied out under the lock and used after it, so a slow journal blocks no
    // other reporter and a concurrent reset() cannot free the hub in use.
    std::lock_guard lk(s.mu);
    if (!s.hub) return;  // only logged; no slot of the hourly limit used
    // A sliding window: with sends at 0, 10, 20, 30 and 40 s, a sixth report at 3599 s is dropped,
    // but at 3600 s the first entry expires and it goes out. A slot stays used even if the send
    // fails later.
    double now = s.clock->now();
    while (!s.sent.empty() && now - s.sent.front() >= HOUR) s.sent.pop_front();
    if (s.sent.size() >= size_t(PER_HOUR)) return;
    s.sent.push_back(now);
    hub = s.hub;
    journal = s.journal;
  }
  _send(std::move(hub), _build(w, description, std::move(trace), journal));
}

}  // namespace

// error must not be null, because _describe rethrows it. A failure while building yields an empty
// object.
Json build_report(std::string_view where, std::exception_ptr error, std::string trace,
                  const JournalSource& journal) noexcept {
  try {
    return _build(where, _describe(error), std::move(trace), journal);
  } catch (...) {
    return Json::object();
  }
}

void report(std::string_view where, std::exception_ptr error, std::string trace) noexcept {
  if (!error) return;
  try {
    _report(where, _describe(error), std::move(trace));
  } catch (...) {
    // A crash report must never cause a failure of its own.
  }
}

void report(std::string_view where, const std::exception& error, std::string trace) noexcept {
  try {
    _report(where, _demangle(typeid(error).name()) + ": " + error.what(), std::move(trace));
  } catch (...) {
  }
}

bool wait_sends(std::chrono::milliseconds limit) {
  auto& s = _st();
  std::unique_lock lk(s.flight_mu);
  return s.flight_cv.wait_for(lk, limit, [&] { return s.in_flight == 0; });
}

// Sends already running are left alone: each holds its own reference to the hub and still lowers
// in_flight.
void reset() {
  auto& s = _st();
  std::lock_guard lk(s.mu);
  s.hub.reset();
  s.journal = nullptr;
  s.clock = system_clock();
  s.sent.clear();
}

}  // namespace zf::crash
