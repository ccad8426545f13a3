// LocalApp: the token-guarded HTTP API on 127.0.0.1 through which the interface reads the state and gives every
// command. It holds the start token, the routes of every endpoint group, the access guard and the central error
// translation; the shell serves its router on the chosen port.
#pragma once
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/http/router.h"
#include "base/json.h"

namespace zf {

class Combine;
class Pult;

// What the shell hands over; every member may be absent.
struct LocalAppHooks {
  std::function<void()> on_quit;  // starts the orderly exit on a thread of its own and returns at once
  std::function<void()> on_show;  // shows and focuses the main window
  // The update progress {phase, pct, text, final, error}; absent: idle.
  std::function<Json()> update_progress;
  // The update manager's start (url empty: the client version block's address) and cancel; absent: none.
  std::function<Json(const std::string& url)> update_start;
  std::function<Json()> update_cancel;
  // Sets or removes the start with the system; false when not supported; throws when it fails.
  std::function<bool(bool on)> set_autostart;
  // A web page in the system's browser (only http and https addresses reach it).
  std::function<void(const std::string& url)> open_url;
  // The file manager showing a file's folder (only files inside the data directory or the backup folder reach it).
  std::function<void(const std::filesystem::path& file)> reveal;
  std::filesystem::path ui_dir;  // the interface pages; empty or missing: a minimal start page
  bool frozen = false;           // running as the installed build
  std::shared_ptr<const Clock> clock = system_clock();  // times the one-time codes
  Pult* pult = nullptr;  // the Telegram remote, living as long as the app
};

// The held /api/events polls. Each registers the wake its server gave it; every event the engine publishes wakes them
// all from the interface's own events subscriber, so a poll answers at once instead of at its next check.
class EventWaiters {
 public:
  // wake must only schedule (it is called with the list locked).
  int add(std::function<void()> wake);
  void remove(int id);
  void wake_all() const;

 private:
  mutable std::mutex mu_;
  std::map<int, std::function<void()>> wakes_;
  int next_ = 1;
};

class LocalApp {
 public:
  static constexpr const char* TOKEN_HEADER = "X-ZF-Token";
  static constexpr const char* TOKEN_PARAM = "t";
  static constexpr size_t EVENTS_MAX = 100;
  static constexpr int EVENTS_CHECKS = 50;
  static constexpr std::chrono::milliseconds EVENTS_INTERVAL{500};
  static constexpr const char* CODE_QUERY = "c";
  static constexpr double CODE_LIFETIME = 60;  // seconds
  static constexpr size_t CODES_MAX = 16;      // outstanding one-time codes; the oldest goes first
  // The body limit of the routes that take a whole list (5000 lots of a bulk job, 5000 stock lines, 5000 blacklist
  // entries, every rule): far above what those lists take, while other routes keep the server's 1 MiB.
  static constexpr size_t LIST_BODY_MAX = 16u << 20;
  static constexpr const char* DISK_FULL_MESSAGE = "Диск заполнен — изменения не сохранены";

  using Hooks = LocalAppHooks;

  explicit LocalApp(Combine& combine, Hooks hooks = {});
  ~LocalApp();  // leaves the engine's events; the server serving the router has stopped by then
  LocalApp(const LocalApp&) = delete;
  LocalApp& operator=(const LocalApp&) = delete;

  // 24 bytes from the CSPRNG, URL-safe Base64 without padding; new at every start.
  const std::string& token() const { return token_; }
  // The application with every route; the server reads it, it does not change after construction.
  const http::Router& router() const { return router_; }

  // The state document; light leaves out the settings, the manifest and the pending list.
  Json full_state(bool light) const;
  // The full state document as sent. Its large parts (settings, manifest, pending list) are kept serialized per
  // revision: the interface asks for it often while they seldom change.
  std::string state_text() const;
  // The update block: the client version block with the update progress.
  Json update_block() const;

  // True when the request carries the start token (header or query), compared in constant time.
  bool authorized(const http::Request& req) const;

  // The interface is opened through a one-time code instead of the token: an address handed to another program
  // (the browser opener) shows in the process list to every local user. A code is random, single use and lives
  // CODE_LIFETIME seconds; GET /?c=<code> answers with a redirect to the address with the token.
  std::string open_code();
  // The token for a valid code, which is used up; nullopt for an unknown, used or expired one.
  std::optional<std::string> redeem_code(std::string_view code);

  EventWaiters& event_waiters() { return waiters_; }

  // The central translation of a handler's error into the error body.
  static http::Response translate(const http::Request& req, std::exception_ptr error);

  Combine& combine;
  const Hooks hooks;

 private:
  // translate, and a full disk told in the journal once per episode.
  http::Response _on_error(const http::Request& req, std::exception_ptr error);

  struct TextCache {
    std::mutex mu;
    int64_t rev = -1;
    double at = 0;
    std::string text;
  };
  // The cached text of a part, made anew when its revision moved or it is older than max_age seconds.
  static std::string _cached(TextCache& c, int64_t rev, double max_age, const std::function<std::string()>& make);

  std::string token_;
  http::Router router_;
  mutable TextCache settings_text_, manifest_text_, pending_text_;
  std::mutex codes_mu_;
  std::map<std::string, double> codes_;  // code -> expiry
  EventWaiters waiters_;
  int events_sub_ = 0;
};

// Endpoint groups: each registers its routes on the application's router (one file each).
namespace api {
void mount_frame(LocalApp& app, http::Router& r);
void mount_accounts(LocalApp& app, http::Router& r);
void mount_settings(LocalApp& app, http::Router& r);
void mount_lots(LocalApp& app, http::Router& r);
void mount_dumping(LocalApp& app, http::Router& r);
void mount_codes(LocalApp& app, http::Router& r);
void mount_products(LocalApp& app, http::Router& r);
void mount_rules(LocalApp& app, http::Router& r);
void mount_pictures(LocalApp& app, http::Router& r);
void mount_stats(LocalApp& app, http::Router& r);
void mount_update(LocalApp& app, http::Router& r);
void mount_cardinal(LocalApp& app, http::Router& r);
void mount_backup(LocalApp& app, http::Router& r);
void mount_packs(LocalApp& app, http::Router& r);
void mount_pult(LocalApp& app, http::Router& r);
}  // namespace api

}  // namespace zf
