// SerialTasks: one background thread running queued jobs one after another, started at the first job and joined
// when destroyed.
#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace zf {

class SerialTasks {
 public:
  explicit SerialTasks(std::string thread_name) : name_(std::move(thread_name)) {}
  ~SerialTasks();
  SerialTasks(const SerialTasks&) = delete;
  SerialTasks& operator=(const SerialTasks&) = delete;
  // Queues the job unless one with the same key waits already (it would read the same state when it starts).
  void post(const std::string& key, std::function<void()> job);
  // Waits until nothing is queued or running (tests).
  void drain();

 private:
  void _run();
  const std::string name_;
  // A plain condition variable and a stop flag under one mutex: the stop-token waits of condition_variable_any were
  // seen to deadlock against request_stop in the Windows build.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::string, std::function<void()>>> queue_;
  bool busy_ = false, stopping_ = false;
  std::jthread thread_;
};

}  // namespace zf
