/*
 * Turns rows of the sales list into deliveries, questionnaires or entries in the seller's queue. A
 * sweep reads pages, sends due reminders, books the rows and then takes each unseen order through
 * announcement, routing and the after-sale hook. Failures decide what happens next: a halt or
 * network error makes the order unseen again, while another exception leaves it seen and queues it
 * for the seller. Delivery times and reminded ids live in the account's state under a mutex,
 * because deliveries may come from other threads while the sweep runs. The seen list is what keeps
 * a finished order from being routed twice.
 */
#include "engine/orders.h"

#include <algorithm>
#include <set>

#include "base/hub_error.h"
#include "base/log.h"
#include "base/numbers.h"
#include "base/text.h"
#include "engine/delivery.h"
#include "engine/outbox.h"
#include "engine/textvars.h"

namespace zf {

using funpay::NetworkError;

OrderDesk::OrderDesk(AccountContext& context) : x_(context) {}

// An empty result means there is no chat to write to, which callers treat as "not sent". While
// connected this makes a marketplace request, so it can throw.
std::string OrderDesk::_chat_of(const std::string& order_id) {
  return x_.market.connected() ? x_.market.order_chat(order_id) : std::string();
}

// ---------------------------------------------------------------- the sweep

void OrderDesk::check_orders() {
  if (!x_.market.connected()) return;
  // Further pages only while the oldest order of the page read is new: stopping at any seen order would lose the
  // older new orders of a sweep cut short once more than a page of them has piled up. After a sweep that a failing
  // page cut short, the next one reads every page, past the orders the cut one did route.
  std::string cut_key = "sweep_cut:" + x_.aid;
  // A non-null value under the key means that an earlier sweep was cut short. The key carries the
  // account id, so accounts do not affect each other.
  bool read_on = !x_.state.get(cut_key).is_null();
  // The callback returns true to stop reading. Rows come newest first, so page.back() is the
  // oldest order of the page; the empty() test comes first because back() on an empty vector is
  // undefined. For example, if a page ends in an unseen order, the next page is read too, up to
  // SWEEP_PAGES.
  auto read = x_.market.sales(SWEEP_PAGES, [this, read_on](const std::vector<funpay::parse::SalesRow>& page) {
    return !read_on && (page.empty() || x_.seen.seen(page.back().id));
  });
  // An incomplete read is not thrown away: the rows that did arrive are processed below. The mark
  // is written only if it is not there yet, so it keeps the time of the first cut.
  if (!read.complete) {
    if (!read_on) x_.state.set(cut_key, x_.now());
    x_.log.log("warn", "Список продаж прочитан не весь (" + utf8::cut(read.error, 120) +
                           ") — заказы с прочитанных страниц выдаём, остальные дочитаем при следующей сверке");
  }
  // Reminders and sales booking get every row read, including orders seen long ago, since a
  // reminder falls due well after the order was first handled.
  Json all = Json::array();
  for (auto& r : read.rows) all.push_back(r.to_json());
  remind_confirm(all);
  x_.sales.book_sales(x_.aid, all);

  bool stopped = false;
  // Oldest first: with the seen orders written after each one, an order is only ever remembered once every older
  // order of the read is, so a sweep cut short never leaves an older new order behind a remembered newer one.
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    const Json& order = *it;
    // Leaving here keeps the cut mark in place, if there was one, because the older rows it stands
    // for may not all have been handled.
    if (x_.life.stopping()) {
      stopped = true;
      break;
    }
    std::string id = json::str(order, "id");
    // A row without an id could be neither remembered nor matched later, so it is skipped
    // entirely.
    if (id.empty() || x_.seen.seen(id)) continue;
    // Marked before routing so that _new_order can take the mark back with forget() when the order
    // has to be tried again.
    x_.seen.mark(id);
    std::string status = json::str(order, "status");
    // An order that is already closed is remembered but not announced, counted or delivered. This
    // is what keeps old finished sales from being delivered on a first sweep.
    if (is_closed_status(status)) {
      x_.log.log("info", "Заказ " + id + " уже " + status + " — пропускаем", {{"order", order}});
    } else {
      _new_order(order);
    }
    // Also runs after _new_order has forgotten the order on a network error, so the written list
    // then lacks it. A halt skips this line because it leaves the loop as an exception.
    x_.seen.persist();
  }
  // The mark goes only after a full read whose rows were all walked. Dropping it earlier would let
  // the next sweep stop at the first page ending in a seen order and miss what the cut one never
  // reached.
  if (read_on && read.complete && !stopped) x_.state.set(cut_key, nullptr);
}

// The announcement is published before routing, so the seller hears of the order even if its
// delivery fails. The order counter goes up first and is taken back in the two branches that leave
// the order for a later sweep.
void OrderDesk::_new_order(const Json& order) {
  std::string id = json::str(order, "id");
  ++x_.counters.orders;
  std::string title = json::str(order, "title"), buyer = json::str(order, "buyer");
  Event e = Event::line("order",
                        "Заказ " + id + ": " + title + " — " + buyer + " (" +
                            numbers::fmt_g(json::num(order, "price", 0)) + " " + json::str(order, "currency") + ")",
                        {{"order", order}});
  e.type = EventType::order;
  e.notify("Новый заказ на FunPay", utf8::cut(title, 60) + " — " + buyer);
  e.data = {{"account", x_.name}, {"account_id", x_.aid}, {"order", order}};
  x_.log.publish(std::move(e));
  try {
    // The after-sale step runs only when routing returned a product, and inside the same try, so
    // its exceptions are handled like those of routing.
    if (auto product = _route_order(order)) _after_sale(order, *product);
  } catch (const funpay::AccountHalt&) {
    // Not written yet: forgetting it here is enough for the next sweep to take it up again.
    x_.seen.forget(id);
    --x_.counters.orders;
    throw;
  } catch (const NetworkError& e) {
    // Unlike a halt, a network error is swallowed here, so the sweep goes on with the next order.
    x_.seen.forget(id);
    --x_.counters.orders;
    x_.log.log("warn", "Заказ " + id + ": сеть (" + e.what() + ") — повторим при следующей сверке",
               {{"order", order}});
  } catch (const std::exception& e) {
    // The order stays seen after this, so no later sweep routes it again; the pending entry is
    // what keeps it in front of the seller.
    ++x_.counters.errors;
    log::get("zf.engine")->error("Заказ {}: {}", id, e.what());
    x_.alerts.report_error("order:" + x_.name, e);
    x_.pending.add_pending(x_.aid, order, std::nullopt, "ошибка: " + utf8::cut(e.what(), 120));
  }
}

// Takes the order by value because the stock branch writes an amount into it; the caller's copy,
// which the after-sale step gets, stays without it. The checks run from blacklist to missing rule,
// missing product and disabled auto-delivery, and the first that applies queues the order. The
// product is returned even when the order was only queued, so the result says what was sold and
// not whether it was delivered.
std::optional<Json> OrderDesk::_route_order(Json order) {
  std::string id = json::str(order, "id");
  auto mapping = x_.catalogue.mapping_for(json::str(order, "title"));
  std::string slug = mapping ? json::str(*mapping, "product_slug") : std::string();
  auto product = mapping ? x_.catalogue.product(slug) : std::nullopt;
  // A sale to a blacklisted buyer is a sale all the same: its after-sale step follows.
  if (x_.catalogue.blacklisted(json::str(order, "buyer"))) {
    // Queued without the product, though the product itself is still returned. The blacklist is
    // tested before the mapping checks, so this reason wins over a missing rule.
    x_.pending.add_pending(x_.aid, order, std::nullopt, "покупатель в чёрном списке — выдача вручную");
    return product;
  }
  if (!mapping) {
    x_.pending.add_pending(x_.aid, order, std::nullopt, "нет правила сопоставления");
    return std::nullopt;
  }
  if (!product) {
    x_.pending.add_pending(x_.aid, order, std::nullopt, "товар " + slug + " не найден в манифесте");
    return std::nullopt;
  }
  // A rule without the "auto" key counts as automatic.
  if (!json::flag(*mapping, "auto", true)) {
    x_.pending.add_pending(x_.aid, order, product, "правило без автовыдачи");
    return product;
  }
  std::string kind = json::str(*product, "kind");
  // The amount is taken from the order details. If they show 3, order["amount"] becomes 3 before
  // delivery; if they cannot be read or hold no amount, the field is left as it came and delivery
  // goes ahead.
  if (kind == "stock") {
    try {
      auto info = x_.market.orders_info({id});
      if (auto* d = info.find(id); d && d->amount) order["amount"] = *d->amount;
    } catch (const funpay::AccountHalt&) {
      throw;
    } catch (const std::exception& e) {
      x_.log.log("warn", "Количество по заказу " + id + " не прочитано, выдаю одну штуку: " + e.what());
    }
  }
  Json fields = product->value("fields", Json::array());
  bool in_chat = x_.settings.flag("questionnaire_in_chat");
  // With no questionnaire fields the order is delivered at once. With fields, a manual product is
  // still started straight away when chat questionnaires are off, since the seller handles it
  // personally; another kind then waits in the queue. With chat questionnaires on, both kinds go
  // to ask, or to the queue if no ask callback is set.
  if (!fields.is_array() || fields.empty() || (kind == "manual" && !in_chat)) {
    deliver(order, *product, Json::object(), "");
  } else if (in_chat && ask) {
    ask(order, *product);
  } else {
    x_.pending.add_pending(x_.aid, order, product, "нужна анкета покупателя");
  }
  return product;
}

// ---------------------------------------------------------------- delivery

Json OrderDesk::deliver(const Json& order, const Json& product, const Json& answers, const std::string& node) {
  // Manual products branch off before anything is requested from the delivery service, and their
  // result has a different shape: ok, manual and sent.
  if (json::str(product, "kind") == "manual") return _manual_start(order, product, answers, node);
  std::string id = json::str(order, "id");
  Json o = order;
  o["account_id"] = x_.aid;
  Json result;
  try {
    // Works on a copy carrying the account id. Only HubError is turned into a result with ok set
    // to false; other exceptions pass to the caller.
    result = x_.delivery.deliver_local(product, o, answers);
  } catch (const HubError& e) {
    ++x_.counters.errors;
    Event ev = Event::line("error", "Выдача " + id + " не удалась: " + e.message(), {{"level", "err"}, {"order", order}});
    ev.notify("Выдача не удалась", id + ": " + utf8::cut(e.message(), 80));
    x_.log.publish(std::move(ev));
    // The buyer's answers are kept under "form", so they are not lost when the seller takes the
    // order over.
    x_.pending.add_pending(x_.aid, order, product, "хаб: " + e.message(), false, {{"form", answers}});
    return {{"ok", false}, {"error", e.message()}};
  }
  std::string text = x_.delivery.deliver_text(result);
  // The order page is read only when the caller gave no chat and only once the goods are ready,
  // which saves a request when the delivery itself fails.
  std::string chat = node.empty() ? _chat_of(id) : node;
  bool sent = !chat.empty() && x_.outbox.send_rich(chat, text);
  Json fid = result.value("fulfillment_id", Json(nullptr));
  if (sent) {
    // A cached result is logged as a repeat and gets no delivered event type or data, so listeners
    // for that type do not see the same delivery twice. The counter, the delivery time and the
    // pending list are still updated.
    bool repeat = json::flag(result, "cached", false);
    ++x_.counters.delivered;
    Event ev = Event::line("deliver",
                           "Выдали " + json::str(product, "title") + " по заказу " + id + (repeat ? " (повтор)" : ""),
                           {{"order", order}, {"fulfillment_id", fid}});
    if (!repeat) {
      ev.type = EventType::delivered;
      ev.data = {{"account", x_.name},
                 {"account_id", x_.aid},
                 {"node", chat},
                 {"order", order},
                 {"product", json::str(product, "title")}};
    }
    x_.log.publish(std::move(ev));
    _delivered_now(id);
    x_.pending.remove_pending(id);
  } else {
    x_.log.log("warn", "Товар собран, но сообщение по заказу " + id + " не ушло — отправьте текст вручную",
               {{"order", order}, {"fulfillment_id", fid}});
    // The goods already exist at this point, so the finished text is stored in plain form with the
    // pending entry, where the seller can copy it from.
    x_.pending.add_pending(x_.aid, order, product, "сообщение не отправилось", false, {{"text", textvars::plain(text)}});
  }
  return plain_delivery(std::move(result));
}

// Acknowledges the order to the buyer and leaves the work to the seller. The pending entry is
// added whether or not the acknowledgement went out, so "ok" means the order was accepted and
// "sent" tells about the message.
Json OrderDesk::_manual_start(const Json& order, const Json& product, const Json& answers, const std::string& node) {
  std::string id = json::str(order, "id");
  std::string chat = node.empty() ? _chat_of(id) : node;
  // Stays null when there is no session, no matching entry or a failed read; the acknowledgement
  // and the stored order parameters are then rendered without details.
  Json details = nullptr;
  try {
    if (x_.market.connected())
      if (auto info = x_.market.orders_info({id}); auto* d = info.find(id)) details = d->to_json();
  } catch (const funpay::AccountHalt&) {
    throw;
  } catch (const std::exception& e) {
    x_.log.log("warn", "Параметры заказа " + id + " не прочитаны: " + e.what());
  }
  std::string ack = render_ack(x_.catalogue, x_.directory.funpay_base(), product, order, details);
  bool sent = !chat.empty() && !utf8::trim(ack).empty() && x_.outbox.send_rich(chat, ack);
  std::string eta = utf8::trim(json::str(product, "eta"));
  std::string reason = "ручная выдача" + (eta.empty() ? std::string() : " — срок " + eta);
  // The chat is saved as "node" so that manual_done can write there without reading the order page
  // again. It may be empty, in which case manual_done looks it up.
  x_.pending.add_pending(x_.aid, order, product, reason, false,
                 {{"manual", true},
                  {"node", chat},
                  {"form", answers.is_object() ? answers : Json::object()},
                  {"params", json::str(textvars::order_vars(order, details, x_.directory.funpay_base()), "order_params")}});
  x_.log.log("ask",
         "Заказ " + id + " принят в ручную выдачу «" + json::str(product, "title") + "»" +
             (sent ? "" : " (без ответа покупателю)"),
         {{"order", order}});
  return {{"ok", true}, {"manual", true}, {"sent", sent}};
}

bool OrderDesk::manual_done(const Json& item, const std::string& text) {
  Json order = item.value("order", Json::object());
  std::string id = json::str(order, "id");
  std::string msg = utf8::trim(text);
  std::string title = json::str(item, "product_title");
  // A blank text from the seller means the configured "done" message. The pending item holds only
  // the slug and title of the product, so the renderer gets a product with just a slug.
  if (msg.empty()) {
    Json product = {{"slug", json::str(item, "product_slug")}};
    msg = render_done(x_.catalogue, x_.directory.funpay_base(), product, order, nullptr);
  }
  std::string chat = json::str(item, "node");
  if (chat.empty()) try {
      chat = _chat_of(id);
    } catch (const funpay::AccountHalt&) {
      // A halt leaves before the counters and the pending list are touched, so the item stays in
      // the queue.
      throw;
    } catch (const std::exception& e) {
      // Marked done all the same: the seller delivered, only the message is missing.
      log::get("zf.engine")->warn("Чат заказа {} не найден: {}", id, e.what());
    }
  bool sent = !chat.empty() && !utf8::trim(msg).empty() && x_.outbox.send_rich(chat, msg);
  ++x_.counters.delivered;
  x_.log.log("deliver",
         "Выдали вручную «" + (title.empty() ? std::string("товар") : title) + "» по заказу " + id +
             (sent ? "" : " — «готово» не ушло"),
         {{"order", order}});
  // Runs even when the message did not go out, which starts the reminder period from the moment
  // the seller declared the delivery done.
  _delivered_now(id);
  x_.pending.remove_pending(id);
  return sent;
}

// The whole map is read, changed and written back, so without the lock two deliveries at once
// could lose one entry. A second delivery of the same order overwrites its time and restarts the
// reminder period, unless the reminder was already used.
void OrderDesk::_delivered_now(const std::string& order_id) {
  std::lock_guard lk(state_mu_);
  std::string key = "delivered_at:" + x_.aid;
  Json times = x_.state.get(key, Json::object());
  if (!times.is_object()) times = Json::object();
  times[order_id] = x_.now();
  x_.state.set(key, std::move(times));
}

// ---------------------------------------------------------------- reminders and after-sale

void OrderDesk::remind_confirm(const Json& rows) {
  double hours = x_.settings.number("confirm_remind_hours");
  if (hours <= 0) return;
  std::string text = x_.settings.text("confirm_remind_text");
  std::string dkey = "delivered_at:" + x_.aid, rkey = "reminded:" + x_.aid;
  double now = x_.now();
  std::unique_lock lk(state_mu_);
  Json times = x_.state.get(dkey, Json::object());
  if (!times.is_object() || times.empty() || utf8::trim(text).empty()) return;
  std::set<std::string> reminded;
  if (Json r = x_.state.get(rkey, Json::array()); r.is_array())
    for (auto& id : r)
      if (id.is_string()) reminded.insert(id.get<std::string>());
  auto store_reminded = [&] {
    // Sorted as text, the last REMINDED_KEEP of them.
    Json list = Json::array();
    // With 503 ids and a limit of 500, skip starts at 3 and the three ids that sort first are left
    // out. The in-memory set stays whole, so none of them is reminded again in this call.
    size_t skip = reminded.size() > REMINDED_KEEP ? reminded.size() - REMINDED_KEEP : 0;
    for (auto& id : reminded)
      if (skip) --skip;
      else list.push_back(id);
    x_.state.set(rkey, std::move(list));
  };
  for (auto& row : rows) {
    std::string id = json::str(row, "id");
    auto t = times.find(id);
    if (t == times.end() || !t->is_number() || reminded.count(id)) continue;
    // With 24 hours configured the limit is 86400 seconds: an order delivered 23 hours ago is
    // passed over, and one at exactly 24 hours is due.
    if (now - t->get<double>() < hours * 3600) continue;
    reminded.insert(id);
    // Remembered before the attempt: each order gets one, whatever happens to it.
    store_reminded();
    // A closed order needs no reminder. Its id has already been stored, so it is not considered
    // again in later sweeps.
    if (is_closed_status(json::str(row, "status"))) continue;
    // Sending can take several requests and pauses, and holding the mutex through them would block
    // _delivered_now on other threads.
    lk.unlock();
    bool sent = false;
    try {
      std::string chat = _chat_of(id);
      std::string body =
          textvars::render_rich(text, x_.catalogue.seller_vars(textvars::order_vars(row, nullptr, x_.directory.funpay_base())));
      sent = !chat.empty() && x_.outbox.send_rich(chat, body);
    } catch (const funpay::AccountHalt&) {
      throw;
    } catch (const std::exception& e) {
      log::get("zf.engine")->warn("Напоминание по заказу {} не ушло: {}", id, e.what());
    }
    if (sent) x_.log.log("reply", "Напомнили покупателю подтвердить заказ " + id, {{"order", row}});
    lk.lock();
  }
  store_reminded();
  // Read afresh because deliveries may have been recorded while the lock was released; writing
  // back the copy from the start would erase them.
  times = x_.state.get(dkey, Json::object());
  if (!times.is_object()) return;
  Json kept = Json::object();
  for (auto& [id, at] : times.items())
    if (at.is_number() && now - at.get<double>() <= DELIVERED_KEEP) json::append_unique(kept, id, at);
  // Entries older than DELIVERED_KEEP and non-numeric ones drop out, so an order delivered 15 days
  // ago is gone. The state is written only if something was dropped.
  if (kept.size() != times.size()) x_.state.set(dkey, std::move(kept));
}

void OrderDesk::_after_sale(const Json& order, const Json& product) {
  // sold may be unset, and calling an empty std::function throws, so it is tested before the
  // setting.
  if (sold && x_.settings.flag("restore_after_sale")) sold(order, product);
}

}  // namespace zf
