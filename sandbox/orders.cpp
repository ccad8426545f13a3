// Sales: the sales list with its continuation pages, order pages, order details, review replies and refunds.
#include <algorithm>

#include "base/text.h"
#include "sandbox/routes.h"

namespace zf::sandbox {

using http::Request;
using http::Response;

namespace {

// Serves the sales side of the sandbox to logged-in accounts: HTML lists and order pages, a JSON
// details endpoint, and two form posts that change an order. Each handler takes the market lock,
// resolves the cookie with who() and redirects to login before it looks at any order. The helpers
// take no lock of their own, since the mutex is not recursive, and the pointers they use into
// Market hold only while the handler keeps it. The two changing handlers check the page token,
// then ownership, then the order's state, and only after that edit the order and post a notice to
// the chat.
const char* _status_text(const std::string& s) {
  if (s == "closed") return "Закрыт";
  if (s == "refunded") return "Возврат";
  return "Оплачен";
}

// Keep its cases in step with _status_text, because pages print the two together. A status other
// than closed or refunded is styled as paid.
const char* _status_class(const std::string& s) {
  if (s == "closed") return "text-success";
  if (s == "refunded") return "text-warning";
  return "text-primary";
}

std::string _row(const Market& m, const Order& o) {
  std::string bid = std::to_string(o.buyer_id);
  const Category* c = m.category(o.node_id);
  const Game* g = c ? m.game(c->game_id) : nullptr;
  // Both lookups may fail: an unknown category leaves the section empty, and a category without a
  // known game gives its title alone instead of "Game, Title".
  std::string section = (g ? g->name + ", " : "") + (c ? c->title : "");
  // Paid and refunded rows get an extra class on the link, while a closed row gets none.
  // User-entered text passes through esc() because the row is assembled as raw markup.
  return "<a href=\"" + m.base + "/orders/" + o.id + "/\" class=\"tc-item" +
         (o.status == "paid" ? " info" : o.status == "refunded" ? " warning" : "") + "\">\n"
         "<div class=\"tc-date\">\n<div class=\"tc-date-time\">" + date_text(o.created, m.now()) +
         "</div>\n</div>\n<div class=\"tc-order\">#" + o.id + "</div>\n<div class=\"order-desc\">\n<div>" +
         esc(o.title) + "</div>\n<div class=\"text-muted\">" + esc(section) + "</div>\n</div>\n"
         "<div class=\"tc-user\">\n<div class=\"media media-user offline\">\n<div class=\"media-left\">\n"
         "<div class=\"avatar-photo pseudo-a\" tabindex=\"0\" data-href=\"" + m.base + "/users/" + bid +
         "/\"></div>\n</div>\n<div class=\"media-body\">\n<div class=\"media-user-name\">\n"
         "<span class=\"pseudo-a\" tabindex=\"0\" data-href=\"" + m.base + "/users/" + bid + "/\">" +
         esc(m.user_name(o.buyer_id)) + "</span>\n</div>\n</div>\n</div>\n</div>\n<div class=\"tc-status " +
         _status_class(o.status) + "\">" + _status_text(o.status) + "</div>\n"
         "<div class=\"tc-price text-nowrap tc-seller-sum\">" + money_text(o.price) + " <span class=\"unit\">" +
         esc(o.currency) + "</span></div>\n</a>\n";
}

// One page of the seller's sales after the order `after` (empty: from the newest), with its continuation input.
std::string _sales(const Market& m, int64_t seller, const std::string& after) {
  // These point into m.orders, so they are good only until that vector changes; the caller's lock
  // guarantees that for the length of the call.
  std::vector<const Order*> mine;
  // Orders are stored oldest first, so walking backwards yields the newest first without sorting.
  for (auto it = m.orders.rbegin(); it != m.orders.rend(); ++it)
    if (it->seller_id == seller) mine.push_back(&*it);
  size_t start = 0;
  if (!after.empty()) {
    // A token that matches none of this seller's orders leaves start at the end, which gives an
    // empty page with no continuation form instead of starting over from the newest.
    start = mine.size();
    for (size_t i = 0; i < mine.size(); ++i)
      if (mine[i]->id == after) start = i + 1;
  }
  // The minimum of 1 keeps a zero or negative page size from stalling the paging or turning into a
  // huge unsigned number. With 45 sales and 20 per page the ranges are 0-20, 20-40 and 40-45.
  size_t end = std::min(mine.size(), start + static_cast<size_t>(std::max(1, m.sales_page)));
  std::string out;
  for (size_t i = start; i < end; ++i) out += _row(m, *mine[i]);
  // The form appears only when rows remain, so its absence ends the paging. The token is the id of
  // the last row shown rather than an offset, so sales added between two requests neither repeat
  // nor skip rows. Here end is at least 1, which makes end - 1 a valid index.
  if (end < mine.size())
    out += "<form class=\"dyn-table-form\" action=\"" + m.base + "/orders/trade\" method=\"post\">\n"
           "<input type=\"hidden\" name=\"continue\" value=\"" + mine[end - 1]->id + "\">\n</form>\n";
  return out;
}

// Builds the JSON for one order. The caller decides who may see it; nothing is checked here.
Json _details(const Market& m, const Order& o) {
  const Category* c = m.category(o.node_id);
  const Game* g = c ? m.game(c->game_id) : nullptr;
  Json fields = Json::object();
  for (const auto& [k, name, value] : o.fields) fields[k] = {{"name", name}, {"value", value}};
  Json type_data{{"amount", o.amount}, {"player", o.player}, {"fields", fields}};
  // Server and side are left out altogether when empty, so a reader must test for the key. Their
  // id is a constant 1, not a lookup.
  if (!o.server.empty()) type_data["server"] = {{"id", 1}, {"name", o.server}};
  if (!o.side.empty()) type_data["side"] = {{"id", 1}, {"name", o.side}};
  // Stays JSON null when there is no review, so the "review" key is present either way.
  Json review = nullptr;
  if (o.review)
    review = {{"rating", o.review->rating}, {"text", o.review->text}, {"reply", o.review->reply},
              {"hidden", o.review->hidden}};
  // Two different values are called "amount": this one is the price, while type_data.amount is the
  // number of units. Unknown categories and games give empty names rather than missing keys.
  return {{"id", o.id},
          {"status", o.status},
          {"amount", o.price},
          {"currency", o.currency},
          {"buyer", {{"user_id", o.buyer_id}, {"name", m.user_name(o.buyer_id)}}},
          {"seller", {{"user_id", o.seller_id}, {"name", m.user_name(o.seller_id)}}},
          {"type_data", type_data},
          {"chat", {{"node_name", o.node}}},
          {"section", {{"id", o.node_id}, {"name", c ? c->title : ""}, {"game_name", g ? g->name : ""}}},
          {"review", review}};
}

// Inserts both arguments as they are, because some callers pass markup; plain text has to go
// through esc() first.
std::string _param(const std::string& label, const std::string& html) {
  return "<div class=\"param-item\">\n<h5>" + label + "</h5>\n<div>" + html + "</div>\n</div>\n";
}

}  // namespace

// The handlers capture the market by reference, so it must outlive the router.
void mount_orders(http::Router& r, Market& m) {
  r.get("/orders/trade", [&m](Request& q) -> http::Reply {
    auto l = m.lock();
    Who w = who(m, q);
    if (needs_login(w)) return login_redirect(m, q);
    std::string content = "<div class=\"page-content\">\n<h1>Продажи</h1>\n<div class=\"tc table-hover "
                          "table-clickable tc-selling\">\n" + _sales(m, w.me->user_id, "") + "</div>\n</div>";
    return Response::html(page(m, w.me, "Продажи", content));
  });

  r.post("/orders/trade", [&m](Request& q) -> http::Reply {
    auto l = m.lock();
    Who w = who(m, q);
    if (needs_login(w)) return login_redirect(m, q);
    // The posted field is read first, with the query value handed over as its default.
    std::string token = q.form().get("continue", q.query_value("continue"));
    // An empty token would mean "from the newest" to _sales, so "-" stands in for it: order ids
    // are letters and digits, nothing matches, and the reply is empty. The answer is a bare
    // fragment of rows, without the page() layout.
    return Response::html(_sales(m, w.me->user_id, token.empty() ? "-" : token));
  });

  r.get("/orders/{id}", [&m](Request& q) -> http::Reply {
    auto l = m.lock();
    Who w = who(m, q);
    if (needs_login(w)) return login_redirect(m, q);
    Order* o = m.order(q.param("id"));
    // Seller and buyer may both open the order. A stranger gets the same 404 as for an unknown id,
    // so the reply does not reveal that the order exists.
    if (!o || (o->seller_id != w.me->user_id && o->buyer_id != w.me->user_id))
      return Response::html(page(m, w.me, "Ошибка", "<h1>Заказ не найден</h1>"), 404);
    const Category* c = m.category(o->node_id);
    const Game* g = c ? m.game(c->game_id) : nullptr;
    std::string bid = std::to_string(o->buyer_id);
    std::string content =
        "<div class=\"page-content\">\n<h1 class=\"page-header\">Заказ #" + o->id + " <span class=\"" +
        _status_class(o->status) + "\">" + _status_text(o->status) + "</span></h1>\n" +
        _param("Покупатель", "<div class=\"media media-user\"><div class=\"media-body\"><div class=\"media-user-name\">"
                             "<a href=\"" + m.base + "/users/" + bid + "/\">" + esc(m.user_name(o->buyer_id)) +
                             "</a></div></div></div>") +
        _param("Игра", esc(g ? g->name : "")) + _param("Категория", esc(c ? c->title : "")) +
        _param("Краткое описание", esc(o->title)) + _param("Количество", std::to_string(o->amount) + " шт.");
    if (!o->server.empty()) content += _param("Сервер", esc(o->server));
    for (const auto& [k, name, value] : o->fields) content += _param(esc(name), esc(value));
    content += _param("Сумма", money_text(o->price) + " <span class=\"unit\">" + esc(o->currency) + "</span>");
    if (o->review) {
      content += "<div class=\"review-container\">\n<div class=\"review-item\">\n<div class=\"rating\"><div class=\"rating" +
                 std::to_string(o->review->rating) + "\"></div></div>\n<div class=\"review-item-text\">" +
                 esc(o->review->text) + "</div>\n" +
                 (o->review->reply.empty() ? "" : "<div class=\"review-item-answer\">" + esc(o->review->reply) + "</div>\n") +
                 "</div>\n</div>\n";
    }
    content += "<a href=\"" + m.base + "/chat/?node=" + o->node + "\" class=\"btn btn-default\">Перейти в чат</a>\n</div>";
    return Response::html(page(m, w.me, "Заказ #" + o->id, content));
  });

  r.post("/api/orders/get", [&m](Request& q) -> http::Reply {
    auto l = m.lock();
    Who w = who(m, q);
    if (needs_login(w)) return login_redirect(m, q);
    auto body = zf::json::parse(q.body);
    // The order of the tests matters: the key is read only once parsing has succeeded and the
    // value is known to be an object.
    if (!body || !body->is_object() || !(*body)["order_uids"].is_array())
      return Response::json({{"status", "ERROR"}, {"message", "order_uids required"}}, 400);
    Json data = Json::object();
    // Ids that are not strings, are unknown or belong to another seller are skipped without an
    // error, so the reply may hold fewer orders than were asked for. Repeated ids collapse into
    // one entry because the result is keyed by id. Unlike the order page, a buyer gets nothing
    // here.
    for (const auto& id : (*body)["order_uids"]) {
      if (!id.is_string()) continue;
      Order* o = m.order(id.get<std::string>());
      if (o && o->seller_id == w.me->user_id) data[o->id] = _details(m, *o);
    }
    return Response::json({{"status", "SUCCESS"}, {"data", data}});
  });

  r.post("/orders/review", [&m](Request& q) -> http::Reply {
    auto l = m.lock();
    Who w = who(m, q);
    if (needs_login(w)) return login_redirect(m, q);
    http::Params f = q.form();
    // The token must equal the one page() puts into the body's app data. Refusals in this handler
    // are JSON with "error" set.
    if (f.get("csrf_token") != w.me->csrf) return Response::json({{"error", true}, {"msg", "Обновите страницу."}});
    Order* o = m.order(f.get("orderId"));
    // The author id is compared as text, so it has to be the plain decimal form of the account's
    // own id.
    if (!o || o->seller_id != w.me->user_id || f.get("authorId") != std::to_string(w.me->user_id))
      return Response::json({{"error", true}, {"msg", "Заказ не найден."}});
    // A review with neither rating nor text counts as not written; either one alone is enough to
    // allow a reply.
    if (!o->review || (!o->review->rating && o->review->text.empty()))
      return Response::json({{"error", true}, {"msg", "Покупатель ещё не оставил отзыв."}});
    std::string text = f.get("text");
    // The limit counts characters by utf8::length, not bytes: 999 Cyrillic letters take 1998 bytes
    // and still pass.
    if (utf8::length(text) > 999) return Response::json({{"error", true}, {"msg", "Ответ слишком длинный."}});
    // Line breaks are counted, so nine of them (ten lines) pass and ten are refused.
    if (std::count(text.begin(), text.end(), '\n') >= 10)
      return Response::json({{"error", true}, {"msg", "Ответ не может содержать больше 10 строк."}});
    // Replaces any earlier reply. An empty text passes the checks above and clears it, after which
    // the order page shows no answer block.
    o->review->reply = text;
    Chat& c = m.chat_between(o->seller_id, o->buyer_id);
    // Author 0 marks a notice from the marketplace, whose text is kept as markup, so the names
    // have to be escaped here.
    m.post(c, 0,
           "Продавец <a href=\"" + m.base + "/users/" + std::to_string(o->seller_id) + "/\">" +
               esc(m.user_name(o->seller_id)) + "</a> ответил на отзыв к <a href=\"" + m.base + "/orders/" + o->id +
               "/\">заказу #" + o->id + "</a>.");
    return Response::json({{"content", "<div class=\"review-item-answer\">" + esc(text) + "</div>"}});
  });

  r.post("/orders/refund", [&m](Request& q) -> http::Reply {
    auto l = m.lock();
    Who w = who(m, q);
    if (needs_login(w)) return login_redirect(m, q);
    http::Params f = q.form();
    if (f.get("csrf_token") != w.me->csrf) return Response::json({{"error", true}, {"msg", "Обновите страницу."}});
    Order* o = m.order(f.get("id"));
    if (!o || o->seller_id != w.me->user_id) return Response::json({{"error", true}, {"msg", "Заказ не найден."}});
    // Stops a repeated refund, which would otherwise post a second notice.
    if (o->status == "refunded") return Response::json({{"error", true}, {"msg", "Деньги по этому заказу уже возвращены."}});
    // Must run before the status is overwritten, since it depends on the old one. Only a closed
    // order is taken out of the seller's balance: with 1200 on the account and a price of 500, 700
    // remains, while refunding a paid order leaves 1200. The balance has no floor and may go
    // negative.
    if (o->status == "closed") w.me->rub -= o->price;
    o->status = "refunded";
    Chat& c = m.chat_between(o->seller_id, o->buyer_id);
    m.post(c, 0,
           "Продавец <a href=\"" + m.base + "/users/" + std::to_string(o->seller_id) + "/\">" +
               esc(m.user_name(o->seller_id)) + "</a> вернул деньги покупателю <a href=\"" + m.base + "/users/" +
               std::to_string(o->buyer_id) + "/\">" + esc(m.user_name(o->buyer_id)) + "</a> по <a href=\"" + m.base +
               "/orders/" + o->id + "/\">заказу #" + o->id + "</a>.");
    m.touch_counters(o->seller_id);
    return Response::json({{"msg", "Деньги возвращены покупателю."}});
  });
}

}  // namespace zf::sandbox
