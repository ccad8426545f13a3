#include "engine/combine.h"

#include <cmath>

#include "base/errors.h"
#include "base/log.h"
#include "base/text.h"
#include "engine/chat.h"
#include "engine/worker.h"
#include "funpay/account_ops.h"
#include "hub/client.h"
#include "store/journal.h"
#include "store/paths.h"
#include "store/state.h"
#include "store/store.h"

namespace zf {

Combine::Combine(Store& store_, HubClient* hub_, Journal& journal_, State& state_, Notifier notifier,
                 std::string funpay_base_, EngineOptions options_)
    : store(store_),
      hub(hub_),
      journal(journal_),
      state(state_),
      funpay_base(funpay_base_.empty() ? funpay::default_base() : std::move(funpay_base_)),
      options(std::move(options_)),
      notifier_(std::move(notifier)) {
  Json p = state.get("pending", Json::array());
  pending_ = p.is_array() ? p : Json::array();
  ledger = std::make_unique<Ledger>(store, state, journal, *this, options.clock);
  store.seed_autoreplies();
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
  all.clear();  // each worker joins its thread as it goes
}

void Combine::_reap_locked() {
  std::erase_if(retired_, [](const std::shared_ptr<AccountWorker>& w) { return w->finished(); });
}

void Combine::start(const std::optional<std::string>& aid) {
  std::lock_guard lk(mu_);
  _reap_locked();
  for (auto& acc : store.accounts()) {
    std::string id = json::str(acc, "id");
    if (aid && id != *aid) continue;
    if (!aid && !json::flag(acc, "enabled", true)) continue;  // an explicit start also starts a disabled account
    stop(id);
    auto w = std::make_shared<AccountWorker>(*this, acc);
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
  for (auto& acc : store.accounts())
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

void Combine::set_notifier(Notifier notifier) {
  std::lock_guard lk(mu_);
  notifier_ = std::move(notifier);
}

void Combine::notify(const std::string& title, const std::string& text, bool sound) {
  Notifier n;
  {
    std::lock_guard lk(mu_);
    n = notifier_;
  }
  if (!n || !json::flag(Json{{"v", store.get("notify")}}, "v", true)) return;
  bool with_sound = sound && json::flag(Json{{"v", store.get("sound")}}, "v", true);
  try {
    n(title, text, with_sound);
  } catch (...) {
    // A broken notifier never reaches the caller.
  }
}

void Combine::set_remote(std::shared_ptr<RemoteSink> remote) {
  std::lock_guard lk(mu_);
  remote_ = std::move(remote);
}

void Combine::emit(const std::string& kind, const Json& data) {
  std::shared_ptr<RemoteSink> r;
  {
    std::lock_guard lk(mu_);
    r = remote_;
  }
  if (!r) return;
  try {
    r->emit(kind, data);
  } catch (const std::exception& e) {
    log::get("zf.engine")->warn("Событие {} не передано: {}", kind, e.what());
  }
}

std::optional<funpay::parse::CategoryMap> Combine::games_map() {
  double now = options.clock->now();
  std::optional<funpay::parse::CategoryMap> previous;
  {
    std::lock_guard lk(mu_);
    if (games_ && now - games_at_ < options.GAMES_TTL) return games_;
    previous = games_;
  }
  // Fetched without the lock: two threads may fetch at once, the later result wins.
  try {
    funpay::SessionOptions so = options.session;
    so.base = funpay_base;
    funpay::FunPaySession anon("", so);
    auto map = funpay::parse::games(anon.get("/"), funpay_base);
    anon.close();
    std::lock_guard lk(mu_);
    games_ = map;
    games_at_ = now;
    return map;
  } catch (const std::exception& e) {
    log::get("zf.engine")->warn("Карта категорий не получена: {}", e.what());
    return previous;
  }
}

bool Combine::blacklisted(const std::string& name) const {
  std::string n = utf8::lower(utf8::trim(name));
  if (n.empty()) return false;
  Json list = store.get("blacklist");
  if (!list.is_array()) return false;
  for (auto& e : list)
    if (utf8::lower(utf8::trim(json::str(e, "name"))) == n) return true;
  return false;
}

Json Combine::seller_vars(const Json& values) const {
  std::string last_seen;
  Json seen = state.get("seller_seen_at");
  if (seen.is_number()) {
    auto m = static_cast<long long>(std::floor((options.clock->now() - seen.get<double>()) / 60));
    if (m < 2) last_seen = "только что";
    else if (m < 120) last_seen = std::to_string(m) + " мин назад";
    else last_seen = std::to_string(m / 60) + " ч назад";
  }
  Json out = {{"status", json::str(Json{{"v", store.get("status_text")}}, "v")},
              {"last_seen", last_seen},
              {"signature", json::str(Json{{"v", store.get("signature")}}, "v")}};
  if (values.is_object())
    for (auto& [k, v] : values.items()) out[k] = v;
  return out;
}

void Combine::set_lots_snapshot(const std::string& aid, Json snapshot) {
  std::lock_guard lk(mu_);
  lots_[aid] = std::move(snapshot);
}

std::string Combine::lot_title(const std::string& aid, const std::string& link) const {
  auto p = link.find("offer?id=");
  if (p == std::string::npos) return {};
  size_t b = p + 9, e = b;
  while (e < link.size() && link[e] >= '0' && link[e] <= '9') ++e;
  if (e == b) return {};
  std::string offer = link.substr(b, e - b);
  std::lock_guard lk(mu_);
  auto it = lots_.find(aid);
  if (it == lots_.end() || !it->second.contains("groups")) return {};
  for (auto& g : it->second["groups"]) {
    if (!g.is_object() || !g.contains("items")) continue;
    for (auto& item : g["items"])
      if (json::str(item, "offer_id") == offer) return json::str(item, "title");
  }
  return {};
}

std::optional<std::filesystem::path> Combine::image_path(const std::string& name) const {
  // Only the last component: the path can never leave the images folder.
  std::string leaf = name;
  if (auto p = leaf.find_last_of("/\\"); p != std::string::npos) leaf = leaf.substr(p + 1);
  if (leaf.empty() || leaf == "." || leaf == "..") return std::nullopt;
  auto path = paths::data_dir() / "images" / leaf;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  return path;
}

Json Combine::rules() const {
  Json out = Json::array();
  Json all = store.get("autoreplies");
  if (!all.is_array()) return out;
  for (auto& r : all)
    if (r.is_object() && !(r.contains("enabled") && r["enabled"] == false)) out.push_back(r);
  return out;
}

bool Combine::service_msgs() const {
  Json v = store.get("service_msgs");
  return !v.is_boolean() || v.get<bool>();
}

std::optional<Json> Combine::product(const std::string& slug) const {
  if (!slug.starts_with("local:")) return std::nullopt;
  auto p = store.local_product(slug.substr(6));
  if (!p) return std::nullopt;
  return Json{{"slug", slug},
              {"title", json::str(*p, "title")},
              {"engine", "local_" + json::str(*p, "kind")},
              {"fields", p->contains("form") ? (*p)["form"] : Json::array()},
              {"local", true},
              {"kind", json::str(*p, "kind")},
              {"eta", json::str(*p, "eta")}};
}

std::string Combine::display_name(const std::string& aid) const {
  auto w = worker(aid);
  return w ? w->name() : aid;
}

void Combine::_store_pending_locked() {
  while (pending_.size() > PENDING_KEEP) pending_.erase(pending_.begin());
  ++pending_rev_;
  state.set("pending", pending_);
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
                 {"at", options.clock->now()}};
    if (fields.is_object())
      for (auto& [k, v] : fields.items()) item[k] = v;
    kept.push_back(std::move(item));
    pending_ = std::move(kept);
    _store_pending_locked();
  }
  std::string name = display_name(aid);
  journal.add("pending", "Заказ " + oid + " ждёт продавца: " + reason, name, {{"order", order}});
  if (quiet) return;
  notify("Заказ ждёт вас", oid + ": " + reason, true);
  emit("pending", {{"account", name},
                   {"account_id", aid},
                   {"order", order},
                   {"reason", reason},
                   {"node", json::str(fields, "node")},
                   {"manual", json::flag(fields, "manual", false)}});
}

void Combine::remove_pending(const std::string& order_id) {
  std::lock_guard lk(mu_);
  Json kept = Json::array();
  for (auto& item : pending_)
    if (json::str(item.value("order", Json::object()), "id") != order_id) kept.push_back(item);
  if (kept.size() == pending_.size()) return;
  pending_ = std::move(kept);
  _store_pending_locked();
}

void Combine::add_question(const std::string& aid, const std::string& node, const std::string& buyer,
                           const std::string& text, const std::string& reason) {
  // What the buyer is viewing in that chat, as the account's worker knows it now.
  std::string viewing;
  if (auto w = worker(aid)) viewing = w->chat().viewing_of(node);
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
                    {"at", options.clock->now()},
                    {"viewing", utf8::cut(viewing, 160)},
                    {"order", {{"id", oid}, {"title", "Вопрос от " + buyer}, {"buyer", buyer}}}});
    pending_ = std::move(kept);
    _store_pending_locked();
  }
  std::string name = display_name(aid);
  journal.add("pending", "Вопрос от " + buyer + " ждёт продавца: " + utf8::cut(text, 120), name, {{"node", node}});
  notify("Покупатель ждёт ответа", buyer + ": " + utf8::cut(text, 90), true);
  emit("question", {{"account", name},
                    {"account_id", aid},
                    {"node", node},
                    {"buyer", buyer},
                    {"text", utf8::cut(text, 300)},
                    {"reason", viewing.empty() ? reason : reason + " · смотрит: " + viewing}});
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
    raised += w->raised, replied += w->replied, orders += w->orders, delivered += w->delivered, errors += w->errors;
    if (auto s = w->session(); s && s->user_id() > 0) ids.push_back(s->user_id());
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  Json packs = Json::array();
  Json installed = store.get("packs_installed");
  if (installed.is_array())
    for (auto& p : installed)
      if (!json::str(p, "slug").empty()) packs.push_back(json::str(p, "slug"));
  Json out = {{"raised", raised},   {"replied", replied}, {"orders", orders},
              {"delivered", delivered}, {"errors", errors},   {"accounts", ws.size()},
              {"pending", pending().size()}, {"funpay_ids", ids},   {"packs", packs}};
  try {
    Json s = ledger->summary(std::nullopt, 7);
    auto part = [&](const char* k) {
      auto& p = s["periods"][k];
      return Json{{"sum", p["sum"]}, {"count", p["count"]}, {"net", p["net"]}};
    };
    Json balance_rub = nullptr;
    if (!ws.empty()) {
      Json b = state.get("balance:" + ws.front()->aid());
      if (b.is_object() && b.contains("rub")) balance_rub = b["rub"];
    }
    out["money"] = {{"today", part("today")}, {"yesterday", part("yesterday")}, {"balance_rub", balance_rub}};
  } catch (const std::exception&) {
    // Without the ledger's answer the money part is left out.
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> Combine::live_accounts() {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& w : workers())
    if (w->session()) out.emplace_back(w->aid(), w->name());
  return out;
}

Json Combine::read_sales(const std::string& aid, int pages) {
  auto w = worker(aid);
  auto s = w ? w->session() : nullptr;
  if (!s) throw HubError("account_down", "аккаунт не запущен", 409);
  Json rows = Json::array();
  for (auto& r : funpay::sales(*s, pages)) rows.push_back(r.to_json());
  return rows;
}

Json Combine::read_balance(const std::string& aid) {
  auto w = worker(aid);
  auto s = w ? w->session() : nullptr;
  if (!s) throw HubError("account_down", "аккаунт не запущен", 409);
  return funpay::balance(*s).to_json();
}

}  // namespace zf
