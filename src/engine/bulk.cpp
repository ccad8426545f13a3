/*
 * Changes many lots at once, in a background job per account, and adjusts single lots after sales
 * and stock changes. BulkRunner::start fills the account's Job and spawns _run, which passes each
 * item to _act and appends a result row that status reads meanwhile. The jobs map, the Job fields
 * and the stored mass_off record share one mutex, which is not held while a lot is being changed.
 * Preview and the real replace both take their edits from lot_changes, so they agree for the same
 * form. The adjustments report failures to logs instead of throwing them at the sale or stock
 * change behind them.
 */
#include "engine/bulk.h"

#include <set>

#include "base/hub_error.h"
#include "base/log.h"
#include "base/text.h"
#include "base/threads.h"
#include "engine/delivery.h"

namespace zf {

namespace {

// Limits only what a preview displays; a replace saves the whole text.
constexpr size_t PREVIEW_CHARS = 2000;
constexpr double RESTORE_MAX_AGE = 1800;  // a lots snapshot older than this says nothing about what was active

std::string _text(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// A refusal of the marketplace in one line: its field errors, else its message.
std::string _refusal(const funpay::parse::OfferSaveResult& r) {
  // Field errors are joined into one line, for example "price: too low; amount: required". The
  // message is used only when there are none, and a fixed word when that is empty too, so a
  // refusal never has an empty reason.
  std::string out;
  for (auto& [field, text] : r.errors) out += (out.empty() ? "" : "; ") + field + ": " + text;
  if (out.empty()) out = r.msg;
  return out.empty() ? "ошибка" : out;
}

// Has the shape of an ordinary result row, so a stopped job shows its end in the same list as its
// lots.
Json _stop_marker() { return {{"node", ""}, {"offer", ""}, {"ok", false}, {"error", "остановлено"}, {"title", ""}}; }

std::string _verb(const std::string& kind) {
  if (kind == "on") return "включили";
  if (kind == "off") return "выключили";
  if (kind == "delete") return "удалили";
  if (kind == "replace") return "заменили текст в";
  return kind;
}

AccountLog _account_log(const LotDeps& x, const std::string& aid) {
  return AccountLog(x.events, aid, x.sessions.display_name(aid));
}

}  // namespace

std::vector<FieldChange> lot_changes(const funpay::FormValues& values, const Json& job) {
  std::vector<FieldChange> out;
  std::string find = json::str(job, "find");
  if (find.empty()) return out;
  std::string with = json::str(job, "replace");
  bool ignore_case = json::flag(job, "ignore_case", true);
  // An empty set means no restriction: a missing, non-array or empty "fields" selects every field
  // of BULK_FIELDS.
  std::set<std::string> chosen;
  if (job.contains("fields") && job["fields"].is_array())
    for (auto& k : job["fields"])
      if (k.is_string()) chosen.insert(k.get<std::string>());
  for (auto& [key, field] : BULK_FIELDS) {
    if (!chosen.empty() && !chosen.count(key)) continue;
    const Json* v = values.find(field);
    if (!v || !v->is_string() || v->get<std::string>().empty()) continue;
    std::string before = v->get<std::string>();
    std::string after = utf8::replace_all(before, find, with, ignore_case);
    // Only real differences are returned, so replacing a text with itself yields no changes and
    // callers can skip the save.
    if (after != before) out.push_back({field, std::move(before), std::move(after)});
  }
  return out;
}

// ---------------------------------------------------------------- the runner

BulkRunner::BulkRunner(LotDeps deps, LotCatalogue& lots) : x_(deps), lots_(lots) {}

// The threads are moved out under the lock but joined after it is released. A job needs mu_ to see
// the cancel flag and to record its end, so joining inside the block would deadlock.
BulkRunner::~BulkRunner() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lk(mu_);
    for (auto& [aid, j] : jobs_) {
      j->cancel = true;
      if (j->thread.joinable()) threads.push_back(std::move(j->thread));
    }
  }
  threads.clear();  // joins: each job stops before its next lot
}

// The caller must hold mu_. With 450 results and keep 300, copying starts at index 150, while
// "done" still reports 450.
Json BulkRunner::_status_locked(const Job& j, size_t keep) const {
  Json results = Json::array();
  size_t from = j.results.size() > keep ? j.results.size() - keep : 0;
  for (size_t i = from; i < j.results.size(); ++i) results.push_back(j.results[i]);
  return {{"running", j.running}, {"done", j.done},   {"total", j.total},  {"results", std::move(results)},
          {"kind", j.kind},       {"at", j.at},       {"cancel", j.cancel}};
}

Json BulkRunner::status(const std::string& aid) const {
  std::lock_guard lk(mu_);
  auto it = jobs_.find(aid);
  // An account that never had a job gets the status of a blank Job, without adding one to the map.
  if (it == jobs_.end()) return _status_locked(Job{}, STATUS_RESULTS);
  return _status_locked(*it->second, STATUS_RESULTS);
}

// Items that are missing or not an array make an empty job, which runs and ends at once with a
// total of 0. The job and its items are copied into the thread, so the caller's Json may go away.
Json BulkRunner::start(const std::string& aid, const std::string& kind, const Json& job) {
  Json items = job.contains("items") && job["items"].is_array() ? job["items"] : Json::array();
  std::unique_lock lk(mu_);
  auto& j = jobs_[aid];
  if (!j) j = std::make_unique<Job>();
  if (j->running) throw HubError("busy", BUSY, 409);
  // The last job's thread has done its work; only its end is left to wait for.
  if (j->thread.joinable()) j->thread.join();
  // Joining above while holding mu_ cannot deadlock: running turns false in the old thread's last
  // locked section, after which it needs the mutex no more. All state of the previous job is reset
  // here before the new thread can look at it.
  j->running = true;
  j->cancel = false;
  j->done = 0;
  j->total = static_cast<int>(items.size());
  j->results = Json::array();
  j->kind = kind;
  j->at = x_.options.clock->now();
  j->thread = spawn_thread("zf-bulk-" + aid, [this, aid, kind, items, job](std::stop_token) { _run(aid, kind, items, job); });
  return _status_locked(*j, STATUS_RESULTS);
}

// Only raises a flag that the job reads between lots, so a change in progress is completed.
// Without a running job it has no lasting effect, because start clears the flag.
void BulkRunner::cancel(const std::string& aid) {
  std::lock_guard lk(mu_);
  auto& j = jobs_[aid];
  if (!j) j = std::make_unique<Job>();
  j->cancel = true;
}

void BulkRunner::wait(const std::string& aid) {
  std::unique_lock lk(mu_);
  // The job is looked up anew at each wake-up, and an unknown account counts as ended.
  cv_.wait(lk, [&] {
    auto it = jobs_.find(aid);
    return it == jobs_.end() || !it->second->running;
  });
}

Json BulkRunner::mass_off(const std::string& aid) const {
  std::lock_guard lk(mu_);
  Json all = x_.memory.get("mass_off", Json::object());
  Json out = Json::array();
  if (all.is_object() && all.contains(aid) && all[aid].is_object())
    for (auto& [offer, node] : all[aid].items()) out.push_back({{"node", _text(node)}, {"offer", offer}});
  return out;
}

// Carries out one item and returns "ok" with an optional "error" or "changed". Refusals come back
// as values, while exceptions from the catalogue pass through to _run. It must be called without
// mu_, which it locks itself for the mass_off record.
Json BulkRunner::_act(const std::string& aid, const std::string& kind, const Json& item, const Json& job) {
  std::string node = json::str(item, "node"), offer = json::str(item, "offer");
  LotCatalogue& lots = lots_;
  if (kind == "on" || kind == "off") {
    auto res = lots.set_lot_active(aid, node, offer, kind == "on", false);
    if (!res.ok) return {{"ok", false}, {"error", _refusal(res)}};
    // Which lots the program switched off, so that exactly those can be switched on again.
    std::lock_guard lk(mu_);
    // The stored object covers all accounts, so reading, editing and writing it back must happen
    // under one lock, or jobs of two accounts could lose each other's entries. Switching off offer
    // 10 in node 5 adds "10": "5" under the account; switching it on removes that entry.
    Json all = x_.memory.get("mass_off", Json::object());
    if (!all.is_object()) all = Json::object();
    if (!all.contains(aid) || !all[aid].is_object()) all[aid] = Json::object();
    if (kind == "off") all[aid][offer] = node;
    else all[aid].erase(offer);
    // Drops an account with no entries left, so the record does not collect empty objects.
    if (all[aid].empty()) all.erase(aid);
    x_.memory.set("mass_off", std::move(all));
    return {{"ok", true}};
  }
  if (kind == "delete") {
    auto res = lots.delete_lot(aid, node, offer);
    return res.ok ? Json{{"ok", true}} : Json{{"ok", false}, {"error", _refusal(res)}};
  }
  if (kind == "replace") {
    auto form = lots.lot_form(aid, node, offer);
    auto values = funpay::form_values(form);
    auto changes = lot_changes(values, job);
    // Nothing to replace counts as success and sends no save request.
    if (changes.empty()) return {{"ok", true}, {"changed", 0}};
    // Edits go into the full set of values read from the form, so the fields the job did not
    // choose are sent back as they were.
    for (auto& ch : changes) values.set(ch.field, ch.after);
    auto res = lots.save_with_form(aid, node, offer, form, values, false);
    Json out = {{"ok", res.ok}, {"changed", changes.size()}};
    if (!res.ok) out["error"] = _refusal(res);
    return out;
  }
  return {{"ok", false}, {"error", "неизвестное действие"}};
}

void BulkRunner::_run(const std::string& aid, const std::string& kind, Json items, Json job) {
  Job* j;
  {
    std::lock_guard lk(mu_);
    // The pointer stays valid without the lock: entries are never erased from jobs_, and each Job
    // sits behind its own unique_ptr.
    j = jobs_[aid].get();
  }
  std::set<std::string> touched;
  int successes = 0;
  try {
    for (auto& item : items) {
      {
        std::lock_guard lk(mu_);
        // The stop marker counts as one done row. Cancelled after 3 of 10 lots, the job ends with
        // 4 rows and done at 4, while total stays 10.
        if (j->cancel) {
          j->results.push_back(_stop_marker());
          ++j->done;
          break;
        }
      }
      std::string node = json::str(item, "node");
      // The row starts as a failure, so an exception in _act needs to fill in only the error text.
      Json r = {{"node", node}, {"offer", json::str(item, "offer")}, {"ok", false}, {"error", ""},
                {"title", utf8::cut(json::str(item, "title"), 80)}};
      bool halted = false;
      try {
        Json out = _act(aid, kind, item, job);
        r["ok"] = json::flag(out, "ok", false);
        r["error"] = utf8::cut(json::str(out, "error"), 300);
        if (out.contains("changed")) r["changed"] = out["changed"];
      } catch (const funpay::AccountHalt& e) {
        // A challenge or an expired key answers every further lot alike: the job stops instead of asking again.
        r["error"] = utf8::cut(e.what(), 200);
        halted = true;
      } catch (const std::exception& e) {
        r["error"] = utf8::cut(e.what(), 200);
      }
      // Nodes are collected in a set, so one with many changed lots is refreshed once after the
      // loop rather than after each lot.
      if (r["ok"] == true) {
        ++successes;
        if (!node.empty()) touched.insert(node);
      }
      std::lock_guard lk(mu_);
      j->results.push_back(std::move(r));
      ++j->done;
      // The halt uses the cancel path: the next pass adds the stop marker and leaves the loop. If
      // this was the last lot, no marker follows.
      if (halted) j->cancel = true;
    }
    // Each refresh has its own try, so a node that fails neither stops the others nor prevents the
    // summary entry. The refresh also runs for a cancelled job, since its earlier changes stand.
    for (auto& node : touched) try {
        lots_.refresh_lot_node(aid, node);
      } catch (const std::exception&) {
      }
    _account_log(x_, aid).log("lot", "Массово " + _verb(kind) + " лотов: " + std::to_string(successes) + " из " +
                                         std::to_string(items.size()));
  } catch (const std::exception& e) {
    log::get("zf.engine")->warn("Массовая операция ({}): {}", aid, e.what());
  }
  // Reached after an exception as well, since the handler above falls through; otherwise the
  // account would stay busy and wait would never return.
  std::lock_guard lk(mu_);
  j->running = false;
  cv_.notify_all();
}

// Runs on the caller's thread and reads every listed lot's form without saving. Lots the replace
// would not touch are left out, while a lot that cannot be read gets a row with its error.
Json BulkRunner::preview_replace(const std::string& aid, const Json& job) {
  Json out = Json::array();
  if (json::str(job, "find").empty()) return out;
  Json items = job.contains("items") && job["items"].is_array() ? job["items"] : Json::array();
  for (auto& item : items) {
    std::string node = json::str(item, "node"), offer = json::str(item, "offer"), title = json::str(item, "title");
    try {
      auto values = funpay::form_values(lots_.lot_form(aid, node, offer));
      auto changes = lot_changes(values, job);
      if (changes.empty()) continue;
      // Falls back to the Russian summary from the form, taken before the replace, when the item
      // carries no title.
      if (title.empty())
        if (const Json* t = values.find("fields[summary][ru]")) title = _text(*t);
      Json list = Json::array();
      for (auto& ch : changes)
        list.push_back({{"field", ch.field},
                        {"before", utf8::cut(ch.before, PREVIEW_CHARS)},
                        {"after", utf8::cut(ch.after, PREVIEW_CHARS)}});
      out.push_back({{"node", node}, {"offer", offer}, {"ok", true}, {"title", title}, {"changes", std::move(list)}});
    } catch (const funpay::AccountHalt&) {
      throw;  // the same answer for every further lot: the preview ends here
    } catch (const std::exception& e) {
      out.push_back({{"node", node}, {"offer", offer}, {"ok", false}, {"error", utf8::cut(e.what(), 200)}, {"title", title}});
    }
  }
  return out;
}

// ---------------------------------------------------------------- automatic adjustments

int restore_after_sale(const LotDeps& x, LotCatalogue& lots, const std::string& aid, const std::string& title,
                       const Json& product) {
  try {
    if (!x.settings.flag("restore_after_sale")) return 0;
    std::string slug = json::str(product, "slug");
    // "local:ab12" gives product id "ab12". Products with another prefix skip the stock check, as
    // do local ones whose kind is not "stock".
    if (slug.starts_with("local:")) {
      // Read afresh: the sale's own delivery may have taken the last line.
      auto p = x.products.local_product(slug.substr(6));
      if (!p) return 0;
      Json stock = p->value("stock", Json::array());
      if (json::str(*p, "kind") == "stock" && (!stock.is_array() || stock.empty())) return 0;
    }
    auto view = lots.view(aid);
    // Both a missing snapshot and one aged 1800 seconds or more end the restore, because the
    // snapshot is the only evidence that a lot was on before the sale.
    if (!view || x.options.clock->now() - view->profile_at >= RESTORE_MAX_AGE) return 0;
    std::string sold = utf8::lower(utf8::trim(title));
    std::vector<LotItem> candidates;
    for (auto& i : view->items)
      if (i.active && utf8::lower(utf8::trim(i.title)) == sold) candidates.push_back(i);
    if (candidates.empty()) return 0;
    // The current list of active lots is compared with the snapshot: a candidate missing here was
    // on then and is off now. If the list cannot be read the restore gives up, since an empty set
    // would make every candidate look switched off.
    std::set<std::string> active;
    try {
      for (auto& i : lots.active_lots(aid)) active.insert(i.offer_id);
    } catch (const std::exception&) {
      return 0;
    }
    int count = 0;
    for (auto& lot : candidates) {
      // Several lots may share the sold title; those still on are passed over, and a failure on
      // one does not stop the rest.
      if (active.count(lot.offer_id)) continue;
      try {
        auto res = lots.set_lot_active(aid, lot.node_id, lot.offer_id, true, true);
        if (res.ok) ++count;
        else _account_log(x, aid).log("warn", "Лот «" + lot.title + "» не включился после продажи: " + _refusal(res));
      } catch (const std::exception& e) {
        _account_log(x, aid).log("warn", "Лот «" + lot.title + "» не включился после продажи: " + e.what());
      }
    }
    if (count > 0)
      _account_log(x, aid).log("lot", "Лот «" + title + "» включён обратно после продажи (" + std::to_string(count) + ")");
    return count;
  } catch (const std::exception& e) {
    log::get("zf.engine")->warn("Лот после продажи ({}): {}", aid, e.what());
    return 0;
  }
}

int sync_amount(const LotDeps& x, LotCatalogue& lots, const std::string& aid, const std::string& pid,
                const Json& mappings) {
  try {
    if (!x.settings.flag("stock_amount_sync")) return 0;
    auto p = x.products.local_product(pid);
    if (!p) return 0;
    Json stock = p->value("stock", Json::array());
    size_t count = stock.is_array() ? stock.size() : 0;
    if (count == 0) return 0;  // empty stock switches its lots off instead
    // Kept as text because both the snapshot's amount and the form field are compared or set as
    // strings; 12 stock entries give "12".
    const std::string want = std::to_string(count);
    auto view = lots.view(aid);
    if (!view) return 0;
    int changed = 0;
    for (auto& lot : view->items) {
      bool mapped = false;
      for (auto& m : mappings)
        if (match_mapping(lot.title, json::str(m, "pattern"))) mapped = true;
      // Lots already showing the wanted amount are skipped before their form is read, so a
      // repeated sync costs no requests for them.
      if (!mapped || lot.amount == want) continue;
      try {
        auto form = lots.lot_form(aid, lot.node_id, lot.offer_id);
        auto values = funpay::form_values(form);
        // A lot whose form has no amount field is left alone instead of being sent a field it does
        // not offer.
        if (!values.contains("amount")) continue;
        values.set("amount", want);
        auto res = lots.save_with_form(aid, lot.node_id, lot.offer_id, form, values, false);
        if (res.ok) {
          ++changed;
          // Records the new amount in the catalogue, only after the marketplace accepted the save.
          lots.set_amount(aid, lot.offer_id, want);
        } else
          _account_log(x, aid).log("warn", "Количество у лота «" + lot.title + "» не обновилось: " + _refusal(res));
      } catch (const std::exception& e) {
        _account_log(x, aid).log("warn", "Количество у лота «" + lot.title + "» не обновилось: " + e.what());
      }
    }
    if (changed > 0)
      _account_log(x, aid).log("lot", "Количество = склад «" + json::str(*p, "title") + "» (" + want +
                                          "): обновлено лотов " + std::to_string(changed));
    return changed;
  } catch (const std::exception& e) {
    log::get("zf.engine")->warn("Количество по складу ({}): {}", aid, e.what());
    return 0;
  }
}

// ---------------------------------------------------------------- the lot work of sales and stock

void LotAdjustments::set_hooks(Hooks hooks) {
  std::lock_guard lk(mu_);
  hooks_ = std::move(hooks);
}

// The hook is copied under the lock and called after it, so a slow hook does not block set_hooks
// and may even call it.
void LotAdjustments::stock_changed(const std::string& pid) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lk(mu_);
    hook = hooks_.stock_changed;
  }
  if (hook) hook(pid);
  else lots_.stock_changed(pid);
}

// A set hook replaces the restore entirely and runs on the caller's thread. The built-in restore
// is keyed by account and title: a second sale of the same lot adds nothing while the first
// restore still waits, but queues another once that one has started.
void LotAdjustments::after_sale(const std::string& aid, const std::string& title, const Json& product) {
  std::function<void(const std::string&, const std::string&, const Json&)> hook;
  {
    std::lock_guard lk(mu_);
    hook = hooks_.after_sale;
  }
  if (hook) return hook(aid, title, product);
  // On a thread of its own: the restore reads and edits lots for a while and must not hold up the order sweep.
  restores_.post(aid + "\n" + title,
                 [this, aid, title, product] { restore_after_sale(x_, lots_, aid, title, product); });
}

void LotAdjustments::drain() {
  restores_.drain();
  lots_.drain_stock();
}

}  // namespace zf
