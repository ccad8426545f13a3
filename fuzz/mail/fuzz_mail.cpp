// Mails and IMAP answers come from servers nobody vouches for: the MIME decoder, the code search in a mail's text and
// the readers of SEARCH and FETCH answers may not crash, hang or throw, and what they give keeps its promises.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.h"
#include "engine/codes.h"
#include "mail/imap.h"
#include "mail/mime.h"

using namespace zf;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  mail::Mail m = mail::parse(s);
  if (!utf8::valid(m.subject)) std::abort();
  for (auto& p : m.parts)
    if (!utf8::valid(p.text)) std::abort();
  if (auto code = codes::find_code(codes::mail_text(m))) {
    if (code->size() < 4 || code->size() > 8) std::abort();
  }
  mail::search_ids(s);
  if (auto raw = mail::fetched_mail(s); raw && raw->size() > s.size()) std::abort();
  return 0;
}
