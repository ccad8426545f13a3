/*
 * Runs the registered stop steps once and lets other threads follow the progress through two
 * flags. do_quit sets quitting_ before the first step and done_ after the last, waking waiters
 * each time. The mutex guards the flags and both lists but is never held while a step runs.
 */
#include "shell/quit.h"

#include <cstdlib>

#include "base/log.h"
#include "base/threads.h"

namespace zf::shell {

QuitControl::~QuitControl() {
  std::vector<std::jthread> threads;
  {
    // The threads are moved out under the lock but joined after its release, because do_quit needs
    // the same mutex to finish.
    std::lock_guard lk(mu_);
    threads.swap(threads_);
  }
  threads.clear();  // joins
}

void QuitControl::add_step(std::string name, Step step) {
  std::lock_guard lk(mu_);
  steps_.emplace_back(std::move(name), std::move(step));
}

bool QuitControl::do_quit() {
  std::vector<std::pair<std::string, Step>> steps;
  {
    std::lock_guard lk(mu_);
    if (quitting_) return false;
    quitting_ = true;
    // Running a copy lets steps call quitting() without deadlock; a step added later is not run.
    steps = steps_;
  }
  cv_.notify_all();
  log::get("zf.app")->info("Выход");
  for (auto& [name, step] : steps) {
    try {
      step();
    } catch (const std::exception& e) {
      log::get("zf.app")->warn("Выход: {}: {}", name, e.what());
    } catch (...) {
      log::get("zf.app")->warn("Выход: {}: ошибка", name);
    }
  }
  {
    std::lock_guard lk(mu_);
    done_ = true;
  }
  cv_.notify_all();
  return true;
}

void QuitControl::request_quit() {
  std::lock_guard lk(mu_);
  // Two requests may both pass this test before do_quit sets the flag; the second thread's do_quit
  // then returns false.
  if (quitting_) return;
  threads_.push_back(spawn_thread("zf-quit", [this] { do_quit(); }));
}

void QuitControl::quit_for_update(ExitFn exit_now) {
  try {
    do_quit();
  } catch (...) {
  }
  // 60 checks of 200 ms limit this wait to about 12 seconds.
  for (int i = 0; i < 60 && !quitting(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  if (!exit_now) {
    exit_now = [](int code) {
      // _Exit skips destructors, so buffered log lines must be flushed first.
      spdlog::apply_all([](std::shared_ptr<spdlog::logger> lg) { lg->flush(); });
      std::_Exit(code);
    };
  }
  exit_now(0);
}

bool QuitControl::quitting() const {
  std::lock_guard lk(mu_);
  return quitting_;
}

bool QuitControl::done() const {
  std::lock_guard lk(mu_);
  return done_;
}

bool QuitControl::wait_quitting(std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  // The predicate is tested before sleeping, so a wait begun after the quit returns true at once.
  return cv_.wait_for(lk, limit, [this] { return quitting_; });
}

bool QuitControl::wait_done(std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [this] { return done_; });
}

}  // namespace zf::shell
