// Encoded words and dates of mail headers, shared by every MIME library behind mime.h.
#include "mail/header_words.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <vector>

#include "base/text.h"
#include "platform/charset.h"

namespace zf::mail {

std::string charset_text(std::string_view bytes, std::string_view charset) {
  if (charset.empty() || utf8::iequals(charset, "utf-8") || utf8::iequals(charset, "us-ascii"))
    return utf8::sanitize(bytes);
  if (auto converted = platform::to_utf8(bytes, charset)) return *converted;
  return utf8::sanitize(bytes);
}

namespace {

// Each line break with the blanks after it becomes one blank; blanks at the ends go.
std::string _unfold(std::string_view raw) {
  std::string out;
  for (size_t i = 0; i < raw.size();) {
    if (raw[i] == '\r' || raw[i] == '\n') {
      while (i < raw.size() && (raw[i] == '\r' || raw[i] == '\n')) ++i;
      while (i < raw.size() && (raw[i] == ' ' || raw[i] == '\t')) ++i;
      out += ' ';
    } else {
      out += raw[i++];
    }
  }
  size_t b = out.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  size_t e = out.find_last_not_of(" \t");
  return out.substr(b, e - b + 1);
}

struct Word {
  std::string charset;
  std::string bytes;
};

// "=?charset?E?text?=" at s[pos]; the length taken, 0 when it is not one.
size_t _encoded_word(std::string_view s, size_t pos, const WordCodecs& codecs, Word& w) {
  if (s.compare(pos, 2, "=?") != 0) return 0;
  size_t q1 = s.find('?', pos + 2);
  if (q1 == std::string_view::npos || q1 + 2 >= s.size() || s[q1 + 2] != '?') return 0;
  size_t end = s.find("?=", q1 + 3);
  if (end == std::string_view::npos) return 0;
  std::string_view charset = s.substr(pos + 2, q1 - pos - 2);
  std::string_view text = s.substr(q1 + 3, end - q1 - 3);
  if (charset.empty() || text.find_first_of(" \t\r\n") != std::string_view::npos ||
      charset.find_first_of(" \t\r\n") != std::string_view::npos)
    return 0;
  charset = charset.substr(0, charset.find('*'));  // RFC 2231 language suffix
  char enc = static_cast<char>(std::toupper(static_cast<unsigned char>(s[q1 + 1])));
  if (enc == 'B') {
    w.bytes = codecs.base64(text);
  } else if (enc == 'Q') {
    std::string qp;
    for (char c : text) {
      if (c == '_')
        qp += "=20";
      else
        qp += c;
    }
    w.bytes = codecs.quoted_printable(qp);
  } else {
    return 0;
  }
  w.charset = std::string(charset);
  return end + 2 - pos;
}

}  // namespace

// Neighbouring words in one charset are joined as bytes before conversion, so a character split across them survives
// (GMime joins them as base64 text instead, and loses every word after one that ends in padding).
std::string decode_header(std::string_view raw, const WordCodecs& codecs) {
  std::string s = _unfold(raw);
  std::string out;
  std::string plain;     // text since the last encoded word, held until we know what follows
  Word pending;          // consecutive encoded words in one charset, not converted yet
  bool have_pending = false;
  auto flush_pending = [&] {
    if (have_pending) out += charset_text(pending.bytes, pending.charset);
    have_pending = false;
    pending = {};
  };
  for (size_t i = 0; i < s.size();) {
    Word w;
    size_t n = _encoded_word(s, i, codecs, w);
    if (n == 0) {
      plain += s[i++];
      continue;
    }
    bool only_blanks = have_pending && plain.find_first_not_of(" \t\r\n") == std::string::npos;
    if (!only_blanks) {
      flush_pending();
      out += utf8::sanitize(plain);
    }
    plain.clear();
    if (have_pending && utf8::iequals(pending.charset, w.charset)) {
      pending.bytes += w.bytes;
    } else {
      flush_pending();
      pending = std::move(w);
      have_pending = true;
    }
    i += n;
  }
  flush_pending();
  out += utf8::sanitize(plain);
  return out;
}

namespace {

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
int64_t _days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool _number(std::string_view t, int& v) {
  if (t.empty() || t.size() > 9) return false;
  v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return true;
}

// Zone offset in minutes; unknown names count as UTC, as RFC 5322 asks of the military letters.
std::optional<int> _zone(std::string_view t) {
  if (t.empty()) return 0;
  if (t[0] == '+' || t[0] == '-') {
    int v = 0;
    if (t.size() != 5 || !_number(t.substr(1), v) || v % 100 >= 60) return std::nullopt;
    int minutes = v / 100 * 60 + v % 100;
    return t[0] == '-' ? -minutes : minutes;
  }
  static const struct {
    const char* name;
    int hours;
  } NAMES[] = {{"EDT", -4}, {"EST", -5}, {"CDT", -5}, {"CST", -6}, {"MDT", -6}, {"MST", -7}, {"PDT", -7}, {"PST", -8}};
  for (const auto& n : NAMES) {
    if (utf8::iequals(t, n.name)) return n.hours * 60;
  }
  return 0;
}

}  // namespace

std::optional<double> parse_date(std::string_view s) {
  // Comments such as "(UTC)" carry nothing.
  std::string text;
  int depth = 0;
  for (char c : s) {
    if (c == '(') ++depth;
    if (depth == 0) text += c == ',' ? ' ' : c;
    if (c == ')' && depth > 0) --depth;
  }
  std::vector<std::string_view> tok;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t b = rest.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) break;
    rest.remove_prefix(b);
    size_t e = std::min(rest.find_first_of(" \t\r\n"), rest.size());
    tok.push_back(rest.substr(0, e));
    rest.remove_prefix(e);
  }
  size_t i = 0;
  if (i < tok.size() && std::isalpha(static_cast<unsigned char>(tok[i][0]))) ++i;  // the day of the week
  if (tok.size() < i + 4) return std::nullopt;
  int day = 0, year = 0;
  if (!_number(tok[i], day) || day < 1 || day > 31) return std::nullopt;
  static const char* MONTHS[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  int month = 0;
  if (tok[i + 1].size() >= 3) {
    for (int m = 0; m < 12; ++m) {
      if (utf8::iequals(tok[i + 1].substr(0, 3), MONTHS[m])) month = m + 1;
    }
  }
  if (month == 0 || !_number(tok[i + 2], year)) return std::nullopt;
  if (tok[i + 2].size() <= 2) year += year < 50 ? 2000 : 1900;
  else if (tok[i + 2].size() == 3) year += 1900;
  if (year < 1900 || year > 9999) return std::nullopt;
  // hh:mm[:ss]
  std::string_view t = tok[i + 3];
  int hms[3] = {0, 0, 0};
  int parts = 0;
  while (parts < 3) {
    size_t colon = t.find(':');
    if (!_number(t.substr(0, colon), hms[parts])) return std::nullopt;
    ++parts;
    if (colon == std::string_view::npos) break;
    t.remove_prefix(colon + 1);
    if (parts == 3) return std::nullopt;
  }
  if (parts < 2 || hms[0] > 23 || hms[1] > 59 || hms[2] > 60) return std::nullopt;
  std::optional<int> zone = _zone(tok.size() > i + 4 ? tok[i + 4] : std::string_view());
  if (!zone) return std::nullopt;
  int64_t secs = _days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                 hms[0] * 3600 + hms[1] * 60 + hms[2] - int64_t{*zone} * 60;
  return static_cast<double>(secs);
}

}  // namespace zf::mail
