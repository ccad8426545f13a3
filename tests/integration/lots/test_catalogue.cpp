// The lot catalogue against the sandbox: the snapshot and its sweep, lot editing, and lots following their stock.
#include "base/hub_error.h"
#include "lots_fixture.h"

namespace zf::testing {
namespace {

using Catalogue = LotsFixture;

TEST_F(Catalogue, ProfileReadOncePerFreshnessAndSweepCompletesTheSnapshot) {
  add_lot(uid, "1086", "Ключ Celeste");  // keeps the category on the profile when Hades is switched off
  run();
  const std::string profile = "/users/" + std::to_string(uid) + "/";
  int64_t from = requests();
  Json first = lots().lots(aid);
  Json again = lots().lots(aid);
  EXPECT_EQ(first["at"], again["at"]);
  EXPECT_EQ(requests_of(uid, "GET", profile, from).size(), 1u);  // the second answer cost nothing

  // The sweep reads every category's own page: the disabled lot and the amounts appear.
  Json snap = swept(aid);
  std::string hades = offer("Ключ Hades II"), terraria = offer("Ключ Terraria (снят)");
  EXPECT_EQ(item_of(snap, hades)["amount"], "12");
  EXPECT_EQ(item_of(snap, terraria)["active"], false);
  EXPECT_EQ(snap["inactive"], 1);
  EXPECT_EQ(item_of(snap, offer("Ключ Celeste"))["active"], true);
  EXPECT_EQ(snap["total"].get<int>(), snap["active"].get<int>() + 1);
  EXPECT_EQ(snap["sweep"]["done"], snap["sweep"]["total"]);
  EXPECT_EQ(group_of(snap, "1086")["full"], true);
  EXPECT_EQ(group_of(snap, "1086")["game"], "Steam");

  // A lot switched off on the marketplace leaves the profile: the profile read marks it inactive, the sweep keeps it.
  {
    auto l = sb.market().lock();
    sb.market().lots.at(hades).erase("active");
  }
  from = requests();
  Json forced = lots().lots(aid, true);
  EXPECT_GT(forced["at"].get<double>(), again["at"].get<double>());
  EXPECT_EQ(requests_of(uid, "GET", profile, from).size(), 1u);
  EXPECT_TRUE(item_of(forced, hades).is_null());
  snap = swept(aid);
  EXPECT_EQ(item_of(snap, hades)["active"], false);
  EXPECT_EQ(item_of(snap, hades)["amount"], "12");

  // Stale after LOTS_TTL engine seconds: read again.
  ASSERT_TRUE(eventually([&] {
    return combine->options().clock->now() - forced["at"].get<double>() > LotCatalogue::LOTS_TTL;
  }));
  EXPECT_GT(lots().lots(aid)["at"].get<double>(), forced["at"].get<double>());
}

TEST_F(Catalogue, CategoriesWithOnlyDisabledLotsAreStillSwept) {
  sb.market().add_category({{"node_id", "777"}, {"game_id", "41"}, {"title", "Прокачка"}});
  std::string remembered = add_lot(uid, "1087", "Гифт отключён", {{"active", false}});
  std::string switched = add_lot(uid, "777", "Прокачка отключена", {{"active", false}});
  state->update({{"lot_nodes:" + aid, Json::array({"1087"})},
                 {"auto_off", {{"p1", {{aid, {{switched, "777"}}}}}}}});
  run();
  auto nodes = lots().lot_nodes(aid);
  EXPECT_NE(std::find(nodes.begin(), nodes.end(), "1087"), nodes.end());
  EXPECT_NE(std::find(nodes.begin(), nodes.end(), "777"), nodes.end());
  lots().lots(aid);
  Json snap = swept(aid);
  EXPECT_EQ(item_of(snap, remembered)["active"], false);
  EXPECT_EQ(item_of(snap, switched)["active"], false);
  EXPECT_EQ(group_of(snap, "777")["title"], "Прокачка");  // from the category map
}

TEST_F(Catalogue, NewLotIsRememberedJournalledAndItsCategoryRaised) {
  sb.market().add_category({{"node_id", "777"}, {"game_id", "41"}, {"title", "Прокачка"}});
  run();
  auto values = funpay::form_values(lots().lot_form(aid, "777", ""));
  values.set("fields[summary][ru]", "Прокачка до 60");
  values.set("fields[summary][en]", "Leveling to 60");
  values.set("price", "250");
  auto res = lots().save_lot(aid, "777", "", values);
  ASSERT_TRUE(res.ok) << res.msg;
  std::string created = offer("Прокачка до 60");
  ASSERT_FALSE(created.empty());
  EXPECT_TRUE(active(created));
  EXPECT_EQ(state->get("lot_nodes:" + aid), Json::array({"777"}));
  EXPECT_EQ(journal_with("lot", "Создали лот в категории 777: Прокачка до 60"), 1u);
  EXPECT_EQ(item_of(lots().lots_snapshot(aid), created)["price"], 250);
  auto cats = combine->worker(aid)->categories();
  EXPECT_TRUE(std::any_of(cats.begin(), cats.end(), [](auto& c) { return c.node_id == "777"; }));
  EXPECT_TRUE(eventually([&] {
    auto l = sb.market().lock();
    return sb.market().account(uid)->raised["777"] > 0;
  }));

  // A refusal comes back as the marketplace's errors; nothing is remembered or journalled.
  values.set("price", "");
  auto refused = lots().save_lot(aid, "500", "", values);
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.errors.contains("price"));
  EXPECT_EQ(state->get("lot_nodes:" + aid), Json::array({"777"}));
}

TEST_F(Catalogue, EditingDeletingAndCopyingLots) {
  std::string other = add_seller("Second");
  run();
  std::string hades = offer("Ключ Hades II");
  lots().lots(aid);
  swept(aid);

  auto off = lots().set_lot_active(aid, "1086", hades, false);
  ASSERT_TRUE(off.ok);
  EXPECT_FALSE(active(hades));
  EXPECT_EQ(value(hades, "amount"), "12");  // the fields not touched are saved as they were
  EXPECT_EQ(item_of(lots().lots_snapshot(aid), hades)["active"], false);

  auto copied = lots().copy_lot(aid, "1086", hades, other);
  ASSERT_TRUE(copied.ok);
  std::string copy = offer("Ключ Hades II", uids[other]);
  ASSERT_FALSE(copy.empty());
  EXPECT_TRUE(active(copy));  // a copy goes on sale even when its original is off
  EXPECT_EQ(value(copy, "price"), value(hades, "price"));

  int64_t from = requests();
  auto del = lots().delete_lot(aid, "1086", hades);
  ASSERT_TRUE(del.ok);
  EXPECT_TRUE(offer("Ключ Hades II", uid).empty());
  EXPECT_TRUE(item_of(lots().lots_snapshot(aid), hades).is_null());
  EXPECT_TRUE(requests_of(uid, "GET", "/lots/1086/trade", from).empty());  // no sweep needed
  EXPECT_EQ(journal_with("lot", "Удалили лот " + hades + " в категории 1086"), 1u);

  // A lot that is gone: the marketplace's words reach the caller.
  try {
    lots().lot_form(aid, "1086", hades);
    ADD_FAILURE() << "no error";
  } catch (const funpay::FunPayError& e) {
    EXPECT_EQ(std::string(e.what()), "лот " + hades + " не найден на FunPay (удалён или не ваш)");
  }
}

TEST_F(Catalogue, EveryOperationOnAStoppedAccountIsAccountDown) {
  std::string other = add_seller("Second");
  store->update_account(other, {{"enabled", false}});
  uids.erase(other);
  run();
  funpay::FormValues values;
  std::vector<std::pair<const char*, std::function<void()>>> ops = {
      {"lots", [&] { lots().lots(other); }},
      {"active_lots", [&] { lots().active_lots(other); }},
      {"refresh", [&] { lots().refresh_lot_node(other, "1086"); }},
      {"form", [&] { lots().lot_form(other, "1086", ""); }},
      {"save", [&] { lots().save_lot(other, "1086", "", values); }},
      {"delete", [&] { lots().delete_lot(other, "1086", "1"); }},
      {"active", [&] { lots().set_lot_active(other, "1086", "1", true); }},
      {"copy to", [&] { lots().copy_lot(aid, "1086", offer("Ключ Hades II"), other); }},
      {"copy from", [&] { lots().copy_lot(other, "1086", "1", aid); }},
      {"unknown", [&] { lots().lots("no-such-account"); }},
  };
  int64_t from = requests();
  for (auto& [name, op] : ops) {
    try {
      op();
      ADD_FAILURE() << name << ": no error";
    } catch (const HubError& e) {
      EXPECT_EQ(e.code(), "account_down") << name;
      EXPECT_EQ(e.status(), 409) << name;
      EXPECT_EQ(e.message(), "Аккаунт не запущен — запустите его во вкладке «Аккаунты».") << name;
    }
  }
  EXPECT_TRUE(requests_of(uid, "GET", "/lots/", from).empty());  // a copy to a stopped account reads nothing
}

// Stock of a mapped product runs out with two running accounts, then comes back; one remembered lot was deleted
// meanwhile and one matching lot was off before the stock ran out.
TEST_F(Catalogue, LotsFollowTheirStockOnEveryRunningAccount) {
  std::string other = add_seller("Second");
  int64_t uid2 = uids[other];
  std::string mine = offer("Ключ Hades II");
  std::string theirs = add_lot(uid2, "1086", "Ключ Hades II");
  std::string off_before = add_lot(uid, "1086", "Ключ Hades II (старый)", {{"active", false}});
  std::string pid = product({{"title", "Hades"}, {"kind", "stock"}, {"text", ""}, {"stock", Json::array()}});
  map("Hades", pid, {{"stock_lots", true}});
  map("Terraria", pid);  // drives no lots
  run();

  combine->stock_changed(pid);
  combine->drain_lot_work();
  EXPECT_FALSE(active(mine));
  EXPECT_FALSE(active(theirs));
  EXPECT_TRUE(active(offer("6480 кристаллов, быстро")));
  Json remembered = state->get("auto_off")[pid];
  EXPECT_EQ(remembered[aid], Json({{mine, "1086"}}));
  EXPECT_EQ(remembered[other], Json({{theirs, "1086"}}));
  EXPECT_EQ(journal_with("lot", "Склад «Hades» пуст: выключили лотов — 2"), 1u);
  EXPECT_EQ(notes_with("Лоты выключены / «Hades»: 2 шт."), 1u);

  {
    auto l = sb.market().lock();
    sb.market().lots.erase(theirs);
  }
  store->save_local_product({{"id", pid}, {"title", "Hades"}, {"kind", "stock"}, {"text", ""}, {"stock", {"k1", "k2"}}});
  combine->stock_changed(pid);
  combine->drain_lot_work();
  EXPECT_TRUE(active(mine));
  EXPECT_FALSE(active(off_before));  // only what the stock switched off comes back
  EXPECT_FALSE(state->get("auto_off").contains(pid));
  EXPECT_EQ(journal_with("warn", "Лот " + theirs + " не включился (удалён на FunPay?)"), 1u);
  EXPECT_EQ(journal_with("lot", "Склад «Hades» пополнен: включили обратно лотов — 1"), 1u);
  EXPECT_EQ(notes_with("Лоты включены / «Hades»: 1 шт."), 1u);
}

TEST_F(Catalogue, ALotThatCannotBeReachedStaysRememberedForTheNextRefill) {
  std::string mine = offer("Ключ Hades II");
  std::string pid = product({{"title", "Hades"}, {"kind", "stock"}, {"text", ""}, {"stock", {"k1"}}});
  map("Hades", pid, {{"stock_lots", true}});
  {
    auto l = sb.market().lock();
    sb.market().lots.at(mine).erase("active");
  }
  state->set("auto_off", {{pid, {{aid, {{mine, "1086"}}}}}});
  EngineOptions o = fast_options();
  o.session.timeout = 1;
  run(o);
  // No answer in time: says nothing about the lot.
  sb.market().add_fault({{"account", uid}, {"kind", "delay"}, {"delay_ms", 2500}, {"path", "/lots/offerEdit"}});
  combine->stock_changed(pid);
  combine->drain_lot_work();
  EXPECT_FALSE(active(mine));
  EXPECT_EQ(state->get("auto_off")[pid][aid], Json({{mine, "1086"}}));

  combine->stock_changed(pid);
  combine->drain_lot_work();
  EXPECT_TRUE(active(mine));
  EXPECT_FALSE(state->get("auto_off").contains(pid));
}

}  // namespace
}  // namespace zf::testing
