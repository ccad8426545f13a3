/*
 * Keeps the state of the simulated marketplace in memory and carries out the events that change
 * it. Methods that take a JSON description lock the market, throw invalid_argument when a rule is
 * broken, then store a record and return its ids. Lookups and helpers such as account,
 * chat_between, post and _user do not lock and hand out pointers or references into the
 * containers, so their callers hold the lock. Games come before categories, and accounts and
 * categories before lots. Payments, confirmations and reviews each announce themselves in the chat
 * of buyer and seller through post.
 */
#include "sandbox/market.h"

#include <algorithm>
#include <stdexcept>

#include "base/clock.h"
#include "base/ids.h"
#include "base/numbers.h"
#include "base/text.h"

namespace zf::sandbox {

namespace {

// Makes eight characters, each picked by one random byte modulo 36: byte 200 gives index 20, which
// is "U". The loop variable is unsigned because a negative index would read outside the table.
// Uniqueness is left to pay_order.
std::string _order_id() {
  static const char* kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string raw = ids::random_bytes(8), out;
  for (unsigned char c : raw) out += kAlnum[c % 36];
  return out;
}

// Lets descriptions give numbers where text is stored: "5" and 5 both become 5 without quotes,
// null becomes empty, and arrays or objects become their JSON text.
std::string _text_of(const Json& j) {
  if (j.is_string()) return j.get<std::string>();
  if (j.is_null()) return {};
  return zf::json::dump(j);
}

// The throw leaves the calling method at once, so a check belongs before the line that stores the
// record.
void _require(bool ok, const std::string& what) {
  if (!ok) throw std::invalid_argument(what);
}

}  // namespace

// Covers both kinds of quotes, so the result fits in attributes as well as text. Each character is
// replaced once in a single pass, but calling this twice is not harmless: "<" becomes "&lt;" and
// then "&amp;lt;". Bytes outside ASCII pass through, so UTF-8 text is kept.
std::string esc(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#039;"; break;
      default: out += c;
    }
  }
  return out;
}

// Picks the Russian word form for a count. The test for 11 to 14 has to come first: 12 ends in 2
// and would otherwise take the "few" form. So 1 and 21 give one, 3 and 22 give few, 5, 11 and 112
// give many. Negative counts have remainders of zero or below and end up in many.
std::string ru_plural(int64_t n, const char* one, const char* few, const char* many) {
  int64_t m100 = n % 100, m10 = n % 10;
  if (m100 >= 11 && m100 <= 14) return many;
  if (m10 == 1) return one;
  if (m10 >= 2 && m10 <= 4) return few;
  return many;
}

// A missing name and an empty value look the same to the caller. Checkboxes rely on this, as an
// absent box reads as not "on".
std::string Lot::get(const std::string& name) const {
  for (const auto& [k, v] : values)
    if (k == name) return v;
  return {};
}

// Replaces in place, which keeps one entry per name and the order in which names first arrived.
void Lot::set(const std::string& name, std::string value) {
  for (auto& [k, v] : values)
    if (k == name) {
      v = std::move(value);
      return;
    }
  values.emplace_back(name, std::move(value));
}

void Lot::erase(const std::string& name) {
  std::erase_if(values, [&](const auto& kv) { return kv.first == name; });
}

// stod throws when the text is missing or does not start with a number. Such a lot counts as
// costing 0, so pages and state_json can still show it.
double Lot::price() const {
  try {
    return std::stod(get("price"));
  } catch (...) {
    return 0;
  }
}

Market::Market() = default;

// Messages, orders, log entries and raise cooldowns take their time from here, so changing
// clock_offset moves them together.
double Market::now() const { return wall_now() + clock_offset; }

Account* Market::by_key(const std::string& golden_key) {
  // An empty key never matches, so a request without a key cannot resolve to an account.
  if (golden_key.empty()) return nullptr;
  for (auto& [id, a] : accounts)
    if (a.golden_key == golden_key) return &a;
  return nullptr;
}

// Null is a normal answer: buyers registered through _user have a name in users but need no
// account.
Account* Market::account(int64_t user_id) {
  auto it = accounts.find(user_id);
  return it == accounts.end() ? nullptr : &it->second;
}

// The pointer leads into a list that add_category erases from and appends to, so it must not be
// kept once the lock is released.
const Category* Market::category(const std::string& node_id) const {
  for (const auto& c : categories)
    if (c.node_id == node_id) return &c;
  return nullptr;
}

const Game* Market::game(const std::string& id) const {
  for (const auto& g : games)
    if (g.id == id) return &g;
  return nullptr;
}

Order* Market::order(const std::string& id) {
  for (auto& o : orders)
    if (o.id == id) return &o;
  return nullptr;
}

// Unknown users get a made-up name, so id 42 reads as "user42". _user also relies on this to name
// users described without one.
std::string Market::user_name(int64_t id) const {
  auto it = users.find(id);
  return it == users.end() ? "user" + std::to_string(id) : it->second;
}

// The pair has no order: 7 with 9 and 9 with 7 find the same chat. If there is none, it is created
// with the next node number, so callers always get a chat.
Chat& Market::chat_between(int64_t a, int64_t b) {
  for (auto& [node, c] : chats)
    if ((c.a == a && c.b == b) || (c.a == b && c.b == a)) return c;
  std::string node = std::to_string(next_node++);
  Chat& c = chats[node];
  c.node = node;
  c.a = a;
  c.b = b;
  return c;
}

Chat* Market::chat(const std::string& node) {
  auto it = chats.find(node);
  return it == chats.end() ? nullptr : &it->second;
}

// Appends a message and bumps the versions that go with it; the caller holds the lock. Message ids
// come from one counter shared by all chats, so they grow across chats too. Author 0 marks a
// message from the marketplace itself. Use the returned reference before posting to the same chat
// again.
Message& Market::post(Chat& c, int64_t author, std::string text, int64_t image_id) {
  Message m;
  m.id = next_msg++;
  m.author = author;
  m.text = std::move(text);
  m.image_id = image_id;
  m.at = now();
  c.messages.push_back(std::move(m));
  ++c.version;
  // Authors have read their own message. This needs the message already in the list, and it is
  // skipped for author 0, so a system message moves nobody's read mark.
  if (author) c.read[author] = c.messages.back().id;
  // Both sides get a new bookmarks version, the author included. A side without an account is
  // passed over.
  for (int64_t u : {c.a, c.b})
    if (Account* acc = account(u)) ++acc->bookmarks_version;
  return c.messages.back();
}

// An order is open while its status is "paid"; confirm_order ends that by setting "closed".
int Market::open_orders(int64_t seller_id) const {
  return static_cast<int>(std::count_if(orders.begin(), orders.end(), [&](const Order& o) {
    return o.seller_id == seller_id && o.status == "paid";
  }));
}

void Market::touch_counters(int64_t user_id) {
  if (Account* a = account(user_id)) ++a->counters_version;
}

// Finds or registers a user from an id, a name, both or neither. A name alone reuses the user who
// has it, so two events with the same buyer name reach one buyer. An id alone keeps the known
// name, both together rename the user, and neither gives a new id with a generated name. An id
// that is not an integer counts as absent.
int64_t Market::_user(const Json& desc, const char* id_key, const char* name_key) {
  int64_t id = desc.value(id_key, Json(0)).is_number_integer() ? desc.value(id_key, Json(0)).get<int64_t>() : 0;
  std::string name = zf::json::str(desc, name_key);
  if (id == 0 && !name.empty()) {
    for (const auto& [uid, n] : users)
      if (n == name) return uid;
  }
  if (id == 0) id = next_id++;
  // Has to follow the choice of id, since the generated name contains it.
  if (name.empty()) name = user_name(id);
  users[id] = name;
  return id;
}

Json Market::add_account(const Json& desc) {
  auto l = lock();
  Account a;
  // A user already known as a buyer may get an account here; only a second account for the same id
  // is refused.
  a.user_id = _user(desc, "user_id", "name");
  _require(!accounts.count(a.user_id), "account exists");
  a.name = user_name(a.user_id);
  a.golden_key = zf::json::str(desc, "golden_key");
  if (a.golden_key.empty()) a.golden_key = ids::random_hex(32);
  // by_key returns the first match, so two accounts with one key would make the second
  // unreachable.
  _require(by_key(a.golden_key) == nullptr, "golden_key in use");
  a.csrf = ids::random_hex(16);
  a.locale = zf::json::str(desc, "locale", "ru");
  a.rub = zf::json::num(desc, "rub", 0);
  a.usd = zf::json::num(desc, "usd", 0);
  a.eur = zf::json::num(desc, "eur", 0);
  if (desc.contains("withdraw") && desc["withdraw"].is_object()) a.withdraw = desc["withdraw"];
  if (desc.contains("sras")) a.sras = zf::json::str(desc, "sras");
  a.min_send_gap = zf::json::num(desc, "min_send_gap", 0);
  // Filled before the account is moved into the map, because its strings cannot be relied on after
  // the move.
  Json out{{"user_id", a.user_id}, {"name", a.name}, {"golden_key", a.golden_key}, {"csrf", a.csrf}};
  accounts[a.user_id] = std::move(a);
  return out;
}

Json Market::add_game(const Json& desc) {
  auto l = lock();
  Game g{zf::json::str(desc, "id"), zf::json::str(desc, "name")};
  if (g.id.empty()) g.id = std::to_string(next_id++);
  _require(!g.name.empty(), "name required");
  // A game with the same id is replaced. Categories refer to games by id, so they stay attached to
  // the new entry.
  std::erase_if(games, [&](const Game& x) { return x.id == g.id; });
  games.push_back(g);
  return {{"id", g.id}, {"name", g.name}};
}

Json Market::add_category(const Json& desc) {
  auto l = lock();
  Category c;
  c.node_id = zf::json::str(desc, "node_id");
  if (c.node_id.empty()) c.node_id = std::to_string(next_id++);
  c.game_id = zf::json::str(desc, "game_id");
  c.title = zf::json::str(desc, "title");
  _require(!c.title.empty(), "title required");
  _require(game(c.game_id) != nullptr, "unknown game_id");
  c.closed = zf::json::flag(desc, "closed", false);
  // Without a cooldown in the description, the value that Category starts with stays.
  c.cooldown = zf::json::num(desc, "cooldown", c.cooldown);
  if (desc.contains("sub_nodes") && desc["sub_nodes"].is_array())
    for (const auto& n : desc["sub_nodes"]) c.sub_nodes.push_back(_text_of(n));
  if (desc.contains("fields") && desc["fields"].is_array()) {
    for (const auto& f : desc["fields"]) {
      FieldSpec fs;
      fs.name = zf::json::str(f, "name");
      _require(!fs.name.empty(), "field name required");
      // The name is the only required part of a field; id and label fall back to it.
      fs.id = zf::json::str(f, "id", fs.name);
      fs.label = zf::json::str(f, "label", fs.name);
      fs.type = zf::json::str(f, "type", "text");
      fs.locale = zf::json::str(f, "locale");
      fs.hint = zf::json::str(f, "hint");
      fs.placeholder = zf::json::str(f, "placeholder");
      fs.hidden = zf::json::flag(f, "hidden", false);
      fs.value = zf::json::str(f, "value");
      if (f.contains("options") && f["options"].is_array())
        for (const auto& o : f["options"]) {
          // ["eu", "Europe"] gives the value "eu" with the label "Europe", while a plain "eu"
          // serves as both.
          if (o.is_array() && o.size() >= 2) fs.options.emplace_back(_text_of(o[0]), _text_of(o[1]));
          else fs.options.emplace_back(_text_of(o), _text_of(o));
        }
      c.fields.push_back(std::move(fs));
    }
  }
  if (desc.contains("conditions")) c.conditions = desc["conditions"];
  // A category with the same node_id is replaced, and only after all checks, so a bad description
  // leaves the old one in place.
  std::erase_if(categories, [&](const Category& x) { return x.node_id == c.node_id; });
  categories.push_back(c);
  return {{"node_id", c.node_id}, {"game_id", c.game_id}, {"title", c.title}};
}

Json Market::add_lot(const Json& desc) {
  auto l = lock();
  Lot lot;
  // Anything other than an integer becomes seller 0. Unlike _user, this never registers anyone:
  // the seller must already have an account.
  lot.seller_id = desc.value("seller", Json(0)).is_number_integer() ? desc["seller"].get<int64_t>() : 0;
  _require(account(lot.seller_id) != nullptr, "unknown seller");
  lot.node_id = zf::json::str(desc, "node_id");
  const Category* c = category(lot.node_id);
  _require(c != nullptr, "unknown node_id");
  lot.offer_id = zf::json::str(desc, "offer_id");
  // Assigned before the title is read, because the default title contains the id.
  if (lot.offer_id.empty()) lot.offer_id = std::to_string(next_id++);
  _require(!lots.count(lot.offer_id), "offer_id in use");
  std::string title = zf::json::str(desc, "title", "Лот " + lot.offer_id);
  // Later writes win, since set replaces: these texts first, then the category's defaults, then
  // "values", and last the top-level secrets, price, amount and active, which are written even
  // when the description leaves them out.
  lot.set("fields[summary][ru]", title);
  lot.set("fields[summary][en]", zf::json::str(desc, "title_en", title));
  lot.set("fields[desc][ru]", zf::json::str(desc, "desc"));
  lot.set("fields[desc][en]", zf::json::str(desc, "desc_en"));
  lot.set("fields[payment_msg][ru]", zf::json::str(desc, "payment_msg"));
  lot.set("fields[payment_msg][en]", "");
  // Values as a saved form leaves them: an unchecked box is absent, a checked one "on".
  for (const auto& f : c->fields)
    if (f.type != "checkbox") lot.set(f.name, f.value);
    else if (!f.value.empty()) lot.set(f.name, "on");
  if (desc.contains("values") && desc["values"].is_object())
    for (const auto& [k, v] : desc["values"].items()) {
      // A boolean stands for a checkbox: true stores "on", and false removes the entry, also when
      // the category's default had just ticked it.
      if (v.is_boolean()) {
        if (v.get<bool>()) lot.set(k, "on");
        else lot.erase(k);
      } else {
        lot.set(k, _text_of(v));
      }
    }
  lot.set("secrets", zf::json::str(desc, "secrets"));
  // Any secrets switch delivery on, even if "values" had turned it off.
  if (!lot.get("secrets").empty()) lot.set("auto_delivery", "on");
  lot.set("price", numbers::fmt_price(zf::json::num(desc, "price", 100)));
  lot.set("amount", zf::json::str(desc, "amount", ""));
  if (zf::json::flag(desc, "active", true)) lot.set("active", "on");
  else lot.erase("active");
  Json out{{"offer_id", lot.offer_id}, {"node_id", lot.node_id}, {"title", title}};
  lots[lot.offer_id] = std::move(lot);
  return out;
}

Json Market::add_offer(const Json& desc) {
  auto l = lock();
  Offer o;
  o.node_id = zf::json::str(desc, "node_id");
  _require(category(o.node_id) != nullptr, "unknown node_id");
  o.offer_id = zf::json::str(desc, "offer_id");
  if (o.offer_id.empty()) o.offer_id = std::to_string(next_id++);
  // Unlike a lot, an offer does not need a seller with an account; _user registers one from the id
  // or name.
  o.seller_id = _user(desc, "seller_id", "seller");
  o.seller = user_name(o.seller_id);
  o.title = zf::json::str(desc, "title", "Предложение " + o.offer_id);
  o.server = zf::json::str(desc, "server");
  o.amount = zf::json::str(desc, "amount");
  o.stars = static_cast<int>(zf::json::num(desc, "stars", 5));
  o.reviews = static_cast<int>(zf::json::num(desc, "reviews", 0));
  o.online = zf::json::flag(desc, "online", true);
  o.autodelivery = zf::json::flag(desc, "auto", false);
  o.promo = zf::json::flag(desc, "promo", false);
  o.price = zf::json::num(desc, "price", 100);
  if (desc.contains("attrs") && desc["attrs"].is_object())
    for (const auto& [k, v] : desc["attrs"].items()) o.attrs[k] = _text_of(v);
  offers.push_back(o);
  return {{"offer_id", o.offer_id}, {"seller_id", o.seller_id}};
}

Json Market::buyer_message(const Json& desc) {
  auto l = lock();
  int64_t seller = desc.value("seller", Json(0)).is_number_integer() ? desc["seller"].get<int64_t>() : 0;
  _require(account(seller) != nullptr, "unknown seller");
  int64_t buyer = _user(desc, "buyer_id", "buyer");
  std::string text = zf::json::str(desc, "text");
  int64_t image = static_cast<int64_t>(zf::json::num(desc, "image_id", 0));
  // A picture alone is enough, but a message with neither text nor picture is refused.
  _require(!text.empty() || image, "text required");
  Chat& c = chat_between(seller, buyer);
  Message& m = post(c, buyer, text, image);
  return {{"node", c.node}, {"id", m.id}, {"buyer_id", buyer}};
}

namespace {
// Only the link text is escaped, so callers pass plain text there and must build the path from
// ids.
std::string _link(const std::string& base, const std::string& path, const std::string& text) {
  return "<a href=\"" + base + path + "\">" + esc(text) + "</a>";
}
}  // namespace

// The seller needs an account, while the buyer may be new and is registered on the way. The
// order's data comes from the lot, if offer_id names one, and from the description.
Json Market::pay_order(const Json& desc) {
  auto l = lock();
  Order o;
  o.seller_id = desc.value("seller", Json(0)).is_number_integer() ? desc["seller"].get<int64_t>() : 0;
  _require(account(o.seller_id) != nullptr, "unknown seller");
  o.buyer_id = _user(desc, "buyer_id", "buyer");
  o.id = zf::json::str(desc, "id");
  if (o.id.empty()) o.id = _order_id();
  // Covers a given id as well as a random one, because order returns the first match and a
  // repeated id would hide the later order.
  _require(order(o.id) == nullptr, "order id in use");
  o.offer_id = zf::json::str(desc, "offer_id");
  if (auto it = lots.find(o.offer_id); it != lots.end()) {
    o.node_id = it->second.node_id;
    o.title = it->second.title();
    o.price = it->second.price();
  }
  // Keys in the description override what was copied from the lot. For a lot priced 100, a "price"
  // of 80 makes the order cost 80. An offer_id that matches no lot is accepted as long as a title
  // is given.
  if (desc.contains("node_id")) o.node_id = zf::json::str(desc, "node_id");
  if (desc.contains("title")) o.title = zf::json::str(desc, "title");
  if (desc.contains("price")) o.price = zf::json::num(desc, "price");
  _require(!o.title.empty(), "title or offer_id required");
  o.amount = static_cast<int>(zf::json::num(desc, "amount", 1));
  o.currency = zf::json::str(desc, "currency", "₽");
  o.player = zf::json::str(desc, "player");
  o.server = zf::json::str(desc, "server");
  o.side = zf::json::str(desc, "side");
  if (desc.contains("fields") && desc["fields"].is_object())
    for (const auto& [k, v] : desc["fields"].items()) {
      // Each field is stored as key, shown name and value. A plain "nick": "Bob" becomes nick,
      // nick, Bob, while an object can supply a separate name.
      if (v.is_object()) o.fields.emplace_back(k, zf::json::str(v, "name", k), zf::json::str(v, "value"));
      else o.fields.emplace_back(k, k, _text_of(v));
    }
  // "ago" sets the order's time back by that many seconds; the chat message is still stamped with
  // the current time.
  o.created = now() - zf::json::num(desc, "ago", 0);
  Chat& c = chat_between(o.seller_id, o.buyer_id);
  o.node = c.node;
  std::string buyer = user_name(o.buyer_id);
  // The message is HTML because of its links, so the title and buyer name are escaped here before
  // they are joined in.
  std::string text = "Покупатель " + _link(base, "/users/" + std::to_string(o.buyer_id) + "/", buyer) + " оплатил " +
                     _link(base, "/orders/" + o.id + "/", "заказ #" + o.id) + ". " + esc(o.title) + ", " +
                     std::to_string(o.amount) + " шт. " + esc(buyer) +
                     ", не забудьте потом нажать кнопку «Подтвердить выполнение заказа».";
  orders.push_back(o);
  post(c, 0, text);
  touch_counters(o.seller_id);
  return {{"id", o.id}, {"node", o.node}, {"buyer_id", o.buyer_id}, {"title", o.title}, {"price", o.price}};
}

Json Market::confirm_order(const std::string& id, bool by_admin) {
  auto l = lock();
  Order* o = order(id);
  _require(o != nullptr, "unknown order");
  // This also keeps the seller from being paid twice: after the first confirmation the status is
  // "closed", and a second call throws before the balance is touched.
  _require(o->status == "paid", "order is not open");
  o->status = "closed";
  if (Account* a = account(o->seller_id)) a->rub += o->price;
  Chat& c = chat_between(o->seller_id, o->buyer_id);
  // by_admin changes only who the message names; status and payment are the same.
  std::string actor = by_admin ? "Администратор " + _link(base, "/users/1/", "Support")
                               : "Покупатель " + _link(base, "/users/" + std::to_string(o->buyer_id) + "/",
                                                       user_name(o->buyer_id));
  post(c, 0,
       actor + " подтвердил успешное выполнение " + _link(base, "/orders/" + o->id + "/", "заказа #" + o->id) +
           " и отправил деньги продавцу " +
           _link(base, "/users/" + std::to_string(o->seller_id) + "/", user_name(o->seller_id)) + ".");
  touch_counters(o->seller_id);
  return {{"id", o->id}, {"status", o->status}};
}

Json Market::review_order(const std::string& id, const Json& desc) {
  auto l = lock();
  Order* o = order(id);
  _require(o != nullptr, "unknown order");
  // A review that has neither rating nor text does not count as written yet, so filling it in is
  // announced as new rather than edited.
  bool edit = o->review.has_value() && (o->review->rating || !o->review->text.empty());
  // Starts from the existing review, so the seller's reply survives an edit. The copy is stored
  // only after the rating check, and a bad rating leaves the old review as it was.
  Review r = o->review.value_or(Review{});
  r.rating = static_cast<int>(zf::json::num(desc, "rating", 5));
  _require(r.rating >= 1 && r.rating <= 5, "rating 1..5");
  r.text = zf::json::str(desc, "text");
  r.hidden = zf::json::flag(desc, "hidden", false);
  o->review = r;
  Chat& c = chat_between(o->seller_id, o->buyer_id);
  post(c, 0,
       "Покупатель " + _link(base, "/users/" + std::to_string(o->buyer_id) + "/", user_name(o->buyer_id)) +
           (edit ? " изменил отзыв к " : " написал отзыв к ") +
           _link(base, "/orders/" + o->id + "/", "заказу #" + o->id) + ".");
  return {{"id", o->id}, {"edited", edit}};
}

Json Market::set_raise(const Json& desc) {
  auto l = lock();
  Account* a = account(static_cast<int64_t>(zf::json::num(desc, "account", 0)));
  _require(a != nullptr, "unknown account");
  std::string node = zf::json::str(desc, "node_id");
  _require(category(node) != nullptr, "unknown node_id");
  double wait = zf::json::num(desc, "wait", 0);
  // A positive wait is counted from now: at 1000, a wait of 60 stores 1060, and /lots/raise
  // refuses the node until then. Zero or less clears the cooldown.
  a->next_raise[node] = wait > 0 ? now() + wait : 0;
  return {{"node_id", node}, {"next_raise", a->next_raise[node]}, {"raised", a->raised[node]}};
}

Json Market::add_fault(const Json& desc) {
  auto l = lock();
  int64_t uid = static_cast<int64_t>(zf::json::num(desc, "account", 0));
  // Account 0 or none means the fault is meant for requests without an account; any other id must
  // exist.
  Account* a = uid ? account(uid) : nullptr;
  _require(a != nullptr || uid == 0, "unknown account");
  Fault f;
  f.kind = zf::json::str(desc, "kind", "status");
  _require(f.kind == "status" || f.kind == "html" || f.kind == "login" || f.kind == "delay" || f.kind == "reset",
           "kind: status, html, login, delay or reset");
  f.status = static_cast<int>(zf::json::num(desc, "status", 503));
  _require(f.status >= 100 && f.status <= 599, "bad status");
  f.cf = zf::json::flag(desc, "cf", false);
  f.delay_ms = static_cast<int>(zf::json::num(desc, "delay_ms", 30000));
  f.path = zf::json::str(desc, "path");
  f.count = static_cast<int>(zf::json::num(desc, "count", 1));
  _require(f.count >= 1, "count >= 1");
  // The "login" kind is refused in the anonymous queue.
  _require(a || f.kind != "login", "login needs an account");
  // A reference, so the push reaches the chosen queue itself and not a copy. The reply gives that
  // queue's new length.
  auto& faults = a ? a->faults : anon_faults;
  faults.push_back(f);
  return {{"account", uid}, {"queued", faults.size()}};
}

Json Market::set_viewing(const Json& desc) {
  auto l = lock();
  int64_t uid = static_cast<int64_t>(zf::json::num(desc, "user_id", 0));
  _require(uid > 0, "user_id required");
  Viewing v{zf::json::flag(desc, "online", true), zf::json::str(desc, "link"), zf::json::str(desc, "text")};
  // Replaces the earlier entry for the user, who does not have to be registered.
  viewing[uid] = v;
  return {{"user_id", uid}};
}

// Does not lock, unlike log_json, so the caller must hold the lock.
void Market::record(int64_t account, std::string method, std::string path, std::string body) {
  // Bounded: a long benchmark run must not grow the log without end.
  LogEntry e{++log_seq, now(), account, std::move(method), std::move(path), std::move(body), 0};
  // The full size is taken before the cut: a body of 20000 bytes is logged with its first 16384
  // and size 20000. The cut may split a UTF-8 character, which is why log_json sanitizes the body.
  e.size = e.body.size();
  if (e.body.size() > 16384) e.body.resize(16384);
  // The new entry goes in first and the oldest ones are then dropped, leaving at most 10000.
  log.push_back(std::move(e));
  while (log.size() > 10000) log.pop_front();
}

// Returns the entries after since. Passing the returned "last" back in gives just the newer ones;
// entries already pushed out by the limit are missing, which shows as a gap in seq.
Json Market::log_json(int64_t since) const {
  auto l = lock();
  Json items = Json::array();
  for (const auto& e : log)
    if (e.seq > since)
      items.push_back({{"seq", e.seq}, {"at", e.at}, {"account", e.account}, {"method", e.method}, {"path", e.path},
                       {"body", utf8::sanitize(e.body)}, {"size", e.size}});
  return {{"items", items}, {"last", log_seq}};
}

// Copies the state under a single lock, so the four lists agree with each other. Golden keys and
// CSRF tokens are not included.
Json Market::state_json() const {
  auto l = lock();
  Json accs = Json::array();
  for (const auto& [id, a] : accounts) {
    // Created as objects, so an account that has raised nothing shows {} and not null.
    Json raised = Json::object(), next = Json::object();
    for (const auto& [n, c] : a.raised) raised[n] = c;
    for (const auto& [n, t] : a.next_raise) next[n] = t;
    accs.push_back({{"user_id", id}, {"name", a.name}, {"expired", a.expired}, {"rub", a.rub}, {"usd", a.usd},
                    {"eur", a.eur}, {"raised", raised}, {"next_raise", next}, {"faults", a.faults.size()},
                    {"open_orders", open_orders(id)}});
  }
  Json lj = Json::array();
  for (const auto& [id, lot] : lots) {
    Json vals = Json::object();
    for (const auto& [k, v] : lot.values) vals[k] = v;
    lj.push_back({{"offer_id", id}, {"node_id", lot.node_id}, {"seller", lot.seller_id}, {"title", lot.title()},
                  {"price", lot.price()}, {"active", lot.active()}, {"values", vals}});
  }
  Json oj = Json::array();
  for (const auto& o : orders) {
    // Stays null for an order without a review, so the key is present for every order.
    Json rv = nullptr;
    if (o.review) rv = {{"rating", o.review->rating}, {"text", o.review->text}, {"reply", o.review->reply}};
    oj.push_back({{"id", o.id}, {"seller", o.seller_id}, {"buyer_id", o.buyer_id}, {"title", o.title},
                  {"price", o.price}, {"status", o.status}, {"node", o.node}, {"review", rv}});
  }
  Json cj = Json::array();
  for (const auto& [node, c] : chats) {
    Json msgs = Json::array();
    for (const auto& m : c.messages)
      msgs.push_back({{"id", m.id}, {"author", m.author}, {"text", m.text}, {"image_id", m.image_id}});
    cj.push_back({{"node", node}, {"users", {c.a, c.b}}, {"messages", msgs}});
  }
  return {{"accounts", accs}, {"lots", lj}, {"orders", oj}, {"chats", cj}};
}

}  // namespace zf::sandbox
