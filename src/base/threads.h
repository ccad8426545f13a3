// Every thread of the program starts through spawn_thread: it gets its "zf-…" name (also visible to the OS), and an
// error escaping it is handed to the thread error hook (the crash reporter installs one) instead of ending the
// process. Throwing ThreadExit ends a thread quietly.
#pragma once
#include <pthread.h>

#include <cxxabi.h>

#include <exception>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "base/log.h"

namespace zf {

// Signals an orderly end of the thread; never reported.
class ThreadExit : public std::exception {
 public:
  const char* what() const noexcept override { return "thread exit"; }
};

// Called with the thread's name and the escaped error.
using ThreadErrorHook = std::function<void(const std::string& thread_name, std::exception_ptr error)>;

namespace detail {
inline std::mutex g_thread_hook_mu;
inline ThreadErrorHook g_thread_hook;
// A function-local thread_local: MinGW's GCC emits the TLS init of an inline thread_local variable in every object
// file that uses it, and the linker then rejects the duplicates.
inline std::string& t_thread_name() {
  thread_local std::string name;
  return name;
}

inline void run_named(const std::string& name, const std::function<void()>& body) {
  t_thread_name() = name;
  // Linux keeps at most 15 bytes of a thread name.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  try {
    body();
  } catch (const ThreadExit&) {
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must keep unwinding
  } catch (...) {
    ThreadErrorHook hook;
    {
      std::lock_guard lk(g_thread_hook_mu);
      hook = g_thread_hook;
    }
    try {
      if (hook) {
        hook(name, std::current_exception());
      } else {
        try {
          throw;
        } catch (const std::exception& e) {
          zf::log::get("zf.app")->error("Поток {} упал: {}", name, e.what());
        } catch (...) {
          zf::log::get("zf.app")->error("Поток {} упал", name);
        }
      }
    } catch (...) {
      // Reporting must never end the process either.
    }
  }
}
}  // namespace detail

// Installs the hook and returns the previous one, so a new hook can pass errors on to it.
inline ThreadErrorHook set_thread_error_hook(ThreadErrorHook hook) {
  std::lock_guard lk(detail::g_thread_hook_mu);
  std::swap(hook, detail::g_thread_hook);
  return hook;
}

// The name given to spawn_thread for the calling thread; empty for threads started otherwise (the main thread).
inline const std::string& current_thread_name() { return detail::t_thread_name(); }

// Starts a named thread whose body honours the stop token (the jthread's destructor requests a stop and joins).
inline std::jthread spawn_thread(std::string name, std::function<void(std::stop_token)> fn) {
  return std::jthread([name = std::move(name), fn = std::move(fn)](std::stop_token st) {
    detail::run_named(name, [&] { fn(st); });
  });
}

inline std::jthread spawn_thread(std::string name, std::function<void()> fn) {
  return std::jthread([name = std::move(name), fn = std::move(fn)] { detail::run_named(name, fn); });
}

}  // namespace zf
