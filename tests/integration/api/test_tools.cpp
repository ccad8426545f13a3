// Statistics, the full history read, and the routes that hand something to the desktop (reveal, open), over HTTP.
#include "base/files.h"
#include "tests/integration/api/seller_fixture.h"

namespace zf::testing {
namespace {

namespace fs = std::filesystem;

using Tools = SellerApi;

// Only id, price and status vary between the orders built here, so the sums, refunds and counts in
// a test follow from those three; the status defaults to a completed sale.
Json sale(const std::string& id, double price, const std::string& status = "Закрыт") {
  return {{"id", id}, {"date", "сегодня, 00:01"}, {"price", price}, {"currency", "₽"}, {"title", "Лот"},
          {"buyer", "b"}, {"status", status}};
}

TEST_F(Tools, StatsClampTheirPeriodAndSumTheAccountAsked) {
  std::string other = store->add_account("Второй", std::string(20, 'o'))["id"];
  // Of these two orders only the 100 counts towards the sum; the 50 carries the refund status and
  // is counted under refunds instead.
  combine->ledger().upsert(aid, Json::array({sale("A1", 100), sale("A2", 50, "Возврат")}));
  combine->ledger().upsert(other, Json::array({sale("B1", 7)}));
  // A missing or zero days value gives the default of 30 points, not the minimum. Other values are
  // held to 7..365: 3 and -5 become 7, 1000 becomes 365, and 45 passes unchanged.
  struct Case {
    std::string query;
    size_t series;
  } cases[] = {{"", 30}, {"?days=0", 30}, {"?days=3", 7}, {"?days=1000", 365}, {"?days=-5", 7}, {"?days=45", 45}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.query);
    Answer a = get("/api/stats" + c.query);
    ASSERT_EQ(a.status, 200) << json::dump(a.body);
    EXPECT_EQ(a.body["series"].size(), c.series);
    EXPECT_EQ(a.body["accounts"], 2);
    // With no account in the query both books are added: 100 + 7 = 107, without the refunded 50.
    EXPECT_EQ(a.body["periods"]["all"]["sum"], 107.0);
    EXPECT_EQ(a.body["periods"]["all"]["refunds"], 1);
    EXPECT_TRUE(a.body["balances"].contains("total_rub"));
  }
  // Text that is no number is refused rather than replaced by the default.
  EXPECT_EQ(get("/api/stats?days=x").status, 422);
  Answer one = get("/api/stats?account=" + other);
  EXPECT_EQ(one.body["accounts"], 1);
  EXPECT_EQ(one.body["periods"]["all"]["sum"], 7.0);

  // A sale booked later shows in the next answer: the day totals follow the book.
  combine->ledger().upsert(other, Json::array({sale("B2", 3)}));
  EXPECT_EQ(get("/api/stats?account=" + other).body["periods"]["all"]["sum"], 10.0);
  // Empties the book in the state store, bypassing the ledger's upsert. The count must still fall
  // to 0, so totals refreshed only by an upsert would fail here.
  state->set("ledger:" + other, Json::object());
  EXPECT_EQ(get("/api/stats?account=" + other).body["periods"]["all"]["count"], 0);
}

TEST_F(Tools, BalancesComeFromRunningAccounts) {
  // Before start_main the accounts entry is an empty object, not null or absent.
  EXPECT_EQ(get("/api/stats").body["balances"]["accounts"], Json::object());
  start_main();
  Json b = get("/api/stats").body["balances"];
  EXPECT_EQ(b["accounts"][aid]["name"], "Main");
  EXPECT_EQ(b["accounts"][aid]["rub"], 1520.5);
  EXPECT_EQ(b["total"]["usd"], 3.0);
}

TEST_F(Tools, HistoryNeedsTheAccountRunning) {
  Answer none = post("/api/stats/history");
  EXPECT_EQ(none.status, 200);  // nothing runs: nothing to read
  EXPECT_EQ(none.body["orders"], 0);
  // Naming a stopped account is an error, while the request above, which names none, succeeds with
  // zero orders.
  Answer stopped = post("/api/stats/history", {{"account", aid}});
  EXPECT_EQ(stopped.status, 409);
  EXPECT_EQ(stopped.body["error"]["code"], "offline");
  EXPECT_EQ(stopped.body["error"]["message"], "аккаунт не запущен");
  EXPECT_EQ(post("/api/stats/history", Json::array()).status, 422);

  start_main();
  // Both forms must reach the running account: named outright, and left out.
  for (Json body : {Json{{"account", aid}}, Json::object()}) {
    Answer read = post("/api/stats/history", body);
    ASSERT_EQ(read.status, 200) << json::dump(read.body);
    EXPECT_GE(read.body["orders"].get<int>(), 1);  // the demo shop's paid order
    EXPECT_TRUE(state->get("ledger_full:" + aid).is_number());
  }
}

TEST_F(Tools, RevealShowsOnlyFilesInsideTheDataAndBackupFolders) {
  // Resolved first because the expected paths are compared exactly with resolved ones; a temporary
  // folder reached through a link would otherwise never match.
  fs::path data = fs::canonical(dir.path);
  fs::path home = dir.path / "home";
  fs::create_directories(home / "Downloads");
  files::atomic_write(home / "Downloads" / "zelvar-funpay-backup.json", "{}");
  // Both variables are overridden so that a home lookup through either cannot land in the real
  // user's folder.
  ScopedEnv home_env("HOME", home.string());
  ScopedEnv profile_env("USERPROFILE", std::nullopt);
  // A sibling whose name begins with the data directory's name, and links out of and within the data directory.
  fs::path sibling = data.string() + "-evil";
  // A plain string-prefix test would count this folder as inside the data directory; whole path
  // components have to be compared.
  fs::create_directories(sibling);
  files::atomic_write(sibling / "secret.txt", "x");
  fs::create_symlink(sibling / "secret.txt", data / "link-out.txt");
  fs::create_symlink(data / "config.json", data / "link-in.json");
  fs::create_directories(data / "sub");

  // The second field is the resolved path expected on the desktop, or nullopt when nothing may be
  // shown: sub/../config.json and link-in.json both come out as config.json. The explicit length
  // 18 (a NUL plus 17 characters) keeps the NUL inside the string, where a plain literal would end
  // at once.
  struct Case {
    Json path;
    std::optional<fs::path> shown;
  } cases[] = {
      {(data / "config.json").string(), data / "config.json"},
      {(data / "sub" / ".." / "config.json").string(), data / "config.json"},
      {(data / "link-in.json").string(), data / "config.json"},
      {(home / "Downloads" / "zelvar-funpay-backup.json").string(), fs::canonical(home / "Downloads") / "zelvar-funpay-backup.json"},
      {(data / "link-out.txt").string(), std::nullopt},
      {(sibling / "secret.txt").string(), std::nullopt},
      {(data / ".." / (data.filename().string() + "-evil") / "secret.txt").string(), std::nullopt},
      {(data / "sub").string(), std::nullopt},  // a folder, not a file
      {(data / "nothing.json").string(), std::nullopt},
      {"../config.json", std::nullopt},
      {"..\\config.json", std::nullopt},
      {(data / "sub" / "..%2Fconfig.json").string(), std::nullopt},
      {"/etc/passwd", std::nullopt},
      {(data / "config.json").string() + std::string("\0/../../etc/passwd", 18), std::nullopt},
      {"", std::nullopt},
      {5, std::nullopt},
      {nullptr, std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(json::dump(c.path));
    {
      // The inner scope frees the mutex before the request, since holding it across the post would
      // block a handler that needs it to record the path.
      std::lock_guard lk(desk_mu);
      revealed.clear();
    }
    Answer a = post("/api/reveal", {{"path", c.path}});
    // A refused path gets the same answer as an accepted one, so only the recorded list tells them
    // apart.
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body["ok"], true);
    std::lock_guard lk(desk_mu);
    EXPECT_EQ(revealed, c.shown ? std::vector<fs::path>{*c.shown} : std::vector<fs::path>{});
  }
  EXPECT_EQ(post("/api/reveal", Json::array()).status, 422);
  // The sibling lies beside the test's data directory, not within it, so removing that directory
  // would leave it behind.
  fs::remove_all(sibling);
}

TEST_F(Tools, OpenHandsOnlyWebAddressesToTheBrowser) {
  // The scheme is matched exactly as written: a leading space or capital letters are enough to
  // refuse an address. Values that are not strings are refused quietly too, with no error status.
  struct Case {
    Json url;
    bool opened;
  } cases[] = {
      {"https://funpay.com/orders/", true},
      {"http://127.0.0.1:8765/", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {" https://funpay.com", false},
      {"HTTPS://funpay.com", false},
      {"--help", false},
      {"", false},
      {Json::array({"https://x"}), false},
      {nullptr, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(json::dump(c.url));
    {
      std::lock_guard lk(desk_mu);
      opened.clear();
    }
    Answer a = post("/api/open", {{"url", c.url}});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body["ok"], true);
    std::lock_guard lk(desk_mu);
    EXPECT_EQ(opened.size(), c.opened ? 1u : 0u);
    if (c.opened) {
      // The address must arrive unchanged, not normalised.
      EXPECT_EQ(opened.front(), c.url.get<std::string>());
    }
  }
}

}  // namespace
}  // namespace zf::testing
