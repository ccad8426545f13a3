/*
 * Plays the hub's side of its HTTP interface from memory, so that a client can be run against
 * answers chosen beforehand. A request under /api/v1 passes the token check, then the scripted
 * answers, and reaches its normal handler if neither has answered. Setters and the /_control/hub
 * routes fill queues and switches; handlers consume them and append what they received to lists,
 * which the getters copy out. This state sits behind mu_, a plain std::mutex that a thread must
 * not lock twice, so helpers that lock it have to be called with it free, while _manifest_for and
 * _deliverable expect it held.
 */
#include "sandbox/hub_sim.h"

#include <algorithm>
#include <stdexcept>

#include "base/clock.h"
#include "base/ids.h"

namespace zf::sandbox {

using http::Request;
using http::Response;

namespace {

constexpr std::string_view API = "/api/v1";
constexpr double MAX_WAIT = 25;  // seconds a remote exchange may be held
// How often a held exchange looks for new commands, so a command may wait about this long before
// it is noticed.
constexpr auto POLL_STEP = std::chrono::milliseconds(50);

// The hub's error form: {"error": {code, message}} plus further top-level members.
Response _error(int status, std::string_view code, std::string_view message, const Json& extra = Json::object()) {
  Json body{{"error", {{"code", std::string(code)}, {"message", std::string(message)}}}};
  // Members of extra land beside "error", not inside it: {"asset_id": 5} gives {"error": {...},
  // "asset_id": 5}. A member itself named "error" would replace the error object.
  for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
  return Response::json(body, status);
}

// Builds links from the Host header the client sent, so they lead back to whatever address and
// port that client used, without the simulator knowing its own.
std::string _origin(const Request& q) { return "http://" + q.header("Host"); }

// Shared by the constructor and reset, so both begin with the same packs. One pack has a lot and
// an autoreply but no buyer form; the other has a buyer form with both lists empty, so a client
// meets filled and empty variants.
Json _default_manifest() {
  Json packs = Json::array();
  packs.push_back({{"slug", "steam-keys"},
                   {"title", "Ключи Steam"},
                   {"version", 2},
                   {"connectors", {"stock", "manual"}},
                   {"eta", "5 минут"},
                   {"need", "ничего"},
                   {"delivery_text", "Спасибо, {buyer}! Ваш ключ:\n$product"},
                   {"buyer_form", Json::array()},
                   {"lots", {{{"title_ru", "Ключ Steam — случайная игра"},
                              {"title_en", "Steam key — random game"},
                              {"desc_ru", "Выдача за $eta."},
                              {"desc_en", "Delivery within $eta."},
                              {"price", 49},
                              {"amount", 10},
                              {"fields", Json::object()}}}},
                   {"autoreplies", {{{"keywords", {"регион"}}, {"reply", "Ключи без ограничений по региону."}}}}});
  packs.push_back({{"slug", "boost-manual"},
                   {"title", "Буст рейтинга"},
                   {"version", 1},
                   {"connectors", {"manual"}},
                   {"eta", "2 часа"},
                   {"need", "логин и пароль"},
                   {"buyer_form", {{{"key", "login"}, {"label", "Логин"}, {"required", true}}}},
                   {"lots", Json::array()},
                   {"autoreplies", Json::array()}});
  return Json{{"packs", packs},
              {"client",
               {{"latest", "2.1.0"}, {"min_supported", "2.0.0"}, {"download_url", ""}, {"notes", ""}, {"sha256", ""}}}};
}

// Reads an integer leniently: 7.9 gives 7 and the string "12" gives 12. A missing key, a
// non-object, a boolean, null or text that does not parse gives def, so a caller cannot tell a bad
// value from an absent one.
int64_t _int(const Json& j, std::string_view key, int64_t def = 0) {
  if (!j.is_object()) return def;
  auto it = j.find(key);
  if (it == j.end()) return def;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number()) return int64_t(it->get<double>());
  if (it->is_string()) {
    try {
      return std::stoll(it->get<std::string>());
    } catch (...) {
    }
  }
  return def;
}

}  // namespace

HubSim::HubSim(std::string token) : token_(std::move(token)), manifest_(_default_manifest()) {}

// ---- scripting ----

void HubSim::set_token(std::string token) {
  // _auth reads the token anew for each request, so a change here turns away clients holding the
  // old one from their next request on.
  std::lock_guard lk(mu_);
  token_ = std::move(token);
}

void HubSim::set_manifest(Json manifest) {
  // Replaces the client block too, along with the version and digest that set_archive wrote there.
  // To publish an archive with a custom manifest, call this first and set_archive second.
  std::lock_guard lk(mu_);
  manifest_ = std::move(manifest);
}

Json HubSim::manifest() const {
  std::lock_guard lk(mu_);
  return manifest_;
}

void HubSim::set_archive(std::string bytes, std::string version, std::string digest) {
  std::lock_guard lk(mu_);
  // The digest has to be taken before bytes is moved into archive_ on the next line, after which
  // bytes no longer holds the archive.
  archive_digest_ = digest.empty() ? ids::sha256_hex(bytes) : digest == "-" ? std::string() : digest;
  archive_ = std::move(bytes);
  archive_version_ = std::move(version);
  // A scripted manifest may be any JSON value, so it and its client block are forced into objects
  // before members are set. Members already in a client object, such as notes, survive.
  if (!manifest_.is_object()) manifest_ = Json::object();
  Json& client = manifest_["client"];
  if (!client.is_object()) client = Json::object();
  client["latest"] = archive_version_;
  client["download_url"] = "";  // filled per request with this server's address
  // With "-" the key is removed rather than left blank, so a digest from an earlier archive cannot
  // linger beside the new version.
  if (archive_digest_.empty())
    client.erase("sha256");
  else
    client["sha256"] = archive_digest_;
}

void HubSim::set_ignore_range(bool ignore) {
  std::lock_guard lk(mu_);
  ignore_range_ = ignore;
}

void HubSim::push_archive_fault(ArchiveFault f) {
  std::lock_guard lk(mu_);
  archive_faults_.push_back(f);
}

std::vector<std::string> HubSim::archive_ranges() const {
  std::lock_guard lk(mu_);
  return archive_ranges_;
}

// The flag is reported in the answers of _pult but does not gate them: queued commands are handed
// out even while it is false.
void HubSim::set_linked(bool linked) {
  std::lock_guard lk(mu_);
  linked_ = linked;
}

void HubSim::push_answer(std::string method, std::string path, int status, std::string body, int delay_ms,
                         int count) {
  std::lock_guard lk(mu_);
  // Answers for the same method and path line up behind each other. A count below 1 becomes 1, so
  // each pushed answer is served at least once.
  canned_[method + " " + path].push_back(Canned{status, std::move(body), delay_ms, std::max(1, count)});
}

void HubSim::push_ai_reply(Json answer) {
  std::lock_guard lk(mu_);
  ai_replies_.push_back(std::move(answer));
}

void HubSim::set_ai_review_reply(std::string reply) {
  std::lock_guard lk(mu_);
  ai_review_reply_ = std::move(reply);
}

int64_t HubSim::push_command(Json command) {
  std::lock_guard lk(mu_);
  if (!command.is_object()) command = Json::object();
  // A command may bring its own id; 0, a missing one or an unreadable one gets the next free
  // number. Duplicates of an explicit id are not rejected.
  int64_t id = _int(command, "id", 0);
  if (id == 0) {
    id = next_command_;
    command["id"] = id;
  }
  // Keeps generated ids above those already seen: after an explicit 7 the next generated id is 8,
  // while an explicit 3 arriving later leaves the counter at 8.
  next_command_ = std::max(next_command_, id + 1);
  commands_.push_back(std::move(command));
  return id;
}

// ---- inspection ----

std::vector<Json> HubSim::heartbeats() const {
  std::lock_guard lk(mu_);
  return heartbeats_;
}
std::vector<Json> HubSim::crashes() const {
  std::lock_guard lk(mu_);
  return crashes_;
}
std::vector<Json> HubSim::pult_requests() const {
  std::lock_guard lk(mu_);
  return pult_requests_;
}
std::vector<Json> HubSim::pult_acks() const {
  std::lock_guard lk(mu_);
  return pult_acks_;
}
std::vector<Json> HubSim::ai_requests() const {
  std::lock_guard lk(mu_);
  return ai_requests_;
}
int64_t HubSim::issues() const {
  std::lock_guard lk(mu_);
  return issues_;
}

Json HubSim::state() const {
  std::lock_guard lk(mu_);
  Json assets = Json::array();
  // Assets are listed with their size, not their bytes, which keeps the record small even after
  // large uploads.
  for (auto& [id, a] : assets_) assets.push_back({{"id", id}, {"name", a.name}, {"size", a.data.size()}});
  return Json{{"heartbeats", heartbeats_},         {"crashes", crashes_},
              {"pult_requests", pult_requests_},   {"pult_acks", pult_acks_},
              {"ai_requests", ai_requests_},       {"issues", issues_},
              {"fulfillments", fulfillments_.size()}, {"assets", assets},
              {"queued_commands", commands_.size()}, {"linked", linked_}};
}

// The counters next_command_ and next_asset_ run on, so ids handed out before a reset are not
// given again. Fulfilment ids do start over at 1, because they are derived from the length of the
// list cleared here.
void HubSim::reset() {
  std::lock_guard lk(mu_);
  manifest_ = _default_manifest();
  archive_.clear();
  archive_version_.clear();
  archive_digest_.clear();
  ignore_range_ = false;
  archive_faults_.clear();
  archive_ranges_.clear();
  linked_ = true;
  canned_.clear();
  ai_replies_.clear();
  ai_review_reply_ = "Спасибо за отзыв! Рады, что всё понравилось.";
  commands_.clear();
  assets_.clear();
  fulfillments_.clear();
  issues_ = 0;
  heartbeats_.clear();
  crashes_.clear();
  pult_requests_.clear();
  pult_acks_.clear();
  ai_requests_.clear();
}

// ---- serving ----

std::optional<Response> HubSim::_auth(const Request& q) const {
  std::string want;
  {
    // The lock ends with this block, since _canned and the handlers that run afterwards take mu_
    // themselves.
    std::lock_guard lk(mu_);
    want = "Bearer " + token_;
  }
  if (q.header("Authorization") != want) return _error(401, "unauthorized", "Нужна сессия: войдите заново.");
  return std::nullopt;
}

std::optional<http::Reply> HubSim::_canned(const Request& q, const std::string& path) {
  Canned c;
  {
    std::lock_guard lk(mu_);
    // The key uses the path as requested, not the route pattern, so an answer for deleting asset 3
    // must be queued under "DELETE /fulfillment/assets/3".
    auto it = canned_.find(q.method + " " + path);
    if (it == canned_.end() || it->second.empty()) return std::nullopt;
    // Copied before the count goes down, because pop_front destroys the entry. With count 2, the
    // first request leaves 1 and the second reaches 0 and removes it, so the next request sees the
    // answer queued behind it.
    c = it->second.front();
    if (--it->second.front().count <= 0) it->second.pop_front();
  }
  Response r;
  r.status = c.status;
  r.body = c.body;
  // The type is JSON whatever the body holds, so a scripted body that is not valid JSON still
  // arrives labelled as such.
  r.headers.set("Content-Type", "application/json; charset=utf-8");
  if (c.delay_ms > 0) return http::Poll::after(std::chrono::milliseconds(c.delay_ms), std::move(r));
  return http::Reply(std::move(r));
}

Json HubSim::_manifest_for(const Request& q) const {
  // Works on a copy, so the address made from one client's Host header is not stored and then
  // given to another. An address already named in the manifest is left alone.
  Json m = manifest_;
  if (!archive_.empty() && m.is_object() && m.contains("client") && m["client"].is_object() &&
      json::str(m["client"], "download_url").empty())
    m["client"]["download_url"] = _origin(q) + ARCHIVE_PATH;
  return m;
}

Json HubSim::_deliverable(const Fulfillment& f, const Request& q) const {
  Json files = Json::array();
  // Once the asset has been deleted the lookup fails, and the result carries the text with an
  // empty file list instead of an error.
  if (auto it = assets_.find(f.asset_id); it != assets_.end()) {
    std::string url = _origin(q) + "/files/f/" + f.code;
    files.push_back({{"name", it->second.name}, {"url", url}, {"code", f.code}, {"code_url", url + "?code=1"}});
  }
  return Json{{"text", f.text}, {"files", files}};
}

// Long polling: queued commands are returned at once; otherwise the request is held until some
// arrive or its wait runs out. The body is recorded first, so exchanges that end with no commands
// show up in pult_requests as well.
http::Reply HubSim::_pult(Request& q) {
  Json body = q.json_object();
  double wait = 0;
  {
    std::lock_guard lk(mu_);
    pult_requests_.push_back(body);
    // A negative wait becomes 0, meaning an immediate answer, and a wait of 60 becomes 25.
    wait = std::clamp(json::num(body, "wait", 0), 0.0, MAX_WAIT);
  }
  // Takes the whole queue in one go under the lock, so two exchanges waiting at once cannot both
  // receive the same command. Returning nullopt tells the poll to keep waiting. Like none below,
  // it captures just this, because the poll runs it after _pult has returned and its locals are
  // gone.
  auto take = [this]() -> std::optional<Response> {
    std::lock_guard lk(mu_);
    if (commands_.empty()) return std::nullopt;
    Json cmds = Json::array();
    for (auto& c : commands_) cmds.push_back(c);
    commands_.clear();
    return Response::json({{"linked", linked_}, {"commands", cmds}});
  };
  // Leaves the queue alone: a command pushed between the last check and the timeout stays for the
  // next exchange.
  auto none = [this] {
    std::lock_guard lk(mu_);
    return Response::json({{"linked", linked_}, {"commands", Json::array()}});
  };
  if (auto now = take()) return *now;
  if (wait <= 0) return none();
  http::Poll p;
  p.interval = POLL_STEP;
  // A wait of 2 seconds gives 2000 / 50 = 40 checks. A wait of 0.02 would round down to 0, so at
  // least one check is kept.
  p.checks = std::max(1, int(wait * 1000 / POLL_STEP.count()));
  p.check = take;
  p.timeout = none;
  return p;
}

// Answers a download in a fixed order: scripted status, no archive, whole file, then byte range.
// One queued fault is used up per request, whichever of these answers it.
http::Reply HubSim::_archive(const Request& q) {
  std::string data;
  bool ignore_range;
  ArchiveFault fault;
  {
    std::lock_guard lk(mu_);
    // A copy is taken so that the answer is built without the lock, and a set_archive in the
    // meantime cannot change the bytes being sliced.
    data = archive_;
    ignore_range = ignore_range_;
    // Noted before any fault applies, so failed downloads are listed too and a test can see from
    // which offset a client resumed.
    archive_ranges_.push_back(q.header("Range"));
    if (!archive_faults_.empty()) {
      fault = archive_faults_.front();
      archive_faults_.pop_front();
    }
  }
  auto reply = [&fault](Response r) -> http::Reply {
    if (fault.delay_ms > 0) return http::Poll::after(std::chrono::milliseconds(fault.delay_ms), std::move(r));
    return r;
  };
  // Comes before the check for an empty archive, so a scripted status works even when none has
  // been published.
  if (fault.status > 0) return reply(Response::empty(fault.status));
  if (data.empty()) return Response::error(404, "not_found", "архива нет");
  std::string range = q.header("Range");
  Response r;
  r.headers.set("Content-Type", "application/zip");
  r.headers.set("Accept-Ranges", "bytes");
  // A 200 with the whole archive, or with what the fault makes of it.
  auto whole = [&]() -> http::Reply {
    r.body = std::move(data);
    if (fault.stated_total >= 0) r.stated_length = uint64_t(fault.stated_total);
    // With 1000 bytes and cut_after 300, the answer announces 1000 and carries 300. A cut_after
    // beyond the end leaves the body whole. This runs after stated_total, so the real size is what
    // a cut answer announces.
    if (fault.cut_after >= 0) {
      r.stated_length = r.body.size();
      r.body.resize(std::min(r.body.size(), size_t(fault.cut_after)));
    }
    return reply(std::move(r));
  };
  if (range.empty() || ignore_range || fault.ignore_range || !range.starts_with("bytes=")) return whole();
  // The last byte's index is inclusive, and size - 1 cannot wrap because an empty archive was
  // answered with 404 above.
  size_t size = data.size(), from = 0, to = size - 1;
  try {
    std::string desc = range.substr(6);
    auto dash = desc.find('-');
    // A range without a dash, or a suffix range such as "bytes=-500", is sent to the catch below
    // and answered with the whole file.
    if (dash == std::string::npos || dash == 0) throw std::invalid_argument("range");
    from = std::stoull(desc.substr(0, dash));
    // An open end, as in "bytes=90-", keeps the last byte; an end past the file is pulled back to
    // it, so "bytes=0-499" of 100 bytes means 0 to 99.
    if (dash + 1 < desc.size()) to = std::min<size_t>(std::stoull(desc.substr(dash + 1)), size - 1);
  } catch (...) {
    return whole();  // a range we do not understand: the whole file, as servers do
  }
  if (from >= size || from > to) {
    Response bad = Response::empty(416);
    bad.headers.set("Content-Range", "bytes */" + std::to_string(size));
    return reply(std::move(bad));
  }
  r.status = 206;
  // For a partial answer stated_total changes just the total after the slash; the length of the
  // body is not touched by it.
  std::string total = fault.stated_total >= 0 ? std::to_string(fault.stated_total) : std::to_string(size);
  r.headers.set("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" + total);
  // Both ends are included, hence the + 1: 90 to 99 of 100 bytes is 10 bytes, sent as "bytes
  // 90-99/100".
  r.body = data.substr(from, to - from + 1);
  if (fault.cut_after >= 0) {
    // The announced length is that of the requested slice, not of the archive, and the cut then
    // shortens the slice.
    r.stated_length = r.body.size();
    r.body.resize(std::min(r.body.size(), size_t(fault.cut_after)));
  }
  return reply(std::move(r));
}

void HubSim::mount(http::Router& r) {
  // Every /api/v1 route: the bearer token first, then any scripted answer, then the normal behaviour.
  auto api = [this, &r](std::string method, std::string path, std::function<http::Reply(Request&)> fn,
                        http::RouteOptions opt = {}) {
    // The stored handler owns fn and captures this but not r, since it runs long after mount has
    // returned.
    r.route(method, std::string(API) + path,
            [this, fn = std::move(fn)](Request& q) -> http::Reply {
              if (auto denied = _auth(q)) return *denied;
              // A request refused for its token does not use up a scripted answer. A scripted
              // answer in turn keeps fn from running, so a heartbeat answered this way is not
              // recorded.
              if (auto c = _canned(q, q.path.substr(API.size()))) return std::move(*c);
              return fn(q);
            },
            opt);
  };

  api("GET", "/client/manifest", [this](Request& q) -> http::Reply {
    std::lock_guard lk(mu_);
    return Response::json(_manifest_for(q));
  });
  api("POST", "/client/heartbeat", [this](Request& q) -> http::Reply {
    Json body = q.json_object();
    std::lock_guard lk(mu_);
    heartbeats_.push_back(std::move(body));
    return Response::json({{"ok", true}});
  });
  api("POST", "/client/crash", [this](Request& q) -> http::Reply {
    Json body = q.json_object();
    std::lock_guard lk(mu_);
    crashes_.push_back(std::move(body));
    return Response::json({{"ok", true}});
  });
  api("POST", "/client/pult", [this](Request& q) { return _pult(q); });
  api("POST", "/client/pult/ack", [this](Request& q) -> http::Reply {
    Json body = q.json_object();
    std::lock_guard lk(mu_);
    pult_acks_.push_back(std::move(body));
    return Response::json({{"ok", true}});
  });

  // Issuing is idempotent per order and asset: a repeat returns the first fulfilment with the same
  // code and text, cached set to true and issued raised to 2, 3 and so on. The text sent with a
  // repeat is ignored.
  api("POST", "/fulfillment/issue", [this](Request& q) -> http::Reply {
    Json body = q.json_object();
    int64_t asset_id = _int(body, "asset_id");
    std::string order_id = json::str(body, "order_id");
    if (order_id.empty()) return _error(400, "bad_request", "Нет номера заказа");
    std::lock_guard lk(mu_);
    if (!assets_.count(asset_id)) return _error(404, "no_asset", "Файл не найден", {{"asset_id", asset_id}});
    // Counted after the checks, so requests refused for a missing order number or an unknown asset
    // do not add to issues, while repeats do.
    ++issues_;
    for (auto& f : fulfillments_)
      if (f.order_id == order_id && f.asset_id == asset_id) {
        ++f.issued;
        return Response::json({{"ok", true},
                               {"cached", true},
                               {"fulfillment_id", f.id},
                               {"deliverable", _deliverable(f, q)},
                               {"meta", {{"issued", f.issued}}}});
      }
    Fulfillment f;
    // Fulfilments are appended and not removed one by one, so length plus one is a free id: with
    // three stored, the next is 4.
    f.id = int64_t(fulfillments_.size()) + 1;
    f.asset_id = asset_id;
    f.order_id = order_id;
    f.text = json::str(body, "text");
    f.code = ids::random_hex(12);
    f.at = wall_now();
    fulfillments_.push_back(f);
    return Response::json({{"ok", true},
                           {"cached", false},
                           {"fulfillment_id", f.id},
                           {"deliverable", _deliverable(f, q)},
                           {"meta", {{"issued", 1}}}});
  });
  api("GET", "/fulfillment/recent", [this](Request&) -> http::Reply {
    std::lock_guard lk(mu_);
    Json items = Json::array();
    // Walks backwards to list the newest first and stops at 50. An entry whose asset was deleted
    // stays listed with an empty name.
    for (auto it = fulfillments_.rbegin(); it != fulfillments_.rend() && items.size() < 50; ++it) {
      auto a = assets_.find(it->asset_id);
      items.push_back({{"id", it->id},
                       {"order_id", it->order_id},
                       {"asset_id", it->asset_id},
                       {"name", a == assets_.end() ? "" : a->second.name},
                       {"issued", it->issued},
                       {"at", it->at}});
    }
    return Response::json({{"items", items}});
  });
  // Finds the fulfilment by its own id and raises issued, but leaves the issues counter alone. A
  // missing id reads as 0, which matches nothing because ids start at 1.
  api("POST", "/fulfillment/reissue", [this](Request& q) -> http::Reply {
    int64_t id = _int(q.json_object(), "fulfillment_id");
    std::lock_guard lk(mu_);
    for (auto& f : fulfillments_)
      if (f.id == id) {
        ++f.issued;
        return Response::json({{"ok", true}, {"fulfillment_id", f.id}, {"deliverable", _deliverable(f, q)}});
      }
    return _error(404, "not_found", "Выдача не найдена");
  });
  api("GET", "/fulfillment/assets", [this](Request&) -> http::Reply {
    std::lock_guard lk(mu_);
    Json items = Json::array();
    for (auto& [id, a] : assets_)
      items.push_back(
          {{"id", id}, {"name", a.name}, {"size", a.data.size()}, {"content_type", a.content_type}, {"at", a.at}});
    return Response::json({{"items", items}});
  });
  api(
      "POST", "/fulfillment/upload",
      [this](Request& q) -> http::Reply {
        const http::Part* file = nullptr;
        std::string name;
        // Files of up to 200 MiB arrive here: the data is kept once, in the asset.
        auto parts = q.multipart(false);
        for (auto& p : parts) {
          // The first file part named "file" wins, while for a plain "name" field the last one
          // does. The pointer refers into parts, which therefore has to outlive its use below.
          if (p.name == "file" && p.has_filename && !file) file = &p;
          if (p.name == "name" && !p.has_filename) name = q.part_data(p);
        }
        if (!file) return _error(400, "no_file", "Нет файла");
        if (name.empty()) name = file->filename;
        std::lock_guard lk(mu_);
        Asset a{next_asset_++, name, file->content_type, std::string(q.part_data(*file)), wall_now()};
        // The answer must be built from the stored entry, because the strings of a have been moved
        // into it.
        auto& stored = assets_[a.id] = std::move(a);
        return Response::json(
            {{"ok", true}, {"asset", {{"id", stored.id}, {"name", stored.name}, {"size", stored.data.size()}}}});
      },
      http::RouteOptions{.run = http::Run::worker, .max_body = 256u << 20});
  api("DELETE", "/fulfillment/assets/{id}", [this](Request& q) -> http::Reply {
    int64_t id = 0;
    try {
      id = std::stoll(q.param("id"));
    } catch (...) {
      return _error(404, "not_found", "Файл не найден");
    }
    // Fulfilments that refer to the asset are kept. Their links answer 404 from then on, and
    // reissuing one returns its text without files.
    std::lock_guard lk(mu_);
    if (!assets_.erase(id)) return _error(404, "not_found", "Файл не найден");
    return Response::json({{"ok", true}});
  });

  // The texts are the brief with fixed words around it, so a test can predict them exactly: "Key"
  // gives the title_en "Key" and the desc_en "Fast delivery. Key".
  api("POST", "/fulfillment/assist", [this](Request& q) -> http::Reply {
    Json body = q.json_object();
    std::lock_guard lk(mu_);
    ai_requests_.push_back({{"endpoint", "assist"}, {"body", body}});
    std::string brief = json::str(body, "brief");
    return Response::json({{"ok", true},
                           {"title_ru", "🔥 " + brief},
                           {"desc_ru", "Быстрая выдача. " + brief},
                           {"title_en", brief},
                           {"desc_en", "Fast delivery. " + brief}});
  });
  api("POST", "/fulfillment/ai_review", [this](Request& q) -> http::Reply {
    Json body = q.json_object();
    std::lock_guard lk(mu_);
    ai_requests_.push_back({{"endpoint", "ai_review"}, {"body", body}});
    return Response::json({{"reply", ai_review_reply_}});
  });
  api("POST", "/fulfillment/ai_reply", [this](Request& q) -> http::Reply {
    Json body = q.json_object();
    std::lock_guard lk(mu_);
    ai_requests_.push_back({{"endpoint", "ai_reply"}, {"body", body}});
    Json answer = {{"confident", true}, {"reply", "Здравствуйте! Сейчас всё подскажу."}, {"reason", ""}};
    // One queued answer is used per request and replaces the stock phrase entirely; its members
    // are not merged with the default.
    if (!ai_replies_.empty()) {
      answer = ai_replies_.front();
      ai_replies_.pop_front();
    }
    // A queued {"error": "limit"} becomes status 429 with "limit" as the error code, which lets a
    // test drive the client's handling of a pause.
    if (answer.is_object() && answer.contains("error"))
      return _error(429, json::str(answer, "error"), "ИИ-ответы на паузе");
    return Response::json(answer);
  });

  // Outside /api/v1 and without the token, as the updater and buyers fetch them.
  r.get(ARCHIVE_PATH, [this](Request& q) -> http::Reply { return _archive(q); });
  r.get("/files/f/{code}", [this](Request& q) -> http::Reply {
    std::lock_guard lk(mu_);
    // The code in the address is all that identifies the delivery. If its asset has been deleted,
    // the inner lookup fails, the loop runs out and the answer is 404.
    for (auto& f : fulfillments_)
      if (f.code == q.param("code"))
        if (auto a = assets_.find(f.asset_id); a != assets_.end()) {
          Response resp;
          resp.body = a->second.data;
          resp.headers.set("Content-Type",
                           a->second.content_type.empty() ? "application/octet-stream" : a->second.content_type);
          return resp;
        }
    return Response::error(404, "not_found", "нет такого файла");
  });

  _mount_control(r);
}

// These routes go straight to the router, not through the api helper, so they need no token and
// cannot be shadowed by a scripted answer. Their handlers take no lock, because the methods they
// call lock mu_ themselves.
void HubSim::_mount_control(http::Router& r) {
  const std::string C = "/_control/hub";
  r.post(C + "/token", [this](Request& q) -> http::Reply {
    set_token(json::str(q.json_object(), "token"));
    return Response::json({{"ok", true}});
  });
  r.post(C + "/manifest", [this](Request& q) -> http::Reply {
    set_manifest(q.json_object());
    return Response::json({{"ok", true}});
  });
  r.get(C + "/manifest", [this](Request&) -> http::Reply { return Response::json(manifest()); });
  // {version, size (bytes, default 6 MiB) or data (text), digest ("" real, "-" none, else published as is)}
  r.post(C + "/archive", [this](Request& q) -> http::Reply {
    Json b = q.json_object();
    std::string data;
    if (b.contains("data")) {
      data = json::str(b, "data");
    } else {
      int64_t size = _int(b, "size", 6 << 20);
      // Checked before the bytes are generated, so a zero, negative or huge size is refused
      // without allocating anything. The default of 6 << 20 is 6,291,456 bytes.
      if (size <= 0 || size > (512 << 20)) throw std::invalid_argument("size out of range");
      data = ids::random_bytes(size_t(size));
    }
    // Computed before data is moved away. The caller gets the real digest even when "-" or a
    // made-up one is published, and can compare the two.
    std::string digest = ids::sha256_hex(data);
    set_archive(std::move(data), json::str(b, "version", "2.2.0"), json::str(b, "digest"));
    return Response::json({{"ok", true}, {"sha256", digest}, {"path", ARCHIVE_PATH}});
  });
  r.post(C + "/ignore_range", [this](Request& q) -> http::Reply {
    set_ignore_range(json::flag(q.json_object(), "ignore", true));
    return Response::json({{"ok", true}});
  });
  // {status, delay_ms, ignore_range, cut_after, stated_total}: the next archive download's answer
  r.post(C + "/archive_fault", [this](Request& q) -> http::Reply {
    Json b = q.json_object();
    ArchiveFault f;
    f.status = int(_int(b, "status"));
    f.delay_ms = int(_int(b, "delay_ms"));
    f.ignore_range = json::flag(b, "ignore_range", false);
    // Absent means -1, the "not set" value, because 0 is meaningful here: it announces the full
    // length and sends no bytes.
    f.cut_after = _int(b, "cut_after", -1);
    f.stated_total = _int(b, "stated_total", -1);
    push_archive_fault(f);
    return Response::json({{"ok", true}});
  });
  r.post(C + "/linked", [this](Request& q) -> http::Reply {
    set_linked(json::flag(q.json_object(), "linked", true));
    return Response::json({{"ok", true}});
  });
  // {method, path, status, body (text sent as is, or any JSON value sent as JSON), delay_ms, count}
  r.post(C + "/answer", [this](Request& q) -> http::Reply {
    Json b = q.json_object();
    std::string path = json::str(b, "path");
    if (!path.starts_with("/")) throw std::invalid_argument("path must start with /");
    // A JSON string is sent without quotes, so broken or non-JSON bodies can be scripted; other
    // values are serialised, and a missing body becomes an empty object.
    std::string body = b.contains("body") && b["body"].is_string() ? b["body"].get<std::string>()
                                                                    : json::dump(b.value("body", Json::object()));
    push_answer(json::str(b, "method", "GET"), path, int(_int(b, "status", 200)), body, int(_int(b, "delay_ms")),
                int(_int(b, "count", 1)));
    return Response::json({{"ok", true}});
  });
  r.post(C + "/ai_reply", [this](Request& q) -> http::Reply {
    push_ai_reply(q.json_object());
    return Response::json({{"ok", true}});
  });
  r.post(C + "/ai_review", [this](Request& q) -> http::Reply {
    set_ai_review_reply(json::str(q.json_object(), "reply"));
    return Response::json({{"ok", true}});
  });
  r.post(C + "/command", [this](Request& q) -> http::Reply {
    return Response::json({{"ok", true}, {"id", push_command(q.json_object())}});
  });
  r.get(C + "/state", [this](Request&) -> http::Reply { return Response::json(state()); });
  r.post(C + "/reset", [this](Request&) -> http::Reply {
    reset();
    return Response::json({{"ok", true}});
  });
}

}  // namespace zf::sandbox
