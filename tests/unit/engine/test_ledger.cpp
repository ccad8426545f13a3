/*
 * Checks the sales book from end to end: date texts become times, sale rows are merged into a
 * size-limited book per account, and the book is summed into periods, a daily series and a
 * commission. The ledger runs against real store, state and journal files in a temporary
 * directory, while the sales source and the clock are fakes that the tests set by hand. Tests
 * write books straight into the state under "ledger:" plus the account id and read them back
 * through the ledger. The clock has to be set before a call, because unreadable dates, period
 * borders and the age of stored balances all depend on it.
 */
#include <gtest/gtest.h>

#include <set>

#include "base/hub_error.h"
#include "base/text.h"
#include "engine/ledger.h"
#include "engine/moscow.h"
#include "store/journal.h"
#include "store/state.h"
#include "store/store.h"
#include "../store/tmpdir.h"

using namespace zf;
using namespace std::chrono;

namespace {

// Time stands still until a test assigns t, which makes exact comparison of stored times possible.
struct FixedClock : Clock {
  double t = 0;
  double now() const override { return t; }
};

// Stands in for the network: a test fills the fields, and the ledger gets them back whichever
// account it asks for, except that balance reads can fail per account.
struct FakeSource : LedgerSource {
  std::vector<std::pair<std::string, std::string>> live;
  Json sales = Json::array();
  Json balance;
  // Counts attempts, not successes, since it grows before the failure is thrown.
  int balance_reads = 0;
  std::set<std::string> failing;  // accounts whose balance read fails
  std::vector<std::pair<std::string, std::string>> live_accounts() override { return live; }
  Json read_sales(const std::string&, int) override { return sales; }
  Json read_balance(const std::string& aid) override {
    ++balance_reads;
    if (failing.count(aid)) throw std::runtime_error("network");
    return balance;
  }
};

// Builds times from Moscow wall-clock values, in the same seconds that the ledger stores, so the
// expected results don't depend on the time zone of the machine.
double msk(int y, unsigned m, unsigned d, int h, int mi) {
  return moscow::at(year_month_day{year{y}, month{m}, day{d}}, h, mi);
}

// Members are built in the order they are declared, so the directory must come before the files in
// it, and ledger, which is built from all the others, must stay last. Each test gets a fresh
// fixture, so no book carries over.
struct LedgerTest : ::testing::Test {
  TmpDir dir;
  Store store{dir / "config.json"};
  State state{dir / "state.json"};
  Journal journal{dir / "journal.jsonl"};
  FakeSource source;
  // Shared with the ledger, so a test can move the time after the ledger has been built.
  std::shared_ptr<FixedClock> clock = std::make_shared<FixedClock>();
  Ledger ledger{store, state, journal, source, clock};

  // A sale as the source delivers it, with "currency" and a date in words. In the book the same
  // sale has "cur" and a time "t".
  Json row(const std::string& id, const std::string& date, double price = 100, const std::string& cur = "₽",
           const std::string& status = "Закрыт") {
    return {{"id", id}, {"title", "Лот"}, {"buyer", "b"}, {"price", price}, {"currency", cur}, {"status", status},
            {"date", date}};
  }
};

}  // namespace

// A date without a year gets the latest year that doesn't put it more than a day after now. A text
// that can't be read, or that names an impossible day or hour, gives now itself.
TEST(LedgerDates, ParseDate) {
  // Two moments on either side of September: "17 сентября" means 2025 when read in March 2026 and
  // 2026 when read in October.
  double march = msk(2026, 3, 10, 15, 0), october = msk(2026, 10, 20, 15, 0);
  struct Case { const char* text; double now; double expected; } cases[] = {
      {"сегодня, 12:34", march, msk(2026, 3, 10, 12, 34)},
      {"  Today, 7:05 ", march, msk(2026, 3, 10, 7, 5)},
      {"TODAY 07:05", march, msk(2026, 3, 10, 7, 5)},
      {"вчера, 23:59", march, msk(2026, 3, 9, 23, 59)},
      {"Yesterday, 00:00", msk(2026, 3, 1, 1, 0), msk(2026, 2, 28, 0, 0)},
      {"17 сентября, 09:10", march, msk(2025, 9, 17, 9, 10)},
      {"17 сентября, 09:10", october, msk(2026, 9, 17, 9, 10)},
      {"3 января 2025, 18:00", october, msk(2025, 1, 3, 18, 0)},
      {"3 September 2025, 18:00", october, msk(2025, 9, 3, 18, 0)},
      {"11 марта, 10:00", march, msk(2026, 3, 11, 10, 0)},  // within a day after now: this year
      {"12 марта, 16:00", march, msk(2025, 3, 12, 16, 0)},  // more than a day ahead: last year
      {"1 сент., 10:00", october, october},                 // not a month word
      {"31 июня 2025, 10:00", march, march},                // no such date
      {"сегодня, 25:00", march, march},                     // no such hour
      {"без даты", march, march},
      {"", march, march},
  };
  for (auto& c : cases) EXPECT_DOUBLE_EQ(Ledger::parse_date(c.text, c.now), c.expected) << c.text;
}

TEST(LedgerMoney, RefundsAndRates) {
  EXPECT_TRUE(Ledger::_refunded("Возврат"));
  EXPECT_TRUE(Ledger::_refunded("REFUNDED"));
  EXPECT_FALSE(Ledger::_refunded("Закрыт"));
  // Without stored rates 10 dollars make 900 roubles, so the built-in rate is 90; for the euro it
  // is 100. An empty or unknown currency is taken one to one.
  Json none = Json::object(), rates = {{"usd", 80}, {"eur", 0}};
  EXPECT_DOUBLE_EQ(Ledger::_to_rub(10, "$", none), 900);
  EXPECT_DOUBLE_EQ(Ledger::_to_rub(10, " USD ", rates), 800);
  EXPECT_DOUBLE_EQ(Ledger::_to_rub(10, "€", rates), 1000);  // a zero rate falls back
  EXPECT_DOUBLE_EQ(Ledger::_to_rub(10, "", rates), 10);
  EXPECT_DOUBLE_EQ(Ledger::_to_rub(10, "¥", rates), 10);
}

// Text of n characters, two bytes each but every third: a cut in bytes would not match a cut in characters.
std::string cyrillic(size_t n) {
  std::string out;
  // For n = 4 this gives "1жж1", four characters in six bytes. At the title limit, 120 characters
  // take 200 bytes.
  for (size_t i = 0; i < n; ++i) out += i % 3 ? "ж" : "1";
  return out;
}

TEST_F(LedgerTest, UpsertKeepsFirstTimeAndCutsTexts) {
  clock->t = msk(2026, 12, 15, 12, 0);
  EXPECT_EQ(ledger.upsert("a", Json::array()), 0);
  // The return value counts new rows. The row with an empty id is skipped, because the id is the
  // key in the book.
  EXPECT_EQ(ledger.upsert("a", Json::array({row("A1", "сегодня, 10:00", 100, "", "Оплачен"), row("", "x")})), 1);
  // A1 is already in the book, so it is updated but not counted; A2 makes the 1.
  EXPECT_EQ(ledger.upsert("a", Json::array({row("A1", "сегодня, 11:00", 100, "", "Закрыт"), row("A2", "x")})), 1);
  auto book = ledger.rows("a");
  // The time of the first sight stays at 10:00 although the second read says 11:00, while the
  // status follows the newer read.
  EXPECT_EQ(book["A1"]["t"], msk(2026, 12, 15, 10, 0));
  EXPECT_EQ(book["A1"]["status"], "Закрыт");
  EXPECT_EQ(book["A1"]["cur"], "₽");
  EXPECT_EQ(book["A2"]["t"], clock->t);

  struct Case {
    const char* field;
    size_t limit;
  } cases[] = {{"title", 120}, {"buyer", 60}, {"status", 40}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.field);
    // Ids carry the field name, so the three rounds can share one book without updating each
    // other's rows.
    Json longer = row(std::string("LONG-") + c.field, "x"), exact = row(std::string("EXACT-") + c.field, "x");
    longer[c.field] = cyrillic(c.limit + 10);
    exact[c.field] = cyrillic(c.limit);
    ledger.upsert("cuts", Json::array({longer, exact}));
    book = ledger.rows("cuts");
    // The pattern repeats from the start, so the first limit characters of the longer text equal
    // cyrillic(limit). The exact row shows that a text right at the limit is left whole.
    EXPECT_EQ(book[longer["id"].get<std::string>()][c.field], cyrillic(c.limit));
    EXPECT_EQ(book[exact["id"].get<std::string>()][c.field], cyrillic(c.limit));
  }
}

TEST_F(LedgerTest, AFullBookDropsItsOldestRow) {
  // KEEP rows, each at its own minute, in no order of time: the oldest sits somewhere in the middle.
  double base = msk(2025, 1, 1, 0, 0);
  Json full = Json::object();
  std::string oldest;
  double oldest_t = 0;
  for (size_t i = 0; i < Ledger::KEEP; ++i) {
    // Multiplying by the prime 7919 scatters the minutes: they stay distinct as long as KEEP is no
    // multiple of 7919.
    double t = base + static_cast<double>((i * 7919 + 12345) % Ledger::KEEP) * 60;
    std::string id = "B" + std::to_string(i);
    json::append_unique(full, id,
                        {{"t", t}, {"price", 1}, {"cur", "₽"}, {"title", "Лот"}, {"buyer", "b"}, {"status", "Закрыт"}});
    if (oldest.empty() || t < oldest_t) oldest = id, oldest_t = t;
  }
  // If the oldest row stood first or last, dropping by position would pass as dropping by age, so
  // the test stops here.
  ASSERT_NE(oldest, "B0");
  ASSERT_NE(oldest, "B" + std::to_string(Ledger::KEEP - 1));
  clock->t = msk(2026, 12, 15, 12, 0);
  struct Case {
    std::string what, date, dropped;
  } cases[] = {
      {"a new sale pushes the oldest out", "сегодня, 11:00", oldest},
      {"a sale older than the whole book is not kept", "3 января 2020, 18:00", "NEW"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Writing the full book again undoes what the previous case changed.
    state.set("ledger:b", full);
    ledger.upsert("b", Json::array({row("NEW", c.date)}));
    Json book = ledger.rows("b");
    EXPECT_EQ(book.size(), Ledger::KEEP);
    std::set<std::string> expected, kept;
    for (auto& [id, r] : full.items()) expected.insert(id);
    expected.insert("NEW");
    // In the second case NEW itself is erased again, so the expected book is exactly the old one.
    expected.erase(c.dropped);
    for (auto& [id, r] : book.items()) kept.insert(id);
    EXPECT_TRUE(kept == expected) << c.dropped << " should be the one row dropped";
  }
}

TEST_F(LedgerTest, SummaryPeriodsAndSeries) {
  store.add_account("one", "k");
  std::string aid = store.accounts()[0]["id"];
  double now = msk(2026, 12, 15, 12, 0);
  clock->t = now;
  double day0 = msk(2026, 12, 15, 0, 0);
  // The rows sit on the borders: T0 exactly at midnight is today, Y one second earlier is
  // yesterday, and OLD at 40 days counts toward "all" but not the week. F is dated two hours ahead
  // and still belongs to today.
  Json book = {
      {"T0", {{"t", day0}, {"price", 100}, {"cur", "₽"}, {"status", "Закрыт"}}},
      {"Y", {{"t", day0 - 1}, {"price", 10}, {"cur", "$"}, {"status", "Закрыт"}}},
      {"R", {{"t", day0 + 60}, {"price", 50}, {"cur", "₽"}, {"status", "Возврат"}}},
      {"F", {{"t", now + 7200}, {"price", 1}, {"cur", "€"}, {"status", "Оплачен"}}},
      {"OLD", {{"t", day0 - 40 * 86400.0}, {"price", 7}, {"cur", "₽"}, {"status", "Закрыт"}}},
  };
  state.set("ledger:" + aid, book);
  auto s = ledger.summary(std::nullopt, 7);
  auto& p = s["periods"];
  EXPECT_EQ(p["today"]["count"], 2);  // T0 and the future-dated F
  // 100 roubles plus 1 euro at the built-in rate of 100; the refunded 50 is kept apart in
  // refund_sum.
  EXPECT_EQ(p["today"]["sum"], 200.0);
  EXPECT_EQ(p["today"]["refunds"], 1);
  EXPECT_EQ(p["today"]["refund_sum"], 50.0);
  EXPECT_EQ(p["yesterday"]["count"], 1);
  EXPECT_EQ(p["yesterday"]["sum"], 900.0);
  EXPECT_EQ(p["yesterday"]["refunds"], 0);
  EXPECT_EQ(p["week"]["count"], 3);
  EXPECT_EQ(p["all"]["count"], 4);
  // The 1107 is 100 + 900 + 100 + 7, and the average 276.75 divides it by the 4 sales that weren't
  // refunded.
  EXPECT_EQ(p["all"]["fee"], 33.21);  // 3 % of 1107
  EXPECT_EQ(p["all"]["avg"], 276.75);
  ASSERT_EQ(s["series"].size(), 7u);
  // The series runs from the oldest day to today, so seven days back from the 15th start at the
  // 9th.
  EXPECT_EQ(s["series"][0]["day"], "2026-12-09");
  EXPECT_EQ(s["series"][6]["day"], "2026-12-15");
  EXPECT_EQ(s["series"][6]["sum"], 200.0);  // T0 and F; refunds never in the series
  EXPECT_EQ(s["series"][5]["count"], 1);
  EXPECT_EQ(s["accounts"], 1);
  EXPECT_TRUE(s["history_at"].is_null());
  std::vector<std::string> keys;
  for (auto& [k, v] : p.items()) keys.push_back(k);
  // This order isn't alphabetical, so the object has to keep its keys as they were inserted.
  EXPECT_EQ(keys, (std::vector<std::string>{"today", "yesterday", "week", "month", "all"}));
}

TEST_F(LedgerTest, HistoryAndBalances) {
  clock->t = 1'800'000'000;
  // No account is live yet, so reading the history is refused with an error instead of giving 0.
  EXPECT_THROW(ledger.load_history("a1"), HubError);
  source.live = {{"a1", "Main"}, {"a2", "Second"}};
  source.sales = Json::array({row("H1", "x"), row("H2", "x")});
  EXPECT_EQ(ledger.load_history("a1"), 2);
  EXPECT_EQ(state.get("ledger_full:a1"), clock->t);
  EXPECT_EQ(journal.recent(1)[0]["text"], "История продаж прочитана: 2 заказов, новых в книге 2");

  source.balance = {{"rub", 1000.0}, {"usd", 10.0}, {"withdraw", {{"fee_pct", 5.0}, {"fx", {{"usd", 80.0}}}}}};
  Json stored = {{"rub", 1.0}, {"at", 0}};
  state.set("balance:a2", stored);  // stale: read again; that read fails, so the stored balances stand
  source.failing = {"a2"};
  auto b = ledger.balances();
  EXPECT_EQ(source.balance_reads, 2);
  EXPECT_EQ(b["accounts"]["a1"]["name"], "Main");
  EXPECT_EQ(b["accounts"]["a1"]["rub"], 1000.0);
  // A currency missing from the answer stays null for the account but adds 0 to the total.
  EXPECT_TRUE(b["accounts"]["a1"]["eur"].is_null());
  EXPECT_EQ(b["accounts"]["a2"],
            (Json{{"name", "Second"}, {"rub", 1.0}, {"usd", nullptr}, {"eur", nullptr}, {"at", 0}}));
  EXPECT_EQ(state.get("balance:a2"), stored);
  EXPECT_EQ(state.get("funpay_money")["fee_pct"], 5.0);
  EXPECT_EQ(b["total"], (Json{{"rub", 1001.0}, {"usd", 10.0}, {"eur", 0.0}}));
  // The dollar rate of 80 comes from the balance answer just read and replaces the built-in 90:
  // 1001 + 800 = 1801.
  EXPECT_EQ(b["total_rub"], 1001.0 + 10 * 80);
  EXPECT_EQ(b["net_rub"], 1710.95);  // 1801 less 5 %
  ledger.balances();
  EXPECT_EQ(source.balance_reads, 3);  // a1 within 600 s: cached; a2 still stale: read again

  FakeSource failing;
  failing.live = {{"z", "Z"}};
  failing.failing = {"z"};
  // Shares the stored state but asks about an account that has no stored balance, so the failed
  // read leaves nothing to fall back on: nulls, time 0 and zero totals.
  Ledger other(store, state, journal, failing, clock);
  auto fb = other.balances();
  EXPECT_TRUE(fb["accounts"]["z"]["rub"].is_null());
  EXPECT_EQ(fb["accounts"]["z"]["at"], 0);
  EXPECT_EQ(fb["total"]["rub"], 0.0);
}
