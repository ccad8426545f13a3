// The simulated marketplace's state: accounts, games, categories, lots, competitor offers, orders, chats, faults and
// the request log. Everything lives in memory behind one lock; the page and endpoint code reads it with the lock held.
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace zf::sandbox {

struct Game {
  std::string id, name;
};

// An extra control of a category's lot form (server, platform, way of receipt ...).
struct FieldSpec {
  std::string name;      // form field name, e.g. "fields[server]"
  std::string id;        // group data-id
  std::string label;
  std::string type = "text";  // text, select, textarea, checkbox
  std::vector<std::pair<std::string, std::string>> options;  // select: value, label
  std::string locale, hint, placeholder;
  bool hidden = false;   // shown only when a condition holds
  std::string value;     // default for a new lot
};

struct Category {
  std::string node_id, game_id, title;
  bool closed = false;                 // the edit page says "Доступ запрещён"
  std::vector<std::string> sub_nodes;  // raising asks which of these to raise
  double cooldown = 3 * 3600;          // seconds between raises
  std::vector<FieldSpec> fields;
  Json conditions = Json::array();     // lot-fields data-fields
};

struct Lot {
  std::string offer_id, node_id;
  int64_t seller_id = 0;
  std::vector<std::pair<std::string, std::string>> values;  // posted form values (visible fields), in order
  std::string get(const std::string& name) const;
  void set(const std::string& name, std::string value);
  void erase(const std::string& name);
  std::string title() const { return get("fields[summary][ru]"); }
  double price() const;
  bool active() const { return get("active") == "on"; }
};

// Another seller's offer on a public category page.
struct Offer {
  std::string offer_id, node_id;
  int64_t seller_id = 0;
  std::string seller, title, server, amount;
  int stars = 0, reviews = 0;
  bool online = true, autodelivery = false, promo = false;
  double price = 0;
  std::map<std::string, std::string> attrs;  // filter values (data-f-*)
};

struct Review {
  int rating = 0;
  std::string text, reply;
  bool hidden = false;
};

struct Order {
  std::string id;  // 8 upper-case letters and digits
  int64_t seller_id = 0, buyer_id = 0;
  std::string offer_id, node_id, title;
  double price = 0;
  std::string currency = "₽";
  int amount = 1;
  std::string status = "paid";  // paid, closed, refunded
  double created = 0;
  std::string player, server, side;
  std::vector<std::tuple<std::string, std::string, std::string>> fields;  // key, name, value
  std::optional<Review> review;
  std::string node;  // the buyer's chat
};

struct Message {
  int64_t id = 0;
  int64_t author = 0;  // 0: the marketplace itself
  std::string text;    // plain text for users; markup inside chat-msg-text for system notices
  int64_t image_id = 0;
  double at = 0;
};

struct Chat {
  std::string node;
  int64_t a = 0, b = 0;  // seller and buyer (or any two users)
  std::vector<Message> messages;
  int64_t version = 1;
  std::map<int64_t, int64_t> read;  // user id → last message read
};

// What a user has open right now (c-p-u answers).
struct Viewing {
  bool online = false;
  std::string link, text;
};

// A scripted failure for one account's next requests.
struct Fault {
  std::string kind;  // "status", "html", "login", "delay", "reset"
  int status = 503;
  bool cf = false;          // add a "cf-ray" header
  int delay_ms = 0;
  std::string path;         // only requests whose path begins with this; empty = any
  int count = 1;
};

struct Account {
  int64_t user_id = 0;
  std::string name, golden_key, csrf;
  bool expired = false;
  std::string locale = "ru";
  double rub = 0, usd = 0, eur = 0;
  Json withdraw = Json::object();  // withdraw-box data
  std::string sras = "Ограничений нет.";
  std::map<std::string, double> next_raise;  // node → earliest next raise
  std::map<std::string, int> raised;         // node → raises done
  int64_t counters_version = 1, bookmarks_version = 1;
  std::deque<Fault> faults;
  int refuse_sends = 0;  // the next N chat messages are refused with refuse_text
  std::string refuse_text = "Вы отправляете сообщения слишком часто. Подождите немного.";
  double min_send_gap = 0;  // seconds; refusing faster sends like the marketplace does
  double last_send = 0;
};

struct LogEntry {
  int64_t seq = 0;
  double at = 0;
  int64_t account = 0;  // user id of the golden_key sent, 0 when none or unknown
  std::string method, path, body;  // body: the first 16 KiB (multipart uploads are not kept whole)
  size_t size = 0;                  // the body's full size
};

class Market {
 public:
  Market();
  // Every member below is guarded by mu; take lock() before reading or changing them.
  std::unique_lock<std::mutex> lock() const { return std::unique_lock(mu); }

  std::string base;  // "http://127.0.0.1:<port>", set when the server starts
  std::map<int64_t, Account> accounts;
  std::map<int64_t, std::string> users;  // every user's name (accounts, buyers, competitors)
  std::map<int64_t, Viewing> viewing;
  std::vector<Game> games;
  std::vector<Category> categories;
  std::map<std::string, Lot> lots;  // offer id → lot
  std::vector<Offer> offers;
  std::vector<Order> orders;        // oldest first
  std::map<std::string, Chat> chats;
  std::deque<LogEntry> log;
  int64_t log_seq = 0;
  int64_t next_id = 10000000;       // user ids, offer ids, file ids
  int64_t next_node = 100000000;    // chat nodes
  int64_t next_msg = 1000000000;
  double clock_offset = 0;          // seconds added to the wall clock (tests jump ahead)
  int sales_page = 20;              // rows per page of the sales list
  struct Image {
    int64_t owner = 0;
    size_t size = 0;
    std::string sha256;
  };
  std::map<int64_t, Image> images;  // uploaded chat pictures
  std::deque<Fault> anon_faults;    // for requests without a known key

  // --- with the lock held ---
  double now() const;
  Account* by_key(const std::string& golden_key);
  Account* account(int64_t user_id);
  const Category* category(const std::string& node_id) const;
  const Game* game(const std::string& id) const;
  Order* order(const std::string& id);
  std::string user_name(int64_t id) const;
  Chat& chat_between(int64_t a, int64_t b);  // created when missing; bumps nothing
  Chat* chat(const std::string& node);
  // Adds a message and tells both sides' watchers (chat node, bookmarks).
  Message& post(Chat& c, int64_t author, std::string text, int64_t image_id = 0);
  int open_orders(int64_t seller_id) const;
  void touch_counters(int64_t user_id);
  void record(int64_t account, std::string method, std::string path, std::string body);  // the request log

  // --- scripting: each takes the lock itself, throws std::invalid_argument on bad input ---
  Json add_account(const Json& desc);
  Json add_game(const Json& desc);
  Json add_category(const Json& desc);
  Json add_lot(const Json& desc);
  Json add_offer(const Json& desc);
  Json buyer_message(const Json& desc);   // {seller, buyer, text} → {node, id}
  Json pay_order(const Json& desc);       // {seller, buyer, offer_id | node_id+title, price, amount, ...}
  // by_admin: the marketplace's administrator closes the order instead of the buyer.
  Json confirm_order(const std::string& id, bool by_admin = false);
  Json review_order(const std::string& id, const Json& desc);  // {rating, text}: writes or edits
  Json set_raise(const Json& desc);       // {account, node_id, wait}
  // account 0: requests without a known key (the anonymous main-page reads); "login" needs an account.
  Json add_fault(const Json& desc);       // {account, kind, status, cf, delay_ms, path, count}
  Json set_viewing(const Json& desc);     // {user_id, online, link, text}
  Json state_json() const;
  Json log_json(int64_t since) const;

 private:
  mutable std::mutex mu;
  int64_t _user(const Json& desc, const char* id_key, const char* name_key);
};

// Russian plural: 1 час, 2 часа, 5 часов.
std::string ru_plural(int64_t n, const char* one, const char* few, const char* many);
// HTML text escaping for markup the sandbox writes.
std::string esc(std::string_view s);

}  // namespace zf::sandbox
