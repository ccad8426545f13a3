/*
 * Carries out one remote command: carry_out looks up the command's kind in a fixed table and calls
 * the handler for it. A handler reads its own fields from the JSON, checks them before it changes
 * anything, works through the Combine and answers with an Outcome whose text goes back to the bot.
 * Handlers that act for one account go through _with_session, which insists on a connected
 * session. Expected refusals are returned as failed outcomes, while exceptions thrown by a handler
 * are turned into one in carry_out.
 */
#include "remote/commands.h"

#include <cmath>
#include <functional>
#include <map>

#include "base/numbers.h"
#include "base/text.h"
#include "engine/combine.h"
#include "engine/lots.h"
#include "engine/textvars.h"

namespace zf::pult {
namespace {

constexpr const char* DOWN = "аккаунт не запущен";

Outcome _fail(std::string why) { return {false, std::move(why)}; }

// The named account, or the first started one when none is named; nullopt without a session.
std::optional<AccountSession> _with_session(Combine& c, const std::string& aid) {
  std::optional<AccountSession> s;
  // Without a name only the front session is considered: if it is not connected the result is
  // nullopt, even when a later one is.
  if (aid.empty()) {
    auto all = c.sessions();
    if (!all.empty()) s = all.front();
  } else {
    s = c.session(aid);
  }
  return s && s->connected ? s : std::nullopt;
}

Outcome _pause(Combine& c, const Json&) {
  // Counted before the stop, so the reply tells how many sessions there were and not what is left
  // of them.
  size_t stopped = c.sessions().size();
  c.stop();
  c.set_setting("paused_by_pult", true);
  return {true, "остановлено аккаунтов: " + std::to_string(stopped)};
}

Outcome _resume(Combine& c, const Json&) {
  // Cleared before start, so that nothing start runs finds the pause flag still set.
  c.set_setting("paused_by_pult", false);
  c.start();
  return {true, "запущено аккаунтов: " + std::to_string(c.sessions().size())};
}

Outcome _chat_send(Combine& c, const Json& cmd) {
  auto w = _with_session(c, json::str(cmd, "account"));
  if (!w) return _fail(DOWN);
  std::string node = json::str(cmd, "node"), order = json::str(cmd, "order"), buyer = json::str(cmd, "buyer");
  std::string text = utf8::trim(json::str(cmd, "text"));
  // The chat is looked up from the order only when no node was given and there is text to send; a
  // command that will be refused anyway costs no lookup.
  if (node.empty() && !order.empty() && !text.empty()) node = c.order_chat(w->aid, order);
  if (node.empty() || text.empty()) return _fail("нет чата или текста");
  Json vars = c.seller_vars(textvars::message_vars(buyer, node, ""));
  if (!order.empty()) {
    std::string base = c.with_market(w->aid, [](Marketplace& m) { return m.base(); }, AccountSessions::Need::session);
    Json of_order = c.seller_vars(textvars::order_vars({{"id", order}, {"buyer", buyer}}, nullptr, base));
    // The order's variables are laid over those of the message, so on a shared name the order's
    // value wins.
    for (auto& [k, v] : of_order.items()) vars[k] = v;
  }
  std::string rendered = textvars::render_rich(text, vars);
  if (!c.send(w->aid, node, rendered)) return _fail("сообщение не отправилось");
  // The event carries the text after its variables are filled in, made plain and cut to 100
  // characters. It is published only after a successful send.
  Event e = Event::line("reply", "Ответили из Telegram в чат " + node + ": " + utf8::cut(textvars::plain(rendered), 100), {{"node", node}});
  e.account_id = w->aid;
  e.account = w->name;
  c.events().publish(std::move(e));
  return {true, ""};
}

Outcome _pending_done(Combine& c, const Json& cmd) {
  std::string order = json::str(cmd, "order");
  // The matching card is copied out, so it stays usable after the loop over the pending list has
  // ended.
  std::optional<Json> item;
  for (auto& it : c.pending())
    if (json::flag(it, "manual", false) && it.contains("order") && json::str(it["order"], "id") == order) {
      item = it;
      break;
    }
  // The empty order id is refused here because a card without an id could have matched it in the
  // loop.
  if (order.empty() || !item) return _fail("карточка уже закрыта");
  std::string aid = json::str(*item, "account");
  // An empty account must be refused before _with_session, which would take it as "the first
  // session" and close the card under another account.
  if (aid.empty() || !_with_session(c, aid)) return _fail(DOWN);
  // A false result still makes a successful outcome: the order is counted as done and only the
  // message to the buyer is missing, which the text tells the seller.
  bool sent = c.manual_done(aid, *item, "");
  return {true, sent ? "" : "заказ зачтён, но «готово» не ушло"};
}

Outcome _lot_price(Combine& c, const Json& cmd) {
  auto price = read_price(cmd.contains("price") ? cmd["price"] : Json());
  if (!price) return _fail("цена не число");
  std::string offer = json::str(cmd, "offer");
  // Zero and negative prices are refused here, as read_price lets any finite number through.
  if (offer.empty() || !(*price > 0)) return _fail("нужен id лота и цена");
  LotCatalogue& lots = c.lots();
  // Goes through the catalogue's view of each session's lots until the offer id matches; accounts
  // without a view are skipped. The first match ends the search, whether its save succeeds or not.
  for (auto& s : c.sessions()) {
    auto view = lots.view(s.aid);
    if (!view) continue;
    for (auto& item : view->items) {
      if (item.offer_id != offer) continue;
      const std::string& aid = s.aid;
      auto form = lots.lot_form(aid, item.node_id, offer);
      // All values of the form are taken over and only the price is replaced, so the save submits
      // the lot's other fields as the form had them.
      auto values = funpay::form_values(form);
      values.set("price", numbers::fmt_price(*price));
      auto res = lots.save_with_form(aid, item.node_id, offer, form, values, false);
      if (!res.ok) return _fail(utf8::cut(save_refusal(res), 200));
      // The catalogue gets the new price only after the save was accepted; a refused one returns
      // above and leaves the old price in place.
      lots.set_price(aid, offer, numbers::round2(*price));
      return {true, "«" + utf8::cut(item.title, 40) + "» → " + numbers::fmt_price(*price) + " ₽"};
    }
  }
  return _fail("лот не найден в снимке — откройте вкладку «Лоты», чтобы комбайн его прочитал");
}

}  // namespace

// Any JSON type other than a number or a string, including the null passed for a missing field,
// gives nullopt.
std::optional<double> read_price(const Json& price) {
  std::optional<double> v;
  if (price.is_number()) v = price.get<double>();
  else if (price.is_string()) v = numbers::parse_decimal(price.get_ref<const std::string&>());
  // An infinite or undefined price would reach the marketplace as "inf" or "nan".
  if (v && !std::isfinite(*v)) return std::nullopt;
  return v;
}

Outcome carry_out(Combine& c, const Json& cmd) {
  using Handler = Outcome (*)(Combine&, const Json&);
  static const std::map<std::string, Handler, std::less<>> handlers = {
      {"pause", &_pause}, {"resume", &_resume}, {"chat_send", &_chat_send},
      {"pending_done", &_pending_done}, {"lot_price", &_lot_price}};
  auto it = handlers.find(json::str(cmd, "kind"));
  if (it == handlers.end()) return _fail("неизвестная команда");
  // Whatever a handler throws ends here as a failed outcome, cut to 200 characters, so the caller
  // can still acknowledge the command.
  try {
    return it->second(c, cmd);
  } catch (const std::exception& e) {
    return _fail(utf8::cut(e.what(), 200));
  }
}

}  // namespace zf::pult
