// Parsers of the marketplace's account pages and replies: app data, the category map, the seller's
// categories, raising, the sales list, chats and messages, the balance page, lot and order pages.
// Pure functions: no request, no exception, linear time on any input; what is not found gives
// empty values. Links on the pages are absolute: `base` is the marketplace origin they start with.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "funpay/ordered_map.h"

namespace zf::funpay::parse {

inline constexpr std::string_view DEFAULT_BASE = "https://funpay.com";

// Removes every tag ("<" to the next ">", at least one character between), unescapes, trims.
std::string strip_tags(std::string_view text);

struct AppData {
  int64_t userId = 0;  // 0: not logged in
  std::string csrf;
  std::string locale;
  Json to_json() const;
};

struct CategoryEntry {
  std::string game_id;
  std::string game;
  std::string title;
  Json to_json() const;
};
// Node id → entry, in page order.
using CategoryMap = OrderedMap<CategoryEntry>;
Json to_json(const CategoryMap& map);

struct UserCategory {
  std::string node_id;
  std::string title;
  Json to_json() const;
};

struct RaiseButton {
  std::string game_id;
  std::string node_id;
  Json to_json() const;
};

struct RaiseResult {
  bool ok = false;
  std::string msg;
  int64_t wait = 0;  // seconds
  std::vector<std::string> node_ids;
  bool html = false;  // the reply was not JSON
  Json to_json() const;
};

struct SalesRow {
  std::string id;
  std::string title;
  std::string buyer;
  double price = 0;
  std::string currency;
  std::string status;
  std::string date;
  Json to_json() const;
};

struct ContactRow {
  std::string node;
  std::string name;
  bool unread = false;
  std::string last;
  TextMap data;  // data-* attributes of the chat link, keys without "data-"
  Json to_json() const;
};

struct MessageRow {
  int64_t id = 0;
  int64_t author = 0;
  bool mine = false;
  bool system = false;
  std::string text;
  Json to_json() const;
};

struct WithdrawInfo {
  bool found = false;  // false: the page has no readable withdrawal box (an empty map)
  std::optional<double> fee_pct;
  OrderedMap<double> fee_min;  // "₽", "$", "€" → least fee
  OrderedMap<double> fx;       // "usd", "eur" → rate in roubles
  Json to_json() const;
};

AppData app_data(std::string_view page);
CategoryMap games(std::string_view page, std::string_view base = DEFAULT_BASE);
std::vector<UserCategory> user_categories(std::string_view page, std::string_view base = DEFAULT_BASE);
std::optional<RaiseButton> raise_button(std::string_view page);
int64_t wait_seconds(std::string_view text);
RaiseResult raise_response(std::string_view reply);
std::vector<SalesRow> orders(std::string_view page, std::string_view base = DEFAULT_BASE);
std::string orders_next(std::string_view page);
std::vector<ContactRow> contacts(std::string_view markup, std::string_view base = DEFAULT_BASE);
std::vector<MessageRow> messages(const Json& items, int64_t my_user_id, std::string_view base = DEFAULT_BASE);
WithdrawInfo withdraw_info(std::string_view page);
std::string offer_title(std::string_view page);
std::string order_chat_node(std::string_view page, std::string_view base = DEFAULT_BASE);
int64_t order_buyer_id(std::string_view page, std::string_view base = DEFAULT_BASE);

}  // namespace zf::funpay::parse
