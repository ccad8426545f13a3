/*
 * Runs posted jobs in order on a single thread; post, drain and the worker share the queue and the
 * flags under mu_, and cv_ wakes both sides.
 */
#include "base/serial_tasks.h"

#include <exception>

#include "base/log.h"
#include "base/threads.h"

namespace zf {

// Jobs still queued are dropped, since the loop tests stopping_ before taking another, but a
// running job is waited for.
SerialTasks::~SerialTasks() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SerialTasks::post(const std::string& key, std::function<void()> job) {
  std::lock_guard lk(mu_);
  for (auto& [k, j] : queue_)
    if (k == key) return;
  queue_.emplace_back(key, std::move(job));
  if (!thread_.joinable()) thread_ = spawn_thread(name_, [this] { _run(); });
  cv_.notify_all();
}

void SerialTasks::drain() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return queue_.empty() && !busy_; });
}

void SerialTasks::_run() {
  std::unique_lock lk(mu_);
  while (!stopping_) {
    if (queue_.empty()) {
      cv_.wait(lk, [&] { return !queue_.empty() || stopping_; });
      continue;
    }
    auto job = std::move(queue_.front().second);
    queue_.pop_front();
    // Set before unlocking, so drain cannot take an empty queue for finished work while the last
    // job still runs.
    busy_ = true;
    lk.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      log::get("zf.engine")->warn("{}: {}", name_, e.what());
    }
    lk.lock();
    busy_ = false;
    cv_.notify_all();
  }
}

}  // namespace zf
