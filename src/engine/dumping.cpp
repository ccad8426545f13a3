/*
 * Keeps lot prices just under the competition by applying stored rules to public category pages.
 * Free functions clean a rule, pick the competing rows and compute a target; the runner feeds them
 * live data. Its loop thread calls tick, which selects due rules and passes each to _apply, and
 * that reads the page, compares prices, saves the lot's form if needed and writes the outcome back
 * into the rule. preview follows the same path as far as the target and saves nothing. Separate
 * mutexes cover the stored rules, the page cache and the loop's run number, and marketplace calls
 * are made with none of them held.
 */
#include "engine/dumping.h"

#include <algorithm>
#include <cmath>

#include "base/hub_error.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/numbers.h"
#include "base/text.h"
#include "base/threads.h"
#include "store/store.h"

namespace zf {

namespace {

auto _log() { return log::get("zf.dumping"); }

// Commas, semicolons and line breaks separate the pieces; blanks inside a piece stay (a piece may be a phrase).
std::vector<std::string> _words(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  // Pieces are trimmed and lowercased, and empty ones vanish: "Foo bar, ;Baz" gives "foo bar" and
  // "baz". Callers must lowercase the text they compare with.
  auto flush = [&] {
    std::string w = utf8::lower(utf8::trim(cur));
    if (!w.empty()) out.push_back(w);
    cur.clear();
  };
  for (char ch : text) {
    if (ch == ',' || ch == ';' || ch == '\n' || ch == '\r') flush();
    else cur += ch;
  }
  // The last piece has no separator behind it, so it is pushed here.
  flush();
  return out;
}

const Json& _filters(const Json& rule) {
  // Static because a reference is returned: a local empty object would be gone before the caller
  // read it.
  static const Json none = Json::object();
  return rule.contains("filters") && rule["filters"].is_object() ? rule["filters"] : none;
}

std::string _short(double v) { return numbers::fmt_g(v); }

std::string _name(const Json& rule) {
  std::string t = json::str(rule, "title");
  return t.empty() ? json::str(rule, "offer") : t;
}

// A number of the body, or nullopt when absent; throws naming the field when it does not read as one.
std::optional<double> _number(const Json& input, const char* key) {
  if (!input.is_object() || !input.contains(key) || input[key].is_null()) return std::nullopt;
  const Json& v = input[key];
  if (v.is_number()) {
    double d = v.get<double>();
    if (std::isfinite(d)) return d;
  } else if (v.is_string()) {
    // A blank string counts as absent, so the caller's default applies; other text that is no
    // finite number falls through to the throw.
    if (utf8::trim(v.get<std::string>()).empty()) return std::nullopt;
    if (auto d = numbers::parse_decimal(v.get<std::string>()); d && std::isfinite(*d)) return d;
  }
  throw HubError("bad_request", std::string("Поле «") + key + "» должно быть числом", 400);
}

std::string _text(const Json& input, const char* key, size_t cut) {
  if (!input.is_object() || !input.contains(key)) return {};
  const Json& v = input[key];
  // A numeric id is accepted and becomes its text, 123 giving "123"; values that are neither
  // string nor number become empty.
  std::string s = v.is_string() ? v.get<std::string>() : v.is_number() ? json::dump(v) : std::string();
  return utf8::cut(utf8::trim(s), cut);
}

bool _bool(const Json& input, const char* key, bool def) {
  if (!input.is_object() || !input.contains(key) || input[key].is_null()) return def;
  const Json& v = input[key];
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get<std::string>().empty() && v != "false" && v != "0";
  return def;
}

}  // namespace

std::vector<funpay::parse::PublicLotRow> competitors(const std::vector<funpay::parse::PublicLotRow>& rows,
                                                     const Json& rule, int64_t own_id) {
  const Json& f = _filters(rule);
  bool online_only = json::flag(f, "online_only", false);
  double min_stars = json::num(f, "min_stars", 0), min_reviews = json::num(f, "min_reviews", 0);
  auto excluded = _words(json::str(f, "exclude_sellers"));
  auto include = _words(json::str(f, "include_words"));
  auto exclude = _words(json::str(f, "exclude_words"));
  std::string server = utf8::lower(json::str(rule, "server"));
  std::vector<funpay::parse::PublicLotRow> out;
  for (auto& r : rows) {
    // The seller's own rows are left out, or a rule would undercut the seller's own lots. The
    // negated comparison also drops a price that is not a number.
    if (r.seller_id == own_id || !(r.price > 0)) continue;
    if (online_only && !r.online) continue;
    if (r.stars < min_stars || r.reviews < min_reviews) continue;
    std::string seller = utf8::lower(r.seller);
    // Sellers are matched by the whole name, ignoring case, unlike the title words below, which
    // match any part of the title.
    if (std::find(excluded.begin(), excluded.end(), seller) != excluded.end()) continue;
    std::string title = utf8::lower(r.title);
    bool keep = true;
    // Every include word must occur, while a single exclude word is enough to drop the row. With
    // include "gold, eu", the title "Golden EU" stays and "Gold US" goes.
    for (auto& w : include)
      if (title.find(w) == std::string::npos) keep = false;
    for (auto& w : exclude)
      if (title.find(w) != std::string::npos) keep = false;
    if (!keep) continue;
    if (!server.empty() && utf8::lower(r.server) != server) continue;
    out.push_back(r);
  }
  return out;
}

std::pair<double, std::string> target_price(const Json& rule, const std::vector<funpay::parse::PublicLotRow>& comps) {
  double lo = json::num(rule, "min_price", 0), hi = json::num(rule, "max_price", 0);
  double step = json::num(rule, "step", 1);
  if (step == 0) step = 1;
  // A minimum without a maximum holds the price at the minimum.
  if (hi <= 0) hi = lo > 0 ? lo : 0;
  // With nobody to undercut the price rises to the maximum. Without bounds the result is 0, which
  // _apply takes as "leave the price alone".
  if (comps.empty()) {
    if (hi > 0) return {numbers::round2(hi), "конкурентов нет — максимум"};
    return {0, "нет цели"};
  }
  double cheapest = comps.front().price;
  for (auto& r : comps) cheapest = std::min(cheapest, r.price);
  // Without a minimum this can reach zero or less, for example 0.5 - 1 = -0.5; _apply then changes
  // nothing.
  double target = cheapest - step;
  std::string note = "дешевле " + _short(cheapest) + " на " + _short(step);
  if (hi > 0 && target > hi) {
    target = hi;
    note = "конкурент " + _short(cheapest) + ", но максимум " + _short(hi);
  }
  // The minimum is applied after the maximum, so it wins if they conflict. With bounds 110 to 150
  // and step 1, a cheapest price of 100 gives 99 and is lifted to 110; a cheapest price of 200
  // gives 199 and is cut to 150.
  if (lo > 0 && target < lo) {
    target = lo;
    note = "конкурент " + _short(cheapest) + " ниже минимума — держим " + _short(lo);
  }
  return {numbers::round2(target), note};
}

Json clean_dumping_rule(const Json& input) {
  if (!input.is_object()) throw HubError("bad_request", "нужны аккаунт, категория и лот", 400);
  // Built from an empty object, so unlisted fields of the input are dropped. That includes
  // "fails": saving a rule starts its failure count afresh.
  Json r = Json::object();
  std::string id = _text(input, "id", 64);
  // A given id makes save replace the stored rule that has it; a missing one makes a new rule.
  r["id"] = id.empty() ? ids::random_hex(8) : id;
  r["account"] = _text(input, "account", 64);
  r["node"] = _text(input, "node", 64);
  r["offer"] = _text(input, "offer", 64);
  r["title"] = _text(input, "title", 120);
  r["enabled"] = _bool(input, "enabled", true);
  double lo = std::max(0.0, _number(input, "min_price").value_or(0));
  double hi = std::max(0.0, _number(input, "max_price").value_or(0));
  double step = _number(input, "step").value_or(1);
  if (step == 0) step = 1;
  auto interval = _number(input, "interval_min");
  // Zero, a fraction below one or no value means 15 minutes. The clamp keeps the cast within the
  // integer's range, and the floor below lifts 3 or -10 to 5.
  int64_t minutes = interval && std::trunc(*interval) != 0 ? static_cast<int64_t>(std::clamp(std::trunc(*interval), -1e9, 1e9)) : 15;
  r["min_price"] = lo;
  r["max_price"] = hi;
  // A negative step would aim above the competitor, so -3 becomes 0.01, one kopeck.
  r["step"] = std::max(step, 0.01);
  r["interval_min"] = std::max<int64_t>(minutes, DumpingRunner::MIN_INTERVAL);
  r["server"] = _text(input, "server", 60);
  Json filters = Json::object();
  // The conditional yields a temporary, a copy when filters are given, and the const reference
  // keeps it alive to the end of the function.
  const Json& f = input.contains("filters") && input["filters"].is_object() ? input["filters"] : Json::object();
  if (f.contains("online_only")) filters["online_only"] = _bool(f, "online_only", false);
  // An absent number stays absent and is read as 0 by competitors. Fractions are cut off: 4.7 is
  // stored as 4.
  for (const char* k : {"min_stars", "min_reviews"})
    if (auto v = _number(f, k)) filters[k] = static_cast<int64_t>(std::clamp(std::trunc(*v), 0.0, 1e9));
  for (const char* k : {"exclude_sellers", "include_words", "exclude_words"})
    if (f.contains(k)) filters[k] = utf8::cut(f[k].is_string() ? f[k].get<std::string>() : std::string(), 500);
  r["filters"] = filters;
  // The run history is taken from the input, so an edited rule sent back with its last_run keeps
  // its schedule; without it the rule is due at once.
  r["last_run"] = std::max(0.0, _number(input, "last_run").value_or(0));
  if (auto p = _number(input, "last_price")) r["last_price"] = *p;
  r["last_note"] = utf8::cut(input.contains("last_note") && input["last_note"].is_string() ? input["last_note"].get<std::string>() : "", 200);
  // Checked on the cleaned values, so a field of blanks counts as missing.
  if (json::str(r, "account").empty() || json::str(r, "node").empty() || json::str(r, "offer").empty())
    throw HubError("bad_request", "нужны аккаунт, категория и лот", 400);
  // Zero means "no bound", so the two are compared only when both are set.
  if (lo > 0 && hi > 0 && lo > hi) throw HubError("bad_request", "минимум больше максимума", 400);
  return r;
}

// ---------------------------------------------------------------- the runner

DumpingRunner::DumpingRunner(LotDeps deps, LotCatalogue& lots, Store& store) : x_(deps), lots_(lots), store_(store) {}

DumpingRunner::~DumpingRunner() {
  // stop comes first because the loop leaves its wait only when its run is no longer wanted; a
  // join alone would never return.
  stop();
  if (thread_.joinable()) thread_.join();
}

double DumpingRunner::_now() const { return x_.options.clock->now(); }

// The caller holds rules_mu_ from reading the list to this write; otherwise a change made in
// between would be lost.
void DumpingRunner::_store_rules(Json rules) { store_.set("dumping_rules", std::move(rules)); }

Json DumpingRunner::rules() const {
  std::lock_guard lk(rules_mu_);
  return x_.settings.list("dumping_rules");
}

Json DumpingRunner::save(const Json& input) {
  Json rule = clean_dumping_rule(input);
  std::lock_guard lk(rules_mu_);
  Json kept = Json::array();
  // The old copy of the rule is left out before the limit is checked, so editing one of 500 rules
  // still works: 499 are kept and the edited one goes to the end.
  for (auto& r : x_.settings.list("dumping_rules"))
    if (!(r.is_object() && r["id"] == rule["id"])) kept.push_back(r);
  if (kept.size() >= MAX_RULES)
    throw HubError("bad_request",
                   "Правил демпинга уже " + std::to_string(MAX_RULES) + " — удалите ненужные, чтобы добавить новое", 400);
  kept.push_back(rule);
  _store_rules(std::move(kept));
  return rule;
}

void DumpingRunner::remove(const std::string& id) {
  std::lock_guard lk(rules_mu_);
  Json kept = Json::array();
  for (auto& r : x_.settings.list("dumping_rules"))
    if (!(r.is_object() && json::str(r, "id") == id)) kept.push_back(r);
  _store_rules(std::move(kept));
}

// Merges the given fields into a freshly read list instead of storing the caller's copy, which may
// have aged during a marketplace call. Edits saved in the meantime survive, except in the fields
// named here.
void DumpingRunner::_update(const std::string& id, const Json& fields) {
  std::lock_guard lk(rules_mu_);
  Json list = x_.settings.list("dumping_rules");
  bool found = false;
  for (auto& r : list)
    if (r.is_object() && json::str(r, "id") == id) {
      for (auto& [k, v] : fields.items()) r[k] = v;
      found = true;
    }
  if (found) _store_rules(std::move(list));  // a rule deleted meanwhile stays deleted
}

void DumpingRunner::_fail(const Json& rule, const std::string& note) {
  // The count comes from the rule as tick read it. With fails at 2 this failure makes 3, and the
  // rule is switched off.
  int64_t count = static_cast<int64_t>(json::num(rule, "fails", 0)) + 1;
  Json fields = {{"last_run", _now()}, {"last_note", utf8::cut(note, 200)}, {"fails", count}};
  if (count >= MAX_FAILS) fields["enabled"] = false;
  _update(json::str(rule, "id"), fields);
  // Equality, not "at least", so the notice goes out once: a forced run of a switched-off rule may
  // fail a fourth time without repeating it.
  if (count == MAX_FAILS)
    x_.events.publish(Event::line("warn", "Демпинг: правило «" + _name(rule) + "» выключено — три ошибки подряд (" +
                                                utf8::cut(note, 80) + "). Лот удалён на FunPay?"));
}

std::vector<funpay::parse::PublicLotRow> DumpingRunner::_page(const std::string& aid, const std::string& node) {
  auto key = std::make_pair(aid, node);
  {
    std::lock_guard lk(cache_mu_);
    if (auto it = pages_.find(key); it != pages_.end() && _now() - it->second.first < PAGE_TTL) return it->second.second;
  }
  // Read without the lock, so a slow page does not hold up other cache users. Two callers may then
  // read the same page, and the later result replaces the earlier. If the read throws, the cache
  // stays as it was.
  auto rows = x_.sessions.with_market(aid, [&node](Marketplace& m) { return m.public_lots(node); },
                                     AccountSessions::Need::session);
  std::lock_guard lk(cache_mu_);
  pages_[key] = {_now(), rows};
  return rows;
}

int DumpingRunner::_apply(const Json& rule) {
  const std::string aid = json::str(rule, "account"), node = json::str(rule, "node"), offer = json::str(rule, "offer");
  auto market = [this, &aid](auto&& op) {
    return x_.sessions.with_market(aid, std::forward<decltype(op)>(op), AccountSessions::Need::session);
  };
  auto rows = _page(aid, node);
  auto comps = competitors(rows, rule, market([](Marketplace& m) { return m.user_id(); }));
  auto [target, note] = target_price(rule, comps);
  // Taken from the same page as the competitors, so it may be up to PAGE_TTL old.
  std::optional<double> current;
  for (auto& r : rows)
    if (r.offer_id == offer) current = r.price;
  if (!current) {
    // A disabled lot is not on the public list: its own category page has it.
    for (auto& r : market([&node](Marketplace& m) { return m.my_category_lots(node); }))
      if (r.offer_id == offer) current = r.price;
    if (!current) throw funpay::FunPayError("лот не найден в категории на FunPay");
  }
  note += "; конкурентов " + std::to_string(comps.size()) + ", сейчас " + _short(*current);
  const std::string id = json::str(rule, "id");
  // A difference below one kopeck counts as equal, since the prices are floating point. Reaching
  // this point is a success, so the failure count returns to zero.
  if (target <= 0 || std::fabs(target - *current) < 0.01) {
    _update(id, {{"last_run", _now()}, {"last_price", *current}, {"last_note", utf8::cut(note, 200)}, {"fails", 0}});
    return 0;
  }
  LotCatalogue& lots = lots_;
  auto form = lots.lot_form(aid, node, offer);
  auto values = funpay::form_values(form);
  // Kopecks exact: the short form would post 12500.98 as 12501, above the competitor, and never equal the target.
  values.set("price", numbers::fmt_price(target));
  auto res = lots.save_with_form(aid, node, offer, form, values, false);
  // A refused save records the reason and the old price but leaves "fails" untouched: it neither
  // counts towards the limit nor clears earlier failures.
  if (!res.ok) {
    _update(id, {{"last_run", _now()},
                 {"last_price", *current},
                 {"last_note", utf8::cut("не сохранилось: " + utf8::cut(save_refusal(res), 200), 200)}});
    return 0;
  }
  _update(id, {{"last_run", _now()}, {"last_price", target}, {"last_note", utf8::cut(note, 200)}, {"fails", 0}});
  AccountLog(x_.events, aid, x_.sessions.display_name(aid))
      .log("lot", "Демпинг: «" + _name(rule) + "» " + _short(*current) + " → " + _short(target) + " ₽ (" + note + ")");
  // Reached only after an accepted save, so the catalogue is never given a price the marketplace
  // refused.
  lots.set_price(aid, offer, target);
  return 1;
}

int DumpingRunner::tick(const std::optional<std::string>& forced) {
  if (!forced && !x_.settings.flag("dumping_on")) return 0;
  // One moment for the whole pass: how long earlier rules take does not affect whether later ones
  // are due.
  const double start = _now();
  int changed = 0;
  // rules() returns a copy, so the list can be edited while the marketplace calls run.
  for (auto& rule : rules()) {
    if (!rule.is_object()) continue;
    std::string id = json::str(rule, "id");
    if (forced && id != *forced) continue;
    // Due once the interval has passed: last_run 1000 with 5 minutes is due from 1300. A forced
    // rule skips both this test and the enabled flag.
    if (!forced && (!json::flag(rule, "enabled", true) ||
                    start - json::num(rule, "last_run", 0) < json::num(rule, "interval_min", 15) * 60))
      continue;
    auto s = x_.sessions.session(json::str(rule, "account"));
    // last_run is not touched here, so the rule stays due and is tried again on a later tick, once
    // the account runs.
    if (!s || !s->connected || s->status != "running") continue;
    try {
      changed += _apply(rule);
    } catch (const funpay::AccountHalt& e) {
      // Halts and network errors postpone the rule by its interval but leave "fails" alone, so an
      // outage does not switch rules off.
      _update(id, {{"last_run", start}, {"last_note", utf8::cut(std::string("площадка: ") + e.what(), 200)}});
    } catch (const funpay::NetworkError& e) {
      _update(id, {{"last_run", start}, {"last_note", utf8::cut(std::string("площадка: ") + e.what(), 200)}});
    } catch (const funpay::FunPayError& e) {
      _fail(rule, e.what());
    } catch (const std::exception& e) {
      _log()->warn("Демпинг «{}»: {}", _name(rule), e.what());
      _fail(rule, std::string("ошибка: ") + e.what());
    }
  }
  return changed;
}

Json DumpingRunner::preview(const Json& input) {
  // The input is used without clean_dumping_rule, so an unfinished form can be previewed; missing
  // fields fall back to the readers' defaults.
  Json rule = input.is_object() ? input : Json::object();
  std::string aid = json::str(rule, "account"), node = json::str(rule, "node"), offer = json::str(rule, "offer");
  auto s = x_.sessions.session(aid);
  if (!s || s->down) throw HubError("offline", NOT_RUNNING_MESSAGE, 409);
  if (s->paused) throw HubError("account_down", PAUSED_MESSAGE, 409);
  auto rows = _page(aid, node);
  auto comps = competitors(
      rows, rule,
      x_.sessions.with_market(aid, [](Marketplace& m) { return m.user_id(); }, AccountSessions::Need::session));
  auto [target, note] = target_price(rule, comps);
  Json out = {{"target", target}, {"note", note}, {"competitors", comps.size()}, {"total", rows.size()}};
  // "current" is absent when the lot is not on the public page; the seller's own category page is
  // not consulted as in _apply.
  for (auto& r : rows)
    if (r.offer_id == offer) out["current"] = r.price;
  std::stable_sort(comps.begin(), comps.end(), [](auto& a, auto& b) { return a.price < b.price; });
  Json cheapest = Json::array();
  for (size_t i = 0; i < comps.size() && i < 5; ++i) cheapest.push_back(comps[i].to_json());
  out["cheapest"] = std::move(cheapest);
  return out;
}

// ---------------------------------------------------------------- the loop

void DumpingRunner::start() {
  std::jthread ended;
  {
    std::lock_guard lk(loop_mu_);
    if (thread_.joinable() && wanted_run_ != 0) return;  // running
    // A stopped thread may still be finishing a tick. Moving it out leaves thread_ empty for the
    // new loop.
    ended = std::move(thread_);
  }
  if (ended.joinable()) ended.join();  // a stopped loop ends at its wait: joined outside the lock it takes there
  std::lock_guard lk(loop_mu_);
  if (thread_.joinable()) return;  // another start came first
  // Each start gets a fresh number. After run 1 is stopped and run 2 started, a loop still holding
  // 1 would see a mismatch and end.
  uint64_t run = ++last_run_;
  wanted_run_ = run;
  thread_ = spawn_thread("zf-dumping", [this, run] { _loop(run); });
}

// Only asks the loop to end, without waiting: a tick in progress completes first. The thread is
// joined by the next start or by the destructor.
void DumpingRunner::stop() {
  {
    std::lock_guard lk(loop_mu_);
    wanted_run_ = 0;
  }
  loop_cv_.notify_all();
}

void DumpingRunner::_loop(uint64_t run) {
  const double scale = x_.options.time_scale > 0 ? x_.options.time_scale : 1;
  for (;;) {
    {
      std::unique_lock lk(loop_mu_);
      // The wait comes before the work, so the first tick runs one period after start; a time
      // scale of 10 makes 30 seconds 3. It returns true only when the run is no longer wanted, and
      // a timeout goes on to the tick.
      if (loop_cv_.wait_for(lk, std::chrono::duration<double>(PERIOD / scale), [&] { return wanted_run_ != run; }))
        return;
    }
    // An exception leaving the thread's function would terminate the program, so one failed pass
    // is logged and the loop goes on.
    try {
      tick();
    } catch (const std::exception& e) {
      _log()->warn("Демпинг: {}", e.what());
    }
  }
}

}  // namespace zf
