// Every lot page parser on arbitrary bytes: none may crash, hang or throw.
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "funpay/parse.h"

using namespace zf;
using namespace zf::funpay::parse;

// Gives the same bytes to the lot list and lot form parsers under two base addresses, then once to
// the reader of save responses, which takes no base. Dumping the results exercises their
// serialisers as well.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  for (std::string_view base : {DEFAULT_BASE, std::string_view("h")}) {
    for (auto& r : user_lots(s, base)) json::dump(r.to_json());
    for (auto& r : my_category_lots(s, base)) json::dump(r.to_json());
    for (auto& r : public_lots(s, base)) json::dump(r.to_json());
    json::dump(lot_form(s, base).to_json());
  }
  json::dump(offer_save_response(s).to_json());
  return 0;
}
