/*
 * Cuts plain values out of page markup and JSON members for the page parsers. The text helpers
 * look for a literal opening string and slice by position, and the JSON helpers branch on the
 * value's type. Nothing is kept between calls.
 */
#include "funpay/parse_util.h"

#include <cmath>

#include "funpay/parse_account.h"

namespace zf::funpay::parse::detail {

using namespace markup;

std::string text_after(sv s, sv open) {
  size_t p = s.find(open);
  if (p == npos) return {};
  p = skip_blanks(s, p + open.size());
  size_t lt = s.find('<', p);
  return strip_tags(s.substr(p, (lt == npos ? s.size() : lt) - p));
}

std::optional<sv> content(sv s, sv open, sv close) {
  size_t p = s.find(open);
  if (p == npos) return std::nullopt;
  p += open.size();
  size_t e = s.find(close, p);
  if (e == npos) return std::nullopt;
  return s.substr(p, e - p);
}

std::string div_class_text(sv s, sv prefix) {
  std::string anchor = "<div class=\"" + std::string(prefix);
  std::string out;
  first_at(s, anchor, [&](size_t p) {
    size_t q = s.find('"', p + anchor.size());
    if (q == npos) return STOP;
    // Another attribute after the class makes this place no match, and the search goes on to the
    // next anchor.
    if (!at(s, q + 1, ">")) return npos;
    q = skip_blanks(s, q + 2);
    size_t lt = s.find('<', q);
    out = strip_tags(s.substr(q, (lt == npos ? s.size() : lt) - q));
    // Returning a position, not npos or STOP, is what makes first_at accept the match and end the
    // search.
    return q;
  });
  return out;
}

std::string json_text(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  return json::dump(value);
}

std::string json_text(const Json& obj, sv key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it == obj.end() ? std::string() : json_text(*it);
}

std::optional<int64_t> json_int(const Json& v) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      return u > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(u);
    }
    return v.get<int64_t>();
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // 9.2e18 lies just below 2^63 (about 9.223e18), so the cast below cannot overflow; NaN and
    // infinities are refused too.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
    return static_cast<int64_t>(d);  // cut toward zero, as int() does
  }
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_string()) return parse_int(v.get<std::string>());
  return std::nullopt;
}

}  // namespace zf::funpay::parse::detail
