#include "engine/chat.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/errors.h"
#include "base/files.h"
#include "base/log.h"
#include "base/numbers.h"
#include "base/text.h"
#include "engine/combine.h"
#include "engine/ledger.h"
#include "engine/textvars.h"
#include "engine/worker.h"
#include "hub/client.h"
#include "store/state.h"
#include "store/store.h"

namespace zf {

using funpay::parse::ContactRow;
using funpay::parse::MessageRow;

namespace {

int64_t _to_id(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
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
  std::u32string u = utf8::decode(utf8::lower(utf8::trim(text)));
  size_t e = 0;
  while (e < u.size() && !utf8::is_space(u[e])) ++e;
  return utf8::encode(std::u32string_view(u).substr(0, e));
}

}  // namespace

ChatHandler::ChatHandler(AccountWorker& worker) : w_(worker), c_(worker.c_) {}

double ChatHandler::_now() const { return c_.options.clock->now(); }
const EngineOptions& ChatHandler::_opt() const { return c_.options; }

// ---------------------------------------------------------------- poll

void ChatHandler::_poll() {
  auto s = w_.session();
  _poll_viewing(_now());
  std::vector<std::string> watched;
  if (hooks.questionnaire_nodes) {
    watched = hooks.questionnaire_nodes();
    if (watched.size() > _opt().QUESTIONNAIRE_POLLED) watched.resize(_opt().QUESTIONNAIRE_POLLED);
  }
  auto objects = funpay::poll_objects(*s, w_.tags_, watched);
  try {
    for (auto& obj : objects) {
      std::string type = json::str(obj, "type");
      const Json& data = obj["data"];
      if (type == "orders_counters") {
        double seller = json::num(data, "seller", 0);
        bool grew = !sellers_count_ || seller > *sellers_count_;
        sellers_count_ = seller;
        if (grew && w_.flag("orders_on")) w_._check_orders();
      } else if (type == "chat_bookmarks") {
        _handle_contacts(funpay::parse::contacts(json::str(data, "html"), s->base()));
      } else if (type == "chat_node") {
        std::string node = obj["id"].is_string() ? obj["id"].get<std::string>() : json::dump(obj["id"]);
        Json items = data.is_object() && data.contains("messages") ? data["messages"] : Json::array();
        _handle_messages(node, funpay::parse::messages(items, s->user_id(), s->base()), "");
      }
    }
  } catch (...) {
    // The next poll asks for the full state of everything this one may have half handled.
    w_.tags_.erase("orders_counters");
    w_.tags_.erase("chat_bookmarks");
    for (auto& n : watched) w_.tags_.erase("chat_node:" + n);
    throw;
  }
}

void ChatHandler::_handle_contacts(const std::vector<ContactRow>& contacts) {
  auto s = w_.session();
  for (auto& ct : contacts) {
    const std::string* raw = ct.data.find("node-msg");
    int64_t last_msg = raw ? _to_id(*raw) : 0;
    int64_t known = 0;
    {
      std::lock_guard lk(w_.seen_mu_);
      if (auto it = w_.seen_msgs_.find(ct.node); it != w_.seen_msgs_.end()) known = _to_id(it->second);
    }
    // The marketplace leaves a chat unflagged for a while after the seller's reply; the id catches a quick
    // second question.
    if (!ct.unread && last_msg <= known) continue;
    _handle_messages(ct.node, funpay::chat_messages(*s, ct.node), ct.name);
  }
}

bool ChatHandler::_manual(const std::string& node, double now) const {
  auto it = manual_until_.find(node);
  return it != manual_until_.end() && it->second > now;
}

void ChatHandler::_handle_messages(const std::string& node, const std::vector<MessageRow>& msgs,
                                   const std::string& name) {
  double now = _now();
  int64_t last = 0;
  bool is_new;
  {
    std::lock_guard lk(w_.seen_mu_);
    auto it = w_.seen_msgs_.find(node);
    is_new = it == w_.seen_msgs_.end();
    if (!is_new) last = _to_id(it->second);
  }
  const MessageRow* buyer_msg = nullptr;
  std::vector<const MessageRow*> system;
  int64_t own = 0, top = last;
  bool any = false;
  for (auto& m : msgs) {
    any = true;
    top = std::max(top, m.id);
    if (m.id <= last) continue;
    if (m.mine) ++own;
    else if (m.system && !m.text.empty()) system.push_back(&m);
    else if (!m.system && !m.text.empty()) buyer_msg = &m;
  }

  if (own > 0) {
    c_.state.set("seller_seen_at", now);
    int64_t sent;
    {
      std::lock_guard lk(sent_mu_);
      sent = sent_n_[node];
      sent_n_[node] = std::max<int64_t>(0, sent - own);
    }
    if (last != 0 && own > sent) {
      if (!_manual(node, now))
        w_.log("info",
               "В чате " + node + " пишут с сайта — автоответ в нём на паузе " +
                   std::to_string(static_cast<long long>(_opt().MANUAL_PAUSE / 60)) + " мин",
               {{"node", node}});
      manual_until_[node] = now + _opt().MANUAL_PAUSE;
    }
  }

  if (any) {
    std::lock_guard lk(w_.seen_mu_);
    auto it = w_.seen_msgs_.find(node);
    if (it == w_.seen_msgs_.end()) {
      w_.seen_msgs_[node] = std::to_string(top);
      w_.seen_msgs_order_.push_back(node);
    } else if (top > _to_id(it->second)) {
      it->second = std::to_string(top);
    }
  }

  if (hooks.system)
    for (auto* m : system) hooks.system(node, m->text);

  if (!buyer_msg) return;
  const std::string& text = buyer_msg->text;
  if (buyer_msg->author > 0) {
    buyer_ids_[node] = Buyer{buyer_msg->author, now};
    _viewing_now(node, now);
  }

  std::string who = _or(name, node);
  bool blocked = c_.blacklisted(name);
  w_.log("msg", who + ": " + utf8::cut(text, 140) + (blocked ? " (в ЧС)" : ""), {{"node", node}});
  if (!blocked) {
    c_.notify("Новое сообщение на FunPay", _or(name, "покупатель") + ": " + utf8::cut(text, 90), true);
    c_.emit("message", {{"account", w_.name()},
                        {"account_id", w_.aid()},
                        {"node", node},
                        {"buyer", name},
                        {"text", utf8::cut(text, 300)}});
    if (_wake(node, name, text)) return;
  }
  // A running questionnaire takes the answer even from a blacklisted buyer: the order waits for it.
  if (hooks.questionnaire_answer && hooks.questionnaire_answer(node, name, text)) return;
  if (blocked) return;
  if (_manual(node, now)) {
    w_.log("msg", who + ": продавец ведёт чат сам — не отвечаем", {{"node", node}});
    w_._persist();
    return;
  }
  bool reply_on = w_.flag("reply_on");
  if (reply_on) _greet(node, name, text, is_new);
  if (reply_on) {
    std::string word = _first_word(text);
    for (auto* kw : STATUS_KEYWORDS)
      if (word == kw) {
        _status_reply(node, name, text);
        return;
      }
  }
  if (hooks.code_command && hooks.code_command(node, name, text)) return;
  if (reply_on) _autoreply(node, name, text, msgs);
  w_._persist();
}

// ---------------------------------------------------------------- wake-up, greeting, status

bool ChatHandler::_wake(const std::string& node, const std::string& name, const std::string& text) {
  std::string kw = utf8::lower(utf8::trim(json::str(Json{{"v", c_.store.get("wake_keyword")}}, "v")));
  if (kw.empty()) return false;
  std::string said = utf8::lower(utf8::trim(text));
  if (!said.starts_with(kw)) return false;

  double price = 0;
  if (c_.ledger) {
    const Json rates = c_.ledger->rates();
    const Json rows = c_.ledger->rows(w_.aid());
    for (auto& [id, row] : rows.items())
      if (utf8::iequals(json::str(row, "buyer"), name))
        price = std::max(price, Ledger::_to_rub(json::num(row, "price"), json::str(row, "cur"), rates));
  }
  std::string who = _or(name, node);
  double floor = json::num(Json{{"v", c_.store.get("wake_min_price")}}, "v", 0);
  if (floor > 0 && price < floor) {
    w_.log("info",
           who + ": побудка ниже порога (" + numbers::fmt_g(price) + " < " + numbers::fmt_g(floor) + " ₽) — молчим",
           {{"node", node}});
    return true;
  }
  double now = _now();
  Json wake_at = c_.state.get("wake_at", Json::object());
  if (!wake_at.is_object()) wake_at = Json::object();
  if (now - json::num(wake_at, node, -1e18) < _opt().WAKE_REPEAT) return true;
  Json kept = Json::object();  // only entries still inside the repeat window matter
  for (auto& [n, t] : wake_at.items())
    if (t.is_number() && now - t.get<double>() < _opt().WAKE_REPEAT) kept[n] = t;
  kept[node] = now;
  c_.state.set("wake_at", std::move(kept));
  w_.log("ask", who + " зовёт вас: " + utf8::cut(text, 120), {{"node", node}});
  c_.notify("🔔 ПОБУДКА: покупатель зовёт", _or(name, "покупатель") + ": " + utf8::cut(text, 80), true);
  try {
    if (c_.show_window) c_.show_window();
  } catch (...) {
    // The window is a convenience; the notification already went out.
  }
  c_.emit("wake", {{"account", w_.name()},
                   {"account_id", w_.aid()},
                   {"node", node},
                   {"buyer", name},
                   {"text", utf8::cut(text, 300)},
                   {"price", price > 0 ? Json(price) : Json(nullptr)}});
  return true;
}

bool ChatHandler::_greet(const std::string& node, const std::string& name, const std::string& text, bool is_new) {
  Json on = c_.store.get("greeting_on");
  std::string tmpl = json::str(Json{{"v", c_.store.get("greeting_text")}}, "v");
  if (!(on.is_boolean() && on.get<bool>()) || utf8::is_blank(tmpl)) return false;
  // The marketplace's notices to sellers come through the chat too.
  if (text.find("Уважаемые продавцы") != std::string::npos || text.find("Dear vendors") != std::string::npos)
    return false;
  if (json::flag(Json{{"v", c_.store.get("greeting_only_new")}}, "v", false) && !is_new) return false;

  double days = std::max(0.0, json::num(Json{{"v", c_.store.get("greeting_cooldown_days")}}, "v", 0));
  double cooldown = days * 86400;
  double now = _now();
  std::string key = "greeted:" + w_.aid();
  Json greeted = c_.state.get(key, Json::object());
  if (!greeted.is_object()) greeted = Json::object();
  if (greeted.contains(node) && (cooldown == 0 || now - json::num(greeted, node) < cooldown)) return false;

  std::string out = textvars::render(tmpl, _vars(name, node, text), now);
  // Recorded before sending: a greeting that failed is not retried on the next message.
  double keep = 2 * std::max(cooldown, 86400.0);
  Json kept = Json::object();
  for (auto& [n, t] : greeted.items())
    if (n != node && t.is_number() && now - t.get<double>() <= keep) json::append_unique(kept, n, t);
  json::append_unique(kept, node, now);
  c_.state.set(key, std::move(kept));

  if (!send_rich(node, out)) return false;
  ++w_.replied;
  w_.log("reply", "Поприветствовали " + _or(name, node), {{"node", node}});
  return true;
}

void ChatHandler::_status_reply(const std::string& node, const std::string& name, const std::string& text) {
  std::string st = utf8::trim(json::str(Json{{"v", c_.store.get("status_text")}}, "v"));
  if (st.empty()) return;
  if (!send_rich(node, textvars::render(st, _vars(name, node, text), _now()))) return;
  ++w_.replied;
  w_.log("reply", "Статус по команде для " + _or(name, node), {{"node", node}});
}

// ---------------------------------------------------------------- auto-replies and the throttle

void ChatHandler::_autoreply(const std::string& node, const std::string& name, const std::string& text,
                             const std::vector<MessageRow>& msgs) {
  std::string low = utf8::lower(text);
  std::string reply;
  bool matched = false, ai = false;
  for (auto& rule : c_.rules()) {
    const Json kws = rule.value("keywords", Json::array());
    if (!kws.is_array()) continue;
    for (auto& kw : kws) {
      if (!kw.is_string() || kw.get_ref<const std::string&>().empty()) continue;
      if (low.find(utf8::lower(kw.get<std::string>())) == std::string::npos) continue;
      matched = true;
      break;
    }
    if (matched) {
      reply = textvars::render(json::str(rule, "reply"), _vars(name, node, text), _now());
      break;
    }
  }
  if (!matched && json::flag(Json{{"v", c_.store.get("ai_reply")}}, "v", false)) {
    reply = _ai_reply(node, name, text, msgs);
    ai = true;
  }
  double now = _now();
  if (utf8::is_blank(reply) || !_can_reply(node, reply, now)) return;
  auto cd = cooldowns_.find(node);
  double due = now + std::max(0.0, cd == cooldowns_.end() ? 0.0 : cd->second - now);
  _note_reply(node, due, reply);
  if (due - now > _opt().DELAY_THRESHOLD) delayed_.push_back(Delayed{due, node, reply, ai});
  else _send_reply(node, reply, ai);
}

bool ChatHandler::_can_reply(const std::string& node, const std::string& text, double now) {
  auto& log = replied_[node];
  std::erase_if(log, [&](auto& e) { return now - e.first >= _opt().REPLY_WINDOW; });
  for (auto& [due, t] : log)
    if (t == text && now - due < _opt().REPLY_COOLDOWN) return false;
  return log.size() < _opt().REPLY_FLOOD;
}

void ChatHandler::_note_reply(const std::string& node, double due, const std::string& text) {
  replied_[node].emplace_back(due, text);
  cooldowns_[node] = due + _opt().REPLY_GAP;
}

void ChatHandler::_send_reply(const std::string& node, const std::string& text, bool ai) {
  if (!send_rich(node, text)) return;
  ++w_.replied;
  w_.log("reply", std::string(ai ? "ИИ ответил" : "Ответили") + " в чат " + node + ": " + utf8::cut(text, 100),
         {{"node", node}});
}

void ChatHandler::_flush_delayed(double now) {
  while (true) {
    auto it = std::find_if(delayed_.begin(), delayed_.end(), [&](auto& d) { return d.due <= now; });
    if (it == delayed_.end()) return;
    Delayed d = std::move(*it);
    delayed_.erase(it);
    if (_manual(d.node, now)) {
      w_.log("msg", "Отложенный ответ в чат " + d.node + " снят: продавец ведёт чат сам", {{"node", d.node}});
      continue;
    }
    try {
      _send_reply(d.node, d.text, d.ai);
    } catch (const funpay::AccountHalt&) {
      throw;
    } catch (const std::exception& e) {
      w_.log("warn", "Отложенный ответ в чат " + d.node + " не ушёл: " + e.what(), {{"node", d.node}});
    }
  }
}

std::string ChatHandler::_ai_reply(const std::string& node, const std::string& name, const std::string& text,
                                   const std::vector<MessageRow>& msgs) {
  if (!c_.hub) return {};
  Json history = Json::array();
  size_t from = msgs.size() > 8 ? msgs.size() - 8 : 0;
  for (size_t i = from; i < msgs.size(); ++i) {
    auto& m = msgs[i];
    if (m.text.empty() || m.system) continue;
    history.push_back({{"author", m.mine ? "seller" : "buyer"}, {"text", utf8::cut(m.text, 300)}});
  }
  Json payload = {{"message", utf8::cut(text, 2000)},
                  {"buyer", utf8::cut(_or(name, node), 120)},
                  {"chat_key", utf8::cut(node, 120)},
                  {"notes", utf8::cut(json::str(Json{{"v", c_.store.get("ai_notes")}}, "v"), 4000)},
                  {"lot", ""},
                  {"history", std::move(history)}};
  Json answer;
  try {
    answer = c_.hub->ai_reply(payload);
  } catch (const HubError& e) {
    if (HubClient::ai_paused(e.code())) {
      // One notice an hour for all accounts: the limit is the hub's, not this chat's.
      double now = _now(), prev = c_.ai_warned_at.load();
      while (now - prev > _opt().AI_NOTICE_EVERY) {
        if (c_.ai_warned_at.compare_exchange_weak(prev, now)) {
          w_.log("warn", "ИИ-ответчик на паузе: " + e.message());
          break;
        }
      }
    } else {
      w_.log("warn", "ИИ-ответчик не ответил: " + e.message());
    }
    return {};
  }
  std::string reply = json::str(answer, "reply");
  if (json::flag(answer, "confident", false) && !reply.empty()) return reply;
  c_.add_question(w_.aid(), node, _or(name, node), text, _or(json::str(answer, "reason"), "нужен ответ продавца"));
  return {};
}

// ---------------------------------------------------------------- sending

bool ChatHandler::send_rich(const std::string& node, const std::string& text) {
  auto parts = textvars::split_entities(text);
  bool sent = false;
  for (auto& part : parts) {
    switch (part.kind) {
      case textvars::Part::Kind::sleep:
        if (!w_._wait(part.seconds)) return sent;  // a stop ends the sending
        break;
      case textvars::Part::Kind::photo: {
        auto id = _photo_id(part.value);
        if (id && _send_image(node, *id)) sent = true;
        else w_.log("warn", "Картинка «" + part.value + "» не отправилась в чат " + node, {{"node", node}});
        break;
      }
      case textvars::Part::Kind::text:
        if (_say(node, part.value)) sent = true;
        break;
    }
  }
  return sent;
}

void ChatHandler::_count_sent(const std::string& node, int64_t delta) {
  std::lock_guard lk(sent_mu_);
  auto& n = sent_n_[node];
  n = std::max<int64_t>(0, n + delta);
}

int64_t ChatHandler::sent_n(const std::string& node) const {
  std::lock_guard lk(sent_mu_);
  auto it = sent_n_.find(node);
  return it == sent_n_.end() ? 0 : it->second;
}

bool ChatHandler::_say(const std::string& node, const std::string& text) {
  if (utf8::is_blank(text)) return false;
  auto s = w_.session();
  if (!s) return false;
  // Counted before the request: the message may come back in a poll before the answer arrives here.
  _count_sent(node, 1);
  std::pair<bool, std::string> r;
  try {
    r = funpay::send_message_ex(*s, node, text);
    if (!r.first && !r.second.empty() && w_._wait(_opt().SEND_RETRY)) r = funpay::send_message_ex(*s, node, text);
  } catch (...) {
    _count_sent(node, -1);
    throw;
  }
  if (r.first) return true;
  _count_sent(node, -1);
  w_.log("warn", "Сообщение в чат " + node + " не ушло: " + _or(r.second, "площадка отклонила"), {{"node", node}});
  return false;
}

bool ChatHandler::_service(const std::string& node, const std::string& text) {
  if (!c_.service_msgs()) return false;
  return _say(node, text);
}

bool ChatHandler::_send_image(const std::string& node, int64_t file_id) {
  auto s = w_.session();
  if (!s) return false;
  _count_sent(node, 1);
  bool ok;
  try {
    ok = funpay::send_image(*s, node, file_id);
  } catch (...) {
    _count_sent(node, -1);
    throw;
  }
  if (!ok) _count_sent(node, -1);
  return ok;
}

std::optional<int64_t> ChatHandler::_photo_id(const std::string& ref) {
  if (ref.empty()) return std::nullopt;
  if (std::all_of(ref.begin(), ref.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    int64_t id = _to_id(ref);  // a chat file already on the marketplace
    return id > 0 ? std::optional(id) : std::nullopt;
  }
  std::string name = ref;
  if (auto p = name.find_last_of("/\\"); p != std::string::npos) name = name.substr(p + 1);
  std::string key = "photo_ids:" + w_.aid();
  std::lock_guard lk(photo_mu_);
  Json known = c_.state.get(key, Json::object());
  if (!known.is_object()) known = Json::object();
  if (auto it = known.find(name); it != known.end() && it->is_number_integer()) return it->get<int64_t>();
  auto path = c_.image_path(name);
  if (!path) return std::nullopt;
  int64_t id;
  try {
    auto bytes = files::read(*path);
    if (!bytes) throw std::runtime_error("файл не читается");
    id = funpay::upload_chat_image(*w_.session(), *bytes, name);
  } catch (const funpay::AccountHalt&) {
    throw;
  } catch (const std::exception& e) {
    w_.log("warn", "Не удалось загрузить картинку " + name + ": " + e.what());
    return std::nullopt;
  }
  known = c_.state.get(key, Json::object());
  if (!known.is_object()) known = Json::object();
  known[name] = id;
  c_.state.set(key, std::move(known));
  return id;
}

// ---------------------------------------------------------------- variables and viewing

Json ChatHandler::_vars(const std::string& name, const std::string& node, const std::string& text) {
  Json values = textvars::message_vars(name, node, text);
  const Json viewing = _viewing_vars(node);
  for (auto& [k, v] : viewing.items()) values[k] = v;
  return c_.seller_vars(values);
}

Json ChatHandler::_viewing_vars(const std::string& node) {
  Seen v;
  {
    std::lock_guard lk(mu_);
    if (auto it = viewing_.find(node); it != viewing_.end()) v = it->second;
  }
  std::string title;
  if (!v.link.empty()) {
    title = c_.lot_title(w_.aid(), v.link);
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
    if (auto t = offer_titles_.find(_offer_id(v.link)); t != offer_titles_.end()) cached = t->second;
  }
  if (v.link.empty()) return v.text;
  std::string title = c_.lot_title(w_.aid(), v.link);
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
    auto s = w_.session();
    if (!s) return {};
    title = funpay::offer_title(*s, offer);
  } catch (const funpay::AccountHalt&) {
    throw;
  } catch (const std::exception&) {
    return {};  // not remembered: the next text tries again
  }
  std::lock_guard lk(mu_);
  offer_titles_[offer] = title;
  return title;
}

void ChatHandler::_store_viewing(const std::string& node, const std::optional<funpay::Viewing>* found, double now) {
  Seen v;
  v.at = now;
  if (found && *found && (*found)->on_lot) {
    v.link = (*found)->link;
    v.text = (*found)->text;
  }
  std::lock_guard lk(mu_);
  viewing_[node] = std::move(v);
}

void ChatHandler::_poll_viewing(double now) {
  if (now - viewing_at_ < _opt().VIEWING_REFRESH) return;
  viewing_at_ = now;
  std::vector<int64_t> ids;
  std::vector<std::pair<std::string, int64_t>> chats;
  for (auto& [node, b] : buyer_ids_) {
    if (b.uid <= 0 || now - b.at >= _opt().VIEWING_ACTIVE) continue;
    if (std::find(ids.begin(), ids.end(), b.uid) == ids.end()) {
      if (ids.size() >= _opt().VIEWING_BATCH) continue;
      ids.push_back(b.uid);
    }
    chats.emplace_back(node, b.uid);
  }
  if (ids.empty()) return;
  std::map<int64_t, std::optional<funpay::Viewing>> seen;
  try {
    seen = funpay::buyers_viewing(*w_.session(), ids);
  } catch (const funpay::AccountHalt&) {
    throw;
  } catch (const std::exception&) {
    return;  // the next refresh tries again
  }
  for (auto& [node, uid] : chats) {
    auto it = seen.find(uid);
    _store_viewing(node, it == seen.end() ? nullptr : &it->second, now);
  }
}

void ChatHandler::_viewing_now(const std::string& node, double now) {
  {
    std::lock_guard lk(mu_);
    if (auto it = viewing_.find(node); it != viewing_.end() && now - it->second.at < _opt().VIEWING_REFRESH) return;
  }
  // Only worth a request when some text can show it (the brace notation does not count).
  bool wanted = json::str(Json{{"v", c_.store.get("greeting_text")}}, "v").find("$viewing") != std::string::npos;
  if (!wanted)
    for (auto& rule : c_.rules())
      if (json::str(rule, "reply").find("$viewing") != std::string::npos) {
        wanted = true;
        break;
      }
  if (!wanted) return;
  auto b = buyer_ids_.find(node);
  if (b == buyer_ids_.end() || b->second.uid <= 0) return;
  std::map<int64_t, std::optional<funpay::Viewing>> seen;
  try {
    seen = funpay::buyers_viewing(*w_.session(), {b->second.uid});
  } catch (const funpay::AccountHalt&) {
    throw;
  } catch (const std::exception&) {
    return;
  }
  auto it = seen.find(b->second.uid);
  _store_viewing(node, it == seen.end() ? nullptr : &it->second, now);
}

}  // namespace zf
