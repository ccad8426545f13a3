/*
 * Turns what the marketplace's runner reports into handled messages and throttled replies. A poll
 * passes changed objects to the contact and message handlers, which compare message ids with the
 * last one seen and send the newest buyer text down a chain of steps; a step that claims the text
 * ends the chain. Keyword and AI replies go through a per-chat throttle and leave at once or wait
 * in a queue, which moves only when flush_delayed is called. The pages buyers have open are
 * refreshed alongside, and their maps are the state shared with other threads under the mutex.
 */
#include "engine/chat.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/hub_error.h"
#include "base/files.h"
#include "base/log.h"
#include "base/numbers.h"
#include "base/text.h"
#include "engine/outbox.h"
#include "engine/textvars.h"

namespace zf {

using funpay::parse::ContactRow;
using funpay::parse::MessageRow;

namespace {

int64_t _to_id(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole string has to be a number that fits: "12a", an empty string and an overflow all give
  // 0, which callers treat as no id.
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

std::string _or(const std::string& a, const std::string& b) { return a.empty() ? b : a; }

// The offer id of a lot link: the digits after "offer?id=".
std::string _offer_id(const std::string& link) {
  auto p = link.find("offer?id=");
  if (p == std::string::npos) return {};
  size_t b = p + 9, e = b;
  while (e < link.size() && link[e] >= '0' && link[e] <= '9') ++e;
  return link.substr(b, e - b);
}

std::string _first_word(const std::string& text) {
  // Decoded to code points so that a space of several bytes is recognised too; "#Status please"
  // gives "#status".
  std::u32string u = utf8::decode(utf8::lower(utf8::trim(text)));
  size_t e = 0;
  while (e < u.size() && !utf8::is_space(u[e])) ++e;
  return utf8::encode(std::u32string_view(u).substr(0, e));
}

}  // namespace

ChatHandler::ChatHandler(AccountContext& x) : x_(x) {}

double ChatHandler::_now() const { return x_.now(); }
const EngineOptions& ChatHandler::_opt() const { return x_.options; }

// ---------------------------------------------------------------- poll

void ChatHandler::poll() {
  auto& m = x_.market;
  _poll_viewing(_now());
  std::vector<std::string> watched;
  if (hooks.questionnaire_nodes) {
    watched = hooks.questionnaire_nodes();
    // Bounds the number of chats asked for in one poll; the hook's order decides which ones stay.
    if (watched.size() > _opt().QUESTIONNAIRE_POLLED) watched.resize(_opt().QUESTIONNAIRE_POLLED);
  }
  auto objects = m.poll_objects(tags_, watched);
  try {
    for (auto& obj : objects) {
      if (x_.life.stopping()) return;
      std::string type = json::str(obj, "type");
      const Json& data = obj["data"];
      if (type == "orders_counters") {
        double seller = json::num(data, "seller", 0);
        // The first count after a start also counts as growth, so orders that were already open
        // get a sweep. A fall lowers the baseline: 3, 2, 3 reports growth again on the last step.
        bool grew = !sellers_count_ || seller > *sellers_count_;
        sellers_count_ = seller;
        if (grew && x_.account.flag("orders_on") && hooks.orders_grew) hooks.orders_grew();
      } else if (type == "chat_bookmarks") {
        _handle_contacts(funpay::parse::contacts(json::str(data, "html"), m.base()));
      } else if (type == "chat_node") {
        // The id may arrive as a string or a number; both must end up as the same text, since it
        // keys the per-chat maps and the seen ids.
        std::string node = obj["id"].is_string() ? obj["id"].get<std::string>() : json::dump(obj["id"]);
        Json items = data.is_object() && data.contains("messages") ? data["messages"] : Json::array();
        _handle_messages(node, funpay::parse::messages(items, m.user_id(), m.base()), "");
      }
    }
  } catch (...) {
    // The next poll asks for the full state of everything this one may have half handled.
    tags_.erase("orders_counters");
    tags_.erase("chat_bookmarks");
    // The tag key is the object type and the chat id joined by a colon.
    for (auto& n : watched) tags_.erase("chat_node:" + n);
    throw;
  }
}

void ChatHandler::_handle_contacts(const std::vector<ContactRow>& contacts) {
  for (auto& ct : contacts) {
    // A stop is honoured between chats.
    if (x_.life.stopping()) return;
    const std::string* raw = ct.data.find("node-msg");
    int64_t last_msg = raw ? _to_id(*raw) : 0;
    int64_t known = x_.seen.last_msg(ct.node).value_or(0);
    // The marketplace leaves a chat unflagged for a while after the seller's reply; the id catches a quick
    // second question.
    if (!ct.unread && last_msg <= known) continue;
    _handle_messages(ct.node, x_.market.chat_messages(ct.node), ct.name);
  }
}

bool ChatHandler::_manual(const std::string& node, double now) const {
  auto it = manual_until_.find(node);
  // An expired entry stays in the map and simply counts as no pause.
  return it != manual_until_.end() && it->second > now;
}

void ChatHandler::_handle_messages(const std::string& node, const std::vector<MessageRow>& msgs,
                                   const std::string& name) {
  double now = _now();
  // No stored id means the chat was never seen. The last id is then 0, so the whole history counts
  // as new messages.
  auto known = x_.seen.last_msg(node);
  bool is_new = !known;
  int64_t last = known.value_or(0);
  const MessageRow* buyer_msg = nullptr;
  std::vector<const MessageRow*> system;
  int64_t own = 0, top = last;
  bool any = false;
  for (auto& m : msgs) {
    any = true;
    // Taken over every message, including those without text, so that none of them comes up as new
    // again.
    top = std::max(top, m.id);
    if (m.id <= last) continue;
    if (m.mine) ++own;
    else if (m.system && !m.text.empty()) system.push_back(&m);
    else if (!m.system && !m.text.empty()) buyer_msg = &m;
  }

  if (own > 0) {
    x_.state.set("seller_seen_at", now);
    // The outbox tells how many of these messages the program sent itself. Three own messages with
    // two sent leave one typed by the seller on the site, which starts the pause.
    int64_t sent = x_.outbox.take_sent(node, own);
    // In a chat seen for the first time the seller's messages may be old history, so they start no
    // pause.
    if (last != 0 && own > sent) {
      if (!_manual(node, now))
        x_.log.log("info",
               "В чате " + node + " пишут с сайта — автоответ в нём на паузе " +
                   std::to_string(static_cast<long long>(_opt().MANUAL_PAUSE / 60)) + " мин",
               {{"node", node}});
      // Every further message by hand pushes the end of the pause forward; the log line above is
      // written only when no pause is running.
      manual_until_[node] = now + _opt().MANUAL_PAUSE;
    }
  }

  // Noted before any hook or reply below can throw: the next poll rereads the chat after a
  // failure, and these ids keep its messages from being handled twice.
  if (any) x_.seen.note_msg(node, top);

  if (hooks.system)
    for (auto* m : system) hooks.system(node, m->text, name);

  if (!buyer_msg) return;
  const std::string& text = buyer_msg->text;
  if (buyer_msg->author > 0) {
    buyer_ids_[node] = Buyer{buyer_msg->author, now};
    // Looked up before any reply is built, so the text variables can already name the lot.
    _viewing_now(node, now);
  }

  std::string who = _or(name, node);
  bool blocked = x_.catalogue.blacklisted(name);
  if (blocked) {
    x_.log.log("msg", who + ": " + utf8::cut(text, 140) + " (в ЧС)", {{"node", node}});
  } else {
    Event e = Event::line("msg", who + ": " + utf8::cut(text, 140), {{"node", node}});
    e.type = EventType::message;
    e.notify("Новое сообщение на FunPay", _or(name, "покупатель") + ": " + utf8::cut(text, 90));
    e.data = {{"account", x_.name},
              {"account_id", x_.aid},
              {"node", node},
              {"buyer", name},
              {"text", utf8::cut(text, 300)}};
    x_.log.publish(std::move(e));
    // A wake-up call ends the handling even when it was muted by the price floor or the repeat
    // limit.
    if (_wake(node, name, text)) return;
  }
  // A running questionnaire takes the answer even from a blacklisted buyer: the order waits for it.
  if (hooks.questionnaire_answer && hooks.questionnaire_answer(node, name, text)) return;
  if (blocked) return;
  if (_manual(node, now)) {
    x_.log.log("msg", who + ": продавец ведёт чат сам — не отвечаем", {{"node", node}});
    x_.seen.persist();
    return;
  }
  bool reply_on = x_.account.flag("reply_on");
  // The result is not used: a greeted buyer can still get the status, a code or an auto-reply to
  // the same message.
  if (reply_on) _greet(node, name, text, is_new);
  if (reply_on) {
    std::string word = _first_word(text);
    for (auto* kw : STATUS_KEYWORDS)
      if (word == kw) {
        // The status reply skips the auto-reply throttle, and the word ends the handling even when
        // no status text is set.
        _status_reply(node, name, text);
        return;
      }
  }
  if (hooks.code_command && hooks.code_command(node, name, text)) return;
  if (reply_on) _autoreply(node, name, text, msgs);
  x_.seen.persist();
}

// ---------------------------------------------------------------- wake-up, greeting, status

bool ChatHandler::_wake(const std::string& node, const std::string& name, const std::string& text) {
  std::string kw = utf8::lower(utf8::trim(x_.settings.text("wake_keyword")));
  if (kw.empty()) return false;
  std::string said = utf8::lower(utf8::trim(text));
  // Only the beginning has to match: the keyword "help" is also found in "Help, please".
  if (!said.starts_with(kw)) return false;

  double price = x_.sales.buyer_top_price(x_.aid, name);
  std::string who = _or(name, node);
  double floor = x_.settings.number("wake_min_price");
  // A floor of zero or less turns the price check off. With a floor of 100 and a top price of 50
  // the message is claimed but nobody is alerted.
  if (floor > 0 && price < floor) {
    x_.log.log("info",
           who + ": побудка ниже порога (" + numbers::fmt_g(price) + " < " + numbers::fmt_g(floor) + " ₽) — молчим",
           {{"node", node}});
    return true;
  }
  double now = _now();
  Json wake_at = x_.state.get("wake_at", Json::object());
  if (!wake_at.is_object()) wake_at = Json::object();
  // A chat without an entry gets a time far in the past, so its first call passes. Calls inside
  // the repeat window are claimed silently and do not extend it.
  if (now - json::num(wake_at, node, -1e18) < _opt().WAKE_REPEAT) return true;
  Json kept = Json::object();  // only entries still inside the repeat window matter
  for (auto& [n, t] : wake_at.items())
    if (t.is_number() && now - t.get<double>() < _opt().WAKE_REPEAT) kept[n] = t;
  kept[node] = now;
  // Saved before the alert goes out, so a failure further on does not ring again for the next
  // message.
  x_.state.set("wake_at", std::move(kept));
  Event e = Event::line("ask", who + " зовёт вас: " + utf8::cut(text, 120), {{"node", node}});
  e.type = EventType::wake;
  e.notify("🔔 ПОБУДКА: покупатель зовёт", _or(name, "покупатель") + ": " + utf8::cut(text, 80));
  e.data = {{"account", x_.name},
            {"account_id", x_.aid},
            {"node", node},
            {"buyer", name},
            {"text", utf8::cut(text, 300)},
            {"price", price > 0 ? Json(price) : Json(nullptr)}};
  x_.log.publish(std::move(e));
  try {
    x_.alerts.show_window();
  } catch (...) {
    // The window is a convenience; the notification already went out.
  }
  return true;
}

bool ChatHandler::_greet(const std::string& node, const std::string& name, const std::string& text, bool is_new) {
  std::string tmpl = x_.settings.text("greeting_text");
  if (!x_.settings.flag("greeting_on") || utf8::is_blank(tmpl)) return false;
  // The marketplace's notices to sellers come through the chat too.
  if (text.find("Уважаемые продавцы") != std::string::npos || text.find("Dear vendors") != std::string::npos)
    return false;
  if (x_.settings.flag("greeting_only_new") && !is_new) return false;

  // A negative setting counts as zero.
  double days = std::max(0.0, x_.settings.number("greeting_cooldown_days"));
  double cooldown = days * 86400;
  double now = _now();
  std::string key = "greeted:" + x_.aid;
  Json greeted = x_.state.get(key, Json::object());
  if (!greeted.is_object()) greeted = Json::object();
  // With a zero cooldown an entry blocks the greeting whatever its age, for as long as it is kept.
  if (greeted.contains(node) && (cooldown == 0 || now - json::num(greeted, node) < cooldown)) return false;

  std::string out = textvars::render_rich(tmpl, _vars(name, node, text), now);
  // Recorded before sending: a greeting that failed is not retried on the next message.
  double keep = 2 * std::max(cooldown, 86400.0);
  Json kept = Json::object();
  for (auto& [n, t] : greeted.items())
    if (n != node && t.is_number() && now - t.get<double>() <= keep) json::append_unique(kept, n, t);
  json::append_unique(kept, node, now);
  x_.state.set(key, std::move(kept));

  if (!x_.outbox.send_rich(node, out)) return false;
  ++x_.counters.replied;
  x_.log.log("reply", "Поприветствовали " + _or(name, node), {{"node", node}});
  return true;
}

void ChatHandler::_status_reply(const std::string& node, const std::string& name, const std::string& text) {
  std::string st = utf8::trim(x_.settings.text("status_text"));
  if (st.empty()) return;
  if (!x_.outbox.send_rich(node, textvars::render_rich(st, _vars(name, node, text), _now()))) return;
  ++x_.counters.replied;
  x_.log.log("reply", "Статус по команде для " + _or(name, node), {{"node", node}});
}

// ---------------------------------------------------------------- auto-replies and the throttle

void ChatHandler::_autoreply(const std::string& node, const std::string& name, const std::string& text,
                             const std::vector<MessageRow>& msgs) {
  std::string low = utf8::lower(text);
  std::string reply;
  bool matched = false, ai = false;
  for (auto& rule : x_.catalogue.rules()) {
    const Json kws = rule.value("keywords", Json::array());
    if (!kws.is_array()) continue;
    for (auto& kw : kws) {
      // An empty keyword would be found in every text and make its rule answer everything.
      if (!kw.is_string() || kw.get_ref<const std::string&>().empty()) continue;
      if (low.find(utf8::lower(kw.get<std::string>())) == std::string::npos) continue;
      matched = true;
      break;
    }
    // The first rule with a keyword anywhere in the text wins. If its reply is blank nothing is
    // sent, and the AI is not asked either, because the message counts as matched.
    if (matched) {
      reply = textvars::render_rich(json::str(rule, "reply"), _vars(name, node, text), _now());
      break;
    }
  }
  if (!matched && x_.settings.flag("ai_reply")) {
    reply = textvars::inert(_ai_reply(node, name, text, msgs));  // the model's words, never entities
    ai = true;
  }
  double now = _now();
  if (utf8::is_blank(reply) || !_can_reply(node, reply, now)) return;
  auto cd = cooldowns_.find(node);
  // The reply waits until the chat's cooldown ends. With a gap of 5, replies wanted at 100, 101
  // and 102 fall due at 100, 105 and 110, since each one moves the cooldown on from its own due
  // time.
  double due = now + std::max(0.0, cd == cooldowns_.end() ? 0.0 : cd->second - now);
  // Recorded before sending or queueing, so a waiting reply already counts for the next message's
  // limits.
  _note_reply(node, due, reply);
  // A wait no longer than the threshold is not worth queueing; such a reply leaves at once.
  if (due - now > _opt().DELAY_THRESHOLD) delayed_.push_back(Delayed{due, node, reply, ai});
  else _send_reply(node, reply, ai);
}

bool ChatHandler::_can_reply(const std::string& node, const std::string& text, double now) {
  auto& log = replied_[node];
  // Ages count from the due time, so a reply still waiting has a negative age and stays in the
  // list.
  std::erase_if(log, [&](auto& e) { return now - e.first >= _opt().REPLY_WINDOW; });
  for (auto& [due, t] : log)
    if (t == text && now - due < _opt().REPLY_COOLDOWN) return false;
  // Different texts are limited too: this caps the replies one chat gets within the window.
  return log.size() < _opt().REPLY_FLOOD;
}

void ChatHandler::_note_reply(const std::string& node, double due, const std::string& text) {
  replied_[node].emplace_back(due, text);
  cooldowns_[node] = due + _opt().REPLY_GAP;
}

void ChatHandler::_send_reply(const std::string& node, const std::string& text, bool ai) {
  // A reply the outbox did not send is neither counted nor logged as an answer.
  if (!x_.outbox.send_rich(node, text)) return;
  ++x_.counters.replied;
  x_.log.log("reply", std::string(ai ? "ИИ ответил" : "Ответили") + " в чат " + node + ": " + utf8::cut(textvars::plain(text), 100),
         {{"node", node}});
}

void ChatHandler::flush_delayed(double now) {
  while (true) {
    // The queue is in order of arrival, not of due time, because each chat has its own cooldown;
    // the whole of it is searched each time.
    auto it = std::find_if(delayed_.begin(), delayed_.end(), [&](auto& d) { return d.due <= now; });
    if (it == delayed_.end()) return;
    Delayed d = std::move(*it);
    // Taken out before sending, so a reply that throws is dropped instead of being tried again on
    // the next flush.
    delayed_.erase(it);
    // Checked again here because the seller may have begun writing while the reply was waiting.
    if (_manual(d.node, now)) {
      x_.log.log("msg", "Отложенный ответ в чат " + d.node + " снят: продавец ведёт чат сам", {{"node", d.node}});
      continue;
    }
    try {
      // A halt of the account has to reach the caller, so it is caught ahead of the general
      // handler. Other errors cost only this reply, and the loop goes on to the next one due.
      _send_reply(d.node, d.text, d.ai);
    } catch (const funpay::AccountHalt&) {
      throw;
    } catch (const std::exception& e) {
      x_.log.log("warn", "Отложенный ответ в чат " + d.node + " не ушёл: " + e.what(), {{"node", d.node}});
    }
  }
}

std::string ChatHandler::_ai_reply(const std::string& node, const std::string& name, const std::string& text,
                                   const std::vector<MessageRow>& msgs) {
  Json history = Json::array();
  // The last eight messages: with 12 in the chat it starts at index 4. System and empty ones are
  // skipped afterwards, so fewer may be passed on.
  size_t from = msgs.size() > 8 ? msgs.size() - 8 : 0;
  for (size_t i = from; i < msgs.size(); ++i) {
    auto& m = msgs[i];
    if (m.text.empty() || m.system) continue;
    history.push_back({{"author", m.mine ? "seller" : "buyer"}, {"text", utf8::cut(m.text, 300)}});
  }
  Json payload = {{"message", utf8::cut(text, 2000)},
                  {"buyer", utf8::cut(_or(name, node), 120)},
                  {"chat_key", utf8::cut(node, 120)},
                  {"notes", utf8::cut(x_.settings.text("ai_notes"), 4000)},
                  {"lot", ""},
                  {"history", std::move(history)}};
  Json answer;
  try {
    answer = x_.assistant.ai_reply(payload);
  } catch (const HubError& e) {
    if (x_.assistant.ai_paused(e.code())) {
      // One notice an hour for all accounts: the limit is the hub's, not this chat's.
      if (x_.assistant.ai_notice_due(_now(), _opt().AI_NOTICE_EVERY))
        x_.log.log("warn", "ИИ-ответчик на паузе: " + e.message());
    } else {
      x_.log.log("warn", "ИИ-ответчик не ответил: " + e.message());
    }
    // An empty string makes the caller send nothing, so a failed request leaves the buyer without
    // an automatic answer.
    return {};
  }
  if (answer.is_null()) return {};  // no hub
  std::string reply = json::str(answer, "reply");
  // Only a confident, non-empty answer goes to the buyer. Otherwise the message becomes a question
  // for the seller, with the open lot attached, and the chat gets no reply.
  if (json::flag(answer, "confident", false) && !reply.empty()) return reply;
  x_.pending.add_question(x_.aid, node, _or(name, node), text, _or(json::str(answer, "reason"), "нужен ответ продавца"),
                      viewing_of(node));
  return {};
}

// ---------------------------------------------------------------- variables and viewing

Json ChatHandler::_vars(const std::string& name, const std::string& node, const std::string& text) {
  Json values = textvars::message_vars(name, node, text);
  const Json viewing = _viewing_vars(node);
  // Viewing values replace message values of the same key, and both replace the seller's variables
  // in the call below.
  for (auto& [k, v] : viewing.items()) values[k] = v;
  return x_.catalogue.seller_vars(values);
}

Json ChatHandler::_viewing_vars(const std::string& node) {
  Seen v;
  {
    // Copied out so the lock is free again below: _offer_title takes the same mutex and may make a
    // request.
    std::lock_guard lk(mu_);
    if (auto it = viewing_.find(node); it != viewing_.end()) v = it->second;
  }
  std::string title;
  if (!v.link.empty()) {
    title = x_.catalogue.lot_title(x_.aid, v.link);
    // The catalogue is asked first because this fallback may go to the marketplace. If both give
    // nothing, the marketplace's own text stands in for the title.
    if (title.empty()) title = _offer_title(v.link);
  }
  return {{"viewing", _or(title, v.text)}, {"viewing_full", v.text}, {"viewing_link", v.link}};
}

std::string ChatHandler::viewing_of(const std::string& node) const {
  Seen v;
  std::string cached;
  {
    std::lock_guard lk(mu_);
    auto it = viewing_.find(node);
    if (it == viewing_.end()) return {};
    v = it->second;
    // Only titles already fetched are used. Calling _offer_title here would make a request,
    // possibly from a thread other than the worker's.
    if (auto t = offer_titles_.find(_offer_id(v.link)); t != offer_titles_.end()) cached = t->second;
  }
  if (v.link.empty()) return v.text;
  std::string title = x_.catalogue.lot_title(x_.aid, v.link);
  return _or(_or(title, cached), v.text);
}

std::string ChatHandler::_offer_title(const std::string& link) {
  std::string offer = _offer_id(link);
  if (offer.empty()) return {};
  {
    std::lock_guard lk(mu_);
    if (auto it = offer_titles_.find(offer); it != offer_titles_.end()) return it->second;
  }
  std::string title;
  try {
    if (!x_.market.connected()) return {};
    title = x_.market.offer_title(offer);
  } catch (const funpay::AccountHalt&) {
    throw;
  } catch (const std::exception&) {
    return {};  // not remembered: the next text tries again
  }
  std::lock_guard lk(mu_);
  // An empty title that came without an error is remembered as well, so the same offer is not
  // requested for every text.
  offer_titles_[offer] = title;
  return title;
}

void ChatHandler::_store_viewing(const std::string& node, const std::optional<funpay::Viewing>* found, double now) {
  Seen v;
  v.at = now;
  // No answer for the buyer, an empty answer and a page that is not a lot all store an empty
  // entry. That clears the page seen before, and its time still counts as a fresh look.
  if (found && *found && (*found)->on_lot) {
    v.link = (*found)->link;
    v.text = (*found)->text;
  }
  std::lock_guard lk(mu_);
  viewing_[node] = std::move(v);
}

void ChatHandler::_poll_viewing(double now) {
  if (now - viewing_at_ < _opt().VIEWING_REFRESH) return;
  // Set before the request, so a failed one also waits a full interval.
  viewing_at_ = now;
  std::vector<int64_t> ids;
  std::vector<std::pair<std::string, int64_t>> chats;
  for (auto& [node, b] : buyer_ids_) {
    if (b.uid <= 0 || now - b.at >= _opt().VIEWING_ACTIVE) continue;
    // A buyer with two chats takes one place in the batch. Once the batch is full the loop goes
    // on, because later chats may belong to buyers already in it.
    if (std::find(ids.begin(), ids.end(), b.uid) == ids.end()) {
      if (ids.size() >= _opt().VIEWING_BATCH) continue;
      ids.push_back(b.uid);
    }
    chats.emplace_back(node, b.uid);
  }
  if (ids.empty()) return;
  std::map<int64_t, std::optional<funpay::Viewing>> seen;
  try {
    seen = x_.market.buyers_viewing(ids);
  } catch (const funpay::AccountHalt&) {
    throw;
  } catch (const std::exception&) {
    return;  // the next refresh tries again
  }
  for (auto& [node, uid] : chats) {
    // A buyer missing from the answer is stored as viewing nothing, so an old page does not
    // linger.
    auto it = seen.find(uid);
    _store_viewing(node, it == seen.end() ? nullptr : &it->second, now);
  }
}

void ChatHandler::_viewing_now(const std::string& node, double now) {
  {
    std::lock_guard lk(mu_);
    // A recent entry, from either kind of lookup, saves the request; an empty one counts too.
    if (auto it = viewing_.find(node); it != viewing_.end() && now - it->second.at < _opt().VIEWING_REFRESH) return;
  }
  // Only worth a request when some text can show it (the brace notation does not count).
  bool wanted = x_.settings.text("greeting_text").find("$viewing") != std::string::npos;
  if (!wanted)
    for (auto& rule : x_.catalogue.rules())
      if (json::str(rule, "reply").find("$viewing") != std::string::npos) {
        wanted = true;
        break;
      }
  if (!wanted) return;
  auto b = buyer_ids_.find(node);
  if (b == buyer_ids_.end() || b->second.uid <= 0) return;
  std::map<int64_t, std::optional<funpay::Viewing>> seen;
  try {
    seen = x_.market.buyers_viewing({b->second.uid});
  } catch (const funpay::AccountHalt&) {
    throw;
  } catch (const std::exception&) {
    // Nothing is stored on failure, so the buyer's next message tries again and the old entry
    // stays.
    return;
  }
  auto it = seen.find(b->second.uid);
  _store_viewing(node, it == seen.end() ? nullptr : &it->second, now);
}

}  // namespace zf
