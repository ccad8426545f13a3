/*
 * Turns the marketplace's system messages about an order into journal events and automatic
 * answers. handle_system picks the order id out of the text and calls on_confirmed or on_feedback.
 * on_feedback reads the order from the marketplace into one Review, publishes it, and passes it to
 * the guard, the chat thank-you and the public reply in that order. What was already done lives in
 * x_.state under keys that end in the account id, with _first_time and _remember as its writers.
 * Ordinary marketplace errors become log lines, while AccountHalt is thrown on to the caller.
 */
#include "engine/reviews.h"

#include <re2/re2.h>

#include <algorithm>
#include <vector>

#include "base/hub_error.h"
#include "base/numbers.h"
#include "base/text.h"
#include "engine/outbox.h"
#include "engine/textvars.h"

namespace zf {

namespace {

// These constants are regular expression alternatives, Russian and English split by "|", so a
// character with a meaning in RE2 would have to be escaped here.
constexpr const char* BUYER = "Покупатель|The buyer";
constexpr const char* ADMIN = "Администратор|The administrator";
constexpr const char* CONFIRMED = "подтвердил успешное выполнение заказа|has confirmed that order";
constexpr const char* FEEDBACK =
    "написал отзыв к заказу|изменил отзыв к заказу|has given feedback to the order|has edited their feedback to the order";

// Actor, one space, a user name without spaces, one space, the phrase, one space, "#" and the 8-character order id.
std::string _pattern(const char* actors, const char* phrases) {
  // Both alternations are non-capturing, which leaves the order id as the single capture that
  // PartialMatch writes out. "The buyer Bob has confirmed that order #AB12CD34" yields "AB12CD34".
  return std::string("(?:") + actors + ") \\S+ (?:" + phrases + ") #([A-Z0-9]{8})";
}

// Built once at start-up from the constexpr strings above, so no message pays for compiling a
// pattern.
const RE2 ADMIN_CONFIRMED(_pattern(ADMIN, CONFIRMED));
const RE2 BUYER_CONFIRMED(_pattern(BUYER, CONFIRMED));
const RE2 BUYER_FEEDBACK(_pattern(BUYER, FEEDBACK));

std::string _or(const std::string& a, const std::string& b) { return a.empty() ? b : a; }

}  // namespace

std::string stars_text(int stars) {
  if (stars <= 0) return "?";
  std::string out;
  for (int i = 0; i < stars; ++i) out += "★";
  return out;
}

Reviews::Reviews(AccountContext& x) : x_(x) {}

// The patterns may match anywhere in the text and the first hit wins; a text that fits none of
// them is ignored. Whether the administrator or the buyer confirmed is told by the pattern alone
// and decides later if a thank-you is due.
void Reviews::handle_system(const std::string& node, const std::string& text, const std::string& buyer) {
  std::string id;
  if (RE2::PartialMatch(text, ADMIN_CONFIRMED, &id)) on_confirmed(node, id, buyer, true);
  else if (RE2::PartialMatch(text, BUYER_CONFIRMED, &id)) on_confirmed(node, id, buyer, false);
  else if (RE2::PartialMatch(text, BUYER_FEEDBACK, &id)) on_feedback(node, id, buyer);
}

// Checks and records in one step, so the caller's work counts as done before it starts and is not
// repeated if it fails later. A stored value that is not an object counts as an empty memory.
bool Reviews::_first_time(const std::string& key, const std::string& order_id, std::optional<size_t> keep) {
  Json seen = x_.state.get(key + ":" + x_.aid, Json::object());
  if (seen.is_object() && seen.contains(order_id)) return false;
  _remember(key, order_id, keep);
  return true;
}

// Stores the current time per order id, which is what pruning sorts by. Recording an id again
// renews its time.
void Reviews::_remember(const std::string& key, const std::string& order_id, std::optional<size_t> keep) {
  std::string k = key + ":" + x_.aid;
  Json seen = x_.state.get(k, Json::object());
  if (!seen.is_object()) seen = Json::object();
  seen.erase(order_id);
  seen[order_id] = x_.now();
  // Drops the oldest entries down to keep. With keep 2000 and 2001 entries the loop runs for i = 0
  // alone and erases the single oldest; without keep nothing is dropped.
  if (keep && seen.size() > *keep) {
    std::vector<std::pair<double, std::string>> by_time;
    // A time that is not a number is read as 0, so such an entry is among the first to go.
    for (auto& [id, t] : seen.items()) by_time.emplace_back(t.is_number() ? t.get<double>() : 0, id);
    std::stable_sort(by_time.begin(), by_time.end(), [](auto& a, auto& b) { return a.first < b.first; });
    for (size_t i = 0; i + *keep < by_time.size(); ++i) seen.erase(by_time[i].second);
  }
  x_.state.set(k, std::move(seen));
}

// ---------------------------------------------------------------- confirmations

void Reviews::on_confirmed(const std::string& node, const std::string& id, const std::string& buyer, bool by_admin) {
  // One memory serves both kinds of confirmation: once an order is recorded, a second message
  // about it stops here, whoever confirmed.
  if (!_first_time("confirmed", id, KEEP)) return;
  std::string by = by_admin ? "администратором" : _or(buyer, "покупателем");
  Event e = Event::line("order", "Заказ " + id + " подтверждён " + by, {{"node", node}});
  e.type = EventType::confirmed;
  e.data = {{"account", x_.name}, {"account_id", x_.aid}, {"node", node}, {"order_id", id}, {"buyer", buyer}};
  x_.log.publish(std::move(e));

  // The event above is published in any case; the settings from here on govern just the reply,
  // which an administrator's confirmation never gets.
  std::string tmpl = x_.settings.text("confirm_reply_text");
  if (by_admin || !x_.settings.flag("confirm_reply_on") || utf8::is_blank(tmpl)) return;
  // No order details are fetched for this reply, so with nullptr as info the title, game and price
  // variables come out empty and the amount as "1".
  Json vars = x_.catalogue.seller_vars(textvars::order_vars({{"id", id}, {"buyer", buyer}}, nullptr, x_.directory.funpay_base()));
  if (x_.outbox.send_rich(node, textvars::render_rich(tmpl, vars, x_.now())))
    x_.log.log("reply", "Ответили на подтверждение заказа " + id, {{"node", node}});
}

// ---------------------------------------------------------------- reviews

Json Reviews::Review::vars_order() const {
  return {{"id", id}, {"buyer", _or(buyer, details ? details->buyer : std::string())}};
}

// Without details the info is null, which order_vars treats as an empty record, leaving the id and
// the buyer.
Json Reviews::_vars(const Review& r) const {
  Json info = r.details ? r.details->to_json() : Json(nullptr);
  return x_.catalogue.seller_vars(textvars::order_vars(r.vars_order(), info, x_.directory.funpay_base()));
}

// There is no once-per-order check at this level: an edited review is published again, and each of
// the three steps below consults its own memory.
void Reviews::on_feedback(const std::string& node, const std::string& id, const std::string& buyer) {
  Review r{node, id, buyer};
  // When the lookup fails the stars stay 0: the event is still published, with "?", and all three
  // steps below return at once. A halt leaves before anything is published.
  try {
    auto found = x_.market.orders_info({id});
    if (auto* d = found.find(id)) r.details = *d;
  } catch (const funpay::AccountHalt&) {
    throw;
  } catch (const std::exception& e) {
    x_.log.log("warn", "Не удалось прочитать отзыв по заказу " + id + ": " + e.what());
  }
  // Clamped while still 64 bits wide, so an odd rating cannot change its value in the narrowing to
  // int.
  if (auto* rv = r.review()) r.stars = static_cast<int>(std::clamp<int64_t>(rv->rating, 0, 5));
  std::string text = r.review() ? r.review()->text : std::string();
  std::string stars = stars_text(r.stars);

  Event e = Event::line("review",
                        "Отзыв " + stars + " по заказу " + id + " от " + _or(buyer, "покупателя") + ": " +
                            utf8::cut(text, 120),
                        {{"node", node}, {"order", {{"id", id}, {"buyer", buyer}}}, {"stars", r.stars}});
  e.type = EventType::review;
  e.notify("Новый отзыв на FunPay", stars + " " + _or(buyer, "покупатель") + ": " + utf8::cut(text, 80));
  e.data = {{"account", x_.name}, {"account_id", x_.aid}, {"node", node},      {"order_id", id},
            {"buyer", buyer},     {"stars", r.stars},     {"text", utf8::cut(text, 300)}};
  x_.log.publish(std::move(e));

  // The guard first: a buyer it has just blacklisted gets no thank-you.
  _review_guard(r);
  _review_chat(r);
  _public_reply(r);
}

// Acts on a rating at or below the threshold. An unset or non-positive threshold counts as 2, so 2
// stars go on and 3 return; a price limit of 0 or less means no limit.
void Reviews::_review_guard(const Review& r) {
  if (!x_.settings.flag("review_guard_on") || r.stars <= 0) return;
  double worst = x_.settings.number("review_guard_stars");
  if (worst <= 0) worst = 2;
  if (r.stars > worst) return;
  double max_price = x_.settings.number("review_guard_max_price");
  double price = r.details ? r.details->price : 0;
  if (max_price > 0 && price > max_price) return;
  // Comes after the filters and before the actions. A 5-star review later edited to 1 star can
  // still trigger the guard, but once it has triggered, no further edit can cause a second refund.
  if (!_first_time("review_guard", r.id, std::nullopt)) return;

  std::vector<std::string> actions;
  // Tells the seller what is in actions at the moment of the call, and stays silent when the list
  // is empty. It is called at the end, or just before a halt is thrown on.
  auto report = [&] {
    if (actions.empty()) return;
    std::string joined;
    for (auto& a : actions) joined += (joined.empty() ? "" : ", ") + a;
    Event e = Event::line("warn",
                          "Отзыв " + std::to_string(r.stars) + "★ от " + r.buyer + " на " + numbers::fmt_g(price) +
                              " ₽ (заказ " + r.id + "): " + joined,
                          {{"level", "err"}});
    e.notify("Плохой отзыв — сработала защита", r.buyer + ": " + joined);
    x_.log.publish(std::move(e));
  };
  // The action is listed only if blacklist_add returns true. An empty buyer name is never added.
  if (x_.settings.flag("review_guard_blacklist") && !r.buyer.empty() &&
      x_.catalogue.blacklist_add(r.buyer, "отзыв " + std::to_string(r.stars) + "★ по заказу " + r.id))
    actions.push_back("в чёрный список");
  if (x_.settings.flag("review_guard_refund")) {
    // Earlier refunds of this buyer block the refund alone; the blacklisting above has already
    // been done.
    if (x_.settings.flag("review_guard_skip_abusers") && x_.sales.buyer_refunds(x_.aid, r.buyer) > 0) {
      actions.push_back("возврат пропущен — у покупателя уже были возвраты");
    } else {
      try {
        x_.market.refund(r.id);
        actions.push_back("деньги возвращены");
      } catch (const funpay::AccountHalt& e) {
        // The guard does not run twice for an order: what it did before the halt is told now, and the refund is
        // left to the seller.
        actions.push_back(std::string("возврат не сделан (") + e.what() + ") — верните деньги вручную");
        report();
        throw;
      } catch (const std::exception& e) {
        // An ordinary failure is put into the report instead of being thrown, so the chat and
        // public reply steps still run.
        actions.push_back(std::string("возврат не удался: ") + e.what());
      }
    }
  }
  report();
}

// Thanks the buyer in the chat when the rating reaches the minimum. A minimum of 0 or less counts
// as 1, which lets through every rating that passed the check above it.
void Reviews::_review_chat(const Review& r) {
  std::string tmpl = utf8::trim(x_.settings.text("review_chat_text"));
  if (!x_.settings.flag("review_chat_on") || tmpl.empty() || r.stars <= 0 || r.node.empty()) return;
  double least = x_.settings.number("review_chat_min_stars");
  if (least <= 0) least = 1;
  if (r.stars < least || (r.review() && r.review()->hidden) || x_.catalogue.blacklisted(r.buyer)) return;
  // Remembered before sending: a thank-you that failed is not tried again.
  if (!_first_time("review_chat", r.id, KEEP)) return;
  Json vars = _vars(r);
  // Replaces the raw rating from the details with the clamped one.
  vars["stars"] = r.stars;
  vars["review_text"] = r.review() ? r.review()->text : std::string();
  if (!x_.outbox.send_rich(r.node, textvars::render_rich(tmpl, vars, x_.now()))) return;
  ++x_.counters.replied;
  x_.log.log("reply", "Поблагодарили за отзыв " + stars_text(r.stars) + " в чате (" + r.id + ")", {{"node", r.node}});
}

// Unlike the chat thank-you, the memory is only read here and written after a successful send, so
// a reply that failed can go out when the next feedback message for the order arrives.
void Reviews::_public_reply(const Review& r) {
  if (!x_.settings.flag("review_reply_on") || r.stars <= 0) return;
  Json done = x_.state.get("reviewed:" + x_.aid, Json::object());
  if (done.is_object() && done.contains(r.id)) return;
  const funpay::OrderReview* review = r.review();
  if (review && review->hidden) return;
  if (review && !utf8::is_blank(review->reply)) {
    x_.log.log("info", "На отзыв по заказу " + r.id + " уже есть ответ (с сайта) — не дублируем", {{"node", r.node}});
    return;
  }
  std::string text = review ? review->text : std::string();
  // Templates are keyed by the star count as text: a 4-star review uses the entry "4".
  std::string tmpl = utf8::trim(json::str(x_.settings.object("review_reply_texts"), std::to_string(r.stars)));
  std::string reply;
  // The AI is asked first. A HubError or a blank answer falls through to the template below; with
  // no template either, nothing is sent.
  if (x_.settings.flag("review_reply_ai")) {
    try {
      Json answer = x_.assistant.ai_review({{"stars", r.stars},
                                       {"review", utf8::cut(text, 1000)},
                                       {"buyer", utf8::cut(r.buyer, 120)},
                                       {"lot", ""},
                                       {"notes", utf8::cut(x_.settings.text("ai_notes"), 2000)}});
      reply = json::str(answer, "reply");
    } catch (const HubError& e) {
      x_.log.log("warn", "ИИ не ответил на отзыв: " + e.message());
    }
  }
  if (utf8::is_blank(reply) && !tmpl.empty()) reply = textvars::render(tmpl, _vars(r), x_.now());
  // A public reply is plain text: pauses and pictures go, $new becomes a space.
  std::string plain;
  // "Thanks! $new Come back" gives the text parts "Thanks!" and "Come back", joined again as
  // "Thanks! Come back".
  for (auto& part : textvars::split_entities(reply))
    if (part.kind == textvars::Part::Kind::text) plain += (plain.empty() ? "" : " ") + part.value;
  plain = utf8::trim(plain);
  if (plain.empty()) return;
  // A plain false from send_review keeps the default reason, an exception replaces it with its own
  // text, and both end in the same warning.
  bool sent = false;
  std::string why = "площадка отказала";
  try {
    sent = x_.market.send_review(r.id, plain, r.stars);
  } catch (const funpay::AccountHalt&) {
    throw;
  } catch (const std::exception& e) {
    why = e.what();
  }
  if (!sent) {
    x_.log.log("warn", "Ответ на отзыв " + r.id + " не ушёл: " + why);
    return;
  }
  _remember("reviewed", r.id, KEEP);
  x_.log.log("reply", "Ответили на отзыв " + stars_text(r.stars) + " по заказу " + r.id + ": " + utf8::cut(plain, 100),
             {{"node", r.node}});
}

}  // namespace zf
