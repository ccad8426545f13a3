#include "base/numbers.h"

#include <charconv>
#include <cmath>

#include "base/text.h"

// Every number here is read and written with <charconv>: a desktop start-up (GTK) switches the process to the
// seller's locale, where strtod and printf would take "99.5" as 99 and write "99,5".
namespace zf::numbers {

namespace {

std::string _chars(double v, std::chars_format f, int precision) {
  char buf[400];  // %.2f of the largest double needs 312
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, f, precision);
  return ec == std::errc() ? std::string(buf, end) : std::string();
}

}  // namespace

std::string fmt_g(double v) { return _chars(v, std::chars_format::general, 6); }

double round2(double v) {
  if (!std::isfinite(v)) return v;
  // Fixed notation rounds the exact binary value, as printf's %.2f does.
  return parse_plain(_chars(v, std::chars_format::fixed, 2)).value_or(v);
}

std::string fmt_price(double v) {
  if (!std::isfinite(v)) return fmt_g(v);
  std::string s = _chars(v, std::chars_format::fixed, 2);
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  return s == "-0" ? "0" : s;
}

std::optional<double> parse_plain(std::string_view s) {
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-') || s.starts_with('+')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> parse_decimal(std::string_view text) {
  std::string s;
  for (char32_t c : utf8::decode(text)) {
    if (utf8::is_space(c)) continue;
    if (c == U',') c = U'.';
    utf8::append(s, c);
  }
  if (s.empty()) return std::nullopt;
  // Plain decimal only: sign, digits, one point, optional exponent. No hex, inf or nan.
  size_t i = 0;
  if (s[i] == '+' || s[i] == '-') ++i;
  bool digits = false, point = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') digits = true;
    else if (c == '.' && !point) point = true;
    else break;
  }
  if (!digits) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    size_t k = j;
    while (k < s.size() && s[k] >= '0' && s[k] <= '9') ++k;
    if (k == j) return std::nullopt;
    i = k;
  }
  if (i != s.size()) return std::nullopt;
  auto v = parse_plain(s);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

double money(std::string_view text) {
  auto v = parse_decimal(text);
  if (!v) return 0;
  double r = round2(*v);
  return r < 0 ? 0 : r;
}

}  // namespace zf::numbers
