// Price auto-dumping against the sandbox: price changes with their journal, the shared page read, failures that
// switch a rule off, and runs by hand.
#include "base/hub_error.h"
#include "engine/dumping.h"
#include "lots_fixture.h"

namespace zf::testing {
namespace {

struct Dumping : LotsFixture {
  DumpingRunner& dumping() { return combine->dumping(); }
  Json rule(const std::string& id) {
    for (auto& r : dumping().rules())
      if (r["id"] == id) return r;
    return nullptr;
  }
  Json save(const std::string& offer, Json extra = Json::object()) {
    Json r = {{"account", aid}, {"node", "1086"}, {"offer", offer}, {"min_price", 100}, {"max_price", 1000}};
    for (auto& [k, v] : extra.items()) r[k] = v;
    return dumping().save(r);
  }
  void competitor(double price, const std::string& title = "Ключ Hades II") {
    sb.market().add_offer({{"node_id", "1086"}, {"seller", "Rival"}, {"price", price}, {"title", title}});
  }
  size_t page_reads(int64_t since) { return requests_of(uid, "GET", "/lots/1086/", since).size() -
                                            requests_of(uid, "GET", "/lots/1086/trade", since).size(); }
};

TEST_F(Dumping, DueRulesChangePricesWithOnePageReadPerCategory) {
  std::string hades = offer("Ключ Hades II");
  std::string second = add_lot(uid, "1086", "Ключ Hades II Deluxe", {{"price", 500}});
  competitor(150);
  store->set("dumping_on", true);
  run();
  lots().lots(aid);
  Json a = save(hades, {{"title", "Hades"}}), b = save(second, {{"step", 2}});
  int64_t from = requests();
  EXPECT_EQ(dumping().tick(), 2);
  EXPECT_EQ(page_reads(from), 1u);  // one public page serves both rules
  EXPECT_EQ(value(hades, "price"), "149");
  EXPECT_EQ(value(second, "price"), "148");
  EXPECT_EQ(journal_with("lot", "Демпинг: «Hades» 899.9 → 149 ₽ (дешевле 150 на 1; конкурентов 2, сейчас 899.9)"), 1u);
  EXPECT_EQ(rule(a["id"])["last_price"], 149);
  EXPECT_EQ(rule(a["id"])["fails"], 0);
  EXPECT_EQ(item_of(lots().lots_snapshot(aid), hades)["price"], 149);

  // Not due again before its interval; nothing at all with the switch off.
  from = requests();
  EXPECT_EQ(dumping().tick(), 0);
  store->set("dumping_on", false);
  EXPECT_EQ(dumping().tick(), 0);
  EXPECT_EQ(page_reads(from), 0u);
  EXPECT_TRUE(requests_of(uid, "GET", "/lots/offerEdit", from).empty());
}

// The posted price is the target to the kopeck: six significant digits would post 12500.98 as 12501, above the
// competitor, and, never equal to the target, save again at every later check.
TEST_F(Dumping, PostsTheTargetToTheKopeckAndThenRests) {
  std::string hades = offer("Ключ Hades II");
  run();
  lots().lots(aid);
  Json r = save(hades, {{"min_price", 0.01},
                        {"max_price", 2000000},
                        {"step", 0.01},
                        {"filters", {{"exclude_sellers", "KeyShop"}}}});  // the demo's own rival at 920
  struct Case {
    double competitor;
    const char* posted;
  } cases[] = {{1500000.01, "1500000"}, {12500.99, "12500.98"}, {12500.5, "12500.49"}, {0.5, "0.49"}};
  for (auto& c : cases) {
    competitor(c.competitor);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // the cached page ages out
    EXPECT_EQ(dumping().tick(r["id"].get<std::string>()), 1) << c.posted;
    EXPECT_EQ(value(hades, "price"), c.posted);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    int64_t from = requests();
    EXPECT_EQ(dumping().tick(r["id"].get<std::string>()), 0) << c.posted;  // the lot now holds the target
    EXPECT_TRUE(requests_of(uid, "POST", "/lots/offerSave", from).empty()) << c.posted;
  }
}

TEST_F(Dumping, ThreeFailuresInARowSwitchARuleOff) {
  competitor(150);
  run();
  Json r = save("424242");
  std::string id = r["id"];
  for (int i = 0; i < 2; ++i) EXPECT_EQ(dumping().tick(id), 0);
  EXPECT_EQ(rule(id)["fails"], 2);
  EXPECT_EQ(rule(id)["last_note"], "лот не найден в категории на FunPay");

  // A check that works restarts the count.
  add_lot(uid, "1086", "Ключ Hades II Gold", {{"offer_id", "424242"}, {"price", 149}});
  EXPECT_EQ(dumping().tick(id), 0);  // already at its target
  EXPECT_EQ(rule(id)["fails"], 0);
  {
    auto l = sb.market().lock();
    sb.market().lots.erase("424242");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // the cached page (PAGE_TTL engine seconds) ages out
  for (int i = 0; i < 3; ++i) dumping().tick(id);
  EXPECT_EQ(rule(id)["fails"], 3);
  EXPECT_EQ(rule(id)["enabled"], false);
  EXPECT_EQ(journal_with("warn", "Демпинг: правило «424242» выключено — три ошибки подряд (лот не найден в категории на "
                                 "FunPay). Лот удалён на FunPay?"),
            1u);
}

TEST_F(Dumping, RunNowIgnoresTheSwitchesButNotAStoppedAccount) {
  std::string other = add_seller("Second");
  store->update_account(other, {{"enabled", false}});
  uids.erase(other);
  std::string theirs = "777777";
  std::string hades = offer("Ключ Hades II");
  competitor(300);
  run();
  Json off = save(hades, {{"enabled", false}, {"interval_min", 60}});
  EXPECT_EQ(dumping().tick(off["id"]), 1);
  EXPECT_EQ(value(hades, "price"), "299");

  Json stopped = dumping().save({{"account", other}, {"node", "1086"}, {"offer", theirs}});
  EXPECT_EQ(dumping().tick(stopped["id"]), 0);
  EXPECT_EQ(rule(stopped["id"]), stopped);  // untouched

  // A preview writes nothing and tells the cheapest competitors (from a page read after the change).
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  Json p = dumping().preview({{"account", aid}, {"node", "1086"}, {"offer", hades}, {"min_price", 10}, {"max_price", 1000}, {"step", 5}});
  EXPECT_EQ(p["current"], 299);
  EXPECT_EQ(p["target"], 295);
  EXPECT_EQ(p["competitors"], 2);  // the rival and the demo shop's KeyShop
  EXPECT_EQ(p["cheapest"][0]["price"], 300);
  try {
    dumping().preview({{"account", other}, {"node", "1086"}, {"offer", theirs}});
    ADD_FAILURE() << "preview of a stopped account";
  } catch (const HubError& e) {
    EXPECT_EQ(e.code(), "offline");
    EXPECT_EQ(e.message(), "аккаунт не запущен");
  }
}

}  // namespace
}  // namespace zf::testing
