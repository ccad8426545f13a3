#include "api/app.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "base/version.h"
#include "base/crypto.h"
#include "base/hub_error.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/text.h"
#include "engine/combine.h"

namespace zf {
namespace {

bool _same_token(std::string_view given, const std::string& token) {
  // Constant time over the token's length: the answer must not tell how many leading characters were right.
  return crypto::equal_constant_time(given, token);
}

// The guard covers every path whose first segment is "api": the router ignores empty segments, so "//api/state"
// reaches the same handler as "/api/state" and must be guarded alike.
bool _guarded(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return path == "api" || path.starts_with("api/");
}

// A page of another site can reach 127.0.0.1 through a name of its own that resolves here (DNS rebinding); its
// requests carry that name. Only requests addressed to this server by its own names are answered, token or not.
bool _own_host(const http::Request& req) {
  auto hosts = req.headers.all("Host");
  if (hosts.size() != 1) return false;
  std::string port = ":" + std::to_string(req.local_port);
  std::string host = hosts[0];
  for (auto& ch : host) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return host == "127.0.0.1" + port || host == "localhost" + port;
}

struct DiskFullError {
  std::filesystem::path file;  // the file refused, empty when the error names none
  std::string text;            // the system's own words, for the program log
};

std::optional<DiskFullError> _disk_full(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const files::DiskFull& e) {
    return DiskFullError{e.path(), e.what()};
  } catch (const std::filesystem::filesystem_error& e) {
    if (files::is_disk_full(e.code())) return DiskFullError{e.path1(), e.what()};
  } catch (const std::system_error& e) {
    if (files::is_disk_full(e.code())) return DiskFullError{{}, e.what()};
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace

LocalApp::LocalApp(Combine& combine_, Hooks hooks_)
    : combine(combine_), hooks(std::move(hooks_)), token_(ids::base64url(ids::random_bytes(24))) {
  // On the request head, before any body is read: a caller without the token never gets an upload taken in.
  router_.guard([this](http::Request& req) -> std::optional<http::Response> {
    if (!_own_host(req))
      return http::Response::error(421, "wrong_host", "Откройте интерфейс по адресу 127.0.0.1 или localhost");
    req.trusted = authorized(req);
    if (req.trusted || !_guarded(req.path)) return std::nullopt;
    return http::Response::error(403, "forbidden", "нет токена");
  });
  router_.on_error([this](const http::Request& req, std::exception_ptr e) { return _on_error(req, e); });
  api::mount_frame(*this, router_);
  api::mount_accounts(*this, router_);
  api::mount_settings(*this, router_);
  api::mount_lots(*this, router_);
  api::mount_dumping(*this, router_);
  api::mount_codes(*this, router_);
  api::mount_products(*this, router_);
  api::mount_rules(*this, router_);
  api::mount_pictures(*this, router_);
  api::mount_stats(*this, router_);
  api::mount_update(*this, router_);
  api::mount_cardinal(*this, router_);
  api::mount_backup(*this, router_);
  api::mount_packs(*this, router_);
  api::mount_pult(*this, router_);
  events_sub_ = combine.events().subscribe(
      ALL_EVENTS, [this](const Event&) { waiters_.wake_all(); }, {.name = "interface"});
}

LocalApp::~LocalApp() { combine.events().unsubscribe(events_sub_); }

int EventWaiters::add(std::function<void()> wake) {
  std::lock_guard lk(mu_);
  wakes_[next_] = std::move(wake);
  return next_++;
}

void EventWaiters::remove(int id) {
  std::lock_guard lk(mu_);
  wakes_.erase(id);
}

void EventWaiters::wake_all() const {
  // Under the lock: a removed wake is never called afterwards, so its poll may go at once.
  std::lock_guard lk(mu_);
  for (auto& [id, wake] : wakes_) wake();
}

bool LocalApp::authorized(const http::Request& req) const {
  if (auto h = req.headers.find(TOKEN_HEADER); h && _same_token(*h, token_)) return true;
  if (auto q = req.query.find(TOKEN_PARAM); q && _same_token(*q, token_)) return true;
  return false;
}

std::string LocalApp::open_code() {
  std::string code = ids::base64url(ids::random_bytes(16));
  double now = hooks.clock->now();
  std::lock_guard lk(codes_mu_);
  std::erase_if(codes_, [now](const auto& c) { return c.second <= now; });
  while (codes_.size() >= CODES_MAX)
    codes_.erase(std::min_element(codes_.begin(), codes_.end(),
                                  [](const auto& a, const auto& b) { return a.second < b.second; }));
  codes_[code] = now + CODE_LIFETIME;
  return code;
}

std::optional<std::string> LocalApp::redeem_code(std::string_view code) {
  double now = hooks.clock->now();
  std::lock_guard lk(codes_mu_);
  for (auto it = codes_.begin(); it != codes_.end(); ++it) {
    if (!_same_token(code, it->first)) continue;
    bool alive = it->second > now;
    codes_.erase(it);  // single use, whatever the answer
    if (alive) return token_;
    return std::nullopt;
  }
  return std::nullopt;
}

http::Response LocalApp::_on_error(const http::Request& req, std::exception_ptr error) {
  if (auto full = _disk_full(error); full && files::claim_disk_full_report(full->file)) {
    log::get("zf.local")->warn("local api: {}: {}", req.path, full->text);
    combine.events().publish(Event::line(
        "error", std::string(DISK_FULL_MESSAGE) + ". Освободите место на диске с папкой данных программы и повторите."));
  }
  return translate(req, error);
}

http::Response LocalApp::translate(const http::Request& req, std::exception_ptr error) {
  if (_disk_full(error)) return http::Response::error(507, "disk_full", DISK_FULL_MESSAGE);
  try {
    std::rethrow_exception(error);
  } catch (const http::HttpError& e) {
    return http::Response::error(e.status(), e.code(), e.what());
  } catch (const HubError& e) {
    Json body = {{"code", e.code()}, {"message", e.message()}};
    for (auto& [k, v] : e.extra().items())
      if (k != "code" && k != "message") body[k] = v;
    return http::Response::json(Json{{"error", std::move(body)}}, e.status() ? e.status() : 502);
  } catch (const std::exception& e) {
    if (auto seller = Combine::seller_error(error))
      return http::Response::error(seller->status, seller->code, seller->message);
    log::get("zf.local")->error("local api: {}: {}", req.path, e.what());
    return http::Response::error(500, "internal", utf8::cut(e.what(), 200));
  } catch (...) {
    log::get("zf.local")->error("local api: {}: unknown error", req.path);
    return http::Response::error(500, "internal", "unknown error");
  }
}

Json LocalApp::update_block() const {
  Json block = combine.client_block();
  Json progress = {{"phase", "idle"}, {"pct", 0}, {"final", false}, {"text", ""}, {"error", ""}};
  if (hooks.update_progress) {
    Json p = hooks.update_progress();
    if (p.is_object())
      for (auto& [k, v] : p.items()) progress[k] = v;
  }
  for (auto& [k, v] : progress.items()) block[k] = v;
  return block;
}

Json LocalApp::full_state(bool light) const {
  return Json{
      {"update", update_block()},
      {"app", {{"name", APP_NAME}, {"version", APP_VERSION}, {"frozen", hooks.frozen}}},
      {"settings", light ? Json(nullptr) : combine.settings_public()},
      {"settings_rev", combine.settings_rev()},
      {"hub", combine.hub_status()},
      {"manifest", light ? Json(nullptr) : combine.manifest()},
      {"manifest_rev", combine.manifest_rev()},
      {"combine", combine.snapshot(light)},
      {"stats", combine.stats()},
      {"journal_seq", combine.journal_last_seq()},
  };
}

namespace {

// An object's text with the values of some keys given as ready text (in the object's own key order).
std::string splice(const Json& object, const std::map<std::string_view, const std::string*>& ready) {
  std::string out = "{";
  for (auto& [k, v] : object.items()) {
    if (out.size() > 1) out += ',';
    out += json::dump(Json(k));
    out += ':';
    auto it = ready.find(k);
    out += it != ready.end() ? *it->second : json::dump(v);
  }
  return out + "}";
}

}  // namespace

std::string LocalApp::_cached(TextCache& c, int64_t rev, double max_age, const std::function<std::string()>& make) {
  double now = wall_now();
  std::lock_guard lk(c.mu);
  if (c.rev != rev || now - c.at > max_age) {
    c.text = make();  // the revision is read before the data, so the text is never older than the revision says
    c.rev = rev;
    c.at = now;
  }
  return c.text;
}

std::string LocalApp::state_text() const {
  constexpr double FOREVER = 1e18;
  // The public settings view tells whether each sealed key opens: that can change without a revision when the
  // key store comes back, so the view is made anew now and then.
  constexpr double SETTINGS_MAX_AGE = 10;
  Json doc = full_state(true);
  std::string settings = _cached(settings_text_, static_cast<int64_t>(combine.settings_rev()), SETTINGS_MAX_AGE,
                                 [&] { return json::dump(combine.settings_public()); });
  std::string manifest =
      _cached(manifest_text_, combine.manifest_rev(), FOREVER, [&] { return json::dump(combine.manifest()); });
  std::string pending =
      _cached(pending_text_, combine.pending_rev(), FOREVER, [&] { return json::dump(combine.pending()); });
  std::string snapshot = splice(doc["combine"], {{"pending", &pending}});
  return splice(doc, {{"settings", &settings}, {"manifest", &manifest}, {"combine", &snapshot}});
}

}  // namespace zf
