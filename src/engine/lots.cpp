/*
 * Keeps a per-account, in-memory picture of the seller's lots and sends lot changes through the
 * account's session. Reads arrive by two paths: the profile merge, which knows active lots only,
 * and the per-category read, which replaces a whole group; a background thread repeats the second
 * for every known category. Saves, deletions and stock synchronisation go to the marketplace first
 * and touch the picture only afterwards. One mutex guards entries and sweep slots, and it is
 * released around marketplace requests, category lookups and thread joins. It is not recursive, so
 * code holding it must not call the public methods that lock it.
 */
#include "engine/lots.h"

#include <algorithm>
#include <set>

#include "base/hub_error.h"
#include "base/log.h"
#include "base/text.h"
#include "base/threads.h"
#include "engine/bulk.h"
#include "engine/delivery.h"

namespace zf {

namespace {

auto _log() { return log::get("zf.engine"); }

// The initialisers are positional and most of the fields are strings, so a change in LotItem's
// field order would compile and silently swap values here.
LotItem _item(const funpay::parse::CategoryLotRow& r) {
  return {r.offer_id, r.node_id, r.title, r.price, r.currency, r.server, r.amount, r.active};
}

// A missing field and a field of another JSON type both give an empty string, so callers need one
// check only.
std::string _text_value(const funpay::FormValues& values, std::string_view name) {
  const Json* v = values.find(name);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

std::string save_refusal(const funpay::parse::OfferSaveResult& r) {
  std::string out;
  for (auto& [field, text] : r.errors) out += (out.empty() ? "" : "; ") + field + ": " + text;
  if (out.empty()) out = r.msg;
  return out.empty() ? "площадка отказала" : out;
}

Json LotItem::to_json() const {
  return {{"offer_id", offer_id}, {"node_id", node_id}, {"title", title},   {"price", price},
          {"currency", currency}, {"server", server},   {"amount", amount}, {"active", active}};
}

Json LotGroup::to_json() const {
  Json list = Json::array();
  for (auto& i : items) list.push_back(i.to_json());
  return {{"node_id", node_id}, {"title", title}, {"game", game}, {"game_id", game_id},
          {"items", std::move(list)}, {"at", at}, {"full", full}};
}

// ---------------------------------------------------------------- catalogue

LotCatalogue::LotCatalogue(LotDeps deps, GamesMap games) : x_(deps), games_(std::move(games)) {}

// The slots are taken out under the lock but joined after it is released, because a sweep locks
// the same mutex to record its progress and its end; joining inside would deadlock.
LotCatalogue::~LotCatalogue() {
  std::map<std::string, std::shared_ptr<SweepThread>> sweeps;
  {
    std::lock_guard lk(mu_);
    sweeps.swap(sweeps_);
  }
  // Every thread is asked to stop before the first join, so the sweeps wind down together rather
  // than one after another.
  for (auto& [aid, t] : sweeps) t->thread.request_stop();
  sweeps.clear();  // joins
}

double LotCatalogue::_now() const { return x_.options.clock->now(); }

// The title comes from the first source that has one: the session's categories, the offered title,
// the marketplace map, then a label built from the node. Game and game_id come from the map alone
// and stay empty without it. Both callers run this without holding the mutex.
LotCatalogue::Meta LotCatalogue::_meta(const std::string& aid, const std::string& node,
                                       const std::string& offered_title) {
  Meta m;
  for (auto& cat : x_.sessions.categories(aid))
    if (cat.node_id == node) {
      m.title = cat.title;
      break;
    }
  if (m.title.empty()) m.title = offered_title;
  auto map = games_ ? games_() : std::nullopt;
  if (map)
    if (auto* e = map->find(node)) {
      m.game = e->game;
      m.game_id = e->game_id;
      if (m.title.empty()) m.title = e->title;
    }
  if (m.title.empty()) m.title = "Категория " + node;
  return m;
}

// The caller holds the mutex. Pointers are sorted rather than groups, which avoids copying the
// items; the sort is stable, so groups with equal game and title keep the map's node order.
Json LotCatalogue::_snapshot_locked(const Entry& e) const {
  std::vector<const LotGroup*> groups;
  for (auto& [node, g] : e.groups) groups.push_back(&g);
  std::stable_sort(groups.begin(), groups.end(), [](const LotGroup* a, const LotGroup* b) {
    return std::tie(a->game, a->title) < std::tie(b->game, b->title);
  });
  Json list = Json::array();
  int64_t total = 0, active = 0;
  for (auto* g : groups) {
    list.push_back(g->to_json());
    for (auto& i : g->items) {
      ++total;
      if (i.active) ++active;
    }
  }
  return {{"at", e.profile_at},
          {"groups", std::move(list)},
          {"total", total},
          {"active", active},
          {"inactive", total - active},
          {"sweep", {{"running", e.sweep.running}, {"done", e.sweep.done}, {"total", e.sweep.total}, {"at", e.sweep.at}}}};
}

// An unknown account gives an empty snapshot with "at" 0, and asking for it does not create an
// entry.
Json LotCatalogue::lots_snapshot(const std::string& aid) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(aid);
  return _snapshot_locked(it == entries_.end() ? Entry{} : it->second);
}

// The profile is read on the calling thread, while the category pages follow in the background, so
// the answer may still lack inactive lots and say that a sweep is running. If the profile read
// throws, no sweep starts and the old snapshot stays.
Json LotCatalogue::lots(const std::string& aid, bool force) {
  require(aid);
  double at;
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(aid);
    at = it == entries_.end() ? 0 : it->second.profile_at;
  }
  // Zero means the profile was never read. The limit itself counts as stale: a reading from 1000
  // is served up to 1119 and renewed from 1120.
  if (force || at <= 0 || _now() - at >= LOTS_TTL) {
    active_lots(aid);
    _start_sweep(aid);
  }
  return lots_snapshot(aid);
}

// Works in four steps: read the profile unlocked, note unknown nodes under the lock, look up their
// titles unlocked, then merge under the lock. The entry can change between the two locked parts,
// so the merge looks each group up again.
std::vector<LotItem> LotCatalogue::active_lots(const std::string& aid) {
  auto rows = _market(aid, [](Marketplace& m) { return m.my_lots(); });
  // Grouped by node in page order, with the category title the profile names.
  std::vector<std::string> order;
  std::map<std::string, std::vector<LotItem>> fresh;
  std::map<std::string, std::string> titles;
  for (auto& r : rows) {
    if (!fresh.count(r.node_id)) order.push_back(r.node_id);
    // The two empty strings are server and amount, which are not taken from the profile row; the
    // merge below fills them from the known item.
    fresh[r.node_id].push_back({r.offer_id, r.node_id, r.title, r.price, r.currency, "", "", true});
    if (!r.category.empty()) titles[r.node_id] = r.category;
  }
  std::map<std::string, Meta> metas;
  {
    std::lock_guard lk(mu_);
    auto& groups = entries_[aid].groups;
    for (auto& n : order)
      if (!groups.count(n)) metas[n];
  }
  // The category map may have to be fetched: looked up before the lock.
  for (auto& [n, m] : metas) m = _meta(aid, n, titles.count(n) ? titles[n] : "");

  double now = _now();
  std::vector<LotItem> out;
  std::lock_guard lk(mu_);
  Entry& e = entries_[aid];
  for (auto& n : order) {
    auto git = e.groups.find(n);
    if (git == e.groups.end()) {
      Meta m = metas.count(n) ? metas[n] : Meta{"Категория " + n, "", ""};
      git = e.groups.emplace(n, LotGroup{n, m.title, m.game, m.game_id, {}, 0, false}).first;
    }
    LotGroup& g = git->second;
    if (titles.count(n)) g.title = titles[n];
    // For example, with A active, B inactive and C active known, a profile listing A and D gives
    // A, D, B: A keeps its server and amount, D is new, B stays, and C is dropped.
    std::vector<LotItem> merged;
    std::set<std::string> fresh_ids;
    for (auto& f : fresh[n]) {
      fresh_ids.insert(f.offer_id);
      LotItem item = f;
      for (auto& k : g.items)
        if (k.offer_id == f.offer_id) {
          item.server = k.server;
          item.amount = k.amount;
          break;
        }
      item.active = true;
      merged.push_back(item);
      out.push_back(item);
    }
    // Known inactive lots stay; known active ones the profile no longer lists were switched off or deleted.
    for (auto& k : g.items)
      if (!fresh_ids.count(k.offer_id) && !k.active) merged.push_back(k);
    g.items = std::move(merged);
    g.at = now;
  }
  // A category absent from the profile has no active lots left. Its items are kept and marked
  // inactive, unlike vanished items of a listed category, which are dropped.
  for (auto& [n, g] : e.groups)
    if (!fresh.count(n))
      for (auto& i : g.items) i.active = false;
  // Set only once the merge is complete, so a failed read leaves the old time and the next lots()
  // call tries again.
  e.profile_at = now;
  return out;
}

// The page is read before the snapshot is touched, so a failure leaves the old group whole. An
// existing group keeps its title and game; only items, time and the full flag change. The profile
// time is left alone, so this read does not make the account's snapshot count as fresh.
void LotCatalogue::refresh_lot_node(const std::string& aid, const std::string& node) {
  auto rows = _market(aid, [&node](Marketplace& m) { return m.my_category_lots(node); });
  bool known;
  {
    std::lock_guard lk(mu_);
    known = entries_[aid].groups.count(node) > 0;
  }
  Meta m;
  if (!known) m = _meta(aid, node, "");
  std::vector<LotItem> items;
  for (auto& r : rows) items.push_back(_item(r));
  std::lock_guard lk(mu_);
  auto& groups = entries_[aid].groups;
  // Searched again because another thread may have added the group while the lock was released for
  // the title lookup.
  auto it = groups.find(node);
  if (it == groups.end()) it = groups.emplace(node, LotGroup{node, m.title, m.game, m.game_id, {}, 0, false}).first;
  it->second.items = std::move(items);
  it->second.at = _now();
  it->second.full = true;
}

// Merges four sources in order: the session's categories, nodes remembered from saves, nodes of
// lots switched off for empty stock, and groups already in the snapshot. The first occurrence
// fixes a node's place, and thus the order in which the sweep visits it; empty ids are skipped.
std::vector<std::string> LotCatalogue::lot_nodes(const std::string& aid) const {
  std::vector<std::string> out;
  auto add = [&out](const std::string& n) {
    if (!n.empty() && std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
  };
  for (auto& cat : x_.sessions.categories(aid)) add(cat.node_id);
  for (auto& n : x_.memory.get("lot_nodes:" + aid, Json::array()))
    if (n.is_string()) add(n.get<std::string>());
  // The stored shape is product id, then account id, then offer id mapped to its node. Each level
  // is checked, so malformed parts are skipped rather than thrown on.
  Json off = x_.memory.get("auto_off", Json::object());
  if (off.is_object())
    for (auto& [pid, accounts] : off.items())
      if (accounts.is_object() && accounts.contains(aid) && accounts[aid].is_object())
        for (auto& [offer, node] : accounts[aid].items())
          if (node.is_string()) add(node.get<std::string>());
  std::lock_guard lk(mu_);
  if (auto it = entries_.find(aid); it != entries_.end())
    for (auto& [n, g] : it->second.groups) add(n);
  return out;
}

// New nodes go to the end and the oldest leave from the front: with 200 stored, the next one makes
// 201 and the first is erased. A node already in the list keeps its place, so saving in it again
// does not protect it from being dropped.
void LotCatalogue::remember_lot_node(const std::string& aid, const std::string& node) {
  std::lock_guard lk(nodes_mu_);
  std::string key = "lot_nodes:" + aid;
  Json list = x_.memory.get(key, Json::array());
  if (!list.is_array()) list = Json::array();
  for (auto& n : list)
    if (n == node) return;
  list.push_back(node);
  while (list.size() > NODES_KEEP) list.erase(list.begin());
  x_.memory.set(key, std::move(list));
}

// ---------------------------------------------------------------- the sweep

void LotCatalogue::_start_sweep(const std::string& aid) {
  // At most one sweep runs per account. A live one is told to begin another round; an ended one is
  // replaced by a new thread.
  std::shared_ptr<SweepThread> old, t;
  {
    std::lock_guard lk(mu_);
    // Running from the moment it is asked for: the snapshot answered now already tells the interface to poll.
    entries_[aid].sweep.running = true;
    auto& slot = sweeps_[aid];
    if (slot && slot->alive) {
      slot->restart = true;
      return;
    }
    old = std::move(slot);
    t = std::make_shared<SweepThread>();
    slot = t;
    // Started under the lock: the destructor, which takes the slots under it, always finds a thread to join.
    SweepThread* raw = t.get();
    // The lambda holds a raw pointer on purpose: a shared one could make the thread the last owner
    // of its own jthread, which would then try to join itself. The pointer stays valid because
    // destroying the SweepThread joins the thread first.
    t->thread = spawn_thread("zf-lots-" + aid, [this, aid, raw](std::stop_token st) { _sweep(aid, *raw, st); });
  }
  old.reset();  // an ended sweep's thread, joined outside the lock
}

void LotCatalogue::_sweep(const std::string& aid, SweepThread& me, std::stop_token st) {
  for (;;) {
    // Cleared before the nodes are listed, so a request arriving after this point causes another
    // round with a new list.
    me.restart = false;
    auto nodes = lot_nodes(aid);
    {
      std::lock_guard lk(mu_);
      entries_[aid].sweep = {true, 0, static_cast<int>(nodes.size()), _now()};
    }
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (st.stop_requested() || me.restart) break;
      // Looked up again for each category, since the account may be stopped or removed between two
      // pages.
      auto s = x_.sessions.session(aid);
      if (!s || s->stopping) break;
      try {
        refresh_lot_node(aid, nodes[i]);
      } catch (const funpay::AccountHalt&) {
        // An account halt or a HubError concerns the account, not this category, so the remaining
        // pages are not tried.
        break;
      } catch (const HubError&) {
        break;
      } catch (const std::exception& e) {
        // Other failures cost only this category: the old group stays, the node still counts as
        // done, and the sweep goes on.
        _log()->warn("Лоты категории {}: {}", nodes[i], e.what());
      }
      std::lock_guard lk(mu_);
      entries_[aid].sweep.done = static_cast<int>(i + 1);
    }
    std::lock_guard lk(mu_);
    // A restart asked at any point of the round, its end included, is never lost.
    if (me.restart && !st.stop_requested()) continue;
    // The end is recorded under the same lock in which _start_sweep tests alive. A new request
    // therefore either sees a live sweep and sets restart in time for the check above, or sees an
    // ended one and starts a thread.
    auto& sw = entries_[aid].sweep;
    sw.running = false;
    sw.at = _now();
    me.alive = false;
    return;
  }
}

// ---------------------------------------------------------------- lot operations

funpay::parse::LotForm LotCatalogue::lot_form(const std::string& aid, const std::string& node,
                                              const std::string& offer) {
  return _market(aid, [&](Marketplace& m) { return m.lot_form(node, offer); });
}

// Used after a change the marketplace has already accepted: a failed re-read is only logged, so it
// cannot make the successful change look failed.
void LotCatalogue::_refresh_quietly(const std::string& aid, const std::string& node, const char* what) {
  try {
    refresh_lot_node(aid, node);
  } catch (const std::exception& e) {
    _log()->warn("Категория {} {} не перечиталась: {}", node, what, e.what());
  }
}

funpay::parse::OfferSaveResult LotCatalogue::save_lot(const std::string& aid, const std::string& node,
                                                      const std::string& offer, const funpay::FormValues& values,
                                                      bool refresh) {
  // The form afresh: its hidden fields carry the marketplace's current tokens.
  return save_with_form(aid, node, offer, lot_form(aid, node, offer), values, refresh);
}

funpay::parse::OfferSaveResult LotCatalogue::save_with_form(const std::string& aid, const std::string& node,
                                                            const std::string& offer,
                                                            const funpay::parse::LotForm& form,
                                                            const funpay::FormValues& values, bool refresh) {
  // A refusal returns here with nothing remembered, logged or re-read; the caller gets the
  // marketplace's result as it came.
  auto res = _market(aid, [&](Marketplace& m) { return m.save_lot(form.hidden, values); });
  if (!res.ok) return res;
  remember_lot_node(aid, node);
  std::string text = std::string(offer.empty() ? "Создали" : "Изменили") + " лот в категории " + node;
  if (std::string summary = _text_value(values, "fields[summary][ru]"); !summary.empty()) text += ": " + summary;
  AccountLog(x_.events, aid, x_.sessions.display_name(aid)).log("lot", text);
  // An empty offer means a new lot, which may be the first in its category, so the session's
  // category list is read again. A failure there does not undo the save and is only logged.
  if (offer.empty()) {
    try {
      x_.sessions.refresh_categories(aid);
    } catch (const std::exception& e) {
      _log()->warn("Категории после лота не обновились: {}", e.what());
    }
  }
  if (refresh) _refresh_quietly(aid, node, "после правки");
  return res;
}

// Needs no re-read: after the marketplace agrees, the item is erased from the snapshot directly.
// The group stays even if it becomes empty, so the sweep still visits its category.
funpay::parse::OfferSaveResult LotCatalogue::delete_lot(const std::string& aid, const std::string& node,
                                                        const std::string& offer) {
  auto res = _market(aid, [&](Marketplace& m) { return m.delete_lot(node, offer); });
  if (!res.ok) return res;
  AccountLog(x_.events, aid, x_.sessions.display_name(aid)).log("lot", "Удалили лот " + offer + " в категории " + node);
  std::lock_guard lk(mu_);
  if (auto e = entries_.find(aid); e != entries_.end())
    if (auto g = e->second.groups.find(node); g != e->second.groups.end())
      std::erase_if(g->second.items, [&](const LotItem& i) { return i.offer_id == offer; });
  return res;
}

funpay::parse::OfferSaveResult LotCatalogue::set_lot_active(const std::string& aid, const std::string& node,
                                                            const std::string& offer, bool active, bool refresh) {
  // The form just read serves the save too: its tokens are as fresh as a second read would give.
  auto form = lot_form(aid, node, offer);
  // All current field values are sent back with only "active" changed, so the save does not alter
  // the lot's other settings.
  auto values = funpay::form_values(form);
  values.set("active", active);
  return save_with_form(aid, node, offer, form, values, refresh);
}

// The source account supplies the field values, while the empty offer makes save_lot fetch a
// new-lot form from the target, whose own hidden fields are used. The copy goes to the same
// category and is active even if the source lot is not.
funpay::parse::OfferSaveResult LotCatalogue::copy_lot(const std::string& from, const std::string& node,
                                                      const std::string& offer, const std::string& to) {
  require(to);  // the target must run before anything is read
  auto values = funpay::form_values(lot_form(from, node, offer));
  values.set("active", true);
  return save_lot(to, node, "", values);
}

// ---------------------------------------------------------------- readers

std::string LotCatalogue::title_of(const std::string& aid, const std::string& offer) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(aid);
  if (it == entries_.end()) return {};
  for (auto& [n, g] : it->second.groups)
    for (auto& i : g.items)
      if (i.offer_id == offer) return i.title;
  return {};
}

// Returns copies, so the caller can work on them without the lock. No value means the account has
// no entry, which differs from an entry without items.
std::optional<LotCatalogue::View> LotCatalogue::view(const std::string& aid) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(aid);
  if (it == entries_.end()) return std::nullopt;
  View v{it->second.profile_at, {}};
  for (auto& [n, g] : it->second.groups) v.items.insert(v.items.end(), g.items.begin(), g.items.end());
  return v;
}

// The callback runs with the mutex held, so it must not call catalogue methods that lock it. An
// unknown account or offer changes nothing.
void LotCatalogue::_patch(const std::string& aid, const std::string& offer, const std::function<void(LotItem&)>& f) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(aid);
  if (it == entries_.end()) return;
  for (auto& [n, g] : it->second.groups)
    for (auto& i : g.items)
      if (i.offer_id == offer) f(i);
}

// Changes the snapshot only and sends nothing to the marketplace; it is for a price already saved
// there.
void LotCatalogue::set_price(const std::string& aid, const std::string& offer, double price) {
  _patch(aid, offer, [price](LotItem& i) { i.price = price; });
}

void LotCatalogue::set_amount(const std::string& aid, const std::string& offer, const std::string& amount) {
  _patch(aid, offer, [&amount](LotItem& i) { i.amount = amount; });
}

// Groups are replaced by node id, and those not passed in stay. With a recent time, lots() serves
// this data without reading the profile until the TTL runs out.
void LotCatalogue::put(const std::string& aid, std::vector<LotGroup> groups, double at) {
  std::lock_guard lk(mu_);
  Entry& e = entries_[aid];
  for (auto& g : groups) {
    std::string node = g.node_id;
    e.groups[node] = std::move(g);
  }
  e.profile_at = at;
}

// ---------------------------------------------------------------- stock and lots

void LotCatalogue::stock_changed(const std::string& pid) {
  // The task owns a copy of pid, since it may run after the caller's string is gone.
  stock_tasks_.post(pid, [this, pid] { sync_stock(pid); });
}

// Empty stock switches off matching active lots and remembers them; refilled stock switches on
// only the remembered ones, so a lot the seller turned off by hand stays off. Nothing happens
// unless the product is of kind "stock" and a mapping for it has stock_lots set.
void LotCatalogue::sync_stock(const std::string& pid) {
  auto product = x_.products.local_product(pid);
  if (!product || json::str(*product, "kind") != "stock") return;
  Json rules = Json::array();
  for (auto& m : x_.settings.list("mappings"))
    if (m.is_object() && json::str(m, "product_slug") == "local:" + pid && json::flag(m, "stock_lots", false))
      rules.push_back(m);
  if (rules.empty()) return;
  auto matches = [&rules](const std::string& title) {
    for (auto& r : rules)
      if (match_mapping(title, json::str(r, "pattern"))) return true;
    return false;
  };
  Json stock = product->value("stock", Json::array());
  const bool empty = !stock.is_array() || stock.empty();
  const std::string title = json::str(*product, "title");

  Json off = x_.memory.get("auto_off", Json::object());
  if (!off.is_object()) off = Json::object();
  Json mine = off.contains(pid) && off[pid].is_object() ? off[pid] : Json::object();
  // Kept after every change: a stop in the middle must not forget which lots were switched off.
  auto store = [&] {
    Json kept = Json::object();
    for (auto& [aid, lots] : mine.items())
      if (lots.is_object() && !lots.empty()) kept[aid] = lots;
    if (kept.empty()) off.erase(pid);
    else off[pid] = kept;
    x_.memory.set("auto_off", off);
  };

  int switched = 0;
  for (auto& s : x_.sessions.sessions()) {
    // Accounts that are not running are skipped, and their remembered lots stay stored for a later
    // synchronisation.
    if (s.status != "running") continue;
    const std::string& aid = s.aid;
    // Declared outside the try block so that categories changed before a failure are still
    // re-read. Each is read once, however many of its lots changed, which is why the calls below
    // pass refresh as false.
    std::set<std::string> touched;
    try {
      if (empty) {
        for (auto& item : active_lots(aid)) {
          if (!matches(item.title)) continue;
          auto res = set_lot_active(aid, item.node_id, item.offer_id, false, false);
          // A refused lot is still on, so it is not remembered.
          if (!res.ok) continue;
          mine[aid][item.offer_id] = item.node_id;
          store();
          ++switched;
          touched.insert(item.node_id);
        }
      } else {
        // A copy, because the loop erases from mine[aid] while walking the list.
        Json remembered = mine.contains(aid) && mine[aid].is_object() ? mine[aid] : Json::object();
        for (auto& [offer, node_v] : remembered.items()) {
          std::string node = node_v.is_string() ? node_v.get<std::string>() : std::string();
          bool forget = false;
          try {
            auto res = set_lot_active(aid, node, offer, true, false);
            if (res.ok) {
              forget = true;
              ++switched;
              touched.insert(node);
            } else {
              // A refusal saying the lot was not found means there is nothing to switch on later,
              // so it is forgotten. After other refusals it stays remembered for the next attempt.
              std::string low = utf8::lower(res.msg);
              forget = low.find("не найден") != std::string::npos || low.find("not found") != std::string::npos;
            }
          } catch (const funpay::AccountHalt&) {
            throw;  // the account's step ends; the lot stays remembered
          } catch (const HubError&) {
            throw;
          } catch (const funpay::NetworkError& e) {
            // Says nothing about the lot: it stays remembered for the next time.
            _log()->warn("Лот {} не включился: {}", offer, e.what());
          } catch (const std::exception& e) {
            x_.events.publish(Event::line(
                "warn", "Лот " + offer + " не включился (удалён на FunPay?): " + e.what() + " — убираю из памяти склада"));
            forget = true;
          }
          if (forget) {
            mine[aid].erase(offer);
            store();
          }
        }
        // Runs for each running account while there is stock, even if no lot had to be switched
        // on.
        sync_amount(x_, *this, aid, pid, rules);
      }
    } catch (const std::exception& e) {
      // A failure ends this account's step only; the loop goes on with the next account.
      _log()->warn("Склад ↔ лоты ({}): {}", s.name, e.what());
      x_.events.publish(Event::line("warn", std::string("Не удалось ") + (empty ? "выключить" : "включить") +
                                                  " лоты по складу «" + title + "»: " + e.what()));
    }
    for (auto& node : touched) _refresh_quietly(aid, node, "после склада");
  }
  store();
  // The count covers all accounts together, and a synchronisation that switched nothing publishes
  // no summary.
  if (switched > 0) {
    std::string n = std::to_string(switched);
    x_.events.publish(Event::line("lot", "Склад «" + title + "» " + (empty ? "пуст" : "пополнен") + ": " +
                                               (empty ? "выключили" : "включили обратно") + " лотов — " + n)
                            .notify(std::string("Лоты ") + (empty ? "выключены" : "включены"), "«" + title + "»: " + n + " шт.",
                                    false));
  }
}

}  // namespace zf
