/*
 * Passes alerts outward: the window callback is copied under the lock but called outside it, so it
 * may safely call set_show_window itself.
 */
#include "engine/alerts.h"

#include "hub/crash.h"

namespace zf {

void ShellAlerts::set_show_window(std::function<void()> show) {
  std::lock_guard lk(mu_);
  show_ = std::move(show);
}

void ShellAlerts::show_window() {
  std::function<void()> show;
  {
    std::lock_guard lk(mu_);
    show = show_;
  }
  if (show) show();
}

void ShellAlerts::report_error(const std::string& where, const std::exception& error) { crash::report(where, error); }

}  // namespace zf
