#include "api/app.h"

#include <openssl/crypto.h>

#include "base/app.h"
#include "base/errors.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/text.h"
#include "engine/combine.h"
#include "funpay/errors.h"
#include "hub/client.h"
#include "store/journal.h"
#include "store/store.h"

namespace zf {
namespace {

bool _same_token(std::string_view given, const std::string& token) {
  // Constant time over the token's length: the answer must not tell how many leading characters were right.
  return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

// The guard covers every path whose first segment is "api": the router ignores empty segments, so "//api/state"
// reaches the same handler as "/api/state" and must be guarded alike.
bool _guarded(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return path == "api" || path.starts_with("api/");
}

}  // namespace

LocalApp::LocalApp(Combine& combine_, Hooks hooks_)
    : combine(combine_), hooks(std::move(hooks_)), token_(ids::base64url(ids::random_bytes(24))) {
  router_.filter([this](http::Request& req) -> std::optional<http::Reply> {
    if (!_guarded(req.path) || authorized(req)) return std::nullopt;
    return http::Reply(http::Response::error(403, "forbidden", "нет токена"));
  });
  router_.on_error([](const http::Request& req, std::exception_ptr e) { return translate(req, e); });
  api::mount_frame(*this, router_);
  api::mount_accounts(*this, router_);
  api::mount_settings(*this, router_);
}

bool LocalApp::authorized(const http::Request& req) const {
  if (auto h = req.headers.find(TOKEN_HEADER); h && _same_token(*h, token_)) return true;
  if (auto q = req.query.find(TOKEN_QUERY); q && _same_token(*q, token_)) return true;
  return false;
}

http::Response LocalApp::translate(const http::Request& req, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const http::HttpError& e) {
    return http::Response::error(e.status(), e.code(), e.what());
  } catch (const HubError& e) {
    Json body = {{"code", e.code()}, {"message", e.message()}};
    for (auto& [k, v] : e.extra().items())
      if (k != "code" && k != "message") body[k] = v;
    return http::Response::json(Json{{"error", std::move(body)}}, e.status() ? e.status() : 502);
  } catch (const funpay::Challenge&) {
    return http::Response::error(
        502, "funpay", "FunPay попросил подтвердить, что вы человек. Пройдите проверку в браузере и повторите.");
  } catch (const funpay::SessionExpired&) {
    return http::Response::error(502, "funpay", "golden_key протух — обновите его во вкладке «Аккаунты».");
  } catch (const funpay::FunPayError& e) {
    return http::Response::error(502, "funpay", std::string("FunPay не ответил: ") + e.what());
  } catch (const std::exception& e) {
    log::get("zf.local")->error("local api: {}: {}", req.path, e.what());
    return http::Response::error(500, "internal", utf8::cut(e.what(), 200));
  } catch (...) {
    log::get("zf.local")->error("local api: {}: unknown error", req.path);
    return http::Response::error(500, "internal", "unknown error");
  }
}

Json LocalApp::update_block() const {
  HubClient* hub = combine.hub;
  Json block = hub ? hub->client_block() : HubClient::client_block_of(nullptr, APP_VERSION);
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
  HubClient* hub = combine.hub;
  Json manifest = nullptr;
  if (!light && hub) {
    if (auto m = hub->manifest()) manifest = *m;
  }
  return Json{
      {"update", update_block()},
      {"app", {{"name", APP_NAME}, {"version", APP_VERSION}, {"frozen", hooks.frozen}}},
      {"settings", light ? Json(nullptr) : combine.store.public_view()},
      {"settings_rev", combine.store.rev()},
      {"hub", hub ? hub->status() : Json(nullptr)},
      {"manifest", std::move(manifest)},
      {"manifest_rev", hub ? hub->manifest_rev() : 0},
      {"combine", combine.snapshot(light)},
      {"stats", combine.stats()},
      {"journal_seq", combine.journal.last_seq()},
  };
}

}  // namespace zf
