// Header values of a mail, read the same way whichever MIME library takes the mail apart: encoded words (RFC 2047)
// and dates (RFC 5322 with its obsolete forms). Charsets go through platform/charset.h.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace zf::mail {

// The MIME library's decoders for the two forms of an encoded word.
struct WordCodecs {
  std::string (*base64)(std::string_view);
  std::string (*quoted_printable)(std::string_view);  // one line; the Q form's "_" arrives as "=20"
};

// A raw header value (folded or not) as UTF-8: encoded words decoded with their charsets, the blanks between two
// encoded words dropped, each fold a single blank, no blanks at the ends; other bytes read as UTF-8, unreadable ones
// replaced.
std::string decode_header(std::string_view raw, const WordCodecs& codecs);

// Bytes in a MIME charset as UTF-8. No charset, UTF-8, ASCII and unknown charsets: the bytes read as UTF-8.
std::string charset_text(std::string_view bytes, std::string_view charset);

// A Date header value as seconds since the epoch; nullopt when it does not read as a date.
std::optional<double> parse_date(std::string_view value);

}  // namespace zf::mail
