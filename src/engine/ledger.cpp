/*
 * Turns the marketplace's sales rows into one JSON book per account, kept in State, and derives
 * turnover, refunds, fees and buyer figures from it. Rows enter through upsert, which dates them,
 * trims the book, writes it and leaves day totals in totals_. summary works from those totals and
 * sums a book again when none match its current version. balances reads live accounts, caches the
 * result in State and stores the fee and exchange rates that fee_pct and rates prefer. mu_
 * serialises book writes; totals_mu_ guards the totals map.
 */
#include "engine/ledger.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <unordered_map>

#include "base/hub_error.h"
#include "base/numbers.h"
#include "base/text.h"
#include "engine/moscow.h"
#include "store/journal.h"
#include "store/state.h"
#include "store/store.h"

namespace zf {
namespace {

using namespace std::chrono;

// Keys are lower case and matched exactly, so a word must be lowered before the look-up. Both
// languages share one table: "марта" and "march" give 3.
const std::map<std::string, unsigned, std::less<>>& _months() {
  static const std::map<std::string, unsigned, std::less<>> m = [] {
    const char* ru[] = {"января", "февраля", "марта",    "апреля",  "мая",    "июня",
                        "июля",   "августа", "сентября", "октября", "ноября", "декабря"};
    const char* en[] = {"january", "february", "march",     "april",   "may",      "june",
                        "july",    "august",   "september", "october", "november", "december"};
    std::map<std::string, unsigned, std::less<>> out;
    for (unsigned i = 0; i < 12; ++i) out[ru[i]] = out[en[i]] = i + 1;
    return out;
  }();
  return m;
}

// The cache is keyed by the pointer, not by the pattern's text, so callers pass constants that
// live as long as the program. The returned reference outlives the lock because entries are never
// erased or replaced.
const RE2& _re(const char* pattern) {
  // Patterns are built once; RE2 keeps matching linear on any page text.
  static std::mutex mu;
  static std::map<const char*, std::unique_ptr<RE2>> cache;
  std::lock_guard lk(mu);
  auto& slot = cache[pattern];
  if (!slot) {
    RE2::Options o;
    o.set_case_sensitive(false);
    o.set_log_errors(false);
    slot = std::make_unique<RE2>(pattern, o);
  }
  return *slot;
}

// Anchored at the start, then skips non-digits up to the time: "сегодня, 14:05" gives 14 and 5.
constexpr const char* TODAY = R"(^(?:сегодня|today|сьогодні)\D*?(\d{1,2}):(\d{2}))";
constexpr const char* YESTERDAY = R"(^(?:вчера|yesterday|вчора)\D*?(\d{1,2}):(\d{2}))";
// RE2's \s covers ASCII spaces only, hence the explicit no-break space. The year is optional but
// the comma before the time is not: "5 марта, 10:30" matches with an empty year.
constexpr const char* DATE =
    R"((\d{1,2})[\s\x{00A0}]+([^\s\x{00A0},]+)(?:[\s\x{00A0}]+(\d{4}))?,[\s\x{00A0}]*(\d{1,2}):(\d{2}))";


constexpr int64_t DAY = 86400;

// The Moscow day number of t (days since 1970-01-01 in Moscow).
int64_t _day(double t) { return static_cast<int64_t>(std::floor((t + moscow::OFFSET) / DAY)); }

// 0: roubles and unknown signs (kept as they are), 1: dollars, 2: euros.
int _currency(std::string_view currency) {
  // The result indexes the array of _rates_of and the sums in DayTotals, so the class numbers and
  // both orders must change together.
  std::string cur = utf8::trim(currency);
  if (cur == "$" || cur == "USD") return 1;
  if (cur == "€" || cur == "EUR") return 2;
  return 0;
}

// Roubles per unit of each currency class; a missing or zero rate falls back to 90 and 100.
std::array<double, 3> _rates_of(const Json& rates) {
  auto rate = [&](const char* key, double fallback) {
    double r = json::num(rates, key, 0);
    return r == 0 ? fallback : r;
  };
  return {1.0, rate("usd", 90), rate("eur", 100)};
}

}  // namespace

Ledger::Ledger(Store& store, State& state, Journal& journal, LedgerSource& source, std::shared_ptr<const Clock> clock)
    : store_(store), state_(state), journal_(journal), source_(source), clock_(std::move(clock)) {}

// Tries today, then yesterday, then a full date, and gives the moment of reference whenever the
// text or its numbers don't make a real time. It never reports failure, so a caller can't tell a
// guessed time from a read one.
double Ledger::parse_date(std::string_view text_in, std::optional<double> now_in) {
  double now = now_in ? *now_in : wall_now();
  std::string text = utf8::trim(text_in);
  int hour = 0, minute = 0;
  auto today = moscow::date_of(now);
  // The patterns accept any two digits, so 24:00 or 12:75 gets this far and is turned down here.
  auto valid_time = [&] { return hour >= 0 && hour < 24 && minute >= 0 && minute < 60; };
  if (RE2::PartialMatch(text, _re(TODAY), &hour, &minute))
    return valid_time() ? moscow::at(today, hour, minute) : now;
  // The step back goes through sys_days so that it crosses month and year ends: on 1 March 2024 it
  // gives 29 February.
  if (RE2::PartialMatch(text, _re(YESTERDAY), &hour, &minute))
    return valid_time() ? moscow::at(year_month_day{sys_days{today} - days{1}}, hour, minute) : now;
  int day = 0;
  std::string word, year_text;
  if (!RE2::PartialMatch(text, _re(DATE), &day, &word, &year_text, &hour, &minute)) return now;
  word = utf8::lower(word);
  if (!word.empty() && word.back() == '.') word.pop_back();
  auto m = _months().find(word);
  if (m == _months().end() || !valid_time()) return now;
  // The pattern allows exactly four digits here, so stoi can neither fail nor overflow.
  int year = year_text.empty() ? static_cast<int>(today.year()) : std::stoi(year_text);
  year_month_day d{std::chrono::year{year}, std::chrono::month{m->second}, std::chrono::day{static_cast<unsigned>(day)}};
  // Turns down days the month lacks, such as 31 April or day 0.
  if (!d.ok()) return now;
  double t = moscow::at(d, hour, minute);
  // One day of slack keeps a row slightly ahead of the clock in this year. With now at 5 January
  // 2025, "28 декабря, 10:00" first reads as December 2025, far past the slack, and becomes
  // December 2024.
  if (year_text.empty() && t > now + 86400) {
    // The marketplace leaves the year out for recent dates: a "future" one is last year's.
    d = year_month_day{std::chrono::year{year - 1}, d.month(), d.day()};
    if (!d.ok()) return now;  // the 29th of February of a leap year has no twin
    t = moscow::at(d, hour, minute);
  }
  return t;
}

bool Ledger::_refunded(std::string_view status) {
  std::string s = utf8::lower(status);
  return s.find("возврат") != std::string::npos || s.find("refund") != std::string::npos;
}

// With no dollar rate given, 10 "$" becomes 10 * 90 = 900 roubles; an unknown sign is multiplied
// by 1.
double Ledger::_to_rub(double amount, std::string_view currency, const Json& rates) {
  return amount * _rates_of(rates)[_currency(currency)];
}

// Hands out a copy, so changes to it reach State only through a later set. A missing or malformed
// book reads as empty.
Json Ledger::rows(const std::string& aid) const {
  Json book = state_.get("ledger:" + aid, Json::object());
  return book.is_object() ? book : Json::object();
}

// Merges rows by order id: a known order keeps its first time and has its other fields replaced,
// an unknown one is appended. Rows without an id are skipped, and an empty or non-array input
// writes nothing.
int Ledger::upsert(const std::string& aid, const Json& sales_rows, std::optional<double> now_in) {
  if (!sales_rows.is_array() || sales_rows.empty()) return 0;
  double now = now_in ? *now_in : clock_->now();
  // Held from reading the book to storing its totals; otherwise two concurrent calls could start
  // from the same book and the later write would lose the other's rows.
  std::lock_guard lk(mu_);
  Json book = rows(aid);
  // The ordered object is a vector of pairs underneath, which allows access by position. Appending
  // may move the elements, so the index below holds positions, not pointers.
  auto& members = static_cast<Json::object_t::Container&>(book.get_ref<Json::object_t&>());
  std::unordered_map<std::string, size_t> at;  // ordered_json looks keys up linearly; a book has 20000
  at.reserve(members.size() + sales_rows.size());
  for (size_t i = 0; i < members.size(); ++i) at.emplace(members[i].first, i);
  int fresh = 0;
  for (auto& r : sales_rows) {
    std::string id = json::str(r, "id");
    if (id.empty()) continue;
    auto found = at.find(id);
    Json* old = found == at.end() ? nullptr : &members[found->second].second;
    double t;
    // The first time booked is final. "Today" or unreadable text is resolved against the current
    // moment, so parsing it again on a later read would move the sale to another day.
    if (old && old->is_object() && old->contains("t") && (*old)["t"].is_number()) {
      t = (*old)["t"].get<double>();
    } else {
      t = parse_date(json::str(r, "date"), now);
      ++fresh;
    }
    std::string cur = json::str(r, "currency");
    // Built anew from each reading, which is how a sale that later turns into a refund gets its
    // new status.
    Json rec = {{"t", t},
                {"price", json::num(r, "price", 0)},
                {"cur", cur.empty() ? "₽" : cur},
                {"title", utf8::cut(json::str(r, "title"), 120)},
                {"buyer", utf8::cut(json::str(r, "buyer"), 60)},
                {"status", utf8::cut(json::str(r, "status"), 40)}};
    if (old) {
      *old = std::move(rec);
    } else {
      // The position is taken before the append, when the size still equals the new element's
      // index. A repeat of the id later in the same batch then finds and overwrites it.
      at.emplace(id, members.size());
      json::append_unique(book, id, std::move(rec));
    }
  }
  // Drops the oldest rows beyond KEEP: with 20150 members, drop is 150. A partial sort is enough,
  // as only the set of oldest rows matters; equal times fall back to position, so the earlier
  // member goes first.
  if (members.size() > KEEP) {
    std::vector<std::pair<double, size_t>> order;
    order.reserve(members.size());
    for (size_t i = 0; i < members.size(); ++i) order.emplace_back(json::num(members[i].second, "t"), i);
    size_t drop = members.size() - KEEP;
    std::nth_element(order.begin(), order.begin() + static_cast<long>(drop), order.end());
    // Marking positions instead of copying from the reordered list keeps the survivors in their
    // book order.
    std::vector<bool> dropped(members.size());
    for (size_t i = 0; i < drop; ++i) dropped[order[i].second] = true;
    Json kept = Json::object();
    for (size_t i = 0; i < members.size(); ++i)
      if (!dropped[i]) json::append_unique(kept, members[i].first, std::move(members[i].second));
    // The members reference belongs to the replaced object and must not be used after this line.
    book = std::move(kept);
  }
  // The day totals are summed here, where the book is at hand, so the next summary does not read it again.
  auto totals = _sum_book(book, 0);
  std::string key = "ledger:" + aid;
  state_.set(key, std::move(book));
  // The version exists only after the write, so the totals were summed with a placeholder 0. mu_
  // is still held, so no other upsert can slip in between the two calls.
  totals->version = state_.version(key);
  {
    std::lock_guard tl(totals_mu_);
    totals_[aid] = std::move(totals);
  }
  return fresh;
}

// Returns the number of rows read, not of new orders. An account that isn't live is refused before
// any reading, and a read that throws leaves both the book and the history stamp untouched.
int Ledger::load_history(const std::string& aid, int pages) {
  auto live = source_.live_accounts();
  std::string name;
  bool running = false;
  for (auto& [id, n] : live)
    if (id == aid) running = true, name = n;
  if (!running) throw HubError("account_down", "аккаунт не запущен", 409);
  Json sales = source_.read_sales(aid, pages);
  int fresh = upsert(aid, sales);
  state_.set("ledger_full:" + aid, clock_->now());
  int read = sales.is_array() ? static_cast<int>(sales.size()) : 0;
  journal_.add("info",
               "История продаж прочитана: " + std::to_string(read) + " заказов, новых в книге " +
                   std::to_string(fresh),
               name);
  return read;
}

// Each currency is picked on its own: the marketplace's stored rate, then the seller's setting,
// then the fixed fallback. Zero counts as absent, so a stored dollar rate can stand beside a euro
// rate from the settings.
Json Ledger::rates() const {
  Json money = state_.get("funpay_money", Json::object());
  Json fx = money.is_object() && money.contains("fx") ? money["fx"] : Json::object();
  Json setting = store_.get("fx_rates");
  auto pick = [&](const char* key, double fallback) {
    if (double v = json::num(fx, key, 0); v) return v;
    if (double v = json::num(setting, key, 0); v) return v;
    return fallback;
  };
  return {{"usd", pick("usd", 90)}, {"eur", pick("eur", 100)}};
}

// Unlike the rates, a stored fee of 0 is honoured. The null that balances writes when the page
// gave no fee falls through to the setting, then to 3 percent.
double Ledger::fee_pct() const {
  Json money = state_.get("funpay_money", Json::object());
  if (money.is_object() && money.contains("fee_pct") && money["fee_pct"].is_number()) return money["fee_pct"];
  Json setting = store_.get("withdraw_fee_pct");
  return setting.is_number() ? setting.get<double>() : 3.0;
}

std::shared_ptr<Ledger::Totals> Ledger::_sum_book(const Json& book, uint64_t version) {
  auto totals = std::make_shared<Totals>();
  totals->version = version;
  if (!book.is_object()) return totals;
  // The map's key order yields days oldest first, which the binary search in summary relies on.
  std::map<int64_t, DayTotals> days;
  // A refunded order goes only into the refund figures, so turnover, count and average leave it
  // out.
  auto book_row = [](DayTotals& d, int cur, double price, bool refunded) {
    if (refunded) ++d.refunds, d.refund_sum[cur] += price;
    else ++d.count, d.sum[cur] += price;
  };
  for (auto& [oid, row] : book.items()) {
    if (!row.is_object()) continue;
    double t = json::num(row, "t", 0);
    if (!(t >= 0)) continue;  // before every period's bound, "all" included
    int cur = _currency(json::str(row, "cur"));
    double price = json::num(row, "price", 0);
    bool refunded = _refunded(json::str(row, "status"));
    book_row(days[_day(t)], cur, price, refunded);
    book_row(totals->all, cur, price, refunded);
  }
  totals->days.assign(days.begin(), days.end());
  return totals;
}

// The summing runs outside the lock, so two threads may both do it. If the older result is stored
// last, its version fails the test on the next call and the book is summed again.
std::shared_ptr<const Ledger::Totals> Ledger::_totals(const std::string& aid) const {
  std::string key = "ledger:" + aid;
  // The version is read before the book: a write in between only makes the next summary sum the book again.
  uint64_t version = state_.version(key);
  {
    std::lock_guard lk(totals_mu_);
    auto it = totals_.find(aid);
    if (it != totals_.end() && it->second->version == version) return it->second;
  }
  auto totals = _sum_book(rows(aid), version);
  std::lock_guard lk(totals_mu_);
  totals_[aid] = totals;
  return totals;
}

Json Ledger::summary(const std::optional<std::string>& aid, int days) const {
  std::vector<std::string> ids;
  if (aid) {
    ids.push_back(*aid);
  } else {
    for (auto& a : store_.accounts()) ids.push_back(json::str(a, "id"));
  }
  Json fx = rates();
  auto rate = _rates_of(fx);
  double pct = fee_pct(), fee = pct / 100;
  double now = clock_->now();
  int64_t today = _day(now);
  const char* names[] = {"today", "yesterday", "week", "month", "all"};
  // "yesterday" is the one day before today; the others run from their first day on, with no upper limit.
  const int64_t from[] = {today, today - 1, today - 6, today - 29, INT64_MIN};
  // Periods overlap: a sale made today counts in today, week, month and all.
  struct Period { long count = 0, refunds = 0; double sum = 0, refund_sum = 0; } periods[5];
  struct Day { std::string day; double sum = 0; long count = 0; };
  // Zero or negative days puts first_day after today, which leaves the series empty.
  days = std::max(days, 0);
  std::vector<Day> series;
  const int64_t first_day = today - days + 1;
  // The label is taken an hour past Moscow midnight, clear of the boundary between two days.
  for (int64_t d = first_day; d <= today; ++d) series.push_back({moscow::iso_day(static_cast<double>(d * DAY) - moscow::OFFSET + 3600)});
  std::optional<double> history_at;
  for (auto& id : ids) {
    Json full = state_.get("ledger_full:" + id);
    // Across accounts the earliest stamp wins; accounts whose history was never loaded don't
    // affect it.
    if (full.is_number()) history_at = history_at ? std::min(*history_at, full.get<double>()) : full.get<double>();
    auto totals = _totals(id);
    auto add = [&](Period& p, const DayTotals& b, double rub, double refund_rub) {
      p.count += b.count, p.sum += rub;
      p.refunds += b.refunds, p.refund_sum += refund_rub;
    };
    auto in_rub = [&](const double (&sum)[3]) { return sum[0] * rate[0] + sum[1] * rate[1] + sum[2] * rate[2]; };
    add(periods[4], totals->all, in_rub(totals->all.sum), in_rub(totals->all.refund_sum));
    // Only the days a bounded period or the series can hold are read; the book may span years.
    auto first = std::lower_bound(totals->days.begin(), totals->days.end(), std::min(from[3], first_day),
                                  [](const auto& day, int64_t d) { return day.first < d; });
    // The start is the earlier of the month's and the series' first day: a 7-day series still
    // reads 30 days, a 90-day one reads 90.
    for (auto it = first; it != totals->days.end(); ++it) {
      auto& [d, b] = *it;
      double rub = in_rub(b.sum), refund_rub = in_rub(b.refund_sum);
      for (int p = 0; p < 4; ++p)
        if (p == 1 ? d == from[p] : d >= from[p]) add(periods[p], b, rub, refund_rub);
      // A sale dated after today still counts in the open-ended periods but has no slot in the
      // series; this test also keeps the index in range.
      if (d >= first_day && d <= today) {
        series[static_cast<size_t>(d - first_day)].sum += rub;
        series[static_cast<size_t>(d - first_day)].count += b.count;
      }
    }
  }
  Json out = Json::object();
  out["periods"] = Json::object();
  for (int p = 0; p < 5; ++p) {
    auto& s = periods[p];
    // The fee is taken on turnover without refunds: 1000 at 3 percent gives fee 30 and net 970.
    // Rounding happens only on output.
    double f = s.sum * fee;
    out["periods"][names[p]] = {{"count", s.count},
                                {"sum", numbers::round2(s.sum)},
                                {"fee", numbers::round2(f)},
                                {"net", numbers::round2(s.sum - f)},
                                {"avg", numbers::round2(s.count ? s.sum / static_cast<double>(s.count) : 0.0)},
                                {"refunds", s.refunds},
                                {"refund_sum", numbers::round2(s.refund_sum)}};
  }
  out["series"] = Json::array();
  for (auto& d : series) out["series"].push_back({{"day", d.day}, {"sum", numbers::round2(d.sum)}, {"count", d.count}});
  out["fee_pct"] = pct;
  out["fx"] = fx;
  Json money = state_.get("funpay_money", Json::object());
  out["fee_min"] = money.is_object() && money.contains("fee_min") && money["fee_min"].is_object() ? money["fee_min"]
                                                                                                 : Json::object();
  out["money_at"] = money.is_object() && money.contains("at") ? money["at"] : Json(nullptr);
  out["history_at"] = history_at ? Json(*history_at) : Json(nullptr);
  out["accounts"] = ids.size();
  return out;
}

// Covers live accounts only. Each one's stored balance is reused for under 600 seconds, then read
// again.
Json Ledger::balances() {
  Json accounts = Json::object();
  double rub = 0, usd = 0, eur = 0;
  for (auto& [aid, name] : source_.live_accounts()) {
    double now = clock_->now();
    std::string key = "balance:" + aid;
    Json cached = state_.get(key);
    Json bal;
    if (cached.is_object() && now - json::num(cached, "at", 0) < BALANCE_CACHE) {
      bal = cached;
    } else {
      try {
        Json read = source_.read_balance(aid);
        Json w = read.is_object() && read.contains("withdraw") ? read["withdraw"] : Json::object();
        bool has_fx = w.is_object() && w.contains("fx") && w["fx"].is_object() && !w["fx"].empty();
        // A reading with neither a fee nor rates leaves the earlier money record in place;
        // otherwise the record is replaced whole.
        if (w.is_object() && (w.contains("fee_pct") || has_fx)) {
          state_.set("funpay_money", {{"fee_pct", w.contains("fee_pct") ? w["fee_pct"] : Json(nullptr)},
                                      {"fee_min", w.contains("fee_min") ? w["fee_min"] : Json::object()},
                                      {"fx", has_fx ? w["fx"] : Json::object()},
                                      {"at", now}});
        }
        bal = Json::object();
        for (const char* k : {"rub", "usd", "eur"})
          if (read.is_object() && read.contains(k) && read[k].is_number()) bal[k] = read[k];
        bal["at"] = now;
        state_.set(key, bal);
      } catch (...) {
        // A failed read never fails the balances: the last stored ones, or absent values.
        bal = cached.is_object() ? cached : Json{{"at", 0}};
      }
    }
    Json entry = {{"name", name}};
    for (const char* k : {"rub", "usd", "eur"}) entry[k] = bal.contains(k) ? bal[k] : Json(nullptr);
    entry["at"] = bal.contains("at") ? bal["at"] : Json(0);
    // An absent currency is null in the entry and adds nothing to the totals.
    if (entry["rub"].is_number()) rub += entry["rub"].get<double>();
    if (entry["usd"].is_number()) usd += entry["usd"].get<double>();
    if (entry["eur"].is_number()) eur += entry["eur"].get<double>();
    accounts[aid] = std::move(entry);
  }
  // Read after the loop, so rates stored by this very call already apply. For example, 1000
  // roubles and 10 dollars at 90 total 1900, or 1843 net of 3 percent.
  Json fx = rates();
  double total_rub = rub + usd * fx["usd"].get<double>() + eur * fx["eur"].get<double>();
  Json total = {{"rub", rub}, {"usd", usd}, {"eur", eur}};
  return {{"accounts", accounts},
          {"total", total},
          {"total_rub", numbers::round2(total_rub)},
          {"net_rub", numbers::round2(total_rub * (1 - fee_pct() / 100))}};
}

// Compares prices in roubles, so orders in different currencies rank correctly at today's rates.
// Refunded orders count too, and a buyer not in the book gives 0.
double Ledger::buyer_top_price(const std::string& aid, const std::string& buyer) {
  double price = 0;
  const Json r = rates();
  const Json book = rows(aid);
  for (auto& [id, row] : book.items())
    if (utf8::iequals(json::str(row, "buyer"), buyer))
      price = std::max(price, _to_rub(json::num(row, "price"), json::str(row, "cur"), r));
  return price;
}

// Scans the whole book copy, so the cost grows with the book and not with the buyer's orders.
int Ledger::buyer_refunds(const std::string& aid, const std::string& buyer) {
  int n = 0;
  const Json book = rows(aid);
  for (auto& [id, row] : book.items())
    if (utf8::iequals(json::str(row, "buyer"), buyer) &&
        utf8::lower(json::str(row, "status")).find("возврат") != std::string::npos)
      ++n;
  return n;
}

}  // namespace zf
