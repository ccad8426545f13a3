#include "engine/combine.h"

#include <cmath>

#include "base/errors.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "base/threads.h"
#include "base/version.h"
#include "engine/bulk.h"
#include "engine/delivery.h"
#include "engine/dumping.h"
#include "engine/local_delivery.h"
#include "engine/lots.h"
#include "engine/marketplace.h"
#include "engine/worker.h"
#include "funpay/account_ops.h"
#include "hub/client.h"
#include "hub/crash.h"
#include "store/journal.h"
#include "store/paths.h"
#include "store/secrets.h"
#include "store/state.h"
#include "store/store.h"

namespace zf {

static_assert(Combine::JOURNAL_MAX == Journal::MAX_LINES);

Combine::Combine(Store& store, HubClient* hub, Journal& journal, State& state, Notifier notifier,
                 std::string funpay_base, EngineOptions options)
    : store_(store),
      hub_(hub),
      journal_(journal),
      state_(state),
      memory_(state),
      funpay_base_(funpay_base.empty() ? funpay::default_base() : std::move(funpay_base)),
      options_(std::move(options)),
      settings_([&store](std::string_view key) { return store.get(key); }),
      events_([clock = options_.clock] { return clock->now(); }),
      notifier_(std::move(notifier)) {
  Json p = state_.get("pending", Json::array());
  pending_ = p.is_array() ? p : Json::array();
  ledger_ = std::make_unique<Ledger>(store_, state_, journal_, *this, options_.clock);
  delivery_ = std::make_unique<LocalDelivery>(
      store_, state_, hub_, events_, options_.clock, funpay_base_,
      LocalDelivery::Wiring{[this](const Json& values) { return seller_vars(values); },
                            [this] {
                              std::vector<std::string> ids;
                              for (auto& w : workers()) ids.push_back(w->aid());
                              return ids;
                            },
                            [this](const std::string& pid) { stock_changed(pid); }});
  // The journal and the desktop notice are subscribers like any other (the Telegram remote subscribes itself). The
  // journal alone is written on the publishing thread: it must lose no line (see EventDelivery::sync).
  events_.subscribe(
      ALL_EVENTS, [this](const Event& e) {
        if (!e.kind.empty()) journal_.add(e.kind, e.text, e.account, e.extra);
      },
      {.name = "journal", .delivery = EventDelivery::sync});
  events_.subscribe(
      ALL_EVENTS, [this](const Event& e) {
        if (!e.title.empty()) _notice(e);
      },
      {.name = "notifier"});
  lots_ = std::make_unique<LotCatalogue>(lot_deps(), [this] { return games_map(); });
  bulk_ = std::make_unique<BulkRunner>(lot_deps(), *lots_);
  adjustments_ = std::make_unique<LotAdjustments>(lot_deps(), *lots_);
  dumping_ = std::make_unique<DumpingRunner>(lot_deps(), *lots_, store_);
  store_.seed_autoreplies();
}

Combine::~Combine() {
  std::vector<std::shared_ptr<AccountWorker>> all;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, w] : workers_) all.push_back(w);
    workers_.clear();
    for (auto& w : retired_) all.push_back(w);
    retired_.clear();
  }
  for (auto& w : all) w->request_stop();
  // The threads hold their workers: wait for each to end, as it acts on the stores this Combine was given.
  for (auto& w : all) w->wait_finished(1e9);
  all.clear();
  // The lot threads act through this Combine; with the workers gone each ends at its next step.
  dumping_.reset();
  adjustments_.reset();
  bulk_.reset();
  lots_.reset();
  // Nothing publishes any more: the notices still queued go out before the notifier goes.
  events_.stop();
}

// ---------------------------------------------------------------- workers

void Combine::_reap_locked() {
  std::erase_if(retired_, [](const std::shared_ptr<AccountWorker>& w) { return w->finished(); });
}

std::shared_ptr<Marketplace> Combine::_marketplace(const std::string& aid) const {
  std::string key = store_.account_key(aid);
  if (key.empty()) return std::make_shared<SessionMarketplace>(nullptr);
  funpay::SessionOptions so = options_.session;
  so.base = funpay_base_;
  so.proxy = store_.account_proxy(aid);
  return std::make_shared<SessionMarketplace>(std::make_shared<funpay::FunPaySession>(key, so));
}

void Combine::start(const std::optional<std::string>& aid) {
  std::lock_guard lk(mu_);
  _reap_locked();
  for (auto& acc : store_.accounts()) {
    std::string id = json::str(acc, "id");
    if (aid && id != *aid) continue;
    if (!aid && !json::flag(acc, "enabled", true)) continue;  // an explicit start also starts a disabled account
    std::shared_ptr<AccountWorker> previous;
    for (auto it = workers_.begin(); it != workers_.end(); ++it)
      if (it->first == id) {
        previous = it->second;
        previous->request_stop();
        retired_.push_back(previous);
        workers_.erase(it);
        break;
      }
    // Of the retired ones only the newest can still run: each waited for the one before it.
    if (!previous)
      for (auto it = retired_.rbegin(); it != retired_.rend(); ++it)
        if ((*it)->aid() == id && !(*it)->finished()) {
          previous = *it;
          break;
        }
    std::shared_ptr<Marketplace> market;
    try {
      market = _marketplace(id);
    } catch (const secrets::KeyStoreUnavailable& e) {
      // The key cannot be opened now: the account stays stopped rather than log in with nothing.
      Event ev = Event::line("error", std::string(e.what()) + " — аккаунт не запущен", {{"level", "err"}});
      ev.account_id = id;
      ev.account = json::str(acc, "name");
      events_.publish(std::move(ev));
      continue;
    } catch (const std::exception& e) {
      // A key or proxy the session cannot take: this account shows why, the others start as usual.
      market = std::make_shared<SessionMarketplace>(nullptr, utf8::cut(e.what(), 200));
    }
    auto w = std::make_shared<AccountWorker>(
        acc, AccountWorker::Deps{*this, settings_, events_, memory_, options_, std::move(market), previous,
                                 adjustments_.get()});
    workers_.emplace_back(id, w);
    w->start();
  }
}

void Combine::stop(const std::optional<std::string>& aid) {
  std::lock_guard lk(mu_);
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (aid && it->first != *aid) {
      ++it;
      continue;
    }
    // Not waited for: the thread ends at its next check of the stop event.
    it->second->request_stop();
    retired_.push_back(it->second);
    it = workers_.erase(it);
  }
  _reap_locked();
}

void Combine::resume(const std::string& aid) {
  if (auto w = worker(aid)) w->resume();
}

void Combine::refresh_account(const std::string& aid) {
  auto w = worker(aid);
  if (!w) return;
  for (auto& acc : store_.accounts())
    if (json::str(acc, "id") == aid) w->set_account(acc);
}

std::shared_ptr<AccountWorker> Combine::worker(const std::string& aid) const {
  std::lock_guard lk(mu_);
  for (auto& [id, w] : workers_)
    if (id == aid) return w;
  return nullptr;
}

std::vector<std::shared_ptr<AccountWorker>> Combine::workers() const {
  std::lock_guard lk(mu_);
  std::vector<std::shared_ptr<AccountWorker>> out;
  for (auto& [id, w] : workers_) out.push_back(w);
  return out;
}

int Combine::raise_now(const std::optional<std::string>& aid) {
  int n = 0;
  for (auto& w : workers())
    if (!aid || w->aid() == *aid) n += w->raise_now();
  return n;
}

std::shared_ptr<AccountWorker> Combine::_running(const std::string& aid) const {
  auto w = worker(aid);
  if (!w || w->down()) throw HubError("account_down", NOT_RUNNING_MESSAGE, 409);
  if (w->paused()) throw HubError("account_down", PAUSED_MESSAGE, 409);
  return w;
}

std::shared_ptr<AccountWorker> Combine::_lot_ready(const std::string& aid) const {
  auto w = worker(aid);
  if (w && !w->down()) {
    if (w->paused()) throw HubError("account_down", PAUSED_MESSAGE, 409);
    if (w->status() != "starting") return w;
  }
  throw HubError("account_down", LOTS_DOWN_MESSAGE, 409);
}


Json Combine::deliver(const std::string& aid, const Json& order, const Json& product, const Json& answers,
                      const std::string& node) {
  auto w = _running(aid);
  return w->by_hand([&] { return w->orders().deliver(order, product, answers, node); });
}

bool Combine::manual_done(const std::string& aid, const Json& item, const std::string& text) {
  auto w = _running(aid);
  return w->by_hand([&] { return w->orders().manual_done(item, text); });
}

bool Combine::send(const std::string& aid, const std::string& node, const std::string& text) {
  auto w = _running(aid);
  return w->by_hand([&] { return w->outbox().send_rich(node, text); });
}

std::string Combine::order_chat(const std::string& aid, const std::string& order_id) {
  auto w = _running(aid);
  return w->by_hand([&] { return w->market().order_chat(order_id); });
}

// ---------------------------------------------------------------- events

void Combine::set_notifier(Notifier notifier) {
  std::lock_guard lk(mu_);
  notifier_ = std::move(notifier);
}

void Combine::_notice(const Event& e) {
  Notifier n;
  {
    std::lock_guard lk(mu_);
    n = notifier_;
  }
  if (!n || !settings_.flag("notify")) return;
  n(e.title, e.notice, e.sound && settings_.flag("sound"));
}

void Combine::set_show_window(std::function<void()> show) {
  std::lock_guard lk(mu_);
  show_window_ = std::move(show);
}

void Combine::show_window() {
  std::function<void()> show;
  {
    std::lock_guard lk(mu_);
    show = show_window_;
  }
  if (show) show();
}

// ---------------------------------------------------------------- settings, accounts, journal

Json Combine::settings_public() const { return store_.public_view(); }
uint64_t Combine::settings_rev() const { return store_.rev(); }
void Combine::update_settings(const Json& patch) { store_.update(patch); }
void Combine::set_setting(const std::string& key, Json value) { store_.set(key, std::move(value)); }
bool Combine::change_setting(const std::string& key, const std::function<bool(Json&)>& fn) {
  return store_.change(key, fn);
}
Json Combine::add_account(const std::string& name, const std::string& golden_key) {
  return store_.add_account(name, golden_key);
}
void Combine::update_account(const std::string& aid, const Json& patch) { store_.update_account(aid, patch); }
void Combine::remove_account(const std::string& aid) { store_.remove_account(aid); }

Json Combine::check_proxy(const std::string& aid) {
  try {
    std::string proxy = store_.account_proxy(aid);
    if (proxy.empty()) return {{"ok", false}, {"message", "прокси не задан"}};
    funpay::SessionOptions o = options_.session;
    o.base = funpay_base_;
    o.proxy = proxy;
    funpay::FunPaySession s(store_.account_key(aid), o);
    try {
      s.bootstrap();
    } catch (...) {
      s.close();
      throw;
    }
    Json out = {{"ok", true}, {"user", s.username()}, {"user_id", s.user_id()}};
    s.close();
    return out;
  } catch (const std::exception& e) {
    return {{"ok", false}, {"message", utf8::cut(e.what(), 200)}};
  }
}

std::vector<Json> Combine::journal_recent(size_t limit, int64_t since) const { return journal_.recent(limit, since); }
int64_t Combine::journal_last_seq() const { return journal_.last_seq(); }

// ---------------------------------------------------------------- lots

void Combine::set_lot_hooks(LotHooks hooks) {
  adjustments_->set_hooks({std::move(hooks.stock_changed), std::move(hooks.after_sale)});
}

void Combine::stock_changed(const std::string& pid) { adjustments_->stock_changed(pid); }

void Combine::drain_lot_work() { adjustments_->drain(); }

LotWork& Combine::lot_work() { return *adjustments_; }

std::string Combine::lot_title(const std::string& aid, const std::string& link) const {
  auto p = link.find("offer?id=");
  if (p == std::string::npos) return {};
  size_t b = p + 9, e = b;
  while (e < link.size() && link[e] >= '0' && link[e] <= '9') ++e;
  if (e == b) return {};
  return lots_->title_of(aid, link.substr(b, e - b));
}

// ---------------------------------------------------------------- shop

std::optional<funpay::parse::CategoryMap> Combine::games_map() {
  auto cached = [this](double now, bool& fresh) {
    std::lock_guard lk(mu_);
    // After a failure the next read waits: every caller asking again at once would hammer a refusing marketplace.
    fresh = (games_ && now - games_at_ < options_.GAMES_TTL) ||
            (games_failed_at_ > 0 && now - games_failed_at_ < options_.GAMES_RETRY);
    return games_;
  };
  bool fresh = false;
  auto previous = cached(options_.clock->now(), fresh);
  if (fresh) return previous;
  // One read at a time; callers meanwhile make do with the previous map (each has its fallback).
  std::unique_lock fetch(games_fetch_mu_, std::try_to_lock);
  if (!fetch.owns_lock()) return previous;
  previous = cached(options_.clock->now(), fresh);  // another read may have just ended
  if (fresh) return previous;
  // Without the Combine's lock: no marketplace request is ever made under it.
  try {
    if (!games_session_) {
      funpay::SessionOptions so = options_.session;
      so.base = funpay_base_;
      games_session_ = std::make_unique<funpay::FunPaySession>("", so);
    }
    auto map = funpay::parse::games(games_session_->get("/"), funpay_base_);
    std::lock_guard lk(mu_);
    games_ = map;
    games_at_ = options_.clock->now();
    games_failed_at_ = 0;
    return map;
  } catch (const std::exception& e) {
    log::get("zf.engine")->warn("Карта категорий не получена: {}", e.what());
    std::lock_guard lk(mu_);
    games_failed_at_ = options_.clock->now();
    return previous;
  }
}

bool Combine::blacklisted(const std::string& name) const {
  std::string n = utf8::lower(utf8::trim(name));
  if (n.empty()) return false;
  for (auto& e : settings_.list("blacklist"))
    if (utf8::lower(utf8::trim(json::str(e, "name"))) == n) return true;
  return false;
}

bool Combine::blacklist_add(const std::string& name, const std::string& reason) {
  std::string n = utf8::lower(utf8::trim(name));
  if (n.empty()) return false;
  double now = options_.clock->now();
  return store_.change("blacklist", [&](Json& list) {
    if (!list.is_array()) list = Json::array();
    if (list.size() >= BLACKLIST_GUARD_CAP) return false;
    for (auto& e : list)
      if (utf8::lower(utf8::trim(json::str(e, "name"))) == n) return false;
    list.push_back({{"name", name}, {"reason", reason}, {"at", now}});
    return true;
  });
}

Json Combine::seller_vars(const Json& values) const {
  std::string last_seen;
  Json seen = state_.get("seller_seen_at");
  if (seen.is_number()) {
    auto m = static_cast<long long>(std::floor((options_.clock->now() - seen.get<double>()) / 60));
    if (m < 2) last_seen = "только что";
    else if (m < 120) last_seen = std::to_string(m) + " мин назад";
    else last_seen = std::to_string(m / 60) + " ч назад";
  }
  Json out = {{"status", settings_.text("status_text")},
              {"last_seen", last_seen},
              {"signature", settings_.text("signature")}};
  if (values.is_object())
    for (auto& [k, v] : values.items()) out[k] = v;
  return out;
}

std::optional<std::filesystem::path> Combine::image_path(const std::string& name) const {
  // Only the last component: the path can never leave the images folder.
  std::string leaf = name;
  if (auto p = leaf.find_last_of("/\\"); p != std::string::npos) leaf = leaf.substr(p + 1);
  // A drive ("D:x") or a device name would leave the folder on Windows.
  auto path = files::child(paths::images_dir(), leaf);
  if (!path) return std::nullopt;
  // A link in the folder could point at any file of the user's: only files that really lie in it are pictures.
  std::error_code ec;
  if (std::filesystem::is_symlink(*path, ec) || !std::filesystem::is_regular_file(*path, ec)) return std::nullopt;
  return path;
}

Json Combine::rules() const {
  Json out = Json::array();
  for (auto& r : settings_.list("autoreplies"))
    if (r.is_object() && !(r.contains("enabled") && r["enabled"] == false)) out.push_back(r);
  return out;
}

std::optional<Json> Combine::local_product(const std::string& pid) const { return store_.local_product(pid); }

Json Combine::local_products() const { return store_.local_products(); }

std::optional<Json> Combine::product(const std::string& slug) const {
  if (!slug.starts_with("local:")) return std::nullopt;
  auto p = store_.local_product(slug.substr(6));
  if (!p) return std::nullopt;
  return Json{{"slug", slug},
              {"title", json::str(*p, "title")},
              {"engine", "local_" + json::str(*p, "kind")},
              {"fields", p->contains("form") ? (*p)["form"] : Json::array()},
              {"local", true},
              {"kind", json::str(*p, "kind")},
              {"eta", json::str(*p, "eta")}};
}

std::optional<Json> Combine::mapping_for(const std::string& title) const {
  for (auto& m : settings_.list("mappings"))
    if (m.is_object() && match_mapping(title, json::str(m, "pattern"))) return m;
  return std::nullopt;
}

Json Combine::deliver_local(const Json& product, const Json& order, const Json& answers) {
  return delivery_->deliver(product, order, answers);
}

std::string Combine::deliver_text(const Json& result) const {
  return compose_delivery_text(result, settings_.text("deliver_mode"), settings_.flag("service_msgs"),
                               settings_.text("signature"));
}

void Combine::book_sales(const std::string& aid, const Json& rows) { ledger_->upsert(aid, rows); }

double Combine::buyer_top_price(const std::string& aid, const std::string& buyer) {
  double price = 0;
  const Json rates = ledger_->rates();
  const Json rows = ledger_->rows(aid);
  for (auto& [id, row] : rows.items())
    if (utf8::iequals(json::str(row, "buyer"), buyer))
      price = std::max(price, Ledger::_to_rub(json::num(row, "price"), json::str(row, "cur"), rates));
  return price;
}

int Combine::buyer_refunds(const std::string& aid, const std::string& buyer) {
  int n = 0;
  const Json rows = ledger_->rows(aid);
  for (auto& [id, row] : rows.items())
    if (utf8::iequals(json::str(row, "buyer"), buyer) && utf8::lower(json::str(row, "status")).find("возврат") != std::string::npos)
      ++n;
  return n;
}

Json Combine::ai_review(const Json& payload) {
  if (!hub_) return nullptr;
  return hub_->ai_review(payload);
}

Json Combine::ai_reply(const Json& payload) {
  if (!hub_) return nullptr;
  return hub_->ai_reply(payload);
}

Json Combine::assist(const Json& payload) {
  if (!hub_) throw HubError("offline", "хаб недоступен");
  return hub_->assist(payload);
}

bool Combine::ai_paused(const std::string& code) const { return HubClient::ai_paused(code); }

void Combine::report_error(const std::string& where, const std::exception& error) { crash::report(where, error); }

Json Combine::client_block() const {
  return hub_ ? hub_->client_block() : HubClient::client_block_of(nullptr, APP_VERSION);
}

Json Combine::hub_status() const { return hub_ ? hub_->status() : Json(nullptr); }

Json Combine::manifest() const {
  if (!hub_) return nullptr;
  auto m = hub_->manifest();
  return m ? *m : Json(nullptr);
}

int64_t Combine::manifest_rev() const { return hub_ ? hub_->manifest_rev() : 0; }

std::optional<Combine::SellerError> Combine::seller_error(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const funpay::Challenge&) {
    return SellerError{502, "funpay",
                       "FunPay попросил подтвердить, что вы человек. Пройдите проверку в браузере и повторите."};
  } catch (const funpay::SessionExpired&) {
    return SellerError{502, "funpay", "golden_key протух — обновите его во вкладке «Аккаунты»."};
  } catch (const funpay::FunPayError& e) {
    return SellerError{502, "funpay", std::string("FunPay не ответил: ") + e.what()};
  } catch (const secrets::KeyStoreUnavailable& e) {
    return SellerError{503, "key_store", e.what()};
  } catch (...) {
    return std::nullopt;
  }
}

bool Combine::ai_notice_due(double now, double every) {
  double prev = ai_warned_at_.load();
  while (now - prev > every)
    if (ai_warned_at_.compare_exchange_weak(prev, now)) return true;
  return false;
}

std::string Combine::display_name(const std::string& aid) const {
  auto w = worker(aid);
  return w ? w->name() : aid;
}

// ---------------------------------------------------------------- pending queue

void Combine::_store_pending_locked() {
  while (pending_.size() > PENDING_KEEP) pending_.erase(pending_.begin());
  ++pending_rev_;
  state_.set("pending", pending_);
}

void Combine::add_pending(const std::string& aid, const Json& order, const std::optional<Json>& product,
                          const std::string& reason, bool quiet, const Json& fields) {
  std::string oid = json::str(order, "id");
  {
    std::lock_guard lk(mu_);
    Json kept = Json::array();
    for (auto& item : pending_)
      if (json::str(item.value("order", Json::object()), "id") != oid) kept.push_back(item);
    Json item = {{"account", aid},
                 {"order", order},
                 {"product_slug", product ? Json(json::str(*product, "slug")) : Json(nullptr)},
                 {"product_title", product ? Json(json::str(*product, "title")) : Json(nullptr)},
                 {"reason", reason},
                 {"at", options_.clock->now()}};
    if (fields.is_object())
      for (auto& [k, v] : fields.items()) item[k] = v;
    kept.push_back(std::move(item));
    pending_ = std::move(kept);
    _store_pending_locked();
  }
  std::string name = display_name(aid);
  Event e = Event::line("pending", "Заказ " + oid + " ждёт продавца: " + reason, {{"order", order}});
  e.account_id = aid;
  e.account = name;
  if (!quiet) {
    e.type = EventType::pending;
    e.notify("Заказ ждёт вас", oid + ": " + reason);
    e.data = {{"account", name},
              {"account_id", aid},
              {"order", order},
              {"reason", reason},
              {"node", json::str(fields, "node")},
              {"manual", json::flag(fields, "manual", false)}};
  }
  events_.publish(std::move(e));
}

void Combine::remove_pending(const std::string& order_id) { _take_pending(order_id); }

bool Combine::_take_pending(const std::string& order_id) {
  std::lock_guard lk(mu_);
  Json kept = Json::array();
  for (auto& item : pending_)
    if (json::str(item.value("order", Json::object()), "id") != order_id) kept.push_back(item);
  if (kept.size() == pending_.size()) return false;
  pending_ = std::move(kept);
  _store_pending_locked();
  return true;
}

void Combine::add_question(const std::string& aid, const std::string& node, const std::string& buyer,
                           const std::string& text, const std::string& reason) {
  std::string viewing;
  if (auto w = worker(aid)) viewing = w->chat().viewing_of(node);
  add_question(aid, node, buyer, text, reason, viewing);
}

void Combine::add_question(const std::string& aid, const std::string& node, const std::string& buyer,
                           const std::string& text, const std::string& reason, const std::string& viewing) {
  std::string oid = "chat:" + node;
  {
    std::lock_guard lk(mu_);
    Json kept = Json::array();
    for (auto& item : pending_)
      if (json::str(item.value("order", Json::object()), "id") != oid) kept.push_back(item);
    kept.push_back({{"kind", "question"},
                    {"account", aid},
                    {"node", node},
                    {"buyer", utf8::cut(buyer, 120)},
                    {"text", utf8::cut(text, 500)},
                    {"reason", utf8::cut(reason, 200)},
                    {"at", options_.clock->now()},
                    {"viewing", utf8::cut(viewing, 160)},
                    {"order", {{"id", oid}, {"title", "Вопрос от " + buyer}, {"buyer", buyer}}}});
    pending_ = std::move(kept);
    _store_pending_locked();
  }
  std::string name = display_name(aid);
  Event e = Event::line("pending", "Вопрос от " + buyer + " ждёт продавца: " + utf8::cut(text, 120), {{"node", node}});
  e.type = EventType::question;
  e.account_id = aid;
  e.account = name;
  e.notify("Покупатель ждёт ответа", buyer + ": " + utf8::cut(text, 90));
  e.data = {{"account", name},
            {"account_id", aid},
            {"node", node},
            {"buyer", buyer},
            {"text", utf8::cut(text, 300)},
            {"reason", viewing.empty() ? reason : reason + " · смотрит: " + viewing}};
  events_.publish(std::move(e));
}

Json Combine::pending() const {
  std::lock_guard lk(mu_);
  return pending_;
}

int64_t Combine::pending_rev() const {
  std::lock_guard lk(mu_);
  return pending_rev_;
}

Json Combine::snapshot(bool light) const {
  std::lock_guard lk(mu_);
  Json accounts = Json::array();
  for (auto& [id, w] : workers_) accounts.push_back(w->snapshot());
  return {{"accounts", std::move(accounts)},
          {"pending", light ? Json(nullptr) : pending_},
          {"pending_rev", pending_rev_},
          {"pending_count", pending_.size()}};
}

Json Combine::stats() const {
  auto ws = workers();
  int64_t raised = 0, replied = 0, orders = 0, delivered = 0, errors = 0;
  std::vector<int64_t> ids;
  for (auto& w : ws) {
    auto& c = w->counters();
    raised += c.raised, replied += c.replied, orders += c.orders, delivered += c.delivered, errors += c.errors;
    if (int64_t uid = w->market().user_id(); uid > 0) ids.push_back(uid);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  Json packs = Json::array();
  Json installed = store_.get("packs_installed");
  if (installed.is_array())
    for (auto& p : installed)
      if (!json::str(p, "slug").empty()) packs.push_back(json::str(p, "slug"));
  size_t waiting;
  {
    std::lock_guard lk(mu_);
    waiting = pending_.size();  // counted in place: the queue holds up to PENDING_KEEP records
  }
  Json out = {{"raised", raised},   {"replied", replied}, {"orders", orders},
              {"delivered", delivered}, {"errors", errors},   {"accounts", ws.size()},
              {"pending", waiting}, {"funpay_ids", ids},   {"packs", packs}};
  try {
    Json s = ledger_->summary(std::nullopt, 7);
    auto part = [&](const char* k) {
      auto& p = s["periods"][k];
      return Json{{"sum", p["sum"]}, {"count", p["count"]}, {"net", p["net"]}};
    };
    Json balance_rub = nullptr;
    if (!ws.empty()) {
      Json b = state_.get("balance:" + ws.front()->aid());
      if (b.is_object() && b.contains("rub")) balance_rub = b["rub"];
    }
    out["money"] = {{"today", part("today")}, {"yesterday", part("yesterday")}, {"balance_rub", balance_rub}};
  } catch (const std::exception&) {
    // Without the ledger's answer the money part is left out.
  }
  return out;
}

// ---------------------------------------------------------------- sessions

namespace {

AccountSession _session_of(AccountWorker& w) {
  return {w.aid(), w.name(), w.status(), w.market().connected(), w.stopping(), w.down(), w.paused()};
}

}  // namespace

std::vector<AccountSession> Combine::sessions() const {
  std::vector<AccountSession> out;
  for (auto& w : workers()) out.push_back(_session_of(*w));
  return out;
}

std::optional<AccountSession> Combine::session(const std::string& aid) const {
  auto w = worker(aid);
  if (!w) return std::nullopt;
  return _session_of(*w);
}

std::vector<funpay::Category> Combine::categories(const std::string& aid) const {
  auto w = worker(aid);
  return w ? w->categories() : std::vector<funpay::Category>{};
}

void Combine::refresh_categories(const std::string& aid) {
  if (auto w = worker(aid)) w->by_hand([&] { w->refresh_categories(); });
}

void Combine::run(const std::string& aid, Need need, const std::function<void(Marketplace&)>& op) {
  auto w = need == Need::lots ? _lot_ready(aid) : _running(aid);
  w->by_hand([&] { op(w->market()); });
}

}  // namespace zf
