// The cleaning of the settings, blacklist and templates bodies. Which settings keys are taken, and their limits, come
// from the settings table; how each kind of value is cleaned is here.
#include <algorithm>
#include <functional>
#include <set>

#include "api/clean.h"
#include "base/http/message.h"
#include "base/text.h"
#include "store/settings_schema.h"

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
// A number of at least lo; a value that is no number is left out of the change.
Cleaner _at_least(double lo) {
  return [lo](std::string_view, const Json& v) -> std::optional<Json> {
    auto n = number_of(v);
    if (!n) return std::nullopt;
    return Json(std::max(lo, *n));
  };
}

Cleaner _star_texts(size_t n) {
  return [n](std::string_view, const Json& v) -> std::optional<Json> {
    Json out = Json::object();
    if (!v.is_object()) return out;
    for (auto& [k, text] : v.items())
      if (k.size() == 1 && k[0] >= '1' && k[0] <= '5') out[k] = cut_text(text, n);
    return out;
  };
}
Cleaner _switches() {
  return [](std::string_view, const Json& v) -> std::optional<Json> {
    Json out = Json::object();
    if (!v.is_object()) return out;
    for (auto& [k, on] : v.items()) out[k] = truthy(on);
    return out;
  };
}

Cleaner _cleaner(const settings::Setting& s) {
  using settings::Clean;
  switch (s.clean) {
    case Clean::flag: return _bool();
    case Clean::integer:
      return _int(int64_t(s.min), int64_t(s.max), int64_t(s.empty), s.lenient);
    case Clean::number: return _at_least(s.min);
    case Clean::text: return _text(s.chars, s.trim);
    case Clean::word: return _one_of(s.words);
    case Clean::star_texts: return _star_texts(s.chars);
    case Clean::switches: return _switches();
    case Clean::none: break;
  }
  return nullptr;
}

// Every key the route takes, with its cleaning, from the settings table.
const std::vector<std::pair<std::string, Cleaner>>& _accepted() {
  static const std::vector<std::pair<std::string, Cleaner>> table = [] {
    std::vector<std::pair<std::string, Cleaner>> t;
    for (auto& s : settings::all())
      if (auto clean = _cleaner(s)) t.emplace_back(s.key, std::move(clean));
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
