// Account operations outside the chats: categories and raising, sales, orders, reviews, refunds, balance, pages.
#include <cmath>
#include <cstdlib>
#include <unordered_set>

#include "base/html.h"
#include "base/numbers.h"
#include "base/text.h"
#include "funpay/account_ops.h"
#include "funpay/ops_util.h"

namespace zf::funpay {
namespace {

using ops::as_text;
using ops::member;
using ops::seg;
using ops::truthy;

// Keys go into a plain JSON object, so field codes become member names; an empty map gives {}
// rather than null.
Json _map_json(const OrderedMap<std::string>& m) {
  Json j = Json::object();
  for (const auto& [k, v] : m) j[k] = v;
  return j;
}

// A number as Python's float() reads it from JSON: numbers, and texts that hold one (blanks around allowed).
std::optional<double> _real(const Json& j) {
  // A JSON number is taken as it is, a text is trimmed and parsed, so 12.5 and " 12.5 " both give
  // 12.5. Booleans, null, arrays and objects give nullopt, as does a text of blanks alone.
  if (j.is_number()) return j.get<double>();
  if (!j.is_string()) return std::nullopt;
  std::string t = utf8::trim(j.get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return numbers::parse_plain(t);
}

// An integer cut toward zero from a number or a numeric text; nullopt when unreadable or not finite.
std::optional<int64_t> _int_part(const Json& j) {
  if (j.is_boolean()) return std::nullopt;
  // Whole numbers skip the detour through double, which would lose digits above 2^53.
  if (j.is_number_integer()) return j.get<int64_t>();
  auto v = _real(j);
  // The bound lies just below 2^63 (about 9.223e18), so the cast on the next line cannot overflow.
  // With it "3.9" gives 3, "-3.9" gives -3 and 1e19 gives nullopt.
  if (!v || !std::isfinite(*v) || std::fabs(*v) > 9.2e18) return std::nullopt;
  return int64_t(std::trunc(*v));
}

bool _is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// ASCII case-insensitive search from pos.
size_t _ifind(std::string_view s, std::string_view needle, size_t pos = 0) {
  if (needle.empty() || s.size() < needle.size()) return std::string_view::npos;
  // Only A-Z are folded; bytes of Cyrillic and other UTF-8 letters are compared unchanged, which
  // is enough for HTML tag names.
  auto low = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
  for (size_t i = pos; i + needle.size() <= s.size(); ++i) {
    size_t k = 0;
    while (k < needle.size() && low(s[i + k]) == low(needle[k])) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

// Every <name ...> ... </name> element (shortest stretch) replaced by a blank.
std::string _drop_elements(std::string_view s, std::string_view name) {
  // The opening pattern has no ">" because the tag may carry attributes; the closing one must
  // match whole.
  std::string open = "<" + std::string(name), close = "</" + std::string(name) + ">";
  std::string out;
  size_t p = 0;
  while (true) {
    size_t a = _ifind(s, open, p);
    // The element name must end here: "<scripts" is no script element.
    while (a != std::string_view::npos) {
      size_t after = a + open.size();
      if (after >= s.size() || s[after] == '>' || s[after] == '/' || _is_ascii_space(s[after])) break;
      a = _ifind(s, open, a + 1);
    }
    if (a == std::string_view::npos) break;
    size_t b = _ifind(s, close, a + open.size());
    // An element that is never closed is not dropped: the loop ends and the text from p on is
    // copied unchanged.
    if (b == std::string_view::npos) break;
    out.append(s.substr(p, a - p));
    // The blank keeps the words on both sides apart: "a<script>x</script>b" becomes "a b".
    out += ' ';
    p = b + close.size();
  }
  out.append(s.substr(p));
  return out;
}

}  // namespace

// ---- records ----

Json Category::to_json() const {
  return {{"node_id", node_id}, {"game_id", game_id}, {"title", title}, {"game", game}};
}

Json OrderReview::to_json() const { return {{"rating", rating}, {"text", text}, {"reply", reply}, {"hidden", hidden}}; }

Json OrderDetails::to_json() const {
  Json j = {{"id", id}, {"status", status}};
  // An unknown quantity is written as null, so a reader of the JSON can tell it from a real 0.
  j["amount"] = amount ? Json(*amount) : Json(nullptr);
  j["price"] = price;
  j["currency"] = currency;
  j["buyer"] = buyer;
  j["buyer_id"] = buyer_id;
  j["player"] = player;
  j["fields"] = _map_json(fields);
  j["field_names"] = _map_json(field_names);
  j["server"] = server;
  j["side"] = side;
  j["node"] = node;
  j["category"] = category;
  j["game"] = game;
  j["review"] = review ? review->to_json() : Json(nullptr);
  return j;
}

Json Balance::to_json() const {
  // A currency the page did not show becomes null, which differs from a balance of 0.
  auto opt = [](const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); };
  return {{"rub", opt(rub)}, {"usd", opt(usd)}, {"eur", opt(eur)}, {"withdraw", withdraw.to_json()}};
}

Json Viewing::to_json() const {
  if (!on_lot) return Json::object();
  return {{"link", link}, {"text", text}};
}

// ---- categories and raising ----

std::vector<Category> my_categories(FunPaySession& s, const std::optional<parse::CategoryMap>& map) {
  auto cats = parse::user_categories(s.get("/users/" + std::to_string(s.user_id()) + "/"), s.base());
  parse::CategoryMap read_map;
  // The main page is requested only when the caller brings no map; a caller with several accounts
  // can share one map and save this request.
  if (!map) read_map = parse::games(s.get("/"), s.base());
  // The reference points either into the caller's map or at read_map, which is declared outside
  // the if so that it outlives the loop below.
  const parse::CategoryMap& m = map ? *map : read_map;
  std::vector<Category> out;
  for (auto& c : cats) {
    const parse::CategoryEntry* e = m.find(c.node_id);
    Category cat{c.node_id, e ? e->game_id : "", c.title, e ? e->game : ""};
    // A category the map does not know, or knows without a game id, costs one more request for its
    // own trade page. If no raise button is found there either, the category is still returned
    // with an empty game_id.
    if (cat.game_id.empty()) {
      auto button = parse::raise_button(s.get("/lots/" + seg(c.node_id) + "/trade"));
      if (button) cat.game_id = button->game_id;
    }
    out.push_back(std::move(cat));
  }
  return out;
}

parse::RaiseResult raise_category(FunPaySession& s, std::string_view game_id, std::string_view node_id) {
  parse::RaiseResult first = s.raise_lots(game_id, node_id);
  // No sub-categories asked for means the first answer is already the result. Otherwise the second
  // answer replaces it, and raising has taken two requests.
  if (first.node_ids.empty()) return first;
  // The marketplace asks which sub-categories to raise: all of them.
  return s.raise_lots(game_id, node_id, first.node_ids);
}

// ---- sales and orders ----

SalesRead sales_read(FunPaySession& s, int pages, const SalesStop& stop) {
  SalesRead out;
  std::string page = s.get("/orders/trade");
  out.rows = parse::orders(page, s.base());
  // The stop predicate gets only the rows new on the latest page, not the whole list, so last is
  // kept apart from out.rows.
  std::vector<parse::SalesRow> last = out.rows;
  std::unordered_set<std::string> seen;
  for (auto& r : out.rows) seen.insert(r.id);
  std::string token = parse::orders_next(page);
  int count = 1;
  // Zero or negative page counts still mean one page, since the first has been read by now.
  const int limit = std::max(pages, 1);
  // The order of the tests matters to the predicate: stop is asked only when there is a next page
  // and the page limit still allows it. With pages = 1 it is never called.
  while (!token.empty() && count < limit && !(stop && stop(last))) {
    // The token goes back as the marketplace gave it (it may already hold escapes); only bytes that cannot stand in
    // a URL at all are escaped.
    std::string q;
    // The byte must be unsigned: bytes of 0x80 and above would otherwise be negative and index HEX
    // out of range. A blank (0x20) becomes "%20", while "%2B" in the token stays "%2B" because "%"
    // itself is passed through.
    for (unsigned char c : token) {
      if (c <= 0x20 || c >= 0x7f || c == '#') {
        static const char* HEX = "0123456789ABCDEF";
        q += '%';
        q += HEX[c >> 4];
        q += HEX[c & 15];
      } else {
        q += char(c);
      }
    }
    std::string reply;
    try {
      // The token is sent twice: escaped in the address and unchanged in the form field.
      reply = s.post_form("/orders/trade?continue=" + q, {{"continue", token}});
    } catch (const AccountHalt&) {
      // Caught ahead of the handler below, so that a challenge or an expired key reaches the
      // caller instead of looking like a list that merely ended early.
      throw;
    } catch (const FunPayError& e) {
      // The rows read so far are kept. A caller that treats a missing order as gone must look at
      // complete first.
      out.complete = false;
      out.error = e.what();
      return out;
    }
    std::vector<parse::SalesRow> fresh;
    // A sale that arrives between two requests can push rows already read onto the next page; ids
    // known from earlier pages are left out here.
    for (auto& r : parse::orders(reply, s.base()))
      if (!seen.count(r.id)) fresh.push_back(std::move(r));
    // A page without a single new row ends the read even if it offers a further token, so a
    // repeating list cannot keep the loop going. The read still counts as complete.
    if (fresh.empty()) break;
    for (auto& r : fresh) seen.insert(r.id);
    out.rows.insert(out.rows.end(), fresh.begin(), fresh.end());
    // The move comes after the insert above has copied the rows; the other way round out.rows
    // would receive nothing.
    last = std::move(fresh);
    token = parse::orders_next(reply);
    ++count;
  }
  return out;
}

std::vector<parse::SalesRow> sales(FunPaySession& s, int pages, const SalesStop& stop) {
  // The complete flag and the error are dropped here, so a shortened list looks like a full one.
  // Callers that need the difference use sales_read.
  return sales_read(s, pages, stop).rows;
}

std::vector<parse::ContactRow> contacts(FunPaySession& s) { return parse::contacts(s.get("/chat/"), s.base()); }

std::string order_chat(FunPaySession& s, std::string_view order_id) {
  return parse::order_chat_node(s.get("/orders/" + seg(order_id) + "/"), s.base());
}

OrderDetails read_order(std::string_view id, const Json& o) {
  OrderDetails d;
  d.id = std::string(id);
  d.status = as_text(member(o, "status"));
  const Json& td = member(o, "type_data");
  // Two members share the name "amount": the one under type_data is the quantity, the one on the
  // order itself, read next, is the sum paid. An unreadable quantity stays nullopt, an unreadable
  // sum becomes 0.
  d.amount = _int_part(member(td, "amount"));
  d.price = _real(member(o, "amount")).value_or(0);
  if (!std::isfinite(d.price)) d.price = 0;
  d.currency = as_text(member(o, "currency"));
  const Json& buyer = member(o, "buyer");
  d.buyer = as_text(member(buyer, "name"));
  d.buyer_id = member(buyer, "user_id");
  d.player = as_text(member(td, "player"));
  const Json& fields = member(td, "fields");
  if (fields.is_object()) {
    for (auto it = fields.begin(); it != fields.end(); ++it) {
      d.fields.set(it.key(), as_text(member(*it, "value")));
      std::string name = as_text(member(*it, "name"));
      // A field without a name is labelled with its key, so fields and field_names hold the same
      // keys.
      d.field_names.set(it.key(), name.empty() ? it.key() : name);
    }
  }
  // Server and side count only as objects with a name; a value of another kind gives an empty
  // text.
  auto name_of = [](const Json& j) { return j.is_object() ? as_text(member(j, "name")) : std::string(); };
  d.server = name_of(member(td, "server"));
  d.side = name_of(member(td, "side"));
  d.node = as_text(member(member(o, "chat"), "node_name"));
  d.category = as_text(member(member(o, "section"), "name"));
  d.game = as_text(member(member(o, "section"), "game_name"));
  const Json& rv = member(o, "review");
  if (rv.is_object()) {
    OrderReview r;
    r.rating = _int_part(member(rv, "rating")).value_or(0);
    r.text = as_text(member(rv, "text"));
    r.reply = as_text(member(rv, "reply"));
    r.hidden = truthy(member(rv, "hidden"));
    // A review object with no text, no reply and rating 0 counts as no review, whatever its hidden
    // flag says.
    if (!r.text.empty() || r.rating != 0 || !r.reply.empty()) d.review = std::move(r);
  }
  return d;
}

OrderedMap<OrderDetails> orders_info(FunPaySession& s, const std::vector<std::string>& order_ids) {
  OrderedMap<OrderDetails> out;
  Json ids = Json::array();
  for (auto& id : order_ids) {
    // Blank ids are skipped before the limit is tested, so they use up none of the ten places. Ids
    // after the tenth are dropped silently; longer lists must be split by the caller.
    if (utf8::is_blank(id)) continue;
    if (ids.size() == 10) break;
    ids.push_back(id);
  }
  if (ids.empty()) return out;
  // The three plain strings after "include" form a JSON array, while the two-element pairs around
  // them form the object's members.
  Json reply = s.post_json("/api/orders/get", {{"order_uids", ids}, {"include", {"details", "users", "review"}}});
  const Json& data = member(reply, "data");
  // A refused or malformed answer gives an empty map and no exception; the caller cannot tell it
  // from orders that were not found.
  if (member(reply, "status") != "SUCCESS" || !data.is_object())
    return out;
  for (auto it = data.begin(); it != data.end(); ++it) out.set(it.key(), read_order(it.key(), *it));
  return out;
}

bool send_review(FunPaySession& s, std::string_view order_id, std::string_view text, int rating) {
  std::string t = utf8::cut(utf8::trim(text), 999);
  // At most 10 lines: the marketplace shows no more, so the rest is folded into the tenth.
  std::vector<std::string> lines;
  std::string cur;
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    // "\r\n", a lone "\r" and a lone "\n" each end one line, so "a\r\nb" is two lines, not three.
    // Empty lines are kept and count toward the ten.
    if (c == '\r' || c == '\n') {
      lines.push_back(std::move(cur));
      cur.clear();
      if (c == '\r' && i + 1 < t.size() && t[i + 1] == '\n') ++i;
    } else {
      cur += c;
    }
  }
  // The last line has no line break to close it, so it is added here.
  lines.push_back(std::move(cur));
  if (lines.size() > 10) {
    std::string tail;
    // With 12 lines, numbers 10, 11 and 12 are joined by blanks and become the new tenth line; the
    // first nine stay as they were.
    for (size_t i = 9; i < lines.size(); ++i) tail += (i > 9 ? " " : "") + lines[i];
    lines.resize(9);
    lines.push_back(std::move(tail));
  }
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) joined += (i ? "\n" : "") + lines[i];
  // Rating 0, the default, is sent as an empty field and not as "0".
  std::string reply = s.post_form("/orders/review", {{"authorId", std::to_string(s.user_id())},
                                                     {"text", joined},
                                                     {"rating", rating == 0 ? "" : std::to_string(rating)},
                                                     {"csrf_token", s.csrf()},
                                                     {"orderId", std::string(order_id)}});
  // A JSON answer is a success unless it is an object with a set error. An answer that is not JSON
  // must be non-blank and must not contain "error" in any letter case.
  if (auto j = json::parse(reply)) return !(j->is_object() && truthy(*j, "error"));
  return !utf8::is_blank(reply) && !utf8::icontains(reply, "error");
}

bool refund(FunPaySession& s, std::string_view order_id) {
  std::string reply = s.post_form("/orders/refund", {{"id", std::string(order_id)}, {"csrf_token", s.csrf()}});
  // A blank answer stands for an empty object and so for a refund that went through.
  std::optional<Json> j = utf8::is_blank(reply) ? std::optional<Json>(Json::object()) : json::parse(reply);
  // Other text that is not JSON is reported as a challenge, so it is handled as an account halt
  // and not as a refusal of this one refund.
  if (!j) throw Challenge(200, "refund вернул не JSON");
  if (j->is_object() && truthy(*j, "error")) {
    std::string msg = utf8::trim(as_text(member(*j, "msg")));
    throw FunPayError(msg.empty() ? "площадка отказала в возврате" : msg);
  }
  return true;
}

// ---- pages ----

Balance read_balance(std::string_view page) {
  Balance b;
  b.withdraw = parse::withdraw_info(page);
  // The closing quote is left out on purpose, so the element matches even when more classes follow
  // this one.
  static constexpr std::string_view CLASS = "class=\"balances-value";
  for (size_t p = page.find(CLASS); p != std::string_view::npos; p = page.find(CLASS, p + 1)) {
    size_t gt = page.find('>', p);
    if (gt == std::string_view::npos) break;
    size_t lt = page.find('<', gt + 1);
    std::string_view raw = page.substr(gt + 1, lt == std::string_view::npos ? std::string_view::npos : lt - gt - 1);
    std::string text = html::unescape(utf8::trim(raw));
    // Entities are decoded first, so a no-break space written as an entity is caught here together
    // with a literal one. Both bytes of its UTF-8 form are replaced by one blank.
    for (size_t k; (k = text.find("\xC2\xA0")) != std::string::npos;) text.replace(k, 2, " ");
    text = utf8::trim(text);
    // Only digits, points and minus signs are kept, and a comma becomes a point: "1 234,50 ₽"
    // gives "1234.50".
    std::string num;
    for (char c : text) {
      if ((c >= '0' && c <= '9') || c == '.' || c == '-') num += c;
      if (c == ',') num += '.';
    }
    double value = 0;
    // A balance element with no digits at all counts as 0, not as missing.
    if (!(num.empty() || num == "-" || num == ".")) {
      auto v = numbers::parse_plain(num);
      if (!v) continue;  // "1.2.3", "5-": not a number
      value = *v;
    }
    // The currency is told by its sign or its letter code. Text with neither is ignored, and a
    // later element of the same currency overwrites an earlier one.
    if (text.find("₽") != std::string::npos || utf8::icontains(text, "RUB"))
      b.rub = value;
    else if (text.find('$') != std::string::npos || utf8::icontains(text, "USD"))
      b.usd = value;
    else if (text.find("€") != std::string::npos || utf8::icontains(text, "EUR"))
      b.eur = value;
  }
  return b;
}

Balance balance(FunPaySession& s) { return read_balance(s.get("/account/balance")); }

std::string offer_title(FunPaySession& s, std::string_view offer_id) {
  return parse::offer_title(s.get("/lots/offer?id=" + seg(offer_id)));
}

std::string read_sras(std::string_view page) {
  std::string_view part = page;
  // Stays false both when the content block is missing and when its end is not recognised; either
  // way the body fallback below is used.
  bool found = false;
  static constexpr std::string_view OPEN = "<div class=\"page-content-full\">";
  if (size_t a = page.find(OPEN); a != std::string_view::npos) {
    size_t from = a + OPEN.size();
    // The content ends where "</div>", blanks, "</div>", blanks, "</div>" first follow each other.
    for (size_t c = page.find("</div>", from); c != std::string_view::npos; c = page.find("</div>", c + 1)) {
      size_t q = c;
      bool ok = true;
      for (int k = 0; k < 3 && ok; ++k) {
        // Blanks are skipped only before the second and third tag, since c already points at the
        // first.
        if (k) while (q < page.size() && _is_ascii_space(page[q])) ++q;
        ok = page.substr(q).starts_with("</div>");
        // q moves on by the six characters of "</div>". After a mismatch the loop ends, so substr
        // above never starts past the end of the page.
        q += 6;
      }
      if (ok) {
        part = page.substr(from, c - from);
        found = true;
        break;
      }
    }
  }
  if (!found) {
    // The body's own tag is skipped too: its attributes (the app data with the token) are no text for the seller.
    if (size_t b = page.find("<body"); b != std::string_view::npos) {
      size_t gt = page.find('>', b);
      part = gt == std::string_view::npos ? std::string_view() : page.substr(gt + 1);
    }
  }
  // Scripts and styles go first, with their contents; removing only their tags below would leave
  // their code in the text.
  std::string t = _drop_elements(_drop_elements(part, "script"), "style");
  // Remaining tags become blanks, runs of blanks one blank.
  std::string no_tags;
  bool more_tags = true;  // once no ">" is left, no later "<" can open a tag
  for (size_t i = 0; i < t.size();) {
    if (t[i] == '<' && more_tags) {
      // Starting at i + 2 means a tag needs at least one character between its brackets, so "<>"
      // stays as text. A "<" with no ">" after it is kept too.
      size_t gt = t.find('>', i + 2);
      more_tags = gt != std::string::npos;
      if (i + 1 < t.size() && t[i + 1] != '>' && more_tags) {
        no_tags += ' ';
        i = gt + 1;
        continue;
      }
    }
    no_tags += t[i++];
  }
  // Blanks are judged by code point, because some of them take several bytes in UTF-8.
  std::u32string cps = utf8::decode(no_tags), collapsed;
  for (char32_t c : cps) {
    if (utf8::is_space(c)) {
      if (collapsed.empty() || collapsed.back() != U' ') collapsed += U' ';
    } else {
      collapsed += c;
    }
  }
  // Entities are decoded only after the tags are gone, so "&lt;b&gt;" survives as the visible text
  // "<b>" and is not removed as a tag.
  std::string text = utf8::trim(html::unescape(utf8::encode(collapsed)));
  static constexpr std::string_view TAIL = "Если вы считаете, что что-то работает неправильно";
  // This closing phrase and what follows it are cut before the length limit is applied, so they
  // take no room from the real text.
  if (size_t k = text.find(TAIL); k != std::string::npos) text = utf8::trim(text.substr(0, k));
  return utf8::cut(text, 6000);
}

std::string sras_info(FunPaySession& s) { return read_sras(s.get("/sras/info")); }

}  // namespace zf::funpay
