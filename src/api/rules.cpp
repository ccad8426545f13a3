// Auto-reply rules, lot-to-product mappings with their test, and messages written by hand into a buyer's chat.
#include <set>

#include "api/app.h"
#include "api/clean.h"
#include "base/text.h"
#include "engine/combine.h"
#include "engine/delivery.h"
#include "engine/textvars.h"

namespace zf::api {
namespace {

// The account a message by hand goes through: the named one, or the first started one when none is named.
std::optional<AccountSession> _sender(Combine& c, const std::string& aid) {
  // The session may be absent or not connected; the caller has to check both.
  if (!aid.empty()) return c.session(aid);
  auto all = c.sessions();
  return all.empty() ? std::nullopt : std::optional(all.front());
}

}  // namespace

// Rules and mappings are cleaned, shortened by first_of and stored as settings; the mapping test
// stores nothing. A message by hand needs a connected session, a text and a chat, then is
// rendered, sent and, if that worked, published as an event.
void mount_rules(LocalApp& app, http::Router& r) {
  Combine& c = app.combine;

  r.post("/api/autoreplies", [&c](http::Request& req) -> http::Reply {
    Json rules = clean_autoreplies(member(req.json_object(), "rules"));
    c.set_setting("autoreplies", first_of(rules, RULES_KEEP));
    return http::Response::json({{"ok", true}, {"rules", rules}});
  }, {.max_body = LocalApp::LIST_BODY_MAX});

  r.post("/api/mappings", [&c](http::Request& req) -> http::Reply {
    Json mappings = clean_mappings(member(req.json_object(), "mappings"));
    Json kept = first_of(mappings, MAPPINGS_KEEP);
    // Must come before the loop below, so that stock_changed runs with the new mappings already
    // set.
    c.set_setting("mappings", kept);
    // Lots that follow stock take the new mappings into account at once, once per product.
    std::set<std::string> synced;
    for (auto& m : kept) {
      std::string slug = m["product_slug"];
      // The insert stands last so that a mapping without stock_lots does not mark its product as
      // done: if "local:a1" comes first with the flag off and then with it on, the second still
      // syncs. substr(6) drops "local:", leaving "a1".
      if (m["stock_lots"] == true && slug.starts_with("local:") && synced.insert(slug).second)
        c.stock_changed(slug.substr(6));
    }
    return http::Response::json({{"ok", true}, {"mappings", mappings}});
  }, {.max_body = LocalApp::LIST_BODY_MAX});

  r.post("/api/mappings/test", [](http::Request& req) -> http::Reply {
    Json body = req.json_object();
    // The pattern is trimmed as clean_mappings does before storing, so spaces around it do not
    // change the result.
    bool match = match_mapping(text_of(member(body, "title")), utf8::trim(text_of(member(body, "pattern"))));
    return http::Response::json({{"match", match}});
  });

  r.post("/api/chat/send", [&c](http::Request& req) -> http::Reply {
    Json body = req.json_object();
    std::string text = utf8::trim(text_of(member(body, "text")));
    std::string node = text_of(member(body, "node"));
    std::string buyer = text_of(member(body, "buyer"));
    const Json& order = member(body, "order");
    auto w = _sender(c, text_of(member(body, "account")));
    bool session = w && w->connected;
    std::string order_id = json::str(order, "id");
    // The chat is looked up from the order when no node was given, and not at all for a request
    // that would be refused below anyway.
    if (session && !text.empty() && node.empty() && !order_id.empty()) node = c.order_chat(w->aid, order_id);
    if (!session || node.empty() || text.empty())
      return http::Response::error(400, "no_session", "Аккаунт не запущен или чат не указан");
    Json vars = c.seller_vars(textvars::message_vars(buyer, node, ""));
    if (order.is_object()) {
      std::string base = c.with_market(w->aid, [](Marketplace& m) { return m.base(); }, AccountSessions::Need::session);
      Json of_order = c.seller_vars(textvars::order_vars(order, nullptr, base));
      // Order variables go in last and replace message variables of the same name.
      for (auto& [k, v] : of_order.items()) vars[k] = v;
    }
    std::string rendered = textvars::render_rich(text, vars);
    bool sent = c.send(w->aid, node, rendered);
    // A failed send publishes nothing and is answered with ok false, not with an error status.
    if (sent) {
      Event e = Event::line("reply", "Ответили вручную в чат " + node + ": " + utf8::cut(textvars::plain(rendered), 100), {{"node", node}});
      e.account_id = w->aid;
      e.account = w->name;
      c.events().publish(std::move(e));
    }
    return http::Response::json({{"ok", sent}});
  }, {.run = http::Run::worker});
}

}  // namespace zf::api
