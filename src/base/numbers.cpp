#include "base/numbers.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/text.h"

namespace zf::numbers {

std::string fmt_g(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

double round2(double v) {
  if (!std::isfinite(v)) return v;
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.2f", v);  // glibc rounds the exact binary value
  return std::strtod(buf, nullptr);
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
  double v = std::strtod(s.c_str(), nullptr);
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

double money(std::string_view text) {
  auto v = parse_decimal(text);
  if (!v) return 0;
  double r = round2(*v);
  return r < 0 ? 0 : r;
}

}  // namespace zf::numbers
