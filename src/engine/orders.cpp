#include "engine/orders.h"

#include <algorithm>
#include <set>

#include "base/errors.h"
#include "base/log.h"
#include "base/numbers.h"
#include "base/text.h"
#include "base/threads.h"
#include "engine/chat.h"
#include "engine/combine.h"
#include "engine/delivery.h"
#include "engine/questionnaire.h"
#include "engine/textvars.h"
#include "engine/worker.h"
#include "funpay/account_ops.h"
#include "funpay/errors.h"
#include "hub/crash.h"
#include "store/state.h"
#include "store/store.h"

namespace zf {

using funpay::NetworkError;

OrderDesk::OrderDesk(AccountWorker& worker) : w_(worker), c_(worker.combine()) {}

std::string OrderDesk::_chat_of(const std::string& order_id) {
  auto s = w_.session();
  return s ? funpay::order_chat(*s, order_id) : std::string();
}

// ---------------------------------------------------------------- the sweep

void OrderDesk::_check_orders() {
  auto s = w_.session();
  if (!s) return;
  // Further pages only while the oldest order of the page read is new. (Stopping at any seen order would lose the
  // older new orders of a sweep cut short by a challenge once more than a page of them has piled up.)
  auto rows = funpay::sales(*s, SWEEP_PAGES, [this](const std::vector<funpay::parse::SalesRow>& page) {
    return page.empty() || w_._seen(page.back().id);
  });
  Json all = Json::array();
  for (auto& r : rows) all.push_back(r.to_json());
  _remind_confirm(all);
  if (c_.ledger) c_.ledger->upsert(w_.aid(), all);

  for (auto& order : all) {
    std::string id = json::str(order, "id");
    if (id.empty() || w_._seen(id)) continue;
    w_._mark_seen(id);
    std::string status = json::str(order, "status");
    if (is_closed_status(status)) {
      w_.log("info", "Заказ " + id + " уже " + status + " — пропускаем", {{"order", order}});
      continue;
    }
    ++w_.orders;
    std::string title = json::str(order, "title"), buyer = json::str(order, "buyer");
    w_.log("order",
           "Заказ " + id + ": " + title + " — " + buyer + " (" + numbers::fmt_g(json::num(order, "price", 0)) + " " +
               json::str(order, "currency") + ")",
           {{"order", order}});
    c_.notify("Новый заказ на FunPay", utf8::cut(title, 60) + " — " + buyer, true);
    c_.emit("order", {{"account", w_.name()}, {"account_id", w_.aid()}, {"order", order}});
    try {
      _route_order(order);
      _after_sale(order);
    } catch (const funpay::AccountHalt&) {
      w_._forget_seen(id);
      --w_.orders;
      w_._persist();
      throw;
    } catch (const NetworkError& e) {
      w_._forget_seen(id);
      --w_.orders;
      w_.log("warn", "Заказ " + id + ": сеть (" + e.what() + ") — повторим при следующей сверке", {{"order", order}});
    } catch (const std::exception& e) {
      ++w_.errors;
      log::get("zf.engine")->error("Заказ {}: {}", id, e.what());
      crash::report("order:" + w_.name(), e);
      c_.add_pending(w_.aid(), order, std::nullopt, "ошибка: " + utf8::cut(e.what(), 120));
    }
  }
  w_._persist();
}

void OrderDesk::_route_order(Json order) {
  std::string id = json::str(order, "id");
  if (c_.blacklisted(json::str(order, "buyer"))) {
    c_.add_pending(w_.aid(), order, std::nullopt, "покупатель в чёрном списке — выдача вручную");
    return;
  }
  auto mapping = c_.mapping_for(json::str(order, "title"));
  if (!mapping) {
    c_.add_pending(w_.aid(), order, std::nullopt, "нет правила сопоставления");
    return;
  }
  std::string slug = json::str(*mapping, "product_slug");
  auto product = c_.product(slug);
  if (!product) {
    c_.add_pending(w_.aid(), order, std::nullopt, "товар " + slug + " не найден в манифесте");
    return;
  }
  if (!json::flag(*mapping, "auto", true)) {
    c_.add_pending(w_.aid(), order, product, "правило без автовыдачи");
    return;
  }
  std::string kind = json::str(*product, "kind");
  if (kind == "stock") {
    try {
      auto info = funpay::orders_info(*w_.session(), {id});
      if (auto* d = info.find(id); d && d->amount) order["amount"] = *d->amount;
    } catch (const funpay::AccountHalt&) {
      throw;
    } catch (const std::exception& e) {
      w_.log("warn", "Количество по заказу " + id + " не прочитано, выдаю одну штуку: " + e.what());
    }
  }
  Json fields = product->value("fields", Json::array());
  bool in_chat = json::flag(Json{{"v", c_.store.get("questionnaire_in_chat")}}, "v", false);
  if (!fields.is_array() || fields.empty() || (kind == "manual" && !in_chat)) {
    deliver(order, *product, Json::object(), "");
  } else if (in_chat) {
    w_._questionnaire_start(order, *product);
  } else {
    c_.add_pending(w_.aid(), order, product, "нужна анкета покупателя");
  }
}

// ---------------------------------------------------------------- delivery

Json OrderDesk::deliver(const Json& order, const Json& product, const Json& answers, const std::string& node) {
  if (json::str(product, "kind") == "manual") return _manual_start(order, product, answers, node);
  std::string id = json::str(order, "id");
  Json o = order;
  o["account_id"] = w_.aid();
  Json result;
  try {
    result = c_.deliver_local(product, o, answers);
  } catch (const HubError& e) {
    ++w_.errors;
    w_.log("error", "Выдача " + id + " не удалась: " + e.message(), {{"level", "err"}, {"order", order}});
    c_.add_pending(w_.aid(), order, product, "хаб: " + e.message(), false, {{"form", answers}});
    c_.notify("Выдача не удалась", id + ": " + utf8::cut(e.message(), 80), true);
    return {{"ok", false}, {"error", e.message()}};
  }
  std::string text = c_.deliver_text(result);
  std::string chat = node.empty() ? _chat_of(id) : node;
  bool sent = !chat.empty() && w_.send_rich(chat, text);
  Json fid = result.value("fulfillment_id", Json(nullptr));
  if (sent) {
    bool repeat = json::flag(result, "cached", false);
    ++w_.delivered;
    w_.log("deliver", "Выдали " + json::str(product, "title") + " по заказу " + id + (repeat ? " (повтор)" : ""),
           {{"order", order}, {"fulfillment_id", fid}});
    if (!repeat)
      c_.emit("delivered", {{"account", w_.name()},
                            {"account_id", w_.aid()},
                            {"node", chat},
                            {"order", order},
                            {"product", json::str(product, "title")}});
    _delivered_now(id);
    c_.remove_pending(id);
  } else {
    w_.log("warn", "Товар собран, но сообщение по заказу " + id + " не ушло — отправьте текст вручную",
           {{"order", order}, {"fulfillment_id", fid}});
    c_.add_pending(w_.aid(), order, product, "сообщение не отправилось", false, {{"text", text}});
  }
  return result;
}

Json OrderDesk::_manual_start(const Json& order, const Json& product, const Json& answers, const std::string& node) {
  std::string id = json::str(order, "id");
  std::string chat = node.empty() ? _chat_of(id) : node;
  Json details = nullptr;
  try {
    if (auto s = w_.session())
      if (auto info = funpay::orders_info(*s, {id}); auto* d = info.find(id)) details = d->to_json();
  } catch (const funpay::AccountHalt&) {
    throw;
  } catch (const std::exception& e) {
    w_.log("warn", "Параметры заказа " + id + " не прочитаны: " + e.what());
  }
  std::string ack = render_ack(c_, product, order, details);
  bool sent = !chat.empty() && !utf8::trim(ack).empty() && w_.send_rich(chat, ack);
  std::string eta = utf8::trim(json::str(product, "eta"));
  std::string reason = "ручная выдача" + (eta.empty() ? std::string() : " — срок " + eta);
  c_.add_pending(w_.aid(), order, product, reason, false,
                 {{"manual", true},
                  {"node", chat},
                  {"form", answers.is_object() ? answers : Json::object()},
                  {"params", json::str(textvars::order_vars(order, details, c_.funpay_base), "order_params")}});
  w_.log("ask",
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
  if (msg.empty()) {
    Json product = {{"slug", json::str(item, "product_slug")}};
    msg = render_done(c_, product, order, nullptr);
  }
  std::string chat = json::str(item, "node");
  if (chat.empty()) try {
      chat = _chat_of(id);
    } catch (const std::exception& e) {
      // Marked done all the same: the seller delivered, only the message is missing.
      log::get("zf.engine")->warn("Чат заказа {} не найден: {}", id, e.what());
    }
  bool sent = !chat.empty() && !utf8::trim(msg).empty() && w_.send_rich(chat, msg);
  ++w_.delivered;
  w_.log("deliver",
         "Выдали вручную «" + (title.empty() ? std::string("товар") : title) + "» по заказу " + id +
             (sent ? "" : " — «готово» не ушло"),
         {{"order", order}});
  _delivered_now(id);
  c_.remove_pending(id);
  return sent;
}

void OrderDesk::_delivered_now(const std::string& order_id) {
  std::lock_guard lk(state_mu_);
  std::string key = "delivered_at:" + w_.aid();
  Json times = c_.state.get(key, Json::object());
  if (!times.is_object()) times = Json::object();
  times[order_id] = c_.options.clock->now();
  c_.state.set(key, std::move(times));
}

// ---------------------------------------------------------------- reminders and after-sale

void OrderDesk::_remind_confirm(const Json& rows) {
  double hours = json::num(Json{{"v", c_.store.get("confirm_remind_hours")}}, "v", 0);
  if (hours <= 0) return;
  std::string text = json::str(Json{{"v", c_.store.get("confirm_remind_text")}}, "v");
  std::string dkey = "delivered_at:" + w_.aid(), rkey = "reminded:" + w_.aid();
  double now = c_.options.clock->now();
  std::unique_lock lk(state_mu_);
  Json times = c_.state.get(dkey, Json::object());
  if (!times.is_object() || times.empty() || utf8::trim(text).empty()) return;
  std::set<std::string> reminded;
  if (Json r = c_.state.get(rkey, Json::array()); r.is_array())
    for (auto& id : r)
      if (id.is_string()) reminded.insert(id.get<std::string>());
  auto store_reminded = [&] {
    // Sorted as text, the last REMINDED_KEEP of them.
    Json list = Json::array();
    size_t skip = reminded.size() > REMINDED_KEEP ? reminded.size() - REMINDED_KEEP : 0;
    for (auto& id : reminded)
      if (skip) --skip;
      else list.push_back(id);
    c_.state.set(rkey, std::move(list));
  };
  for (auto& row : rows) {
    std::string id = json::str(row, "id");
    auto t = times.find(id);
    if (t == times.end() || !t->is_number() || reminded.count(id)) continue;
    if (now - t->get<double>() < hours * 3600) continue;
    reminded.insert(id);
    // Remembered before the attempt: each order gets one, whatever happens to it.
    store_reminded();
    if (is_closed_status(json::str(row, "status"))) continue;
    lk.unlock();
    bool sent = false;
    try {
      std::string chat = _chat_of(id);
      std::string body = textvars::render(text, c_.seller_vars(textvars::order_vars(row, nullptr, c_.funpay_base)));
      sent = !chat.empty() && w_.send_rich(chat, body);
    } catch (const funpay::AccountHalt&) {
      throw;
    } catch (const std::exception& e) {
      log::get("zf.engine")->warn("Напоминание по заказу {} не ушло: {}", id, e.what());
    }
    if (sent) w_.log("reply", "Напомнили покупателю подтвердить заказ " + id, {{"order", row}});
    lk.lock();
  }
  store_reminded();
  times = c_.state.get(dkey, Json::object());
  if (!times.is_object()) return;
  Json kept = Json::object();
  for (auto& [id, at] : times.items())
    if (at.is_number() && now - at.get<double>() <= DELIVERED_KEEP) json::append_unique(kept, id, at);
  if (kept.size() != times.size()) c_.state.set(dkey, std::move(kept));
}

void OrderDesk::_after_sale(const Json& order) {
  if (!json::flag(Json{{"v", c_.store.get("restore_after_sale")}}, "v", false)) return;
  auto hook = c_.lot_hooks().restore_after_sale;
  if (!hook) return;
  std::string aid = w_.aid(), title = json::str(order, "title");
  // Detached: the restore reads and edits lots for a while and must not hold up the sweep.
  spawn_thread("zf-restore-" + aid, [hook, aid, title] { hook(aid, title); }).detach();
}

}  // namespace zf
