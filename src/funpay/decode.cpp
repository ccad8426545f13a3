/*
 * Turns response bytes into UTF-8 text in two steps: content_charset picks the charset name out of
 * a Content-Type value, and decode_body chooses a decoder by that name. The name is compared in
 * lower case, the form in which content_charset returns it.
 */
#include "funpay/decode.h"

#include "base/text.h"
#include "platform/charset.h"

namespace zf::funpay {
namespace {

bool _is_utf8_name(std::string_view cs) { return cs.empty() || cs == "utf-8" || cs == "utf8"; }

char _lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

}  // namespace

std::string content_charset(std::string_view ct) {
  // Parameters after the media type: "; name=value" with optional blanks and quotes.
  size_t p = ct.find(';');
  while (p != std::string_view::npos) {
    size_t start = p + 1;
    size_t end = ct.find(';', start);
    std::string_view param = ct.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    while (!param.empty() && (param.front() == ' ' || param.front() == '\t')) param.remove_prefix(1);
    // A piece without "=" is passed over and the scan goes on. For `text/html; Charset="UTF-8"`
    // the name becomes charset and the result is utf-8.
    size_t eq = param.find('=');
    if (eq != std::string_view::npos) {
      std::string name;
      for (char c : param.substr(0, eq))
        if (c != ' ' && c != '\t') name += _lower(c);
      if (name == "charset") {
        std::string_view v = param.substr(eq + 1);
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.front() == '"')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '"')) v.remove_suffix(1);
        std::string out;
        for (char c : v) out += _lower(c);
        return out;
      }
    }
    p = end;
  }
  return {};
}

std::string decode_body(std::string_view body, std::string_view charset) {
  // Text declared as UTF-8 is sanitized too, because the declaration does not prove that the bytes
  // are valid.
  if (_is_utf8_name(charset)) return utf8::sanitize(body);
  if (auto text = platform::to_utf8(body, charset)) return *text;
  return utf8::sanitize(body);  // unknown charset: read it as UTF-8
}

}  // namespace zf::funpay
