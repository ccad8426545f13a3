// Crash reports: unhandled errors of the main thread and of every thread started by spawn_thread, and errors the
// engine caught but should never have seen, go to the hub with the newest journal lines. Reporting never throws and
// never holds up the reporting thread; at most PER_HOUR reports leave per hour.
#pragma once
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"

namespace zf {
class HubClient;
}  // namespace zf

namespace zf::crash {

inline constexpr int PER_HOUR = 5;
inline constexpr size_t JOURNAL_LINES = 40;

// The newest n journal entries, oldest first (each with `kind` and `text`).
using JournalSource = std::function<std::vector<Json>(size_t n)>;

// Remembers the hub and the journal and chains the hooks: std::set_terminate for the main thread (report "main",
// wait briefly for the send, then the previous handler) and the thread error hook of spawn_thread ("thread:<name>").
// Called once at start-up; a later call replaces hub, journal and clock but chains no second pair of hooks.
void install(std::shared_ptr<HubClient> hub, JournalSource journal,
             std::shared_ptr<const Clock> clock = system_clock());

// Reports an error from any thread. Without an error it does nothing. trace: empty = the current call stack.
void report(std::string_view where, std::exception_ptr error, std::string trace = {}) noexcept;
void report(std::string_view where, const std::exception& error, std::string trace = {}) noexcept;

// The report body as sent (exposed for tests): where, message, trace, journal, version, os_version.
Json build_report(std::string_view where, std::exception_ptr error, std::string trace,
                  const JournalSource& journal) noexcept;

// Waits until the background sends have finished, at most `limit`; true when none is left.
bool wait_sends(std::chrono::milliseconds limit);

// Forgets the hub, the journal and the sent times (tests; the hooks stay chained).
void reset();

}  // namespace zf::crash
