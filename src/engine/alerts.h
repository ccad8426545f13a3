// What the engine raises past itself: the program's window (the shell wires it) and errors the makers should see.
// Any thread.
#pragma once
#include <functional>
#include <mutex>
#include <string>

#include "engine/ports.h"

namespace zf {

class ShellAlerts final : public Alerts {
 public:
  // Nothing shows until the shell sets how.
  void set_show_window(std::function<void()> show);
  void show_window() override;
  void report_error(const std::string& where, const std::exception& error) override;

 private:
  std::mutex mu_;
  std::function<void()> show_;
};

}  // namespace zf
