// Every account page parser on arbitrary bytes: none may crash, hang or throw.
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "funpay/parse.h"

using namespace zf;
using namespace zf::funpay::parse;

// Runs the same bytes through the account page parsers under two base addresses, the default one
// and the bare "h", then through the message parser as JSON or as markup wrapped in JSON. Results
// are dumped so that their serialisers run on the same odd values.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  for (std::string_view base : {DEFAULT_BASE, std::string_view("h")}) {
    json::dump(app_data(s).to_json());
    json::dump(to_json(games(s, base)));
    for (auto& c : user_categories(s, base)) json::dump(c.to_json());
    if (auto b = raise_button(s)) json::dump(b->to_json());
    wait_seconds(s);
    json::dump(raise_response(s).to_json());
    for (auto& r : orders(s, base)) json::dump(r.to_json());
    orders_next(s);
    for (auto& r : contacts(s, base)) json::dump(r.to_json());
    json::dump(withdraw_info(s).to_json());
    offer_title(s);
    order_chat_node(s, base);
    order_buyer_id(s, base);
  }
  if (auto j = json::parse(s)) {
    for (auto& m : messages(*j, 1)) json::dump(m.to_json());
    Json wrapped = Json::array({{{"id", 1}, {"html", std::string(s)}}, {{"author", nullptr}, {"content", std::string(s)}}});
    for (auto& m : messages(wrapped, 0, "h")) json::dump(m.to_json());
  } else {
    // Input that is not JSON cannot serve as a message list itself, so it goes in as the markup of
    // one message without an id.
    Json wrapped = Json::array({{{"html", std::string(s)}}});
    messages(wrapped, 0, "h");
  }
  return 0;
}
