/*
 * Low-level scanners over page text that work with byte positions, returning npos or nullopt where
 * a match or number is missing. Blank handling rests on one pair of helpers: ASCII is tested
 * directly and other bytes are decoded with utf8proc, so skipping and splitting agree on what a
 * blank is. The number parsers build on the digit scanners, and Finder caches its last answer for
 * queries that move forward.
 */
#include "funpay/markup.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/numbers.h"
#include "base/text.h"
#include <utf8proc.h>

namespace zf::funpay::markup {
namespace {

// The code point at s[p] and its length in bytes; invalid bytes read as one non-space unit.
char32_t _cp_at(sv s, size_t p, size_t& len) {
  utf8proc_int32_t cp;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + p),
                            static_cast<utf8proc_ssize_t>(s.size() - p), &cp);
  if (n <= 0) {
    // A length of 1 keeps the calling loops moving past invalid bytes.
    len = 1;
    return 0xFFFD;
  }
  len = static_cast<size_t>(n);
  return static_cast<char32_t>(cp);
}

bool _ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F); }

}  // namespace

size_t skip_blanks(sv s, size_t p) {
  while (p < s.size()) {
    auto c = static_cast<unsigned char>(s[p]);
    if (c < 0x80) {
      if (!_ascii_space(c)) break;
      ++p;
      continue;
    }
    size_t len;
    if (!utf8::is_space(_cp_at(s, p, len))) break;
    p += len;
  }
  return p;
}

size_t after_path(sv s, size_t p, sv path) {
  if (p == npos || p > s.size()) return npos;
  if (at(s, p, path)) return p + path.size();
  auto lower = [&](size_t i) { return i < s.size() && s[i] >= 'a' && s[i] <= 'z'; };
  // Allows for the language segment: with path "/lots/", the text "/en/lots/1/" at 0 matches at 3
  // and gives 9, the position of the "1".
  if (at(s, p, "/") && lower(p + 1) && lower(p + 2) && at(s, p + 3, path)) return p + 3 + path.size();
  return npos;
}

size_t digits_end(sv s, size_t p) {
  while (p < s.size() && s[p] >= '0' && s[p] <= '9') ++p;
  return p;
}

size_t digits_then(sv s, size_t p, sv tail, sv* out) {
  if (p == npos) return npos;
  size_t e = digits_end(s, p);
  // At least one digit is required. "12/" with tail "/" gives 3 and the digits "12", while "/"
  // alone gives npos.
  if (e == p || !at(s, e, tail)) return npos;
  if (out) *out = s.substr(p, e - p);
  return e + tail.size();
}

int64_t to_int(sv digits) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t v = 0;
  for (char c : digits) {
    // Other characters are skipped, not refused, so "1 234" reads as 1234; parse_int checks for
    // pure digits beforehand.
    if (c < '0' || c > '9') continue;
    int d = c - '0';
    // Tested before multiplying, because signed overflow is undefined. With v at
    // 922337203685477580 a next digit of 7 still fits exactly, and 8 returns the maximum.
    if (v > (kMax - d) / 10) return kMax;
    v = v * 10 + d;
  }
  return v;
}

std::optional<int64_t> parse_int(sv text) {
  std::string t = utf8::trim(text);
  sv s = t;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || digits_end(s, 0) != s.size()) return std::nullopt;
  int64_t v = to_int(s);
  // v lies between 0 and the int64 maximum, so negating it cannot overflow.
  return neg ? -v : v;
}

std::optional<double> parse_real(sv text) {
  std::string t = utf8::trim(text);
  sv s = t;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t a = digits_end(s, i);
  size_t b = a, c = a;
  if (b < s.size() && s[b] == '.') c = digits_end(s, b + 1);
  // For "." both a and i are 0 and c is 1, so it is refused; for ".5" c is 2 and it passes. "3."
  // passes because a has moved past i.
  if (a == i && c <= b + 1) return std::nullopt;  // no digits at all
  // Anything left over is refused, which rules out exponents such as "1e5".
  if (c != s.size()) return std::nullopt;
  auto v = numbers::parse_plain(s);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

bool name_ends(sv s, size_t p) {
  if (p >= s.size()) return true;
  auto c = static_cast<unsigned char>(s[p]);
  return c == '>' || c == '/' || _ascii_space(c);
}

void each_attr(sv tag, const std::function<void(sv, sv)>& f) {
  size_t i = 0, n = tag.size();
  auto stop = [](char c) { return c == '=' || c == '>' || c == '/' || c == '"' || c == '\'' || _ascii_space(c); };
  while (i < n) {
    while (i < n && (_ascii_space(tag[i]) || tag[i] == '/')) ++i;
    size_t b = i;
    while (i < n && !stop(tag[i])) ++i;
    if (i == b) {  // a stray quote, "=" or ">": step over it
      if (i < n && (tag[i] == '"' || tag[i] == '\'')) {
        // Jumps over the whole quoted run, so that words inside it are not taken for attribute
        // names.
        size_t close = tag.find(tag[i], i + 1);
        i = close == npos ? n : close + 1;
      } else {
        ++i;
      }
      continue;
    }
    sv name = tag.substr(b, i - b);
    if (i < n && tag[i] == '=') {
      ++i;
      if (i < n && (tag[i] == '"' || tag[i] == '\'')) {
        char q = tag[i];
        size_t close = tag.find(q, i + 1);
        sv value = tag.substr(i + 1, (close == npos ? n : close) - i - 1);
        // Only a closed, double-quoted value is reported. Single-quoted ones are stepped over, and
        // an unclosed quote uses up the rest of the tag.
        if (q == '"' && close != npos) f(name, value);
        i = close == npos ? n : close + 1;
      } else {
        while (i < n && !_ascii_space(tag[i]) && tag[i] != '>') ++i;
      }
    }
  }
}

bool lower_name(sv name, bool digits_and_underscore) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || c == '-' || (digits_and_underscore && ((c >= '0' && c <= '9') || c == '_'));
    if (!ok) return false;
  }
  return true;
}

std::vector<std::string> split_blanks(sv s) {
  std::vector<std::string> out;
  size_t p = skip_blanks(s, 0);
  while (p < s.size()) {
    size_t q = p;
    while (q < s.size()) {
      size_t len;
      auto c = static_cast<unsigned char>(s[q]);
      if (c < 0x80) {
        if (_ascii_space(c)) break;
        ++q;
        continue;
      }
      // Steps by whole code points, so a blank outside ASCII ends the word and is not cut in the
      // middle.
      if (utf8::is_space(_cp_at(s, q, len))) break;
      q += len;
    }
    out.emplace_back(s.substr(p, q - p));
    p = skip_blanks(s, q);
  }
  return out;
}

size_t Finder::next(size_t from) {
  // No match lies between the last query and its answer, so that answer holds for any position in
  // between. After next(10) gave 50, next(30) returns 50 without searching, and next(51) searches
  // again. A remembered npos holds for all later positions.
  if (known_ && asked_ <= from && (found_ == npos || found_ >= from)) return found_;
  size_t p = s_.find(needle_, from);
  while (p != npos && check_ && !check_(p)) p = s_.find(needle_, p + 1);
  asked_ = from;
  found_ = p;
  known_ = true;
  return p;
}

}  // namespace zf::funpay::markup
