// Character references and tag stripping on arbitrary bytes; escaping must round-trip.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/html.h"
#include "funpay/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  zf::html::unescape(s);
  zf::funpay::parse::strip_tags(s);
  if (zf::html::unescape(zf::html::escape(s)) != s) std::abort();
  return 0;
}
