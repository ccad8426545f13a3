/*
 * Turns loosely typed JSON from request bodies into texts, numbers and bounded lists. A missing
 * key passes through as null: member returns a null value for it, text_of makes that an empty
 * string, and number_of makes it nullopt. lot_items chains these helpers for each record, while
 * settings_cleaning pairs the list cleaners with their caps so that a restore can apply them as
 * one set.
 */
#include "api/clean.h"

#include <cmath>
#include <cstdlib>

#include "base/numbers.h"
#include "base/text.h"

namespace zf::api {

std::string text_of(const Json& v) {
  if (v.is_null()) return {};
  if (v.is_string()) return v.get<std::string>();
  return json::dump(v);
}

std::string cut_text(const Json& v, size_t n) { return utf8::cut(text_of(v), n); }

std::optional<double> number_of(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) {
    double d = v.get<double>();
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
  }
  if (!v.is_string()) return std::nullopt;
  std::string s = utf8::trim(v.get<std::string>());
  if (s.empty()) return std::nullopt;
  // Decimal notation only: the reader would also take "inf" and "nan".
  for (char c : s)
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E')) return std::nullopt;
  // Passing the character check doesn't make a number: "1e" or "--" gets this far, so the parse
  // result is tested as well, and finiteness again for huge exponents.
  auto d = numbers::parse_plain(s);
  if (!d || !std::isfinite(*d)) return std::nullopt;
  return d;
}

bool is_empty_value(const Json& v) { return v.is_null() || (v.is_string() && utf8::is_blank(v.get<std::string>())); }

int64_t int_clamp(double x, int64_t lo, int64_t hi) {
  // Bounds are compared as doubles before the cast, since converting an out-of-range double to an
  // integer is undefined. With 1..365, 1e30 gives 365, and 0.9 truncates to 0 and then gives 1.
  double t = std::trunc(x);
  if (t < static_cast<double>(lo)) return lo;
  if (t > static_cast<double>(hi)) return hi;
  return static_cast<int64_t>(t);
}

Json optional_object(const http::Request& req) {
  if (utf8::is_blank(req.body)) return Json::object();
  return req.json_object();
}

const Json& member(const Json& body, std::string_view key) {
  // One static null serves every miss, so the returned reference stays valid. A hit refers into
  // body and lives only as long as body does.
  static const Json null_value;
  if (!body.is_object()) return null_value;
  auto it = body.find(std::string(key));
  return it == body.end() ? null_value : *it;
}

Json lot_items(const Json& items, size_t cap) {
  Json out = Json::array();
  if (!items.is_array()) return out;
  for (auto& it : items) {
    // The cap counts kept records, so skipped ones use up none of it.
    if (out.size() >= cap) break;
    if (!it.is_object()) continue;
    std::string offer = text_of(member(it, "offer"));
    if (offer.empty()) continue;
    out.push_back({{"node", text_of(member(it, "node"))}, {"offer", offer}, {"title", text_of(member(it, "title"))}});
  }
  return out;
}

Json first_of(const Json& list, size_t n) {
  if (!list.is_array() || list.size() <= n) return list;
  return Json(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n));
}

tools::SettingsCleaning settings_cleaning() {
  return {.settings = [](const Json& s) { return clean_settings(s); },
          .autoreplies = [](const Json& l) { return first_of(clean_autoreplies(l), RULES_KEEP); },
          .mappings = [](const Json& l) { return first_of(clean_mappings(l), MAPPINGS_KEEP); },
          .blacklist = [](const Json& l, double now) { return first_of(clean_blacklist(l, now), BLACKLIST_KEEP); },
          .templates = [](const Json& l) { return first_of(clean_templates(l), TEMPLATES_KEEP); }};
}

}  // namespace zf::api
