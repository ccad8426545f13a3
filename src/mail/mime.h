// A mail taken apart: its subject and date, and the text of its readable parts, all decoded to UTF-8. The only door to
// the MIME library, so the rest of the program never sees it.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zf::mail {

struct TextPart {
  bool html = false;
  std::string text;  // transfer encoding and charset undone, UTF-8 (unreadable bytes replaced)
};

struct Mail {
  std::string subject;        // encoded words decoded with their charsets
  std::optional<double> date;  // seconds since the epoch; nullopt when the Date header is missing or unreadable
  // Every text/plain and text/html part in order; a mail that is not multipart gives its one body whatever its type.
  std::vector<TextPart> parts;
};

// Never throws: what cannot be read stays empty.
Mail parse(std::string_view raw);

}  // namespace zf::mail
