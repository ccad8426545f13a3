// HubClient: the one way the program talks to the makers' hub (files for delivery, AI, the Telegram remote, the
// manifest, heartbeats, crash reports). One instance per process, shared by every thread; every failure of a call
// reaches the caller as a HubError.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>
#include <utility>
#include <vector>

#include "base/hub_error.h"
#include "base/http/client.h"
#include "base/json.h"

namespace zf {

// What one hub call sends besides the method and path. At most one of json, parts and form is used.
struct HubCall {
  std::optional<Json> json;
  std::vector<http::FormPart> parts;
  std::vector<std::pair<std::string, std::string>> form;
  http::HeaderList headers;          // extra headers of the caller
  std::optional<double> timeout;  // seconds; the client's 30 s when absent
  std::stop_token stop;           // ends the call at once (HubError "offline") when stop is requested

  static HubCall of(Json body) {
    HubCall c;
    c.json = std::move(body);
    return c;
  }
};

class HubClient {
 public:
  // Used when ZF_HUB is not set.
  static constexpr const char* DEFAULT_BASE = "https://hub.zelvar.app";
  static constexpr const char* PREFIX = "/api/v1";
  static constexpr double TIMEOUT = 30;
  static constexpr double CONNECT_TIMEOUT = 10;
  static constexpr double UPLOAD_MIN_RATE = 128 * 1024;  // bytes per second an upload is given time for
  // ai_reply codes that mean "the hub paused AI answers": the caller stays quiet.
  static bool ai_paused(std::string_view code);

  using TokenGetter = std::function<std::string()>;

  // ZF_HUB when set and not empty, else DEFAULT_BASE; trailing "/" removed.
  static std::string base_from_env();

  // token: read at every call (the settings' session_token). options: 30 s / 10 s by default; tests may shorten
  // the time-outs or trust a CA of their own. A proxy in options is ignored: the hub is always reached directly.
  explicit HubClient(TokenGetter token, std::string base = base_from_env(), http::ClientOptions options = {});

  // One authenticated call: base + "/api/v1" + path. Returns the parsed JSON answer; throws HubError.
  Json _call(std::string_view method, std::string_view path, const HubCall& call = {});

  // The answer rules: the body parsed as JSON whatever the status ("bad_response" when it is none); a status of 400
  // or more raises the hub's error record (code, message, other members as extra) or "http_<status>".
  static Json read_answer(int status, std::string_view body);

  // Loads the manifest, replaces `manifest` and raises `manifest_rev`.
  Json load_manifest();
  // Failures are swallowed (debug log); nullopt then.
  std::optional<Json> heartbeat(const Json& stats);
  Json issue_asset(int64_t asset_id, std::string_view order_id, std::string_view text);
  // The `items` list of recent fulfilments; empty when the answer has none.
  Json recent();
  Json reissue(int64_t fulfillment_id);
  Json assets();
  Json upload(std::string_view name, std::string data, std::string_view content_type = "application/octet-stream");
  // The same for data the caller keeps alive until it returns; it is sent without being copied (files up to 200 MiB).
  Json upload_view(std::string_view name, std::string_view data,
                   std::string_view content_type = "application/octet-stream");
  Json delete_asset(int64_t asset_id);
  // Payloads are cut to the hub's limits here, so callers may pass what they have.
  Json assist(const Json& payload);
  Json ai_review(const Json& payload);
  Json ai_reply(const Json& payload);
  Json crash(const Json& report);

  // The last manifest as a whole (never a half-replaced one), or null before the first load.
  std::shared_ptr<const Json> manifest() const;
  int64_t manifest_rev() const;
  // The client version block computed from the current manifest.
  Json client_block() const;
  // {hub, has_manifest, checked_at}.
  Json status() const;
  const std::string& base() const { return base_; }

  // Version order: pieces split at ".", digits of each piece as an integer (0 without digits), padded with zeros to
  // three and cut to four; compared element by element, a prefix being lower. Returns <0, 0 or >0.
  static std::vector<uint64_t> version_key(std::string_view v);
  static int compare_versions(std::string_view a, std::string_view b);
  // The client version block for a manifest (null or without `client`: empty texts) and a running version.
  static Json client_block_of(const Json* manifest, std::string_view current);

  // Name of the block member that carries the archive's SHA-256 digest (hex).
  static constexpr const char* DIGEST_MEMBER = "sha256";

 private:
  TokenGetter token_;
  std::string base_;
  http::Client http_;
  mutable std::mutex mu_;  // guards manifest_ and manifest_rev_
  std::shared_ptr<const Json> manifest_;
  int64_t manifest_rev_ = 0;
};

}  // namespace zf
