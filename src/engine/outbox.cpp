/*
 * Sends rendered texts, pictures and pauses to a chat part by part and keeps a per-chat count of
 * messages on their way back. Each send raises the count before its request and lowers it again on
 * refusal or exception, so the count stands for messages expected in a later poll, which take_sent
 * then settles. Pictures are resolved to marketplace file ids first, with uploaded ids remembered
 * in the account's state. Separate mutexes guard the counts and the uploads, so a slow upload does
 * not hold up counting.
 */
#include "engine/outbox.h"

#include <algorithm>
#include <charconv>

#include "base/files.h"
#include "base/text.h"
#include "engine/textvars.h"

namespace zf {

Outbox::Outbox(std::string aid, Marketplace& market, const Settings& settings, Memory& state,
               const Catalogue& catalogue, AccountLog& log, Lifeline& life, const EngineOptions& options)
    : aid_(std::move(aid)),
      market_(market),
      settings_(settings),
      state_(state),
      catalogue_(catalogue),
      log_(log),
      life_(life),
      options_(options) {}

// A part that fails does not stop those after it, and one success is enough for true. A caller
// therefore cannot tell a partly sent text from a complete one.
bool Outbox::send_rich(const std::string& node, const std::string& text) {
  bool sent = false;
  for (auto& part : textvars::split_entities(text)) {
    switch (part.kind) {
      case textvars::Part::Kind::sleep:
        // wait() returning false means the engine is stopping: the remaining parts are dropped and
        // the result covers what already went out.
        if (!life_.wait(part.seconds)) return sent;
        break;
      case textvars::Part::Kind::photo: {
        auto id = _photo_id(part.value);
        if (id && _send_image(node, *id)) sent = true;
        else log_.log("warn", "Картинка «" + part.value + "» не отправилась в чат " + node, {{"node", node}});
        break;
      }
      case textvars::Part::Kind::text:
        if (say(node, part.value)) sent = true;
        break;
    }
  }
  return sent;
}

void Outbox::_count_sent(const std::string& node, int64_t delta) {
  std::lock_guard lk(sent_mu_);
  auto& n = sent_n_[node];
  // Never below zero: a rollback can come after take_sent has already cleared the count.
  n = std::max<int64_t>(0, n + delta);
}

int64_t Outbox::sent_n(const std::string& node) const {
  std::lock_guard lk(sent_mu_);
  auto it = sent_n_.find(node);
  return it == sent_n_.end() ? 0 : it->second;
}

// Returns the count as it was before the subtraction. With 2 counted and own at 3 it returns 2 and
// leaves 0; with 3 counted and own at 1 it returns 3 and leaves 2.
int64_t Outbox::take_sent(const std::string& node, int64_t own) {
  std::lock_guard lk(sent_mu_);
  int64_t& n = sent_n_[node];
  int64_t sent = n;
  n = std::max<int64_t>(0, n - own);
  return sent;
}

bool Outbox::say(const std::string& node, const std::string& text) {
  if (utf8::is_blank(text) || !market_.connected()) return false;
  // Counted before the request: the message may come back in a poll before the answer arrives here.
  _count_sent(node, 1);
  std::pair<bool, std::string> r;
  try {
    r = market_.send_message(node, text);
    // Retried only when the refusal came with a message and the wait was not ended by a stop. Both
    // attempts share the one count added above, as at most one of them is accepted.
    if (!r.first && !r.second.empty() && life_.wait(options_.SEND_RETRY)) r = market_.send_message(node, text);
  } catch (...) {
    _count_sent(node, -1);
    throw;
  }
  if (r.first) return true;
  _count_sent(node, -1);
  log_.log("warn", "Сообщение в чат " + node + " не ушло: " + (r.second.empty() ? "площадка отклонила" : r.second),
           {{"node", node}});
  return false;
}

bool Outbox::service(const std::string& node, const std::string& text) {
  if (!settings_.flag("service_msgs")) return false;
  return say(node, text);
}

bool Outbox::_send_image(const std::string& node, int64_t file_id) {
  if (!market_.connected()) return false;
  _count_sent(node, 1);
  bool ok;
  try {
    ok = market_.send_image(node, file_id);
  } catch (...) {
    _count_sent(node, -1);
    throw;
  }
  if (!ok) _count_sent(node, -1);
  return ok;
}

// A reference made of digits alone is taken as a file id and not looked up as a picture name:
// "12345" gives 12345, while "0" or a number too large for int64_t gives nothing. Other references
// are names, answered from the remembered ids or by an upload.
std::optional<int64_t> Outbox::_photo_id(const std::string& ref) {
  if (ref.empty()) return std::nullopt;
  if (std::all_of(ref.begin(), ref.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    int64_t id = 0;  // a chat file already on the marketplace
    auto [p, ec] = std::from_chars(ref.data(), ref.data() + ref.size(), id);
    return ec == std::errc() && p == ref.data() + ref.size() && id > 0 ? std::optional(id) : std::nullopt;
  }
  // Without a session there is nothing to upload to.
  if (!market_.connected()) return std::nullopt;
  std::string name = ref;
  // Only the last path component is kept, so "a/b.png" becomes "b.png". That name is both the key
  // of the remembered id and what the catalogue is asked for, so pictures of the same name in
  // different folders share one id.
  if (auto p = name.find_last_of("/\\"); p != std::string::npos) name = name.substr(p + 1);
  std::string key = "photo_ids:" + aid_;
  // Held through the upload: a second thread wanting the same picture waits here and then finds
  // the id in the state.
  std::lock_guard lk(photo_mu_);
  Json known = state_.get(key, Json::object());
  if (!known.is_object()) known = Json::object();
  if (auto it = known.find(name); it != known.end() && it->is_number_integer()) return it->get<int64_t>();
  auto path = catalogue_.image_path(name);
  if (!path) return std::nullopt;
  int64_t id;
  try {
    auto bytes = files::read(*path);
    if (!bytes) throw std::runtime_error("файл не читается");
    id = market_.upload_chat_image(*bytes, name);
  } catch (const funpay::AccountHalt&) {
    throw;
  } catch (const std::exception& e) {
    log_.log("warn", "Не удалось загрузить картинку " + name + ": " + e.what());
    // Nothing is remembered after a failure, so the next message with this picture tries the
    // upload again.
    return std::nullopt;
  }
  known = state_.get(key, Json::object());
  if (!known.is_object()) known = Json::object();
  known[name] = id;
  state_.set(key, std::move(known));
  return id;
}

}  // namespace zf
