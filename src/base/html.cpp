#include "base/html.h"

#include <algorithm>
#include <cstdint>

#include "base/text.h"

namespace zf::html {
namespace {

struct NamedRef {
  std::string_view name;
  std::string_view text;
};
struct NumericFix {
  char32_t cp;
  std::string_view text;
};

#include "base/html_entities.inc"

const std::string_view* _named(std::string_view name) {
  auto it = std::lower_bound(std::begin(kNamed), std::end(kNamed), name,
                             [](const NamedRef& r, std::string_view n) { return r.name < n; });
  if (it == std::end(kNamed) || it->name != name) return nullptr;
  return &it->text;
}

bool _is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int _hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// A numeric reference's code point to text: the fix-up table first, then surrogates and
// out-of-range values to U+FFFD, then controls and non-characters dropped.
void _append_numeric(std::string& out, uint32_t cp, bool overflow) {
  if (!overflow) {
    for (const auto& f : kInvalidCharrefs)
      if (f.cp == cp) {
        out += f.text;
        return;
      }
  }
  if (overflow || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
    out += "\xEF\xBF\xBD";
    return;
  }
  if (std::binary_search(std::begin(kInvalidCodepoints), std::end(kInvalidCodepoints), char32_t(cp))) return;
  utf8::append(out, cp);
}

// Characters that end a named reference (besides the end of the text).
bool _ends_name(char c) { return c == '\t' || c == '\n' || c == '\f' || c == ' ' || c == '<' || c == '&' || c == '#' || c == ';'; }

// Length in bytes of the UTF-8 sequence that starts with b (1 for stray bytes).
size_t _seq_len(unsigned char b) {
  if (b >= 0xF0 && b < 0xF8) return 4;
  if (b >= 0xE0) return b < 0xF0 ? 3 : 1;
  if (b >= 0xC0) return 2;
  return 1;
}

// Handles the reference that starts at s[i] == '&'; appends its text and returns the index after it.
size_t _reference(std::string_view s, size_t i, std::string& out) {
  size_t j = i + 1;
  if (j < s.size() && s[j] == '#') {
    size_t k = j + 1;
    bool hex = k < s.size() && (s[k] == 'x' || s[k] == 'X');
    if (hex) ++k;
    size_t start = k;
    uint32_t cp = 0;
    bool overflow = false;
    while (k < s.size() && (hex ? _is_hex(s[k]) : (s[k] >= '0' && s[k] <= '9'))) {
      uint32_t d = hex ? _hex_value(s[k]) : uint32_t(s[k] - '0');
      if (!overflow) {
        cp = cp * (hex ? 16 : 10) + d;
        if (cp > 0x10FFFF) overflow = true;
      }
      ++k;
    }
    if (k == start) {  // "&#" or "&#x" without digits is no reference
      out += '&';
      return i + 1;
    }
    if (k < s.size() && s[k] == ';') ++k;
    _append_numeric(out, cp, overflow);
    return k;
  }
  // Named: up to 32 characters that cannot end a name, then an optional ";".
  size_t k = j, chars = 0;
  while (k < s.size() && chars < 32 && !_ends_name(s[k])) {
    k += std::min(_seq_len(static_cast<unsigned char>(s[k])), s.size() - k);
    ++chars;
  }
  if (k == j) {
    out += '&';
    return i + 1;
  }
  size_t end = k;
  if (end < s.size() && s[end] == ';') ++end;
  std::string_view name = s.substr(j, end - j);
  if (auto text = _named(name)) {
    out += *text;
    return end;
  }
  // The longest known prefix (legacy names that need no ";"), the rest kept as it is.
  for (size_t x = std::min(name.size() - 1, kLongestName); x >= 2; --x) {
    if (auto text = _named(name.substr(0, x))) {
      out += *text;
      out += name.substr(x);
      return end;
    }
  }
  out += '&';
  out += name;
  return end;
}

}  // namespace

std::string unescape(std::string_view s) {
  size_t amp = s.find('&');
  if (amp == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (amp != std::string_view::npos) {
    out.append(s.substr(i, amp - i));
    i = _reference(s, amp, out);
    amp = s.find('&', i);
  }
  out.append(s.substr(i));
  return out;
}

std::string escape(std::string_view s, bool quote) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': if (quote) out += "&quot;"; else out += c; break;
      case '\'': if (quote) out += "&#x27;"; else out += c; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace zf::html
