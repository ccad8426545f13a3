// The cleaning of the settings, blacklist and templates bodies: every accepted key, its conversion and its limits.
#include <algorithm>
#include <functional>
#include <set>

#include "api/clean.h"
#include "base/http/message.h"
#include "base/text.h"

namespace zf::api {
namespace {

// Bad input is the caller's error: refused with the key named, and nothing is stored.
[[noreturn]] void _not_a_number(std::string_view key) {
  throw http::HttpError(400, "bad_request", std::string(key) + ": нужно число");
}

// How one accepted key is cleaned: the value to store, or nullopt to leave the key out of the change.
using Cleaner = std::function<std::optional<Json>(std::string_view key, const Json& v)>;

// A switch: stored as true or false whatever the body held, so no other shape (a deep list) reaches the file.
Cleaner _bool() {
  return [](std::string_view, const Json& v) -> std::optional<Json> { return Json(truthy(v)); };
}
// One of the given words; anything else is left out of the change.
Cleaner _one_of(std::vector<std::string> words) {
  return [words = std::move(words)](std::string_view, const Json& v) -> std::optional<Json> {
    if (!v.is_string() || std::find(words.begin(), words.end(), v.get<std::string>()) == words.end())
      return std::nullopt;
    return v;
  };
}
Cleaner _text(size_t n, bool trim = false) {
  return [n, trim](std::string_view, const Json& v) -> std::optional<Json> {
    std::string t = text_of(v);
    return Json(utf8::cut(trim ? utf8::trim(t) : t, n));
  };
}
// Integer part, clamped; empty gives def. A value that is no number is refused, or only left out when lenient.
Cleaner _int(int64_t lo, int64_t hi, int64_t def, bool lenient) {
  return [=](std::string_view key, const Json& v) -> std::optional<Json> {
    if (is_empty_value(v)) return Json(def);
    auto n = number_of(v);
    if (!n) {
      if (lenient) return std::nullopt;
      _not_a_number(key);
    }
    return Json(int_clamp(*n, lo, hi));
  };
}
// A number of at least 0; a value that is no number is left out of the change.
Cleaner _non_negative() {
  return [](std::string_view, const Json& v) -> std::optional<Json> {
    auto n = number_of(v);
    if (!n) return std::nullopt;
    return Json(std::max(0.0, *n));
  };
}

const std::vector<std::pair<std::string, Cleaner>>& _accepted() {
  static const std::vector<std::pair<std::string, Cleaner>> table = [] {
    std::vector<std::pair<std::string, Cleaner>> t = {
        {"sound", _bool()},
        {"notify", _bool()},
        {"autostart", _bool()},
        {"poll_seconds", _int(3, 60, 4, false)},
        {"raise_interval_min", _int(1, 1440, 5, false)},
        {"deliver_mode", _one_of({"code", "link", "both"})},
        {"service_msgs", _bool()},
        {"signature", _text(200)},
        {"status_text", _text(1000)},
        {"ai_reply", _bool()},
        {"ai_notes", _text(4000)},
        {"greeting_on", _bool()},
        {"greeting_text", _text(2000)},
        {"greeting_only_new", _bool()},
        {"greeting_cooldown_days", _int(0, 3650, 0, false)},
        {"wake_keyword", _text(40, true)},
        {"wake_min_price", _non_negative()},
        {"questionnaire_in_chat", _bool()},
        {"confirm_reply_on", _bool()},
        {"confirm_reply_text", _text(2000)},
        {"confirm_remind_hours", _int(0, 168, 0, false)},
        {"confirm_remind_text", _text(1000)},
        {"review_reply_on", _bool()},
        {"review_reply_ai", _bool()},
        {"review_reply_texts",
         [](std::string_view, const Json& v) -> std::optional<Json> {
           Json out = Json::object();
           if (!v.is_object()) return out;
           for (auto& [k, text] : v.items())
             if (k.size() == 1 && k[0] >= '1' && k[0] <= '5') out[k] = cut_text(text, 999);
           return out;
         }},
        {"review_chat_on", _bool()},
        {"review_chat_text", _text(2000)},
        {"review_chat_min_stars", _int(1, 5, 4, false)},
        {"review_guard_on", _bool()},
        {"review_guard_stars", _int(1, 5, 2, true)},
        {"review_guard_max_price", _non_negative()},
        {"review_guard_refund", _bool()},
        {"review_guard_blacklist", _bool()},
        {"review_guard_skip_abusers", _bool()},
        {"dumping_on", _bool()},
        {"stock_amount_sync", _bool()},
        {"restore_after_sale", _bool()},
        {"pult_on", _bool()},
        {"pult_kinds",
         [](std::string_view, const Json& v) -> std::optional<Json> {
           Json out = Json::object();
           if (!v.is_object()) return out;
           for (auto& [k, on] : v.items()) out[k] = truthy(on);
           return out;
         }},
        {"pult_quiet_from", _int(0, 23, 0, true)},
        {"pult_quiet_to", _int(0, 23, 0, true)},
        {"pult_summary", _bool()},
    };
    return t;
  }();
  return table;
}

}  // namespace

// The settings patch as it will be stored.
Json clean_settings(const Json& body) {
  Json patch = Json::object();
  for (auto& [key, clean] : _accepted()) {
    if (!body.contains(key)) continue;
    if (auto v = clean(key, body[key])) patch[key] = std::move(*v);
  }
  return patch;
}

Json clean_blacklist(const Json& items, double now) {
  Json out = Json::array();
  std::set<std::string> seen;
  for (auto& it : items) {
    std::string name = utf8::trim(text_of(member(it, "name")));
    if (name.starts_with("@")) name.erase(0, 1);
    name = utf8::cut(name, 64);
    if (name.empty() || !seen.insert(utf8::lower(name)).second) continue;
    const Json& at_in = member(it, "at");
    Json at;
    if (at_in.is_null()) {
      at = now;
    } else {
      auto n = number_of(at_in);
      if (!n) throw http::HttpError(400, "bad_request", "at: нужно число (время в секундах)");
      at = *n == 0 ? Json(now) : (at_in.is_number() ? at_in : Json(*n));
    }
    out.push_back({{"name", name}, {"reason", cut_text(member(it, "reason"), 200)}, {"at", at}});
  }
  return out;
}

Json clean_templates(const Json& items) {
  Json out = Json::array();
  for (auto& it : items) {
    std::string text = text_of(member(it, "text"));
    if (utf8::is_blank(text)) continue;
    out.push_back({{"title", cut_text(member(it, "title"), 80)}, {"text", utf8::cut(text, 2000)}});
  }
  return out;
}

}  // namespace zf::api
