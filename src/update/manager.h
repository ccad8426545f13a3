// UpdateManager: the program's one update at a time. Keeps the update state that the interface shows, starts the
// Updater on its own thread, follows its events, and at the next start reports a replacement that failed.
#pragma once
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "base/json.h"
#include "update/updater.h"

namespace zf {
class HubClient;
}

namespace zf::update {

struct ManagerOptions {
  bool frozen = false;               // running as the installed build
  std::filesystem::path data_dir;    // the work folder is its "update"
  std::filesystem::path exe;         // the running executable inside the installation folder
  std::string version;               // the running version (User-Agent)
  double restart_pause = 0.6;        // seconds between "restarting" and the quit
  UpdaterOptions updater;
};

class UpdateManager {
 public:
  using JournalFn = std::function<void(const std::string& kind, const std::string& text)>;

  // hub: the client version block (address and digest of the archive); may be null. quit_for_update ends the
  // program for good once the replacement script runs.
  UpdateManager(HubClient* hub, JournalFn journal, std::function<void()> quit_for_update, ManagerOptions options);
  ~UpdateManager();  // cancels a running download and waits for the update thread
  UpdateManager(const UpdateManager&) = delete;
  UpdateManager& operator=(const UpdateManager&) = delete;

  // The client version block merged with the update state.
  Json info() const;
  // The update state alone: {phase, pct, text, final, error}.
  Json state() const;
  // {ok: true} or {ok: false, error: "not_frozen" | "already" | "no_url"}.
  Json start(const std::string& url = "");
  // {ok: true}; a running download stops at its next piece.
  Json cancel();
  // The failure text of the previous replacement (journalled here), or "" when there was none; the marker goes.
  std::string report_failed_apply();

 private:
  void _on_event(const std::string& kind, const Json& data);
  void _run(std::string url, std::string digest);

  HubClient* hub_;
  JournalFn journal_;
  std::function<void()> quit_;
  ManagerOptions opt_;

  mutable std::mutex mu_;  // the state and the running updater
  std::string phase_ = "idle";
  int pct_ = 0;
  std::string text_, error_;
  bool final_ = false;
  Updater* running_ = nullptr;
  bool cancel_asked_ = false;  // a cancel that came before the update thread had its updater
  bool stopping_ = false;

  std::mutex thread_mu_;  // start and the destructor, one at a time
  std::jthread thread_;
};

}  // namespace zf::update
