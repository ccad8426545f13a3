/*
 * Runs one marketplace account on its own thread: it signs in, records the orders and chats that
 * already exist once per account, then repeats a tick that raises lots, polls chats, sweeps orders
 * and re-reads restrictions and categories. Exceptions steer it: the steps let account-wide halts
 * through, and _run turns what it catches into an end, a pause or a timed retry that boots again.
 * The chat, order, questionnaire, review and code parts are built on one context and joined by
 * callbacks set in the constructor. mu_ guards status, categories and raise times, which callers
 * outside the thread also read; fetching and raising are done without it.
 */
#include "engine/worker.h"

#include <algorithm>
#include <chrono>

#include "base/hub_error.h"
#include "base/log.h"
#include "base/numbers.h"
#include "base/text.h"
#include "base/threads.h"

namespace zf {

using funpay::Challenge;
using funpay::NetworkError;
using funpay::SessionExpired;

namespace {

// A nameless account still needs a label, because the result goes into notifications, events and
// the thread's name.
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

// Members are initialised in the order the class declares them, whatever the order here. The class
// must therefore keep aid_ and name_ ahead of account_, which takes `account` over by move,
// market_ ahead of outbox_, which dereferences it, and ctx_ after all it is built from but before
// the five parts that take it.
AccountWorker::AccountWorker(Json account, Deps d)
    : started_at(d.options.clock->now()),
      aid_(json::str(account, "id")),
      name_(_display_name(account)),
      pending_(d.shared.pending),
      alerts_(d.shared.alerts),
      directory_(d.shared.directory),
      settings_(d.settings),
      state_(d.state),
      options_(d.options),
      market_(std::move(d.market)),
      previous_(std::move(d.previous)),
      account_(std::move(account)),
      life_(d.options.time_scale),
      seen_(d.state, aid_, d.options),
      log_(d.events, aid_, name_),
      outbox_(aid_, *market_, d.settings, d.state, d.shared.catalogue, log_, life_, d.options),
      ctx_{aid_,
           name_,
           account_,
           *market_,
           outbox_,
           d.settings,
           log_,
           d.shared.pending,
           d.shared.catalogue,
           d.shared.delivery,
           d.shared.sales,
           d.shared.assistant,
           d.shared.alerts,
           d.shared.directory,
           d.state,
           seen_,
           counters_,
           life_,
           d.options},
      chat_(ctx_),
      orders_(ctx_),
      quest_(ctx_),
      reviews_(ctx_),
      codes_(ctx_) {
  // The parts meet here, on the worker's side: none of them knows the others.
  chat_.hooks.questionnaire_nodes = [this] { return quest_.nodes(); };
  chat_.hooks.questionnaire_answer = [this](const std::string& node, const std::string&, const std::string& text) {
    return quest_.answer(node, text);
  };
  // Checks orders at once and leaves last_orders_ alone, so the timed sweep in _loop keeps its own
  // rhythm.
  chat_.hooks.orders_grew = [this] { orders_.check_orders(); };
  chat_.hooks.system = [this](const std::string& node, const std::string& text, const std::string& name) {
    reviews_.handle_system(node, text, name);
  };
  chat_.hooks.code_command = [this](const std::string& node, const std::string& name, const std::string& text) {
    return codes_.handle(node, name, text);
  };
  codes_.viewing = [this](const std::string& node) { return chat_.viewing_of(node); };
  orders_.ask = [this](const Json& order, const Json& product) { quest_.start(order, product); };
  // Lot work is optional: without it orders_.sold stays unset. The lambda keeps the bare pointer,
  // so the LotWork must outlive this worker.
  if (LotWork* lots = d.lot_work)
    orders_.sold = [this, lots](const Json& order, const Json& product) {
      lots->after_sale(aid_, json::str(order, "title"), product);
    };
  quest_.deliver = [this](const Json& order, const Json& product, const Json& answers, const std::string& node) {
    return orders_.deliver(order, product, answers, node);
  };
  // _boot reads the categories itself, so the timed re-read counts from construction instead of
  // falling due on the first tick.
  last_cats_ = started_at;
}

// The stop is requested before the join, which would otherwise wait for a loop that has no reason
// to end.
AccountWorker::~AccountWorker() {
  request_stop();
  if (!thread_.joinable()) return;
  // The worker's own thread may drop the last reference to it (a copy taken on that thread outlives the engine's):
  // it cannot join itself, and it is about to end anyway.
  if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
  else thread_.join();
}

// The worker must already be owned by a shared_ptr, so this cannot be called from the constructor.
// A stop travels through life_, not through the thread's stop token.
void AccountWorker::start() {
  // The thread holds the worker: a copy taken anywhere on the thread (an event handler, a look-up) can then never be
  // the last one while the worker still runs. The last release happens here, at the thread's very end.
  thread_ = spawn_thread("zf-" + name_, [self = shared_from_this()](std::stop_token) mutable {
    try {
      self->_run();
    } catch (...) {
      // A failed run counts as finished too; otherwise a successor in _await_previous would wait
      // out its whole limit.
      self->finished_ = true;
      self.reset();
      throw;
    }
    // Set before the release: the reset may destroy the worker, and no member may be touched after
    // that.
    self->finished_ = true;
    self.reset();
  });
}

// The flag is tested before the deadline, so a call with 0 seconds still reports a worker that has
// ended. The steady clock keeps the limit right when the system time is changed.
bool AccountWorker::wait_finished(double seconds) const {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!finished_.load()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void AccountWorker::request_stop() { life_.request_stop(); }

// Ends the wait in _challenge_pause. The loop in _run then boots again, so the status goes through
// "starting" before it settles.
void AccountWorker::resume() {
  life_.resume();
  _set_status("running", "продолжаем после проверки");
}

// "expired" is tested besides finished() because _run sets that status first and still has an
// event to publish before the thread ends. A network back-off or a challenge does not count as
// down, since the worker goes on after it.
bool AccountWorker::down() const {
  return !market_->connected() || stopping() || finished() || status() == "expired";
}

bool AccountWorker::paused() const { return life_.halted() || status() == "challenge"; }

std::string AccountWorker::status() const {
  std::lock_guard lk(mu_);
  return status_;
}

// Both fields change under one lock, so a snapshot never pairs a new status with an old detail.
void AccountWorker::_set_status(const std::string& status, const std::string& detail) {
  std::lock_guard lk(mu_);
  status_ = status;
  detail_ = detail;
}

// Draws from rng_ without a lock, so it belongs on the worker's thread, where _poll_interval and
// _raise_step call it.
double AccountWorker::_jitter(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }

// Keeps two runs of one account from overlapping, since both would write state under the same
// account id. The wait goes in slices of 0.05 s so that a stop is noticed quickly. False means
// this run must end without touching the account.
bool AccountWorker::_await_previous() {
  if (!previous_) return true;
  _set_status("starting", "ждём, пока закончит прежний запуск");
  // Bounded by the earlier worker's own stop: each of its waits honours it and each request has a time-out.
  double limit = options_.RESTART_WAIT;
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
  while (!previous_->wait_finished(0.05)) {
    if (stopping()) return false;
    if (std::chrono::steady_clock::now() >= until) {
      _set_status("error", "прежний запуск аккаунта не закончился — запустите аккаунт ещё раз");
      log_.log("error", "Прежний запуск аккаунта не закончился за " + numbers::fmt_g(limit) + " с — аккаунт не запущен",
               {{"level", "err"}});
      return false;
    }
  }
  previous_.reset();  // joined here: it has ended
  return true;
}

void AccountWorker::_run() {
  if (!_await_previous()) return;
  // Read only now: the earlier worker may have written its last seen orders just before it ended.
  seen_.load();
  if (!market_->connected()) {
    std::string why = market_->down_reason();
    _set_status("error", why.empty() ? "нет golden_key" : why);
    if (!why.empty()) log_.log("error", "Аккаунт не запущен: " + why, {{"level", "err"}});
    return;
  }
  // Doubles with each network failure in a row up to BACKOFF_MAX: a start of 5 and a maximum of 60
  // would give waits of 5, 10, 20, 40, 60, 60.
  double backoff = options_.BACKOFF_START;
  while (!stopping()) {
    try {
      _boot();
      // A completed boot proves the network works again, so a later failure in _loop starts from
      // the shortest wait.
      backoff = options_.BACKOFF_START;
      _loop();
      return;
    } catch (const SessionExpired& e) {
      _set_status("expired", e.what());
      Event ev = Event::line("error", "Сессия FunPay протухла — обновите golden_key", {{"level", "err"}});
      ev.type = EventType::trouble;
      ev.notify("Сессия FunPay протухла", name_ + ": обновите golden_key в настройках");
      ev.data = {{"account", name_},
                 {"account_id", aid_},
                 {"text", "Сессия FunPay протухла — обновите golden_key в комбайне"}};
      log_.publish(std::move(ev));
      return;
    } catch (const Challenge& e) {
      // Comes back on a resume as well as on a stop; the loop condition tells them apart, and a
      // resumed account signs in afresh.
      _challenge_pause(e);
    } catch (const NetworkError& e) {
      log_.note_error(_now());
      _set_status("network", e.what());
      log_.log("warn", std::string("Сеть: ") + e.what() + ". Повтор через " + numbers::fmt_g(backoff) + " с");
      if (!life_.wait(backoff)) return;
      backoff = std::min(backoff * 2, options_.BACKOFF_MAX);
    } catch (const std::exception& e) {
      ++counters_.errors;
      _set_status("error", utf8::cut(e.what(), 200));
      log::get("zf.engine")->error("Аккаунт {}: необработанная ошибка: {}", name_, e.what());
      log_.log("error", std::string("Ошибка: ") + e.what(), {{"level", "err"}});
      alerts_.report_error("worker:" + name_, e);
      if (!life_.wait(options_.RETRY_AFTER_ERROR)) return;
    }
  }
}

// Runs again after each pause or retried error, so its steps must bear repeating: known raise
// times are kept and a finished baseline is skipped. The baseline has to precede _loop, which is
// where orders and chats are first acted on.
void AccountWorker::_boot() {
  _set_status("starting", "вход");
  auto app = market_->bootstrap();
  log_.log("info", "Вход выполнен, id " + std::to_string(app.userId));
  log::get("zf.engine")->info("Аккаунт {}: язык интерфейса площадки «{}»", name_,
                              app.locale.empty() ? "не указан" : app.locale);
  _refresh_categories();
  _baseline();
  size_t n;
  {
    std::lock_guard lk(mu_);
    n = categories_.size();
  }
  _set_status("running", "категорий: " + std::to_string(n));
  log_.log("info", "Категорий с лотами: " + std::to_string(n));
}

std::vector<funpay::Category> AccountWorker::categories() const {
  std::lock_guard lk(mu_);
  return categories_;
}

void AccountWorker::refresh_categories() { _refresh_categories(); }

// Times in memory win over stored ones, and a category found in neither gets 0, which means due
// now. With A at 5000 in memory and 4000 stored, A keeps 5000; B, only stored at 4000, takes 4000;
// a new C gets 0. The list is fetched before mu_ is taken, so readers do not wait for the network.
void AccountWorker::_refresh_categories() {
  auto cats = market_->my_categories(directory_.games_map());
  Json stored = state_.get("next_raise:" + aid_, Json::object());
  std::lock_guard lk(mu_);
  for (auto& cat : cats) {
    if (next_raise_.count(cat.node_id)) continue;  // times from before a pause stay
    next_raise_[cat.node_id] = json::num(stored, cat.node_id, 0);
  }
  categories_ = std::move(cats);
  // In any other status the detail holds the reason for it, which a category count must not
  // overwrite.
  if (status_ == "running") detail_ = "категорий: " + std::to_string(categories_.size());
}

// Done once per account: the mere presence of the key ends later calls here.
void AccountWorker::_baseline() {
  if (state_.has("baseline:" + aid_)) return;
  // Both read before anything is marked: a snapshot that fails half-way leaves nothing behind to be queued twice.
  funpay::SalesRead read;
  std::vector<funpay::parse::ContactRow> contacts;
  std::string failure;
  try {
    read = market_->sales(options_.BASELINE_PAGES, {});
    // A partly read sales list counts as a failure, because the orders it lacks would later pass
    // for new ones.
    if (!read.complete) failure = "список продаж прочитан не весь: " + utf8::cut(read.error, 120);
    else contacts = market_->contacts();
  } catch (const funpay::AccountHalt&) {
    // A halt has to reach _run as its own type; wrapped in the NetworkError below, it would merely
    // be retried on a timer.
    throw;
  } catch (const funpay::FunPayError& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    // Without the snapshot every open old order would read as new and every old chat as unanswered: the account
    // routes and answers nothing until it is taken, and boots again on the network back-off.
    throw NetworkError("снимок истории не снят (" + failure + ") — заказы и чаты ждут его");
  }
  // Each row is marked seen, whatever its status. Those whose status is neither blank nor closed
  // are also queued for the seller, as they may still be owed something.
  for (auto& r : read.rows) {
    seen_.mark(r.id);
    if (!utf8::trim(r.status).empty() && !is_closed_status(r.status))
      pending_.add_pending(aid_, r.to_json(), std::nullopt, "оплачен до подключения комбайна — проверьте вручную", true);
  }
  for (auto& ct : contacts) {
    const std::string* raw = ct.data.find("node-msg");
    long long id = 0;
    // A missing or unreadable message id leaves 0, and the chat is noted all the same; one bad row
    // does not spoil the snapshot.
    if (raw) try {
        id = std::stoll(*raw);
      } catch (...) {
      }
    seen_.note_msg(ct.node, id);
  }
  state_.set("baseline:" + aid_, _now());
  seen_.persist();
  log_.log("info", "Снимок истории: продаж " + std::to_string(read.rows.size()) + ", чатов " +
                       std::to_string(contacts.size()) + " — реагируем только на новое");
}

// A setting of 0 means 4 seconds, and anything below 3 is lifted to 3. A setting of 4 thus gives 4
// to 5.5 seconds, or 8 to 11 while the penalty after a challenge lasts. The random part is drawn
// anew on each call.
double AccountWorker::_poll_interval(double now) {
  double base = settings_.number("poll_seconds");
  if (base == 0) base = 4;
  double interval = std::max(base, 3.0) + _jitter(0, 1.5);
  return now < penalty_until_ ? interval * 2 : interval;
}

void AccountWorker::_loop() {
  while (!stopping()) {
    // A halt met on another thread is thrown again here, so that _run handles it like one met on
    // this thread.
    if (auto halt = life_.take_halt()) std::rethrow_exception(halt);
    double now = _now();
    if (account_.flag("raise_on")) _raise_step(now);
    if (now - last_poll_ >= _poll_interval(now)) {
      chat_.poll();
      // Taken from the clock again, so the interval runs from the end of a poll, however long it
      // took. A poll that throws leaves both times as they were.
      last_poll_ = _now();
      last_poll_ok_ = last_poll_;
    }
    chat_.flush_delayed(now);
    if (account_.flag("orders_on") && now - last_orders_ >= options_.ORDERS_SWEEP) {
      // Set before the work, unlike the poll time: a sweep that throws waits a full period instead
      // of repeating right after the next boot.
      last_orders_ = now;
      orders_.check_orders();
    }
    if (now - last_sras_ >= options_.SRAS_EVERY) {
      last_sras_ = now;
      _check_sras();
    }
    if (now - last_cats_ >= options_.CATS_EVERY) {
      last_cats_ = now;
      _refresh_categories_step();
    }
    if (!life_.wait(options_.TICK)) return;
  }
}

// Finds new categories by comparing node ids from before and after the re-read, and logs at most
// five titles. An ordinary failure is only logged: the list is replaced as a whole after a
// successful fetch, so the old one stays in use.
void AccountWorker::_refresh_categories_step() {
  try {
    std::vector<std::string> before;
    {
      std::lock_guard lk(mu_);
      for (auto& cat : categories_) before.push_back(cat.node_id);
    }
    _refresh_categories();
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
      log_.log("info", "Новые категории с лотами (созданы на FunPay): " + joined);
    }
  } catch (const funpay::AccountHalt&) {
    throw;
  } catch (const std::exception& e) {
    log::get("zf.engine")->warn("Категории не перечитались: {}", e.what());
  }
}

// Raises at most one category per call, the first in the list that is due, so several due at once
// are spread over successive ticks. `due` is a copy, which lets the lock go before the request. If
// the request throws, the time is unchanged and the category is still due after the next boot.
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
  auto result = market_->raise_category(due.game_id, due.node_id);
  double next;
  if (result.ok) {
    ++counters_.raised;
    last_raise_ok_ = _now();
    next = now + options_.RAISE_PERIOD + _jitter(60, 600);
    log_.log("raise", "Подняли «" + due.title + "»: " + (result.msg.empty() ? "ок" : result.msg),
             {{"node", due.node_id}});
  } else {
    // A wait of 0 means the reply named none. With a wait of 7200 the next try comes 7220 to 7320
    // seconds from now, while the log says 120 minutes: it leaves out the random part and rounds
    // down.
    double wait = result.wait > 0 ? static_cast<double>(result.wait) : options_.NO_WAIT_NAMED;
    next = now + wait + _jitter(20, 120);
    log_.log("raise_wait",
             "«" + due.title + "»: " + (result.msg.empty() ? "подождать" : result.msg) + " → через " +
                 std::to_string(static_cast<long long>(wait / 60)) + " мин",
             {{"node", due.node_id}});
  }
  {
    std::lock_guard lk(mu_);
    next_raise_[due.node_id] = next;
  }
  _persist_raise();
}

// The times are copied under mu_ and saved after its release, so a slow write does not hold up
// readers. They let a restarted program keep to waits already running.
void AccountWorker::_persist_raise() {
  Json raise = Json::object();
  {
    std::lock_guard lk(mu_);
    for (auto& [node, t] : next_raise_) json::append_unique(raise, node, t);
  }
  state_.set("next_raise:" + aid_, std::move(raise));
}

// Sends nothing itself: it makes the categories due, and _loop raises them one per tick while
// raise_on is set. The zeros reach the stored state with the next _persist_raise.
int AccountWorker::raise_now() {
  std::lock_guard lk(mu_);
  for (auto& cat : categories_) next_raise_[cat.node_id] = 0;
  return static_cast<int>(categories_.size());
}

void AccountWorker::_check_sras() {
  std::string text;
  try {
    text = market_->sras_info();
  } catch (const funpay::AccountHalt&) {
    throw;
  } catch (const std::exception& e) {
    log::get("zf.engine")->debug("Ограничения рейтинга не прочитаны: {}", e.what());
    return;
  }
  // An empty reading is neither compared nor stored, so it cannot pass for a change or become the
  // reference.
  if (text.empty()) return;
  std::string key = "sras:" + aid_;
  Json stored = state_.get(key);
  if (stored.is_null()) {
    state_.set(key, text);  // the first reading is the reference
    return;
  }
  if (stored.is_string() && stored.get<std::string>() == text) return;
  // Stored before the event goes out, so the same change is reported once.
  state_.set(key, text);
  // The exact phrase decides: any other new wording, even a milder restriction, is reported as a
  // change with a warning.
  bool lifted = text.find("нет никаких ограничений") != std::string::npos;
  Event e = lifted ? Event::line("info", "Ограничения рейтинга сняты: " + utf8::cut(text, 300), {{"level", nullptr}})
                   : Event::line("warn", "Изменились ограничения рейтинга: " + utf8::cut(text, 300), {{"level", "err"}});
  e.type = EventType::sras;
  e.notify("FunPay: ограничения рейтинга", std::string(lifted ? "Сняты" : "Изменились") + " — подробности в журнале",
           !lifted);
  e.data = {{"account", name_}, {"account_id", aid_}, {"text", (lifted ? "Сняты: " : "") + utf8::cut(text, 400)}};
  log_.publish(std::move(e));
}

void AccountWorker::_challenge_pause(const Challenge& ch) {
  // Cleared before the status shows the pause, so a "Продолжить" pressed right after it is never lost.
  life_.clear_resume();
  _set_status("challenge", "FunPay попросил проверку (" + std::to_string(ch.status()) + ")");
  Event e = Event::line("warn", "FunPay вернул проверку — работа на паузе до нажатия «Продолжить»", {{"level", "err"}});
  e.type = EventType::trouble;
  e.data = {{"account", name_},
            {"account_id", aid_},
            {"text", "FunPay попросил подтвердить, что вы человек — откройте комбайн и нажмите «Продолжить»"}};
  e.notify("FunPay попросил подтвердить, что вы человек",
           name_ + ": откройте " + _host_of(market_->base()) +
               " в браузере, пройдите проверку и нажмите «Продолжить» в комбайне");
  log_.publish(std::move(e));
  // No request of any kind leaves this account until the seller resumes or stops it.
  life_.wait_resume();
  // Left in place, such a halt would be rethrown by the first tick of _loop and pause the account
  // again.
  life_.take_halt();  // what other threads met during the pause is the same check
  // Counted from the end of the pause, so polling is slowed for the full POLL_PENALTY however long
  // the seller took.
  penalty_until_ = _now() + options_.POLL_PENALTY;
  chat_.reset_tags();
}

// Status, categories and raise times are read under one lock and so belong together. The counters
// are separate atomics and may be a moment apart from them.
Json AccountWorker::snapshot() const {
  // A time of 0 means it has not happened yet and is shown as null, not as a date in 1970.
  auto when = [](const std::atomic<double>& t) { return t.load() > 0 ? Json(t.load()) : Json(nullptr); };
  std::lock_guard lk(mu_);
  Json cats = Json::array();
  for (auto& cat : categories_) {
    Json j = cat.to_json();
    auto it = next_raise_.find(cat.node_id);
    // A category without a time shows 0, matching _raise_step, which treats it as due.
    j["next_raise"] = it == next_raise_.end() ? 0.0 : it->second;
    cats.push_back(std::move(j));
  }
  return {{"id", aid_},
          {"name", name_},
          {"status", status_},
          {"detail", detail_},
          {"user_id", market_->user_id()},
          {"stats",
           {{"raised", counters_.raised.load()},
            {"replied", counters_.replied.load()},
            {"orders", counters_.orders.load()},
            {"delivered", counters_.delivered.load()},
            {"errors", counters_.errors.load()},
            {"started_at", started_at}}},
          {"categories", std::move(cats)},
          {"questionnaires", quest_.count()},
          {"last_poll_ok", when(last_poll_ok_)},
          {"last_raise_ok", when(last_raise_ok_)},
          {"errors_hour", log_.errors_since(_now() - 3600)},
          {"flags",
           {{"raise_on", account_.flag("raise_on")},
            {"reply_on", account_.flag("reply_on")},
            {"orders_on", account_.flag("orders_on")}}}};
}

}  // namespace zf
