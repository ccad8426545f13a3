// The orderly quit: a sequence of stop steps that runs once, whichever thread asks first (the API, a signal, the
// tray, the updater), and the `quitting` event that the main loop and the pulse wait on.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zf::shell {

class QuitControl {
 public:
  using Step = std::function<void()>;
  using ExitFn = std::function<void(int code)>;

  QuitControl() = default;
  ~QuitControl();  // joins the quit threads it started
  QuitControl(const QuitControl&) = delete;
  QuitControl& operator=(const QuitControl&) = delete;

  // Steps run in the order added; a failing step is logged and the next one runs.
  void add_step(std::string name, Step step);

  // Sets `quitting` and runs the steps, once: the test and the set are one atomic step. False when another call
  // got there first (it may still be running the steps).
  bool do_quit();
  // do_quit on a thread of its own; returns at once.
  void request_quit();
  // The updater's end: do_quit, wait for `quitting` (0.2 s checks, at most 60), one more second, then exit_now(0)
  // without further clean-up. exit_now defaults to flushing the log and ending the process.
  void quit_for_update(ExitFn exit_now = {});

  bool quitting() const;
  // True once every step has run.
  bool done() const;
  // Waits until `quitting` is set (true) or the time is up (false).
  bool wait_quitting(std::chrono::milliseconds limit) const;
  bool wait_done(std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool quitting_ = false, done_ = false;
  std::vector<std::pair<std::string, Step>> steps_;
  std::vector<std::jthread> threads_;
};

}  // namespace zf::shell
