#pragma once
// The tray's slow calls (the combine's snapshot, a raise) run off the UI thread, one thread each. Finished jobs are
// joined as new ones start, so a menu page that asks for the status every few seconds for weeks keeps no dead
// threads; close() refuses new jobs and waits for the running ones, because they reach into the combine, which the
// shell takes down after the desktop's quit. A job must never wait for the UI thread (it posts its answer), so
// close() may run anywhere but inside a job.
#include <atomic>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/threads.h"

namespace zf::platform {

class TrayJobs {
 public:
  TrayJobs() = default;
  TrayJobs(const TrayJobs&) = delete;
  TrayJobs& operator=(const TrayJobs&) = delete;
  ~TrayJobs() { close(); }

  // False once closed: the job is not run.
  bool run(std::function<void()> fn) {
    std::lock_guard l(mu_);
    if (closed_) return false;
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = jobs_.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    jobs_.push_back({spawn_thread("zf-tray-job",
                                  [fn = std::move(fn), done] {
                                    try {
                                      fn();
                                    } catch (const std::exception& e) {
                                      log::get("zf.tray")->warn("трей: действие не удалось: {}", e.what());
                                    }
                                    *done = true;
                                  }),
                     done});
    return true;
  }

  void close() {
    std::list<Job> jobs;
    {
      std::lock_guard l(mu_);
      closed_ = true;
      jobs.swap(jobs_);
    }
    for (auto& j : jobs)
      if (j.thread.joinable()) j.thread.join();
  }

 private:
  struct Job {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<Job> jobs_;
  bool closed_ = false;
};

}  // namespace zf::platform
