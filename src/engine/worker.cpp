#include "engine/worker.h"

#include <algorithm>
#include <chrono>

#include "base/log.h"
#include "base/numbers.h"
#include "base/text.h"
#include "base/threads.h"
#include "engine/chat.h"
#include "engine/combine.h"
#include "engine/orders.h"
#include "engine/questionnaire.h"
#include "hub/crash.h"
#include "store/journal.h"
#include "store/state.h"
#include "store/store.h"

namespace zf {

using funpay::Challenge;
using funpay::NetworkError;
using funpay::SessionExpired;

bool is_closed_status(const std::string& status) {
  std::string s = utf8::lower(status);
  for (auto* w : CLOSED_STATUSES)
    if (s.find(w) != std::string::npos) return true;
  return false;
}

namespace {

std::string _display_name(const Json& acc) {
  std::string n = json::str(acc, "name");
  return n.empty() ? "Аккаунт" : n;
}

std::string _host_of(const std::string& base) {
  auto p = base.find("://");
  std::string rest = p == std::string::npos ? base : base.substr(p + 3);
  auto end = rest.find_first_of("/:");
  return end == std::string::npos ? rest : rest.substr(0, end);
}

}  // namespace

AccountWorker::AccountWorker(Combine& combine, Json account)
    : started_at(combine.options.clock->now()),
      c_(combine),
      aid_(json::str(account, "id")),
      name_(_display_name(account)),
      acc_(std::move(account)) {
  chat_ = std::make_unique<ChatHandler>(*this);
  orders_ = std::make_unique<OrderDesk>(*this);
  quest_ = std::make_unique<Questionnaires>(*this);
  chat_->hooks.questionnaire_nodes = [this] { return quest_->nodes(); };
  chat_->hooks.questionnaire_answer = [this](const std::string& node, const std::string&, const std::string& text) {
    return quest_->_questionnaire_answer(node, text);
  };
  last_cats_ = started_at;
  Json orders = c_.state.get("seen_orders:" + aid_, Json::object());
  if (orders.is_array()) {
    // An earlier build kept a plain list of ids.
    for (auto& id : orders)
      if (id.is_string()) seen_orders_[id.get<std::string>()] = started_at;
  } else if (orders.is_object()) {
    for (auto& [id, t] : orders.items()) seen_orders_[id] = t.is_number() ? t.get<double>() : started_at;
  }
  Json msgs = c_.state.get("seen_msgs:" + aid_, Json::object());
  if (msgs.is_object()) {
    for (auto& [node, id] : msgs.items()) {
      if (seen_msgs_.emplace(node, id.is_string() ? id.get<std::string>() : json::dump(id)).second)
        seen_msgs_order_.push_back(node);
    }
  }
}

AccountWorker::~AccountWorker() {
  request_stop();
  if (thread_.joinable()) thread_.join();
}

void AccountWorker::start() {
  thread_ = spawn_thread("zf-" + name_, [this] {
    try {
      _run();
    } catch (...) {
      finished_ = true;
      throw;
    }
    finished_ = true;
  });
}

void AccountWorker::request_stop() {
  stop_.request_stop();
  {
    std::lock_guard lk(wake_mu_);
    resume_flag_ = true;
  }
  wake_.notify_all();
}

void AccountWorker::resume() {
  {
    std::lock_guard lk(wake_mu_);
    resume_flag_ = true;
  }
  wake_.notify_all();
  _set_status("running", "продолжаем после проверки");
}

void AccountWorker::set_account(Json account) {
  std::lock_guard lk(mu_);
  acc_ = std::move(account);
}

Json AccountWorker::account() const {
  std::lock_guard lk(mu_);
  return acc_;
}

bool AccountWorker::flag(const char* name) const {
  std::lock_guard lk(mu_);
  auto it = acc_.find(name);
  return it == acc_.end() || !it->is_boolean() || it->get<bool>();
}

std::shared_ptr<funpay::FunPaySession> AccountWorker::session() const {
  std::lock_guard lk(mu_);
  return session_;
}

Json AccountWorker::log(const std::string& kind, const std::string& text, const Json& extra) {
  return c_.journal.add(kind, text, name_, extra);
}

std::string AccountWorker::status() const {
  std::lock_guard lk(mu_);
  return status_;
}

void AccountWorker::_set_status(const std::string& status, const std::string& detail) {
  std::lock_guard lk(mu_);
  status_ = status;
  detail_ = detail;
}

double AccountWorker::_now() const { return c_.options.clock->now(); }

double AccountWorker::_jitter(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }

bool AccountWorker::_wait(double seconds) {
  auto real = std::chrono::duration<double>(std::max(seconds, 0.0) / c_.options.time_scale);
  std::unique_lock lk(wake_mu_);
  wake_.wait_for(lk, stop_.get_token(), real, [] { return false; });
  return !stop_.stop_requested();
}

void AccountWorker::_run() {
  std::string key = c_.store.account_key(aid_);
  if (key.empty()) {
    _set_status("error", "нет golden_key");
    return;
  }
  funpay::SessionOptions so = c_.options.session;
  so.base = c_.funpay_base;
  so.proxy = c_.store.account_proxy(aid_);
  double backoff = c_.options.BACKOFF_START;
  while (!stopping()) {
    try {
      {
        std::lock_guard lk(mu_);
        if (!session_) session_ = std::make_shared<funpay::FunPaySession>(key, so);
      }
      _boot();
      backoff = c_.options.BACKOFF_START;
      _loop();
      return;
    } catch (const SessionExpired& e) {
      _set_status("expired", e.what());
      log("error", "Сессия FunPay протухла — обновите golden_key", {{"level", "err"}});
      c_.notify("Сессия FunPay протухла", name_ + ": обновите golden_key в настройках", true);
      c_.emit("trouble", {{"account", name_},
                          {"account_id", aid_},
                          {"text", "Сессия FunPay протухла — обновите golden_key в комбайне"}});
      return;
    } catch (const Challenge& e) {
      _challenge_pause(e);
    } catch (const NetworkError& e) {
      _set_status("network", e.what());
      log("warn", std::string("Сеть: ") + e.what() + ". Повтор через " + numbers::fmt_g(backoff) + " с");
      if (!_wait(backoff)) return;
      backoff = std::min(backoff * 2, c_.options.BACKOFF_MAX);
    } catch (const std::exception& e) {
      ++errors;
      _set_status("error", utf8::cut(e.what(), 200));
      log::get("zf.engine")->error("Аккаунт {}: необработанная ошибка: {}", name_, e.what());
      log("error", std::string("Ошибка: ") + e.what(), {{"level", "err"}});
      crash::report("worker:" + name_, e);
      if (!_wait(c_.options.ERROR_RETRY)) return;
    }
  }
}

void AccountWorker::_boot() {
  _set_status("starting", "вход");
  auto s = session();
  auto app = s->bootstrap();
  log("info", "Вход выполнен, id " + std::to_string(app.userId));
  refresh_categories();
  _baseline();
  size_t n;
  {
    std::lock_guard lk(mu_);
    n = categories_.size();
  }
  _set_status("running", "категорий: " + std::to_string(n));
  log("info", "Категорий с лотами: " + std::to_string(n));
}

void AccountWorker::refresh_categories() {
  auto s = session();
  if (!s) return;
  auto cats = funpay::my_categories(*s, c_.games_map());
  Json stored = c_.state.get("next_raise:" + aid_, Json::object());
  std::lock_guard lk(mu_);
  for (auto& cat : cats) {
    if (next_raise_.count(cat.node_id)) continue;  // times from before a pause stay
    next_raise_[cat.node_id] = json::num(stored, cat.node_id, 0);
  }
  categories_ = std::move(cats);
  if (status_ == "running") detail_ = "категорий: " + std::to_string(categories_.size());
}

void AccountWorker::_baseline() {
  if (c_.state.has("baseline:" + aid_)) return;
  size_t orders_read = 0, chats = 0;
  try {
    auto s = session();
    auto rows = funpay::sales(*s, c_.options.BASELINE_PAGES);
    orders_read = rows.size();
    for (auto& r : rows) {
      _mark_seen(r.id);
      if (!utf8::trim(r.status).empty() && !is_closed_status(r.status))
        c_.add_pending(aid_, r.to_json(), std::nullopt, "оплачен до подключения комбайна — проверьте вручную", true);
    }
    auto contacts = funpay::contacts(*s);
    chats = contacts.size();
    std::lock_guard lk(seen_mu_);
    for (auto& ct : contacts) {
      const std::string* raw = ct.data.find("node-msg");
      long long id = 0;
      if (raw) try {
          id = std::stoll(*raw);
        } catch (...) {
        }
      auto it = seen_msgs_.find(ct.node);
      long long known = 0;
      if (it != seen_msgs_.end()) try {
          known = std::stoll(it->second);
        } catch (...) {
        }
      if (it == seen_msgs_.end()) {
        seen_msgs_[ct.node] = std::to_string(id);
        seen_msgs_order_.push_back(ct.node);
      } else if (id > known) {
        it->second = std::to_string(id);
      }
    }
  } catch (const funpay::AccountHalt&) {
    throw;
  } catch (const std::exception& e) {
    log("warn", std::string("Не удалось снять снимок истории: ") + e.what());
    return;
  }
  c_.state.set("baseline:" + aid_, _now());
  _persist();
  log("info", "Снимок истории: продаж " + std::to_string(orders_read) + ", чатов " + std::to_string(chats) +
                  " — реагируем только на новое");
}

double AccountWorker::_poll_interval(double now) {
  Json setting = c_.store.get("poll_seconds");
  double base = setting.is_number() ? setting.get<double>() : 0;
  if (base == 0) base = 4;
  double interval = std::max(base, 3.0) + _jitter(0, 1.5);
  return now < penalty_until_ ? interval * 2 : interval;
}

void AccountWorker::_loop() {
  while (!stopping()) {
    double now = _now();
    if (flag("raise_on")) _raise_step(now);
    if (now - last_poll_ >= _poll_interval(now)) {
      _poll();
      last_poll_ = _now();
    }
    _flush_delayed(now);
    if (flag("orders_on") && now - last_orders_ >= c_.options.ORDERS_SWEEP) {
      last_orders_ = now;
      _check_orders();
    }
    if (now - last_sras_ >= c_.options.SRAS_EVERY) {
      last_sras_ = now;
      _check_sras();
    }
    if (now - last_cats_ >= c_.options.CATS_EVERY) {
      last_cats_ = now;
      try {
        std::vector<std::string> before;
        {
          std::lock_guard lk(mu_);
          for (auto& cat : categories_) before.push_back(cat.node_id);
        }
        refresh_categories();
        std::vector<std::string> fresh;
        {
          std::lock_guard lk(mu_);
          for (auto& cat : categories_)
            if (std::find(before.begin(), before.end(), cat.node_id) == before.end() && fresh.size() < 5)
              fresh.push_back(cat.title);
        }
        if (!fresh.empty()) {
          std::string joined;
          for (auto& t : fresh) joined += (joined.empty() ? "" : ", ") + t;
          log("info", "Новые категории с лотами (созданы на FunPay): " + joined);
        }
      } catch (const funpay::AccountHalt&) {
        throw;
      } catch (const std::exception& e) {
        log::get("zf.engine")->warn("Категории не перечитались: {}", e.what());
      }
    }
    if (!_wait(c_.options.TICK)) return;
  }
}

void AccountWorker::_raise_step(double now) {
  funpay::Category due;
  bool found = false;
  {
    std::lock_guard lk(mu_);
    for (auto& cat : categories_) {
      if (cat.game_id.empty()) continue;  // never raised without a game id
      auto it = next_raise_.find(cat.node_id);
      if (it == next_raise_.end() || it->second <= now) {
        due = cat;
        found = true;
        break;
      }
    }
  }
  if (!found) return;
  auto result = funpay::raise_category(*session(), due.game_id, due.node_id);
  double next;
  if (result.ok) {
    ++raised;
    next = now + c_.options.RAISE_PERIOD + _jitter(60, 600);
    log("raise", "Подняли «" + due.title + "»: " + (result.msg.empty() ? "ок" : result.msg), {{"node", due.node_id}});
  } else {
    double wait = result.wait > 0 ? static_cast<double>(result.wait) : c_.options.NO_WAIT_NAMED;
    next = now + wait + _jitter(20, 120);
    log("raise_wait",
        "«" + due.title + "»: " + (result.msg.empty() ? "подождать" : result.msg) + " → через " +
            std::to_string(static_cast<long long>(wait / 60)) + " мин",
        {{"node", due.node_id}});
  }
  {
    std::lock_guard lk(mu_);
    next_raise_[due.node_id] = next;
  }
  _persist();
}

int AccountWorker::raise_now() {
  std::lock_guard lk(mu_);
  for (auto& cat : categories_) next_raise_[cat.node_id] = 0;
  return static_cast<int>(categories_.size());
}

void AccountWorker::_check_sras() {
  std::string text;
  try {
    text = funpay::sras_info(*session());
  } catch (const funpay::AccountHalt&) {
    throw;
  } catch (const std::exception& e) {
    log::get("zf.engine")->debug("Ограничения рейтинга не прочитаны: {}", e.what());
    return;
  }
  if (text.empty()) return;
  std::string key = "sras:" + aid_;
  Json stored = c_.state.get(key);
  if (stored.is_null()) {
    c_.state.set(key, text);  // the first reading is the reference
    return;
  }
  if (stored.is_string() && stored.get<std::string>() == text) return;
  c_.state.set(key, text);
  bool lifted = text.find("нет никаких ограничений") != std::string::npos;
  if (lifted) {
    log("info", "Ограничения рейтинга сняты: " + utf8::cut(text, 300), {{"level", nullptr}});
  } else {
    log("warn", "Изменились ограничения рейтинга: " + utf8::cut(text, 300), {{"level", "err"}});
  }
  c_.notify("FunPay: ограничения рейтинга", std::string(lifted ? "Сняты" : "Изменились") + " — подробности в журнале",
            !lifted);
  c_.emit("sras", {{"account", name_},
                   {"account_id", aid_},
                   {"text", (lifted ? "Сняты: " : "") + utf8::cut(text, 400)}});
}

void AccountWorker::_challenge_pause(const Challenge& ch) {
  // Cleared before the status shows the pause, so a "Продолжить" pressed right after it is never lost.
  {
    std::lock_guard lk(wake_mu_);
    resume_flag_ = false;
  }
  _set_status("challenge", "FunPay попросил проверку (" + std::to_string(ch.status()) + ")");
  log("warn", "FunPay вернул проверку — работа на паузе до нажатия «Продолжить»", {{"level", "err"}});
  c_.emit("trouble", {{"account", name_},
                      {"account_id", aid_},
                      {"text", "FunPay попросил подтвердить, что вы человек — откройте комбайн и нажмите «Продолжить»"}});
  c_.notify("FunPay попросил подтвердить, что вы человек",
            name_ + ": откройте " + _host_of(c_.funpay_base.empty() ? funpay::default_base() : c_.funpay_base) +
                " в браузере, пройдите проверку и нажмите «Продолжить» в комбайне",
            true);
  {
    std::unique_lock lk(wake_mu_);
    // No request of any kind leaves this account until the seller resumes or stops it.
    while (!resume_flag_ && !stop_.stop_requested())
      wake_.wait_for(lk, stop_.get_token(), std::chrono::seconds(1), [this] { return resume_flag_; });
  }
  penalty_until_ = _now() + c_.options.POLL_PENALTY;
  tags_.clear();
}

void AccountWorker::_mark_seen(const std::string& order_id) {
  std::lock_guard lk(seen_mu_);
  seen_orders_[order_id] = _now();
}

void AccountWorker::_forget_seen(const std::string& order_id) {
  std::lock_guard lk(seen_mu_);
  seen_orders_.erase(order_id);
}

bool AccountWorker::_seen(const std::string& order_id) const {
  std::lock_guard lk(seen_mu_);
  return seen_orders_.count(order_id) > 0;
}

void AccountWorker::_persist() {
  Json orders = Json::object(), msgs = Json::object(), raise = Json::object();
  {
    std::lock_guard lk(seen_mu_);
    if (seen_orders_.size() > c_.options.SEEN_ORDERS_KEEP) {
      std::vector<std::pair<double, std::string>> by_time;
      for (auto& [id, t] : seen_orders_) by_time.emplace_back(t, id);
      size_t drop = by_time.size() - c_.options.SEEN_ORDERS_KEEP;
      std::nth_element(by_time.begin(), by_time.begin() + static_cast<long>(drop), by_time.end());
      for (size_t i = 0; i < drop; ++i) seen_orders_.erase(by_time[i].second);
    }
    while (seen_msgs_order_.size() > c_.options.SEEN_MSGS_KEEP) {
      seen_msgs_.erase(seen_msgs_order_.front());
      seen_msgs_order_.pop_front();
    }
    for (auto& [id, t] : seen_orders_) json::append_unique(orders, id, t);
    for (auto& node : seen_msgs_order_) json::append_unique(msgs, node, seen_msgs_[node]);
  }
  {
    std::lock_guard lk(mu_);
    for (auto& [node, t] : next_raise_) json::append_unique(raise, node, t);
  }
  c_.state.update({{"seen_orders:" + aid_, std::move(orders)},
                   {"seen_msgs:" + aid_, std::move(msgs)},
                   {"next_raise:" + aid_, std::move(raise)}});
}

Json AccountWorker::snapshot() const {
  std::lock_guard lk(mu_);
  Json cats = Json::array();
  for (auto& cat : categories_) {
    Json j = cat.to_json();
    auto it = next_raise_.find(cat.node_id);
    j["next_raise"] = it == next_raise_.end() ? 0.0 : it->second;
    cats.push_back(std::move(j));
  }
  auto flag_of = [&](const char* k) {
    auto it = acc_.find(k);
    return it == acc_.end() || !it->is_boolean() || it->get<bool>();
  };
  return {{"id", aid_},
          {"name", name_},
          {"status", status_},
          {"detail", detail_},
          {"user_id", session_ ? session_->user_id() : 0},
          {"stats",
           {{"raised", raised.load()},
            {"replied", replied.load()},
            {"orders", orders.load()},
            {"delivered", delivered.load()},
            {"errors", errors.load()},
            {"started_at", started_at}}},
          {"categories", std::move(cats)},
          {"questionnaires", quest_->count()},
          {"flags", {{"raise_on", flag_of("raise_on")}, {"reply_on", flag_of("reply_on")}, {"orders_on", flag_of("orders_on")}}}};
}

void AccountWorker::_poll() { chat_->_poll(); }

void AccountWorker::_flush_delayed(double now) { chat_->_flush_delayed(now); }

bool AccountWorker::send_rich(const std::string& node, const std::string& text) { return chat_->send_rich(node, text); }

void AccountWorker::_check_orders() { orders_->_check_orders(); }

Json AccountWorker::deliver(const Json& order, const Json& product, const Json& answers, const std::string& node) {
  return orders_->deliver(order, product, answers, node);
}

bool AccountWorker::manual_done(const Json& item, const std::string& text) { return orders_->manual_done(item, text); }

void AccountWorker::_questionnaire_start(const Json& order, const Json& product) {
  quest_->_questionnaire_start(order, product);
}

bool AccountWorker::_questionnaire_answer(const std::string& node, const std::string& text) {
  return quest_->_questionnaire_answer(node, text);
}

}  // namespace zf
