/*
 * Turns hub operations into authenticated HTTP requests and their JSON answers. The public methods
 * shape a payload, cutting long texts to fixed limits, and pass it to _call, which reads the
 * token, sends through http_ and leaves the answer to read_answer. Transport failures and error
 * answers surface as HubError; heartbeat is the exception and returns nullopt. The manifest is the
 * state that changes after construction: load_manifest swaps it under mu_, and client_block
 * compares its version texts with the running version.
 */
#include "hub/hub_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "base/version.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/text.h"

namespace zf {
namespace {

constexpr const char* NO_SESSION_MESSAGE = "Нет сессии хаба: войдите в аккаунт Zelvar заново.";

std::string _cut(const Json& payload, std::string_view key, size_t limit) {
  return utf8::cut(json::str(payload, key), limit);
}

// The second key is tried only when the first gives an empty text, so "latest" wins over
// "latest_version" when a manifest has both.
std::string _first(const Json& block, std::string_view a, std::string_view b = {}) {
  std::string v = json::str(block, a);
  if (v.empty() && !b.empty()) v = json::str(block, b);
  return v;
}

}  // namespace

bool HubClient::ai_paused(std::string_view code) {
  return code == "ai_day_limit" || code == "ai_budget" || code == "ai_chat_limit" || code == "ai_paused";
}

std::string HubClient::base_from_env() {
  const char* env = std::getenv("ZF_HUB");
  std::string base = env && *env ? std::string(env) : std::string(DEFAULT_BASE);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// Trailing slashes are stripped here too, since a caller may pass a base that did not come from
// base_from_env. PREFIX starts with "/", so the joined URL gets exactly one.
HubClient::HubClient(TokenGetter token, std::string base, http::ClientOptions options)
    : token_(std::move(token)),
      base_([&] {
        while (!base.empty() && base.back() == '/') base.pop_back();
        return std::move(base);
      }()),
      http_([&] {
        // The hub is always reached directly: no proxy of our own, none from the environment.
        options.proxy.clear();
        // Zero or a negative value counts as "not set" and takes the default, so time-outs cannot
        // be switched off through options.
        if (options.timeout <= 0) options.timeout = TIMEOUT;
        if (options.connect_timeout <= 0) options.connect_timeout = CONNECT_TIMEOUT;
        options.default_headers.emplace_back("User-Agent", std::string("ZelvarFunPay/") + APP_VERSION);
        options.default_headers.emplace_back("Accept", "application/json");
        return options;
      }()) {}

Json HubClient::_call(std::string_view method, std::string_view path, const HubCall& call) {
  std::string token;
  try {
    // Asked for on each call and not stored, so a new login takes effect with the next request. A
    // missing getter is treated like an empty token.
    token = token_ ? token_() : std::string();
  } catch (...) {
    token.clear();  // an unreadable token is no session
  }
  // Raised before any traffic; the 401 is set locally and did not come from the hub.
  if (token.empty()) throw HubError("no_session", NO_SESSION_MESSAGE, 401);

  http::ClientRequest req;
  req.method = std::string(method);
  req.url = base_ + PREFIX + std::string(path);
  req.headers = call.headers;
  req.headers.emplace_back("Authorization", "Bearer " + token);
  req.timeout = call.timeout;
  req.stop = call.stop;
  // The first body kind present wins: json, then parts, then form. With none of them the request
  // has no body, as for the GET calls.
  if (call.json) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = json::dump(*call.json);
  } else if (!call.parts.empty()) {
    req.parts = call.parts;
  } else if (!call.form.empty()) {
    req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded; charset=UTF-8");
    req.body = http::url_encode_form(call.form);
  }

  http::ClientResponse resp;
  // Failures to get an answer at all become "offline" with status 0, which tells them apart from
  // errors that carry an HTTP status.
  try {
    resp = http_.send(req);
  } catch (const http::TransportError& e) {
    if (e.kind() == "timeout") throw HubError("offline", "Сервер не ответил вовремя.", 0);
    throw HubError("offline", fmt::format("Нет связи с сервером ({}).", e.kind()), 0);
  } catch (const std::exception& e) {
    throw HubError("offline", fmt::format("Нет связи с сервером ({}).", e.what()), 0);
  }

  return read_answer(resp.status, resp.body);
}

Json HubClient::read_answer(int status, std::string_view body) {
  // Parsing comes before the status check, so an HTML error page sent with status 502 is reported
  // as "bad_response" with status 502, not as "http_502".
  std::optional<Json> answer = json::parse(body);
  if (!answer) throw HubError("bad_response", fmt::format("Сервер вернул не JSON (HTTP {}).", status), status);
  if (status >= 400) {
    std::string code, message;
    Json extra = Json::object();
    // For {"error": {"code": "x"}, "retry": 5} the code is "x" and extra becomes {"retry": 5}. A
    // body such as [] with status 503 has no record to read and falls back to "http_503" and the
    // general message.
    if (answer->is_object()) {
      auto err = answer->find("error");
      if (err != answer->end() && err->is_object()) {
        code = json::str(*err, "code");
        message = json::str(*err, "message");
      }
      for (auto it = answer->begin(); it != answer->end(); ++it)
        if (it.key() != "error") extra[it.key()] = it.value();
    }
    if (code.empty()) code = fmt::format("http_{}", status);
    if (message.empty()) message = "Ошибка сервера";
    throw HubError(code, message, status, std::move(extra));
  }
  return std::move(*answer);
}

// The request runs before mu_ is taken, so readers never wait for the network. If it throws, the
// old manifest and revision stay as they were.
Json HubClient::load_manifest() {
  Json m = _call("GET", "/client/manifest");
  auto shared = std::make_shared<const Json>(m);
  std::lock_guard lk(mu_);
  manifest_ = std::move(shared);
  ++manifest_rev_;
  return m;
}

std::optional<Json> HubClient::heartbeat(const Json& stats) {
  try {
    return _call("POST", "/client/heartbeat", HubCall::of(Json{{"version", APP_VERSION}, {"stats", stats}}));
  } catch (const HubError& e) {
    log::get("zf.hub")->debug("heartbeat: {}", e.message());
  } catch (const std::exception& e) {
    log::get("zf.hub")->debug("heartbeat: {}", e.what());
  }
  return std::nullopt;
}

Json HubClient::issue_asset(int64_t asset_id, std::string_view order_id, std::string_view text) {
  Json body{{"asset_id", asset_id}, {"order_id", std::string(order_id)}, {"text", utf8::cut(text, 4000)}};
  return _call("POST", "/fulfillment/issue", HubCall::of(std::move(body)));
}

Json HubClient::recent() {
  Json answer = _call("GET", "/fulfillment/recent");
  if (answer.is_object()) {
    auto it = answer.find("items");
    if (it != answer.end() && it->is_array()) return *it;
  }
  return Json::array();
}

Json HubClient::reissue(int64_t fulfillment_id) {
  return _call("POST", "/fulfillment/reissue", HubCall::of(Json{{"fulfillment_id", fulfillment_id}}));
}

Json HubClient::assets() { return _call("GET", "/fulfillment/assets"); }

Json HubClient::upload(std::string_view name, std::string data, std::string_view content_type) {
  // data belongs to this call, so the view passed on stays valid until the answer is back.
  return upload_view(name, data, content_type);
}

// The time limit stays at 30 s up to 3.75 MiB (30 s × 128 KiB/s) and grows from there: 200 MiB
// gets 1600 s.
Json HubClient::upload_view(std::string_view name, std::string_view data, std::string_view content_type) {
  HubCall call;
  http::FormPart file{"file", {}, std::string(name),
                      content_type.empty() ? "application/octet-stream" : std::string(content_type)};
  file.borrowed = data;
  call.parts.push_back(std::move(file));
  call.parts.push_back(http::FormPart{"name", std::string(name), std::nullopt, ""});
  // A file of up to 200 MiB on a slow uplink: the usual time-out would cut every large upload off, so the limit
  // grows with the size (at least 128 KiB/s).
  call.timeout = std::max(TIMEOUT, static_cast<double>(data.size()) / UPLOAD_MIN_RATE);
  return _call("POST", "/fulfillment/upload", call);
}

Json HubClient::delete_asset(int64_t asset_id) {
  return _call("DELETE", fmt::format("/fulfillment/assets/{}", asset_id));
}

Json HubClient::assist(const Json& payload) {
  Json fields = Json::array();
  if (payload.is_object() && payload.contains("fields") && payload["fields"].is_array())
    for (const auto& f : payload["fields"]) {
      // Only the first 12 fields are sent; later ones are dropped without an error.
      if (fields.size() >= 12) break;
      fields.push_back(f);
    }
  Json body{{"kind", "lot"},
            {"brief", _cut(payload, "brief", 2000)},
            {"game", _cut(payload, "game", 120)},
            {"category", _cut(payload, "category", 120)},
            {"fields", std::move(fields)}};
  return _call("POST", "/fulfillment/assist", HubCall::of(std::move(body)));
}

Json HubClient::ai_review(const Json& payload) {
  // A missing rating counts as 5, and values out of range are pulled to the nearest end: 0 becomes
  // 1 and 9 becomes 5.
  int stars = int(json::num(payload, "stars", 5));
  stars = std::clamp(stars, 1, 5);
  Json body{{"stars", stars},
            {"review", _cut(payload, "review", 1000)},
            {"buyer", _cut(payload, "buyer", 120)},
            {"lot", _cut(payload, "lot", 200)},
            {"notes", _cut(payload, "notes", 2000)}};
  return _call("POST", "/fulfillment/ai_review", HubCall::of(std::move(body)));
}

Json HubClient::ai_reply(const Json& payload) {
  Json history = Json::array();
  if (payload.is_object() && payload.contains("history") && payload["history"].is_array()) {
    const auto& h = payload["history"];
    // Keeps the last 8 messages in their order: with 11 entries, from is 3 and entries 3 to 10 are
    // sent. An author other than "seller" is sent as "buyer".
    size_t from = h.size() > 8 ? h.size() - 8 : 0;
    for (size_t i = from; i < h.size(); ++i)
      history.push_back(Json{{"author", json::str(h[i], "author") == "seller" ? "seller" : "buyer"},
                             {"text", _cut(h[i], "text", 300)}});
  }
  Json body{{"message", _cut(payload, "message", 2000)},
            {"buyer", _cut(payload, "buyer", 120)},
            {"chat_key", _cut(payload, "chat_key", 120)},
            {"notes", _cut(payload, "notes", 4000)},
            {"lot", ""},
            {"history", std::move(history)}};
  return _call("POST", "/fulfillment/ai_reply", HubCall::of(std::move(body)));
}

// Throws like the other calls. Without a session token nothing is sent, so a crash while signed
// out reaches no hub.
Json HubClient::crash(const Json& report) { return _call("POST", "/client/crash", HubCall::of(report)); }

// The lock covers only the pointer copy. Callers may read the result without it, because a load
// replaces the pointer and never edits the Json behind it.
std::shared_ptr<const Json> HubClient::manifest() const {
  std::lock_guard lk(mu_);
  return manifest_;
}

// Counts successful loads, even when the content is unchanged. It locks separately from
// manifest(), so a load can fall between the two calls; reading the revision first means such a
// load still shows up as a change at the next check.
int64_t HubClient::manifest_rev() const {
  std::lock_guard lk(mu_);
  return manifest_rev_;
}

// Non-digits are skipped and the digits of a piece are joined: "v2.10" gives {2, 10, 0} and
// "1.2.3b4" gives {1, 2, 34}. An empty text gives {0, 0, 0}.
std::vector<uint64_t> HubClient::version_key(std::string_view v) {
  constexpr uint64_t CAP = 1'000'000'000'000'000'000ull;  // a run of digits this long is no version
  std::vector<uint64_t> key;
  size_t start = 0;
  while (true) {
    size_t dot = v.find('.', start);
    std::string_view piece = v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    uint64_t n = 0;
    // The value sticks at CAP before it could overflow: below CAP / 10, n * 10 + 9 is still under
    // CAP.
    for (char c : piece)
      if (c >= '0' && c <= '9') n = n >= CAP / 10 ? CAP : n * 10 + uint64_t(c - '0');
    key.push_back(n);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  while (key.size() < 3) key.push_back(0);
  if (key.size() > 4) key.resize(4);
  return key;
}

int HubClient::compare_versions(std::string_view a, std::string_view b) {
  auto ka = version_key(a), kb = version_key(b);
  if (ka < kb) return -1;  // lexicographic, a prefix is lower
  if (kb < ka) return 1;
  return 0;
}

// With current "1.4.0", min_supported "1.5" and latest "1.6", both flags are true. Without a
// manifest the version texts are empty and both flags are false.
Json HubClient::client_block_of(const Json* manifest, std::string_view current) {
  Json block = Json::object();
  if (manifest && manifest->is_object()) {
    auto it = manifest->find("client");
    if (it != manifest->end() && it->is_object()) block = *it;
  }
  std::string latest = _first(block, "latest", "latest_version");
  std::string min_supported = _first(block, "min_supported", "min_version");
  return Json{{"current", std::string(current)},
              {"latest", latest},
              {"min_supported", min_supported},
              {"download_url", _first(block, "download_url")},
              {"notes", _first(block, "notes")},
              {DIGEST_MEMBER, utf8::lower(_first(block, DIGEST_MEMBER))},
              {"force_update", !min_supported.empty() && compare_versions(current, min_supported) < 0},
              {"update_available", !latest.empty() && compare_versions(current, latest) < 0}};
}

Json HubClient::client_block() const {
  // The local pointer keeps this manifest alive while the block is built, even if another thread
  // loads a new one meanwhile.
  auto m = manifest();
  return client_block_of(m.get(), APP_VERSION);
}

// Makes no request: has_manifest tells whether a load has succeeded so far, not whether the hub
// can be reached now.
Json HubClient::status() const {
  return Json{{"hub", base_}, {"has_manifest", manifest() != nullptr}, {"checked_at", wall_now()}};
}

}  // namespace zf
