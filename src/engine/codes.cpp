/*
 * Produces login codes in two ways: by computing a time-based one-time password from a product's
 * secret, and by reading the newest fitting mail of a mailbox. product_totp() and secret_error()
 * both end in totp(), the first for a real code, the second as a trial that shows whether the
 * secret decodes. mail_code() opens the mailbox, walks the mails backwards and passes each fitting
 * one through mail_text() and find_code(). Plain secrets and passwords live in local strings that
 * are overwritten with zero bytes after use.
 */
#include "engine/codes.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/ids.h"
#include "base/text.h"
#include "mail/imap.h"
#include "mail/mime.h"
#include "store/secrets.h"

namespace zf::codes {

namespace {

// RFC 4648 Base32, forgiving only the writing: blanks and hyphens, lower case, and padding left out. A secret typed
// with a character too many or too few is refused rather than read into a key that gives the buyer wrong codes.
std::string _base32(std::string_view secret) {
  // Blanks and hyphens are dropped and a to z become capitals (97 - 32 = 65), so the later checks
  // need to know one spelling.
  std::string clean;
  for (char c : secret) {
    if (c == '-' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') continue;
    clean += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  }
  // From here `data` counts the characters before the padding; once the first '=' is seen, nothing
  // but '=' may follow.
  size_t data = clean.find('=');
  if (data == std::string::npos) data = clean.size();
  if (clean.find_first_not_of('=', data) != std::string::npos) throw SecretError("секрет не в Base32: знак «=» не в конце");
  if (data == 0) throw SecretError("секрет пуст");
  for (size_t i = 0; i < data; ++i) {
    char c = clean[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7')))
      throw SecretError("секрет не в Base32: допустимы только латинские буквы и цифры 2–7");
  }
  // Base32 packs 5 bytes into 8 characters; a last group of 1, 3 or 6 characters holds no whole byte count.
  size_t tail = data % 8, padded = (data + 7) / 8 * 8;
  // Ten characters leave a tail of 2 and pad to 16, so up to six '=' are accepted and fewer are
  // fine too. Eleven leave a tail of 3 and are refused.
  if (tail == 1 || tail == 3 || tail == 6 || clean.size() > padded)
    throw SecretError("секрет не в Base32: лишний или недостающий символ — проверьте, что он скопирован целиком");
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (size_t i = 0; i < data; ++i) {
    char c = clean[i];
    int v = c >= 'A' && c <= 'Z' ? c - 'A' : c - '2' + 26;
    // Each character adds 5 bits, and a byte is taken from the top as soon as 8 are waiting. "MY"
    // is 12 and 24, giving 01100 11000: the first 8 bits are 0x66 and the last two are dropped.
    // Old bits pushed out of the 32-bit buffer have already been written, as at most 12 are ever
    // waiting.
    buffer = (buffer << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xff);
    }
  }
  return out;
}

// ASCII only: the bytes of Cyrillic letters in UTF-8 are not code characters, so such a letter
// ends a run.
bool _code_char(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::optional<std::string> secret_error(const Json& product) {
  if (json::str(product, "kind") != "code") return std::nullopt;
  std::string kind = json::str(product, "code_kind");
  if (kind == "mail") return std::nullopt;
  auto it = product.find("totp_secret");
  if (it == product.end() || !it->is_string()) return std::nullopt;
  std::string secret = utf8::trim(it->get<std::string>());
  // A sealed secret passes unread, since checking it would mean opening it.
  if (secret.empty() || secrets::is_sealed(secret)) return std::nullopt;
  std::optional<std::string> why;
  try {
    // Moment 0 will do, because the code is thrown away and what matters is whether decoding
    // throws. Only SecretError becomes a reason; other exceptions go on to the caller.
    totp(secret, 0, 6, 30, kind == "steam");
  } catch (const SecretError& e) {
    why = std::string("Секрет товара не подходит: ") + e.what();
  }
  secret.assign(secret.size(), '\0');
  return why;
}

std::string product_totp(const Json& product, double now) {
  // Opened outside the try: if this throws, there is no plain secret yet to wipe.
  std::string secret = secrets::unprotect(json::str(product, "totp_secret"));
  try {
    std::string code = totp(secret, now, 6, 30, json::str(product, "code_kind") == "steam");
    secret.assign(secret.size(), '\0');
    return code;
  } catch (...) {
    // The same wipe as on the normal path, so a secret that fails to decode does not stay in
    // memory either.
    secret.assign(secret.size(), '\0');
    throw;
  }
}

std::string totp(std::string_view secret, std::optional<double> moment, int digits, int period, bool steam) {
  std::string key;
  if (steam) {
    auto k = ids::unbase64(utf8::trim(secret));
    if (!k || k->empty()) throw SecretError("секрет Steam не в Base64");
    key = std::move(*k);
  } else {
    key = _base32(secret);
  }
  double t = moment.value_or(wall_now());
  // The counter is the number of whole periods since the epoch: with period 30, moments 30 to 59
  // give 1 and 60 gives 2. A period below 1 is read as 1, which avoids a division by zero.
  auto counter = static_cast<uint64_t>(std::floor(t / std::max(period, 1)));
  unsigned char msg[8];
  // The counter is written big-endian, lowest byte last, as the one-time password standard
  // requires; another byte order would give codes no server accepts.
  for (int i = 7; i >= 0; --i, counter >>= 8) msg[i] = static_cast<unsigned char>(counter & 0xff);
  std::string mac_text = crypto::hmac_sha1(key, std::string_view(reinterpret_cast<char*>(msg), sizeof msg));
  auto mac = reinterpret_cast<const unsigned char*>(mac_text.data());
  // The low four bits of the last byte pick where to read, 0 to 15, so the four bytes taken end at
  // index 18 at most, inside the 20-byte SHA-1 result. Masking the top bit keeps the number within
  // 31 bits.
  int offset = mac[mac_text.size() - 1] & 0x0f;
  uint32_t number = (static_cast<uint32_t>(mac[offset] & 0x7f) << 24) | (static_cast<uint32_t>(mac[offset + 1]) << 16) |
                    (static_cast<uint32_t>(mac[offset + 2]) << 8) | static_cast<uint32_t>(mac[offset + 3]);
  if (steam) {
    std::string code;
    // Base 26 digits, lowest first: 27 gives index 1, then 1, then three zeros, which reads
    // "33222".
    for (int i = 0; i < 5; ++i, number /= 26) code += STEAM_ALPHABET[number % 26];
    return code;
  }
  // Nine digits is the ceiling because 10^9 still fits in 32 bits and 10^10 does not.
  digits = std::clamp(digits, 1, 9);
  uint32_t mod = 1;
  for (int i = 0; i < digits; ++i) mod *= 10;
  std::string code = std::to_string(number % mod);
  // Leading zeros belong to the code: 7000042 with six digits leaves 42 and becomes "000042".
  return std::string(static_cast<size_t>(digits) - code.size(), '0') + code;
}

std::optional<std::string> find_code(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (!_code_char(text[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && _code_char(text[end])) ++end;
    // A whole run of digits and capitals: anything inside it has such a neighbour.
    std::string_view run = text.substr(i, end - i);
    bool digits = std::all_of(run.begin(), run.end(), [](char c) { return c >= '0' && c <= '9'; });
    bool steam = std::all_of(run.begin(), run.end(), [](char c) { return std::strchr(STEAM_ALPHABET, c) != nullptr; });
    if ((digits && run.size() >= 4 && run.size() <= 8) || (steam && run.size() == 5)) return std::string(run);
    // The whole run is skipped, not one character, so a piece of a longer number is not mistaken
    // for a code. In "123456789 4821" the nine digits are passed over and 4821 is returned.
    i = end;
  }
  return std::nullopt;
}

std::string mail_text(const mail::Mail& m) {
  // The subject comes first, so a code there wins over one in the body.
  std::string out = m.subject + "\n";
  bool first = true;
  for (auto& part : m.parts) {
    if (!first) out += "\n";
    first = false;
    if (!part.html) {
      out += part.text;
      continue;
    }
    bool in_tag = false;
    for (char c : part.text) {
      if (c == '<') in_tag = true;
      if (in_tag) {
        if (c == '>') {
          in_tag = false;
          // The blank keeps text on both sides of a tag apart; joined digits could form a run of
          // the wrong length.
          out += ' ';
        }
        continue;
      }
      out += c;
    }
  }
  return out;
}

namespace {

std::string _text(const Json& imap, const char* key) { return utf8::trim(json::str(imap, key)); }

// Fills in everything but the password, which the callers open and wipe themselves.
mail::Mailbox _mailbox(const Json& imap, const MailOptions& options) {
  mail::Mailbox box;
  box.host = _text(imap, "host");
  box.user = _text(imap, "user");
  const Json& port = imap.contains("port") ? imap["port"] : Json(nullptr);
  int p = 0;
  if (port.is_number()) p = port.get<int>();
  else if (port.is_string()) try {
      p = std::stoi(port.get<std::string>());
    } catch (...) {
    }
  // A port that is missing, unreadable or out of range, such as "abc" or 70000, ends up as
  // IMAP_PORT.
  box.port = p > 0 && p < 65536 ? p : IMAP_PORT;
  // TLS is turned off only by a boolean false; a missing value, 0 or the text "false" leaves it
  // on.
  box.tls = !(imap.contains("ssl") && imap["ssl"].is_boolean() && !imap["ssl"].get<bool>());
  box.timeout = IMAP_TIMEOUT;
  box.ca_file = options.ca_file;
  return box;
}

std::string _folder(const Json& imap) {
  std::string f = _text(imap, "folder");
  return f.empty() ? "INBOX" : f;
}

}  // namespace

std::optional<MailCode> mail_code(const Json& imap, double oldest, const MailOptions& options) {
  if (!imap.is_object()) return std::nullopt;
  mail::Mailbox box = _mailbox(imap, options);
  std::string sealed = json::str(imap, "password");
  if (box.host.empty() || box.user.empty() || sealed.empty()) return std::nullopt;
  box.password = secrets::unprotect(sealed);
  if (box.password.empty()) return std::nullopt;
  mail::ImapReader reader(box);
  // The reader has to be built before this wipe, because it is given the password through `box`.
  box.password.assign(box.password.size(), '\0');
  reader.examine(_folder(imap));
  std::vector<int64_t> ids = reader.search(_text(imap, "from_filter"));
  std::string subject_filter = _text(imap, "subject_filter");
  size_t from = ids.size() > MAILS_EXAMINED ? ids.size() - MAILS_EXAMINED : 0;
  // The end of the list is taken as the newest. With 40 ids the walk goes from index 39 down to
  // 25; the test comes before the decrement, so a start at 0 does not wrap around.
  for (size_t i = ids.size(); i-- > from;) {
    mail::Mail m = mail::parse(reader.fetch(ids[i]));
    if (!subject_filter.empty() && !utf8::icontains(m.subject, subject_filter)) continue;
    // A mail without a date is treated as having just arrived, so it does not stop the search.
    double date = m.date.value_or(wall_now());
    if (date < oldest) break;  // older mails are older still
    // A fresh mail without a code is passed over and the next older one is tried.
    if (auto code = find_code(mail_text(m))) return MailCode{*code, m.subject};
  }
  return std::nullopt;
}

// Takes the same opening steps as mail_code() but reads no mail, and turns exceptions into text,
// so a settings form can show the result directly.
std::string mail_check(const Json& imap, const MailOptions& options) {
  try {
    Json box_json = imap.is_object() ? imap : Json::object();
    mail::Mailbox box = _mailbox(box_json, options);
    std::string sealed = json::str(box_json, "password");
    if (box.host.empty() || box.user.empty() || sealed.empty()) return "не указаны сервер, логин или пароль почты";
    box.password = secrets::unprotect(sealed);
    if (box.password.empty()) return "пароль почты не читается — введите его заново";
    mail::ImapReader reader(box);
    box.password.assign(box.password.size(), '\0');
    reader.examine(_folder(box_json));
    return {};
  } catch (const std::exception& e) {
    return utf8::cut(e.what(), 200);
  }
}

}  // namespace zf::codes
