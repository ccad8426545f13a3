/*
 * Turns raw request text into names, values and byte ranges. The two percent-coding functions work
 * on single strings; the form parser splits first and decodes afterwards, while the multipart
 * parser walks the body once from delimiter to delimiter and reads the names out of its part
 * headers through the header parameter reader. Nothing is kept between calls. The private helpers
 * hand back views or indexes into the caller's text, so that text has to outlive them.
 */
#include "base/http/forms.h"

#include <cctype>

#include "base/text.h"

namespace zf::http {

namespace {

// -1 marks a non-digit, so a caller has to test both digits before combining them.
int _hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The casts matter: std::tolower is undefined for negative char values, which bytes above 0x7F
// become where char is signed.
bool _ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The result is a view into the argument, so it must not outlive that buffer.
std::string_view _strip(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Reads a token or quoted string at s[i], advancing i past it.
std::string _param_value(std::string_view s, size_t& i) {
  std::string out;
  if (i < s.size() && s[i] == '"') {
    ++i;
    while (i < s.size() && s[i] != '"') {
      // The backslash is dropped and the character after it is taken as is, so \" puts a quote
      // into the value instead of ending it. A value without a closing quote runs to the end of s.
      if (s[i] == '\\' && i + 1 < s.size()) ++i;
      out += s[i++];
    }
    if (i < s.size()) ++i;  // closing quote
    return out;
  }
  while (i < s.size() && s[i] != ';') out += s[i++];
  return std::string(_strip(out));
}

// Line end at s[i]: length of "\r\n" or "\n", 0 when none.
size_t _eol(std::string_view s, size_t i) {
  if (i < s.size() && s[i] == '\n') return 1;
  if (i + 1 < s.size() && s[i] == '\r' && s[i + 1] == '\n') return 2;
  return 0;
}

// After a delimiter at `end` (just past "--boundary"): closing "--", or padding then a line end.
// Returns 1 for a closing delimiter, 2 for a part delimiter (next_start set past its line end), 0 for no delimiter.
int _delimiter_kind(std::string_view body, size_t end, size_t& next_start) {
  // `end` may equal body.size(), where substr gives an empty view; beyond that it would throw.
  // Callers pass the position just after a delimiter they found, which keeps this in range.
  if (body.substr(end, 2) == "--") return 1;
  size_t j = end;
  while (j < body.size() && (body[j] == ' ' || body[j] == '\t')) ++j;
  size_t n = _eol(body, j);
  // Other text after the boundary means a longer word that merely starts with it: with boundary
  // "b", the line "--bc" is data.
  if (!n) return 0;
  next_start = j + n;
  return 2;
}

// RFC 5987: charset'language'percent-encoded.
std::optional<std::string> _ext_value(std::string_view v) {
  size_t a = v.find('\'');
  if (a == std::string_view::npos) return std::nullopt;
  size_t b = v.find('\'', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  // For example UTF-8''a%20b gives "a b". A plus sign is literal in this notation, hence false.
  return utf8::sanitize(url_decode(v.substr(b + 1), false));
}

}  // namespace

std::string url_decode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Two more characters must exist: "%41" becomes "A", while "%4" at the end is copied
    // unchanged. With a bad digit just the '%' is copied and the scan goes on at the next
    // character.
    if (c == '%' && i + 2 < s.size()) {
      int h = _hex(s[i + 1]), l = _hex(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
    }
    out += (plus_as_space && c == '+') ? ' ' : c;
  }
  return out;
}

std::string url_encode(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  // Iterating as unsigned char keeps c >> 4 within 0..15 for bytes above 0x7F; a space (0x20)
  // becomes "%20".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Params parse_urlencoded(std::string_view s) {
  Params p;
  while (!s.empty()) {
    size_t amp = s.find('&');
    std::string_view item = s.substr(0, amp);
    // Splitting precedes decoding, so an encoded %26 or %3D stays inside its name or value.
    // "a=b=c" splits at the first '=' into "a" and "b=c", and "a" alone gets an empty value.
    s = amp == std::string_view::npos ? std::string_view() : s.substr(amp + 1);
    if (item.empty()) continue;
    size_t eq = item.find('=');
    std::string_view k = item.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
    p.add(utf8::sanitize(url_decode(k, true)), utf8::sanitize(url_decode(v, true)));
  }
  return p;
}

std::optional<std::string> header_param(std::string_view value, std::string_view name) {
  size_t i = value.find(';');
  std::optional<std::string> found;
  while (i != std::string_view::npos && i < value.size()) {
    ++i;  // past ';'
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    size_t eq = value.find_first_of("=;", i);
    if (eq == std::string_view::npos) break;
    std::string_view key = _strip(value.substr(i, eq - i));
    if (value[eq] == ';') {  // parameter without a value
      i = eq;
      continue;
    }
    i = eq + 1;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    // The value is read even when the key does not match, because that moves i past a quoted
    // string: the ';' in name="a;b" must not start a new parameter.
    std::string v = _param_value(value, i);
    // The first match wins; later repeats are ignored.
    if (!found && _ieq(key, name)) found = std::move(v);
    i = value.find(';', i);
  }
  return found;
}

std::optional<std::vector<Part>> parse_multipart(std::string_view body, std::string_view boundary, bool copy_data) {
  if (boundary.empty() || boundary.size() > 200) return std::nullopt;
  const std::string delim = "--" + std::string(boundary);
  // Opening delimiter: at the very start or at the start of a line (a preamble may precede it).
  size_t pos = 0, start = 0;
  for (;;) {
    pos = body.find(delim, pos);
    if (pos == std::string_view::npos) return std::nullopt;
    if (pos == 0 || body[pos - 1] == '\n') {
      int kind = _delimiter_kind(body, pos + delim.size(), start);
      if (kind == 1) return std::vector<Part>{};  // "--b--": a form without fields
      if (kind == 2) break;
    }
    // The boundary text turned up mid-line or with other text behind it, so the search resumes one
    // byte further on.
    pos += 1;
  }
  std::vector<Part> parts;
  for (;;) {
    Part part;
    // Header block up to an empty line.
    size_t i = start;
    for (;;) {
      // A line end right at i is the empty line that closes the headers; a part may start with it
      // and so have no headers.
      size_t n = _eol(body, i);
      if (n) {
        i += n;
        break;
      }
      size_t e = body.find('\n', i);
      if (e == std::string_view::npos) return std::nullopt;  // cut off inside the headers
      std::string_view line = body.substr(i, e - i);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      size_t colon = line.find(':');
      if (colon != std::string_view::npos)
        part.headers.add(std::string(_strip(line.substr(0, colon))), std::string(_strip(line.substr(colon + 1))));
      i = e + 1;
    }
    // Data up to the next delimiter line; the line break before it belongs to the delimiter.
    size_t search = i;
    size_t data_end = 0, next = 0;
    int kind = 0;
    for (;;) {
      size_t d = body.find(delim, search);
      if (d == std::string_view::npos) return std::nullopt;  // no closing delimiter: truncated
      // Where the part is empty, d equals i and the byte before it is the line end of the header
      // block, so the test still holds.
      if (d >= i && d > 0 && body[d - 1] == '\n') {
        size_t candidate_next = 0;
        kind = _delimiter_kind(body, d + delim.size(), candidate_next);
        if (kind) {
          // Traced with "--b\r\nA: x\r\n\r\nhi\r\n--b--": data starts at i = 13 and the delimiter
          // at d = 17, so data_end goes to 16 and, after the '\r', to 15, giving size 2. The
          // comparisons with i keep an empty part from reaching back into its headers.
          data_end = d == i ? i : d - 1;
          if (data_end > i && body[data_end - 1] == '\r') --data_end;
          next = candidate_next;
          break;
        }
      }
      search = d + 1;
    }
    part.offset = i;
    part.size = data_end - i;
    if (copy_data) part.data.assign(body.substr(i, data_end - i));
    std::string disp = part.headers.get("Content-Disposition");
    part.name = utf8::sanitize(header_param(disp, "name").value_or(""));
    // The extended form takes precedence; if it lacks its two quote marks, the plain filename is
    // used instead.
    if (auto ext = header_param(disp, "filename*"); ext && _ext_value(*ext)) {
      part.filename = *_ext_value(*ext);
      part.has_filename = true;
    } else if (auto fn = header_param(disp, "filename")) {
      part.filename = utf8::sanitize(*fn);
      part.has_filename = true;
    }
    part.content_type = part.headers.get("Content-Type");
    parts.push_back(std::move(part));
    // This must come before `start = next`, since a closing delimiter sets no next start. Whatever
    // follows it in the body is ignored.
    if (kind == 1) return parts;
    start = next;
  }
}

}  // namespace zf::http
