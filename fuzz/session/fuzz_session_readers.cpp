// Marketplace answers read outside the page parsers: response charsets, the balance page, the restrictions page and
// order details. None may crash, hang or hand on invalid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/text.h"
#include "funpay/account_ops.h"
#include "funpay/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      // First line: a Content-Type value; the rest: the body.
      size_t nl = in.find('\n');
      std::string_view ct = in.substr(0, nl), body = nl == std::string_view::npos ? "" : in.substr(nl + 1);
      std::string out = zf::funpay::decode_body(body, zf::funpay::content_charset(ct));
      if (!zf::utf8::valid(out)) __builtin_trap();
      break;
    }
    case 1:
      zf::funpay::read_balance(in).to_json();
      break;
    case 2:
      if (!zf::utf8::valid(zf::funpay::read_sras(in))) __builtin_trap();
      break;
    case 3:
      if (auto j = zf::json::parse(in); j && j->is_object())
        for (auto it = j->begin(); it != j->end(); ++it) zf::funpay::read_order(it.key(), *it).to_json();
      break;
  }
  return 0;
}
