// Operations on a seller's account: categories and raising, the event poll, chats and pictures, the sales list,
// order details, reviews, refunds, the balance, what a buyer is looking at, lot titles, rating restrictions.
// Plain functions over a logged-in session: every request is paced and classified there, and the session's errors
// pass through unchanged.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "funpay/parse.h"
#include "funpay/session.h"

namespace zf::funpay {

struct Category {
  std::string node_id;
  std::string game_id;  // empty: never raised
  std::string title;
  std::string game;
  Json to_json() const;
};

struct OrderReview {
  int64_t rating = 0;
  std::string text;
  std::string reply;
  bool hidden = false;
  Json to_json() const;
};

struct OrderDetails {
  std::string id;
  std::string status;
  std::optional<int64_t> amount;  // quantity bought
  double price = 0;               // sum paid
  std::string currency;
  std::string buyer;
  Json buyer_id;  // as the marketplace gave it; null when absent
  std::string player;
  OrderedMap<std::string> fields;
  OrderedMap<std::string> field_names;
  std::string server;
  std::string side;
  std::string node;
  std::string category;
  std::string game;
  std::optional<OrderReview> review;
  Json to_json() const;
};

struct Balance {
  std::optional<double> rub, usd, eur;
  parse::WithdrawInfo withdraw;
  Json to_json() const;
};

// A user on the site: link and text of the lot page open, both empty when on no lot page.
struct Viewing {
  bool on_lot = false;
  std::string link;
  std::string text;
  Json to_json() const;  // {} or {"link", "text"}
};

// Object key ("orders_counters", "chat_bookmarks", "chat_node:<node>") → the tag last returned for it.
using TagsMap = std::map<std::string, std::string>;

// Stop predicate of `sales`: true on the page just read ends the reading.
using SalesStop = std::function<bool(const std::vector<parse::SalesRow>& page)>;

// The seller's categories with their game ids. map: the shared category map, or nullopt to read the main page.
std::vector<Category> my_categories(FunPaySession& s, const std::optional<parse::CategoryMap>& map = std::nullopt);
// Raises a category; answers the marketplace's sub-category question with all sub-categories.
parse::RaiseResult raise_category(FunPaySession& s, std::string_view game_id, std::string_view node_id);

// One runner request; returns the objects that carry new data and updates tags in place.
std::vector<Json> poll_objects(FunPaySession& s, TagsMap& tags, const std::vector<std::string>& nodes = {});
std::vector<parse::MessageRow> chat_messages(FunPaySession& s, std::string_view node);
// (sent, the marketplace's error text when refused). An empty text sends nothing.
std::pair<bool, std::string> send_message_ex(FunPaySession& s, std::string_view node, std::string_view text);
bool send_message(FunPaySession& s, std::string_view node, std::string_view text);
int64_t upload_chat_image(FunPaySession& s, std::string_view bytes, std::string_view filename = "image.png");
bool send_image(FunPaySession& s, std::string_view node, int64_t file_id);
// Which lot page each user has open: nullopt = not on the site. Ids that are not positive are dropped; at most 20.
std::map<int64_t, std::optional<Viewing>> buyers_viewing(FunPaySession& s, const std::vector<int64_t>& user_ids);

// A read of the sales list: the rows, newest first, and whether it ended as asked. A continuation page that could not
// be read ends it early (complete false, error its reason) with the rows read so far.
struct SalesRead {
  std::vector<parse::SalesRow> rows;
  bool complete = true;
  std::string error;
};
// The sales list: up to max(pages, 1) pages, stopping early when stop says so. The first page's failures and every
// challenge or expired key are thrown; a later page's other failures end the read early.
SalesRead sales_read(FunPaySession& s, int pages = 1, const SalesStop& stop = {});
std::vector<parse::SalesRow> sales(FunPaySession& s, int pages = 1, const SalesStop& stop = {});
std::vector<parse::ContactRow> contacts(FunPaySession& s);
// The chat node of an order's buyer; empty when the page has none.
std::string order_chat(FunPaySession& s, std::string_view order_id);
// Details of up to 10 orders (blank ids dropped), keyed by order id.
OrderedMap<OrderDetails> orders_info(FunPaySession& s, const std::vector<std::string>& order_ids);
bool send_review(FunPaySession& s, std::string_view order_id, std::string_view text, int rating = 0);
// True, or FunPayError with the marketplace's reason.
bool refund(FunPaySession& s, std::string_view order_id);
Balance balance(FunPaySession& s);
std::string offer_title(FunPaySession& s, std::string_view offer_id);
// The page of rating restrictions as plain text (at most 6000 characters).
std::string sras_info(FunPaySession& s);

// Pure readers behind `balance`, `sras_info` and `orders_info`, for callers that already hold the page.
Balance read_balance(std::string_view page);
std::string read_sras(std::string_view page);
OrderDetails read_order(std::string_view id, const Json& order);

}  // namespace zf::funpay
