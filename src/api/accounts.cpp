// Accounts: adding, changing and removing marketplace accounts, their start, stop, resume and raise, and the proxy
// check.
#include "api/app.h"
#include "api/clean.h"
#include "base/text.h"
#include "engine/combine.h"

namespace zf::api {
namespace {

constexpr size_t MIN_KEY_CHARS = 16;
constexpr const char* PROXY_SCHEMES[] = {"http://", "https://", "socks5://", "socks5h://"};

// Keys in extra are written after ok, so an extra key named "ok" would replace it.
http::Response _ok(Json extra = Json::object()) {
  Json body = {{"ok", true}};
  for (auto& [k, v] : extra.items()) body[k] = v;
  return http::Response::json(body);
}

// A proxy the session can use, or blank (which removes the proxy). Anything else is refused before it is stored.
bool _proxy_acceptable(const Json& v) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  std::string p = utf8::trim(v.get<std::string>());
  if (p.empty()) return true;
  std::string low = utf8::lower(p);
  for (const char* s : PROXY_SCHEMES)
    if (low.starts_with(s)) return Combine::proxy_problem(p).empty();
  return false;
}

// A key the session can send, or the refusal in the seller's words.
std::optional<http::Response> _key_refused(const std::string& key) {
  // Counts characters of the trimmed key: 15 are refused here, 16 go on to key_problem.
  if (utf8::length(key) < MIN_KEY_CHARS)
    return http::Response::error(400, "bad_key", "golden_key слишком короткий — скопируйте значение cookie целиком.");
  if (std::string why = Combine::key_problem(key); !why.empty()) return http::Response::error(400, "bad_key", why);
  return std::nullopt;
}


}  // namespace

// The handlers keep a reference to the Combine, so it must outlive the router. They catch nothing:
// what they throw goes to the router's error handler, which LocalApp sets before mounting.
void mount_accounts(LocalApp& app, http::Router& r) {
  Combine& c = app.combine;

  r.post("/api/accounts", [&c](http::Request& req) -> http::Reply {
    Json body = req.json_object();
    std::string key = utf8::trim(text_of(member(body, "golden_key")));
    if (auto refused = _key_refused(key)) return std::move(*refused);
    std::string name = text_of(member(body, "name"));
    if (utf8::is_blank(name)) name = "Аккаунт";
    const Json& start = member(body, "start");
    Json account = c.add_account(name, key);
    // A null start counts as yes; only a value given and falsy, such as false, leaves the new
    // account unstarted.
    if (start.is_null() || truthy(start)) c.start(json::str(account, "id"));
    return _ok({{"account", account}});
  });

  r.get("/api/accounts/{aid}/proxy/check",
        [&c](http::Request& req) -> http::Reply { return http::Response::json(c.check_proxy(req.param("aid"))); },
        {.run = http::Run::worker});

  r.post("/api/accounts/{aid}", [&c](http::Request& req) -> http::Reply {
    std::string aid = req.param("aid");
    Json body = req.json_object();
    bool has_proxy = body.contains("proxy");
    // Proxy and key are both checked before update_account, so a refused request changes nothing,
    // even when its other fields are good.
    if (has_proxy && !_proxy_acceptable(body["proxy"]))
      return http::Response::error(400, "bad_request", "Прокси вида http://логин:пароль@хост:порт или socks5://…");
    std::string key = utf8::trim(text_of(member(body, "golden_key")));
    // A blank key skips the key check and is no reason to start the account.
    bool new_key = !key.empty();
    if (new_key)
      if (auto refused = _key_refused(key)) return std::move(*refused);
    c.update_account(aid, body);
    c.refresh_account(aid);
    // A new key starts the account even if it was stopped. A proxy change does so only when the
    // account has a worker, so editing the proxy of a stopped account leaves it stopped.
    if (new_key || (has_proxy && c.worker(aid))) c.start(aid);
    return _ok();
  });

  r.del("/api/accounts/{aid}", [&c](http::Request& req) -> http::Reply {
    std::string aid = req.param("aid");
    // Stopped first, so that the account isn't removed while its worker is still in use.
    c.stop(aid);
    c.remove_account(aid);
    return _ok();
  });

  r.post("/api/accounts/{aid}/start", [&c](http::Request& req) -> http::Reply {
    c.start(req.param("aid"));
    return _ok();
  });
  r.post("/api/accounts/{aid}/stop", [&c](http::Request& req) -> http::Reply {
    c.stop(req.param("aid"));
    return _ok();
  });
  r.post("/api/accounts/{aid}/resume", [&c](http::Request& req) -> http::Reply {
    c.resume(req.param("aid"));
    return _ok();
  });
  r.post("/api/accounts/{aid}/raise", [&c](http::Request& req) -> http::Reply {
    std::string aid = req.param("aid");
    // Without a worker raise_now isn't called: the reply is still a normal JSON response, with ok
    // false and categories 0, so callers must look at ok and not only at the HTTP status.
    bool running = c.worker(aid) != nullptr;
    int categories = running ? c.raise_now(aid) : 0;
    return http::Response::json({{"ok", running}, {"categories", categories}});
  });
}

}  // namespace zf::api
