// The boot routine that runs beside the interface: the failed-update report, the hub manifest, the remote and the
// dumping runner, the version check, the start of the enabled accounts; then the heartbeat pulse until the quit.
#pragma once
#include <functional>
#include <string>

#include "engine/combine.h"

namespace zf {
class HubClient;
class Journal;
}  // namespace zf

namespace zf::shell {

class QuitControl;

inline constexpr double PULSE_PERIOD = 600;

struct BootHooks {
  // The update manager's report of a replacement that failed; empty when none.
  std::function<std::string()> report_failed_apply;
  std::function<void()> start_remote;   // the Telegram remote
  std::function<void()> start_dumping;  // the price dumping runner
};

struct BootContext {
  Combine& combine;
  HubClient& hub;
  Journal& journal;
  QuitControl& quit;
  Notifier notify;                   // shows a notification regardless of the notification settings
  std::function<void()> show_window;
  BootHooks hooks;
  double pulse_period = PULSE_PERIOD;  // seconds between heartbeats
};

// The boot steps, once. Accounts are not started when an update is forced or the quit has begun.
void run_boot(BootContext& ctx);
// Sends a heartbeat with the combine's stats every pulse_period seconds until the quit.
void run_pulse(BootContext& ctx);

}  // namespace zf::shell
