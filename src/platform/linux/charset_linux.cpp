// charset.h over glibc's iconv, which knows every charset mail servers send.
#include <errno.h>
#include <iconv.h>

#include "base/text.h"
#include "platform/charset.h"

namespace zf::platform {

std::optional<std::string> to_utf8(std::string_view bytes, std::string_view charset) {
  std::string name(charset);
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;  // iconv reads '/' as its own syntax
  iconv_t cd = iconv_open("UTF-8", name.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  out.reserve(bytes.size() * 2);
  char buf[4096];
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
  while (in_left > 0) {
    char* o = buf;
    size_t o_left = sizeof buf;
    size_t r = iconv(cd, &in, &in_left, &o, &o_left);
    int err = errno;
    out.append(buf, static_cast<size_t>(o - buf));
    if (r != static_cast<size_t>(-1)) break;
    if (err == E2BIG) continue;
    // A byte that has no character (EILSEQ) or a sequence cut off at the end (EINVAL): one replacement, then on.
    out.append(REPLACEMENT);
    ++in;
    --in_left;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  // Stateful charsets may owe a closing sequence.
  char* o = buf;
  size_t o_left = sizeof buf;
  iconv(cd, nullptr, nullptr, &o, &o_left);
  out.append(buf, static_cast<size_t>(o - buf));
  iconv_close(cd);
  return utf8::sanitize(out);
}

}  // namespace zf::platform
