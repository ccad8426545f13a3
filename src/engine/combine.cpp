/*
 * Ties the accounts of the program together: it owns one worker per started account and the shared
 * parts they use, and gives outside callers one place to reach them. Calls for an account look up
 * its worker, check that it can act and run the work through by_hand(). Events go to subscribers,
 * among them the journal and the desktop notice. mu_ guards the lists of current and retired
 * workers; the lists are usually copied under it and used after it is released. Stopped workers
 * stay in the retired list until their threads finish, so that a restart can wait for them.
 */
#include "engine/combine.h"

#include <cmath>

#include "base/hub_error.h"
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
#include "hub/hub_client.h"
#include "hub/crash.h"
#include "store/journal.h"
#include "store/paths.h"
#include "store/secrets.h"
#include "store/state.h"
#include "store/store.h"

namespace zf {

// Two separately declared limits must agree; the build stops if one is changed alone.
static_assert(Combine::JOURNAL_MAX == Journal::MAX_LINES);

// The store, journal and state are kept by reference and the hub by plain pointer, so they must
// outlive this object. The hub may be null, which the methods that use it check for.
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
      assistant_(hub),
      directory_(options_, funpay_base_),
      notifier_(std::move(notifier)) {
  pending_ = std::make_unique<PendingList>(memory_, events_, options_.clock,
                                           [this](const std::string& aid) { return display_name(aid); });
  // lots_ is made further down, so a title asked for before then comes back empty instead of going
  // through a null pointer.
  catalogue_ = std::make_unique<StoreCatalogue>(
      store_, settings_, memory_, options_.clock,
      [this](const std::string& aid, const std::string& offer) { return lots_ ? lots_->title_of(aid, offer) : ""; });
  ledger_ = std::make_unique<Ledger>(store_, state_, journal_, *this, options_.clock);
  // These callbacks reach back into this object. The stock one ends in adjustments_, which does
  // not exist yet here, so it must not be called until the constructor has finished.
  delivery_ = std::make_unique<LocalDelivery>(
      store_, state_, hub_, events_, options_.clock, funpay_base_,
      LocalDelivery::Wiring{[this](const Json& values) { return catalogue_->seller_vars(values); },
                            [this] {
                              std::vector<std::string> ids;
                              for (auto& w : workers()) ids.push_back(w->aid());
                              return ids;
                            },
                            [this](const std::string& pid) { stock_changed(pid); },
                            [&store](std::string_view key) { return store.get(key); }});
  // The journal and the desktop notice are subscribers like any other (the Telegram remote subscribes itself). The
  // journal alone is written on the publishing thread: it must lose no line (see EventDelivery::sync).
  events_.subscribe(
      ALL_EVENTS, [this](const Event& e) {
        // An event without a kind leaves no journal line, and one without a title shows no notice;
        // an event with both gets both.
        if (!e.kind.empty()) journal_.add(e.kind, e.text, e.account, e.extra);
      },
      {.name = "journal", .delivery = EventDelivery::sync});
  events_.subscribe(
      ALL_EVENTS, [this](const Event& e) {
        if (!e.title.empty()) _notice(e);
      },
      {.name = "notifier"});
  // The catalogue of lots comes first, because the three runners after it are each given a
  // reference to it.
  lots_ = std::make_unique<LotCatalogue>(lot_deps(), [this] { return games_map(); });
  bulk_ = std::make_unique<BulkRunner>(lot_deps(), *lots_);
  adjustments_ = std::make_unique<LotAdjustments>(lot_deps(), *lots_);
  dumping_ = std::make_unique<DumpingRunner>(lot_deps(), *lots_, store_);
  store_.seed_autoreplies();
}

// Shuts down in the order of dependence: workers first, then the lot runners, then the catalogue
// they refer to, then the events. Resetting lots_ earlier would leave the runners with a dangling
// reference.
Combine::~Combine() {
  std::vector<std::shared_ptr<AccountWorker>> all;
  {
    // The workers are moved out under the lock but waited for without it. A worker thread that
    // asks for a display name takes mu_ too, and waiting while holding it could block both sides
    // for good.
    std::lock_guard lk(mu_);
    for (auto& [id, w] : workers_) all.push_back(w);
    workers_.clear();
    for (auto& w : retired_) all.push_back(w);
    retired_.clear();
  }
  // All are told to stop before the first wait, so their endings overlap instead of adding up.
  for (auto& w : all) w->request_stop();
  // The threads hold their workers: wait for each to end, as it acts on the stores this Combine was given.
  for (auto& w : all) w->wait_finished(1e9);
  // Workers were given a plain pointer to adjustments_, so the references held here are dropped
  // before it is reset.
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
  // The caller must hold mu_. Workers still running are kept, as a later start or the destructor
  // has to wait for them.
  std::erase_if(retired_, [](const std::shared_ptr<AccountWorker>& w) { return w->finished(); });
}

// An account without a key gets a marketplace with no session rather than an error. Opening the
// key or building the session may throw, which start() handles.
std::shared_ptr<Marketplace> Combine::_marketplace(const std::string& aid) const {
  std::string key = store_.account_key(aid);
  if (key.empty()) return std::make_shared<SessionMarketplace>(nullptr);
  // A copy of the common options, so one account's proxy does not reach another.
  funpay::SessionOptions so = options_.session;
  so.base = funpay_base_;
  so.proxy = store_.account_proxy(aid);
  return std::make_shared<SessionMarketplace>(std::make_shared<funpay::FunPaySession>(key, so));
}

// Starts one account, or the enabled ones when no id is given. An account that already runs is
// restarted: its worker is stopped, moved to the retired list and handed to its successor as
// `previous`. The lock is held throughout, so two starts at once cannot create two workers for the
// same id.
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
      // The former worker has already been asked to stop by now, so after this the account has
      // none, and the loop goes on to the next one.
      continue;
    } catch (const std::exception& e) {
      // A key or proxy the session cannot take: this account shows why, the others start as usual.
      market = std::make_shared<SessionMarketplace>(nullptr, utf8::cut(e.what(), 200));
    }
    auto w = std::make_shared<AccountWorker>(
        acc, AccountWorker::Deps{shared(), settings_, events_, memory_, options_, std::move(market), previous,
                                 adjustments_.get()});
    // Listed before its thread starts, so lookups by id find the worker as soon as it runs.
    workers_.emplace_back(id, w);
    w->start();
  }
}

// Without an id, stops them all. A stopped worker leaves the list at once, so lookups treat the
// account as not running even while its thread is still finishing.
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

// Passes the stored record to a running worker. Without one there is nothing to do, as start()
// reads the record from the store anyway.
void Combine::refresh_account(const std::string& aid) {
  auto w = worker(aid);
  if (!w) return;
  for (auto& acc : store_.accounts())
    if (json::str(acc, "id") == aid) w->set_account(acc);
}

// The returned shared pointer keeps the worker alive after the lock is released, even if stop()
// removes it a moment later. Null means that no current worker has this id.
std::shared_ptr<AccountWorker> Combine::worker(const std::string& aid) const {
  std::lock_guard lk(mu_);
  for (auto& [id, w] : workers_)
    if (id == aid) return w;
  return nullptr;
}

// Returns a copy, so callers can make slow calls on the workers without holding up start() and
// stop().
std::vector<std::shared_ptr<AccountWorker>> Combine::workers() const {
  std::lock_guard lk(mu_);
  std::vector<std::shared_ptr<AccountWorker>> out;
  for (auto& [id, w] : workers_) out.push_back(w);
  return out;
}

// Adds up what each chosen worker reports; an unknown id gives 0.
int Combine::raise_now(const std::optional<std::string>& aid) {
  int n = 0;
  for (auto& w : workers())
    if (!aid || w->aid() == *aid) n += w->raise_now();
  return n;
}

// The gate for actions by hand: a missing, down or paused worker becomes a 409 error with a text
// for the seller. A worker that is still starting is let through, unlike in _lot_ready().
std::shared_ptr<AccountWorker> Combine::_running(const std::string& aid) const {
  auto w = worker(aid);
  if (!w || w->down()) throw HubError("account_down", NOT_RUNNING_MESSAGE, 409);
  if (w->paused()) throw HubError("account_down", PAUSED_MESSAGE, 409);
  return w;
}

// Stricter than _running(): lots also need a worker past its start. Missing, down and starting
// workers share one message, while a paused one has its own.
std::shared_ptr<AccountWorker> Combine::_lot_ready(const std::string& aid) const {
  auto w = worker(aid);
  if (w && !w->down()) {
    if (w->paused()) throw HubError("account_down", PAUSED_MESSAGE, 409);
    if (w->status() != "starting") return w;
  }
  throw HubError("account_down", LOTS_DOWN_MESSAGE, 409);
}


// The lambda captures the arguments by reference, so it must run before by_hand() returns. The
// local pointer keeps the worker alive meanwhile, even if the account is stopped. The three
// methods below follow the same pattern.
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
  std::lock_guard lk(notice_mu_);
  notifier_ = std::move(notifier);
}

void Combine::_notice(const Event& e) {
  Notifier n;
  {
    // The notifier is copied under the lock and called outside it, so a slow one does not block
    // set_notifier() and may even call it.
    std::lock_guard lk(notice_mu_);
    n = notifier_;
  }
  if (!n || !settings_.flag("notify")) return;
  // The sound needs both the event's wish and the seller's setting.
  n(e.title, e.notice, e.sound && settings_.flag("sound"));
}

void Combine::set_show_window(std::function<void()> show) {
  alerts_.set_show_window(std::move(show));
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
    // Answered before a session is opened: one without a proxy could succeed and would prove
    // nothing about the proxy.
    if (proxy.empty()) return {{"ok", false}, {"message", "прокси не задан"}};
    funpay::SessionOptions o = options_.session;
    o.base = funpay_base_;
    o.proxy = proxy;
    // A session of its own, so the check works without a running worker and leaves a running one
    // undisturbed.
    funpay::FunPaySession s(store_.account_key(aid), o);
    try {
      s.bootstrap();
    } catch (...) {
      // Closed here as well, so a failed check leaves no open session; the outer catch then turns
      // the error into the message.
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
  // The hooks are moved out of the argument and kept by the adjustments, which call them.
  adjustments_->set_hooks({std::move(hooks.stock_changed), std::move(hooks.after_sale)});
}

void Combine::stock_changed(const std::string& pid) { adjustments_->stock_changed(pid); }

void Combine::drain_lot_work() { adjustments_->drain(); }

LotWork& Combine::lot_work() { return *adjustments_; }

// ---------------------------------------------------------------- shop

Json Combine::assist(const Json& payload) {
  if (!hub_) throw HubError("offline", "хаб недоступен");
  return hub_->assist(payload);
}

Json Combine::client_block() const {
  // Without a hub the block is built from the program version alone, so callers get one either
  // way.
  return hub_ ? hub_->client_block() : HubClient::client_block_of(nullptr, APP_VERSION);
}

Json Combine::hub_status() const { return hub_ ? hub_->status() : Json(nullptr); }

Json Combine::manifest() const {
  if (!hub_) return nullptr;
  auto m = hub_->manifest();
  return m ? *m : Json(nullptr);
}

int64_t Combine::manifest_rev() const { return hub_ ? hub_->manifest_rev() : 0; }

// Turns an exception into a status, a code and a text for the seller; nullopt means the error is
// of another kind and the caller decides. `error` must hold an exception, as rethrowing a null
// pointer is undefined. The first matching catch wins, so the two special cases stand before the
// general FunPayError, which would hide their advice.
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

// Falls back to the id when the account has no current worker, so the result can still be shown.
std::string Combine::display_name(const std::string& aid) const {
  auto w = worker(aid);
  return w ? w->name() : aid;
}

// ---------------------------------------------------------------- pending queue

void Combine::add_question(const std::string& aid, const std::string& node, const std::string& buyer,
                           const std::string& text, const std::string& reason) {
  // Looks up what the buyer is viewing and passes it to the longer overload. Without a worker the
  // field stays empty, but the question is still queued.
  std::string viewing;
  if (auto w = worker(aid)) viewing = w->chat().viewing_of(node);
  add_question(aid, node, buyer, text, reason, viewing);
}

Json Combine::pending() const { return pending_->items(); }

int64_t Combine::pending_rev() const { return pending_->rev(); }

Json Combine::snapshot(bool light) const {
  std::lock_guard lk(mu_);
  Json accounts = Json::array();
  for (auto& [id, w] : workers_) accounts.push_back(w->snapshot());
  Json out = {{"accounts", std::move(accounts)}};
  Json queue = pending_->view(light);
  // The queue's fields are merged into the top level beside "accounts", so a queue field of that
  // name would replace the list.
  for (auto& [k, v] : queue.items()) out[k] = std::move(v);
  return out;
}

// Sums the counters of the current workers; a worker that was stopped or replaced no longer adds
// its numbers.
Json Combine::stats() const {
  auto ws = workers();
  int64_t raised = 0, replied = 0, orders = 0, delivered = 0, errors = 0;
  std::vector<int64_t> ids;
  for (auto& w : ws) {
    auto& c = w->counters();
    raised += c.raised, replied += c.replied, orders += c.orders, delivered += c.delivered, errors += c.errors;
    // An id of 0 or below is left out as not known.
    if (int64_t uid = w->market().user_id(); uid > 0) ids.push_back(uid);
  }
  // Two accounts may belong to one user. Sorting puts equal ids side by side, which unique()
  // needs: 7, 3, 7 becomes 3, 7.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  Json packs = Json::array();
  Json installed = store_.get("packs_installed");
  // A stored value that is not a list gives no packs, and an entry without a slug is skipped.
  if (installed.is_array())
    for (auto& p : installed)
      if (!json::str(p, "slug").empty()) packs.push_back(json::str(p, "slug"));
  size_t waiting = pending_->size();  // counted in place: the queue holds up to PENDING_KEEP records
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
    // The balance is that of the first worker, not a sum over accounts, and stays null if no
    // worker runs or no rouble amount is stored.
    if (!ws.empty()) {
      Json b = state_.get("balance:" + ws.front()->aid());
      if (b.is_object() && b.contains("rub")) balance_rub = b["rub"];
    }
    // Set in one step at the end, so an exception above leaves out the whole money part and not
    // half of it, while the counters are still returned.
    out["money"] = {{"today", part("today")}, {"yesterday", part("yesterday")}, {"balance_rub", balance_rub}};
  } catch (const std::exception&) {
    // Without the ledger's answer the money part is left out.
  }
  return out;
}

// ---------------------------------------------------------------- sessions

namespace {

// Copies plain values out of the worker, so the caller holds no reference to it. They show one
// moment and may be outdated soon after.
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

// An account without a worker gives an empty list, not an error, unlike the calls that go through
// _running().
std::vector<funpay::Category> Combine::categories(const std::string& aid) const {
  auto w = worker(aid);
  return w ? w->categories() : std::vector<funpay::Category>{};
}

void Combine::refresh_categories(const std::string& aid) {
  if (auto w = worker(aid)) w->by_hand([&] { w->refresh_categories(); });
}

// Lends the account's marketplace to `op` for the length of the call; the reference must not be
// kept, since the worker may go afterwards. `need` picks the check: lot work refuses an account
// that is still starting, other work does not.
void Combine::run(const std::string& aid, Need need, const std::function<void(Marketplace&)>& op) {
  auto w = need == Need::lots ? _lot_ready(aid) : _running(aid);
  w->by_hand([&] { op(w->market()); });
}

}  // namespace zf
