/*
 * Walks UTF-8 text one code point at a time and builds measuring, cutting, case mapping, trimming
 * and replacing on that walk. The decoding step _next always moves forward and marks a bad byte
 * with -1, which the functions that produce text turn into U+FFFD. Because they all step alike,
 * their counts agree: what length counts as one, cut takes as one and decode yields as one.
 */
#include "base/text.h"

#include <utf8proc.h>

namespace zf::utf8 {
namespace {

// Decodes one code point at s[i]; returns bytes consumed (>=1) and -1 in cp on an invalid sequence.
size_t _next(std::string_view s, size_t i, utf8proc_int32_t& cp) {
  // The remaining size bounds the read, so a character truncated at the end of the view counts as
  // invalid instead of being read past it.
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  if (n <= 0) {
    cp = -1;
    return 1;
  }
  return static_cast<size_t>(n);
}

// Output can outgrow the input: "a\xFFb" is 3 bytes and comes out as 5, since U+FFFD takes three
// bytes.
template <typename Map>
std::string _map(std::string_view s, Map f) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    utf8proc_int32_t cp;
    size_t n = _next(s, i, cp);
    append(out, cp < 0 ? U'\uFFFD' : static_cast<char32_t>(f(cp)));
    i += n;
  }
  return out;
}

}  // namespace

// A value the encoder refuses, such as one above 0x10FFFF, is written as U+FFFD, so each call
// appends one character.
void append(std::string& out, char32_t c) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
  if (n <= 0) n = utf8proc_encode_char(0xFFFD, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

bool valid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    utf8proc_int32_t cp;
    i += _next(s, i, cp);
    if (cp < 0) return false;
  }
  return true;
}

std::string sanitize(std::string_view s) {
  if (valid(s)) return std::string(s);
  return _map(s, [](utf8proc_int32_t c) { return c; });
}

size_t length(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    utf8proc_int32_t cp;
    i += _next(s, i, cp);
  }
  return count;
}

std::string cut(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < n; ++count) {
    utf8proc_int32_t cp;
    i += _next(s, i, cp);
  }
  // Sanitizing keeps the count, as each invalid byte was counted once and becomes one U+FFFD.
  // Cutting "Ёж" to 1 keeps the 2 bytes of "Ё"; an n beyond the end keeps everything.
  return sanitize(s.substr(0, i));
}

std::string lower(std::string_view s) { return _map(s, utf8proc_tolower); }
std::string upper(std::string_view s) { return _map(s, utf8proc_toupper); }

bool is_space(char32_t c) {
  // Python's str.isspace(): category Zs/Zl/Zp plus the bidi whitespace controls.
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x85:
      return true;
    default:
      break;
  }
  // The ASCII control spaces were matched above, so only the blank is left below 0x80 and the
  // category lookup is skipped.
  if (c < 0x80) return c == ' ';
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

// The text is decoded and encoded again, so invalid bytes inside it also come back as U+FFFD. For
// all-space input b reaches e and the result is empty.
std::string trim(std::string_view s) {
  std::u32string u = decode(s);
  size_t b = 0, e = u.size();
  while (b < e && is_space(u[b])) ++b;
  while (e > b && is_space(u[e - 1])) --e;
  return encode(std::u32string_view(u).substr(b, e - b));
}

bool is_blank(std::string_view s) { return trim(s).empty(); }

// An empty needle is found in any haystack, an empty one included.
bool icontains(std::string_view haystack, std::string_view needle) {
  return lower(haystack).find(lower(needle)) != std::string::npos;
}

bool iequals(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

std::string replace_all(std::string_view text, std::string_view find, std::string_view with, bool ignore_case) {
  std::string out;
  if (find.empty()) return std::string(text);
  if (!ignore_case) {
    size_t from = 0;
    for (size_t at; (at = text.find(find, from)) != std::string_view::npos; from = at + find.size())
      out.append(text.substr(from, at - from)).append(with);
    return out.append(text.substr(from));
  }
  // Code points lowered one by one, each with the byte where it starts, so a match maps back onto the original.
  std::u32string needle;
  // The needle is lowered by the same steps as the text below; otherwise equal letters could fail
  // to match.
  for (size_t i = 0; i < find.size();) {
    utf8proc_int32_t cp;
    i += _next(find, i, cp);
    needle.push_back(cp < 0 ? U'\uFFFD' : static_cast<char32_t>(utf8proc_tolower(cp)));
  }
  std::u32string hay;
  std::vector<size_t> starts;
  for (size_t i = 0; i < text.size();) {
    utf8proc_int32_t cp;
    starts.push_back(i);
    i += _next(text, i, cp);
    hay.push_back(cp < 0 ? U'\uFFFD' : static_cast<char32_t>(utf8proc_tolower(cp)));
  }
  // The extra end offset keeps starts[from] valid when a match closes the text. For text "Ёж" and
  // find "Ж", starts is 0, 2, 4: the match at 1 copies bytes 0 to 2, then from becomes 2 and the
  // tail from byte 4 is empty.
  starts.push_back(text.size());
  size_t from = 0;  // in code points
  for (size_t at; (at = hay.find(needle, from)) != std::u32string::npos; from = at + needle.size())
    out.append(text.substr(starts[from], starts[at] - starts[from])).append(with);
  return out.append(text.substr(starts[from]));
}

std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    utf8proc_int32_t cp;
    i += _next(s, i, cp);
    out.push_back(cp < 0 ? U'\uFFFD' : static_cast<char32_t>(cp));
  }
  return out;
}

std::string encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append(out, c);
  return out;
}

// Relies on utf8proc numbering the letter categories LU to LO consecutively.
bool is_letter(char32_t c) {
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO;
}

bool is_word_char(char32_t c) {
  if (c == U'_') return true;
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  // Two ranges are needed because the combining mark categories lie between letters and numbers;
  // marks are not word characters.
  return (cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO) ||
         (cat >= UTF8PROC_CATEGORY_ND && cat <= UTF8PROC_CATEGORY_NO);
}

}  // namespace zf::utf8
