// Decoders of request bodies and headers: multipart, URL-encoded forms, header parameters, percent-decoding.
// Input: a first line with the Content-Type header value, the rest is the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/http/forms.h"
#include "base/text.h"

using namespace zf::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string_view ct = in.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);

  auto boundary = header_param(ct, "boundary");
  if (boundary) {
    if (auto parts = parse_multipart(body, *boundary)) {
      for (const auto& p : *parts) {
        // Data is always a piece of the body, names are valid UTF-8.
        if (p.data.size() > body.size()) std::abort();
        if (!p.data.empty() && body.find(p.data) == std::string_view::npos) std::abort();
        if (!zf::utf8::valid(p.name) || !zf::utf8::valid(p.filename)) std::abort();
      }
    }
  }
  Params form = parse_urlencoded(body);
  for (const auto& [k, v] : form.items())
    if (!zf::utf8::valid(k) || !zf::utf8::valid(v)) std::abort();
  if (url_decode(body, true).size() > body.size()) std::abort();
  (void)header_param(ct, "name");
  (void)header_param(ct, "filename*");
  return 0;
}
