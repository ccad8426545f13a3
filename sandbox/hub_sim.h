// The simulated hub: the makers' server as the program sees it under /api/v1 (manifest, heartbeat, files and
// deliveries, AI, the Telegram remote exchange, crash reports) plus the update archive download. Scripted from C++
// (in-process tests) or through JSON control routes under /_control/hub/. Mount it on a Sandbox (or any Router); the
// HubSim must outlive the server it is mounted on.
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/http/router.h"
#include "base/json.h"

namespace zf::sandbox {

class HubSim {
 public:
  static constexpr const char* DEFAULT_TOKEN = "hub-session-token";
  static constexpr const char* ARCHIVE_PATH = "/files/update.zip";

  explicit HubSim(std::string token = DEFAULT_TOKEN);

  // Routes under /api/v1, /files and /_control/hub.
  void mount(http::Router& r);

  // ---- scripting (thread-safe) ----
  void set_token(std::string token);
  // The whole manifest; its `client` block gets `download_url` and `sha256` of the archive when one is set and
  // the block does not name its own.
  void set_manifest(Json manifest);
  Json manifest() const;
  // Publishes an update archive: the manifest's client block says `latest` = version, the archive's digest, and
  // the download address on this server. digest: "" = the real SHA-256, "-" = none published, else that text.
  void set_archive(std::string bytes, std::string version, std::string digest = "");
  // The archive download answers 200 to a Range request (a server that cannot resume).
  void set_ignore_range(bool ignore);
  // One scripted answer of the archive download: the next request gets it, later ones the normal answer again.
  struct ArchiveFault {
    int status = 0;             // answer this status with an empty body instead of the archive
    int delay_ms = 0;           // stall this long before answering
    bool ignore_range = false;  // the whole archive with 200 to a Range request
    int64_t cut_after = -1;     // only this many bytes of the body, under the full length, then the connection breaks
    int64_t stated_total = -1;  // this size announced: Content-Length of a 200, the total of a 206's Content-Range
  };
  void push_archive_fault(ArchiveFault f);
  // The Range header of every archive request so far, in order ("" for none).
  std::vector<std::string> archive_ranges() const;
  void set_linked(bool linked);

  // The next `count` requests to METHOD path (path under /api/v1, e.g. "/fulfillment/recent") get this answer
  // instead of the normal one: status, body sent as is, after delay_ms.
  void push_answer(std::string method, std::string path, int status, std::string body, int delay_ms = 0,
                   int count = 1);
  // ai_reply answers, in order; each either {confident, reply, reason} or {"error": code} (answered 429 in the
  // hub's error form). After the queue is empty: confident with a stock phrase.
  void push_ai_reply(Json answer);
  void set_ai_review_reply(std::string reply);
  // A command for the remote; returns its id.
  int64_t push_command(Json command);

  // ---- inspection ----
  std::vector<Json> heartbeats() const;
  std::vector<Json> crashes() const;
  std::vector<Json> pult_requests() const;  // whole request bodies of /client/pult, in order
  std::vector<Json> pult_acks() const;
  std::vector<Json> ai_requests() const;    // {endpoint, body}
  int64_t issues() const;                   // fulfilment issue requests answered (cached ones included)
  Json state() const;                       // everything above as one record
  void reset();                             // back to the fresh state (token kept)

 private:
  struct Asset {
    int64_t id = 0;
    std::string name, content_type, data;
    double at = 0;
  };
  struct Fulfillment {
    int64_t id = 0;
    int64_t asset_id = 0;
    std::string order_id, text, code;
    double at = 0;
    int issued = 1;
  };
  struct Canned {
    int status = 200;
    std::string body;
    int delay_ms = 0;
    int count = 1;
  };

  std::optional<http::Response> _auth(const http::Request& q) const;
  std::optional<http::Reply> _canned(const http::Request& q, const std::string& path);
  Json _manifest_for(const http::Request& q) const;       // lock held
  Json _deliverable(const Fulfillment& f, const http::Request& q) const;  // lock held
  http::Reply _pult(http::Request& q);
  http::Reply _archive(const http::Request& q);
  void _mount_control(http::Router& r);

  mutable std::mutex mu_;
  std::string token_;
  Json manifest_;
  std::string archive_, archive_version_, archive_digest_;
  bool ignore_range_ = false;
  std::deque<ArchiveFault> archive_faults_;
  std::vector<std::string> archive_ranges_;
  bool linked_ = true;
  std::map<std::string, std::deque<Canned>> canned_;  // "METHOD path"
  std::deque<Json> ai_replies_;
  std::string ai_review_reply_ = "Спасибо за отзыв! Рады, что всё понравилось.";
  std::deque<Json> commands_;
  int64_t next_command_ = 1;
  std::map<int64_t, Asset> assets_;
  int64_t next_asset_ = 1;
  std::vector<Fulfillment> fulfillments_;
  int64_t issues_ = 0;
  std::vector<Json> heartbeats_, crashes_, pult_requests_, pult_acks_, ai_requests_;
};

}  // namespace zf::sandbox
