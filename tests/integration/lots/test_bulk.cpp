// Bulk lot jobs, the restore after a sale and the quantity that follows the stock, against the sandbox.
#include "base/hub_error.h"
#include "base/text.h"
#include "lots_fixture.h"

namespace zf::testing {
namespace {

struct Bulk : LotsFixture {
  BulkRunner& bulk() { return combine->bulk(); }
  Json item(const std::string& offer, const std::string& node = "1086", const std::string& title = "") {
    return {{"node", node}, {"offer", offer}, {"title", title}};
  }
  Json finished(const std::string& account) {
    bulk().wait(account);
    return bulk().status(account);
  }
};

TEST_F(Bulk, CancelledAfterTheFirstLot) {
  std::string a = add_lot(uid, "1086", "Lot A"), b = add_lot(uid, "1086", "Lot B"), c = add_lot(uid, "1086", "Lot C");
  run();
  // The first lot's save is held long enough for the cancel to arrive while that lot is under way.
  sb.market().add_fault({{"account", uid}, {"kind", "delay"}, {"delay_ms", 1500}, {"path", "/lots/offerSave"}});
  int64_t from = requests();
  Json started = bulk().start(aid, "off", {{"items", {item(a), item(b), item(c)}}});
  EXPECT_EQ(started["running"], true);
  EXPECT_EQ(started["total"], 3);
  ASSERT_TRUE(eventually([&] { return !requests_of(uid, "POST", "/lots/offerSave", from).empty(); }));
  bulk().cancel(aid);
  Json st = finished(aid);
  ASSERT_EQ(st["results"].size(), 2u);
  EXPECT_EQ(st["results"][0]["offer"], a);
  EXPECT_EQ(st["results"][0]["ok"], true);
  EXPECT_EQ(st["results"][1], Json({{"node", ""}, {"offer", ""}, {"ok", false}, {"error", "остановлено"}, {"title", ""}}));
  EXPECT_EQ(st["done"], 2);
  EXPECT_EQ(st["total"], 3);
  EXPECT_EQ(st["running"], false);
  EXPECT_FALSE(active(a));
  EXPECT_TRUE(active(b));
  EXPECT_EQ(journal_with("lot", "Массово выключили лотов: 1 из 3"), 1u);

  // A new job clears the cancel.
  bulk().start(aid, "on", {{"items", {item(a)}}});
  EXPECT_EQ(finished(aid)["results"][0]["ok"], true);
  EXPECT_TRUE(active(a));
}

TEST_F(Bulk, OffThenOnSwitchesBackExactlyWhatWasSwitchedOff) {
  std::string a = add_lot(uid, "1086", "Lot A"), b = add_lot(uid, "1086", "Lot B");
  run();
  int64_t from = requests();
  bulk().start(aid, "off", {{"items", {item(a), item(b), item("999999", "1086", "Чужой")}}});
  Json st = finished(aid);
  // One form read and one save per lot: the form just read carries the tokens the save needs.
  EXPECT_EQ(requests_of(uid, "GET", "/lots/offerEdit", from).size(), 3u);
  EXPECT_EQ(requests_of(uid, "POST", "/lots/offerSave", from).size(), 2u);
  EXPECT_EQ(st["results"][2]["ok"], false);
  EXPECT_EQ(st["results"][2]["error"], "лот 999999 не найден на FunPay (удалён или не ваш)");
  EXPECT_EQ(st["results"][2]["title"], "Чужой");
  EXPECT_EQ(bulk().mass_off(aid), Json::array({{{"node", "1086"}, {"offer", a}}, {{"node", "1086"}, {"offer", b}}}));
  EXPECT_FALSE(active(a));

  // A second start while a job runs is refused.
  sb.market().add_fault({{"account", uid}, {"kind", "delay"}, {"delay_ms", 800}, {"path", "/lots/offerEdit"}});
  {
    auto l = sb.market().lock();
    sb.market().lots.erase(b);  // gone meanwhile: its switching on fails and it stays remembered
  }
  bulk().start(aid, "on", {{"items", {item(a), item(b)}}});
  try {
    bulk().start(aid, "on", {{"items", {item(a)}}});
    ADD_FAILURE() << "second job started";
  } catch (const HubError& e) {
    EXPECT_EQ(e.code(), "busy");
    EXPECT_EQ(e.status(), 409);
    EXPECT_EQ(e.message(), "предыдущая массовая операция ещё идёт");
  }
  st = finished(aid);
  EXPECT_EQ(st["results"][0]["ok"], true);
  EXPECT_EQ(st["results"][1]["ok"], false);
  EXPECT_TRUE(active(a));
  EXPECT_EQ(bulk().mass_off(aid), Json::array({{{"node", "1086"}, {"offer", b}}}));
  EXPECT_EQ(state->get("mass_off")[aid], Json({{b, "1086"}}));
}

TEST_F(Bulk, ReplacePreviewAndJobChangeWholeTextsOnly) {
  std::string long_desc = std::string(2100, '-') + " Steam key [x].";
  std::string lng = add_lot(uid, "1086", "Ключ STEAM", {{"desc", long_desc}});
  std::string none = add_lot(uid, "1086", "Ключ без совпадений");
  run();
  Json spec = {{"items", {item(lng), item(none)}}, {"find", "steam key [x]."}, {"replace", "Epic"}};

  Json preview = bulk().preview_replace(aid, spec);
  ASSERT_EQ(preview.size(), 1u);  // the lot without the text is not listed
  EXPECT_EQ(preview[0]["offer"], lng);
  EXPECT_EQ(preview[0]["title"], "Ключ STEAM");  // the form's title when the item has none
  ASSERT_EQ(preview[0]["changes"].size(), 1u);
  EXPECT_EQ(preview[0]["changes"][0]["field"], "fields[desc][ru]");
  EXPECT_EQ(utf8::length(preview[0]["changes"][0]["before"].get<std::string>()), 2000u);
  EXPECT_EQ(bulk().preview_replace(aid, {{"items", {item(lng)}}, {"find", ""}}), Json::array());

  int64_t from = requests();
  bulk().start(aid, "replace", spec);
  Json st = finished(aid);
  EXPECT_EQ(st["results"][0]["changed"], 1);
  EXPECT_EQ(st["results"][1]["ok"], true);
  EXPECT_EQ(st["results"][1]["changed"], 0);
  EXPECT_EQ(value(lng, "fields[desc][ru]"), std::string(2100, '-') + " Epic");  // whole, past 2000 characters
  EXPECT_EQ(value(lng, "fields[summary][ru]"), "Ключ STEAM");
  EXPECT_EQ(requests_of(uid, "POST", "/lots/offerSave", from).size(), 1u);  // no save for the unchanged lot
  EXPECT_EQ(journal_with("lot", "Массово заменили текст в лотов: 2 из 2"), 1u);

  // Exact case: "steam" does not match "STEAM".
  bulk().start(aid, "replace", {{"items", {item(lng)}}, {"find", "steam"}, {"replace", "x"}, {"ignore_case", false}});
  EXPECT_EQ(finished(aid)["results"][0]["changed"], 0);
  EXPECT_EQ(value(lng, "fields[summary][ru]"), "Ключ STEAM");
}

TEST_F(Bulk, LotSwitchedOffOnASaleComesBackWhileTheSnapshotIsRecent) {
  std::string hades = offer("Ключ Hades II");
  std::string pid = product({{"title", "Hades"}, {"kind", "stock"}, {"text", ""}, {"stock", {"k1"}}});
  map("Hades", pid);
  store->set("restore_after_sale", true);
  run();
  const Json sold = *combine->product("local:" + pid);
  auto restore = [&] { return restore_after_sale(combine->lot_deps(), lots(), aid, "Ключ Hades II", sold); };
  auto sell = [&] {
    auto l = sb.market().lock();
    sb.market().lots.at(hades).erase("active");
  };

  // A snapshot 31 minutes old says nothing about what was on sale.
  double now = combine->options().clock->now();
  lots().put(aid, {LotGroup{"1086", "Ключи", "", "", {LotItem{hades, "1086", "Ключ Hades II", 899.9, "", "", "", true}}}}, now - 31 * 60);
  sell();
  EXPECT_EQ(restore(), 0);
  EXPECT_FALSE(active(hades));

  // A recent one: the sale's after-step switches it on again.
  {
    auto l = sb.market().lock();
    sb.market().lots.at(hades).set("active", "on");
  }
  lots().lots(aid, true);
  swept(aid);
  sell();
  combine->lot_work().after_sale(aid, " ключ hades ii ", sold);
  combine->drain_lot_work();
  EXPECT_TRUE(active(hades));
  EXPECT_EQ(journal_with("lot", "Лот « ключ hades ii » включён обратно после продажи (1)"), 1u);

  // Not with the setting off, nor when the stock is gone.
  sell();
  store->set("restore_after_sale", false);
  EXPECT_EQ(restore(), 0);
  store->set("restore_after_sale", true);
  store->save_local_product({{"id", pid}, {"title", "Hades"}, {"kind", "stock"}, {"text", ""}, {"stock", Json::array()}});
  EXPECT_EQ(restore(), 0);
  EXPECT_FALSE(active(hades));
}

TEST_F(Bulk, QuantityFollowsTheStock) {
  std::string hades = offer("Ключ Hades II");  // reads 12
  std::string seven = add_lot(uid, "1086", "Hades Deluxe", {{"amount", "7"}});
  std::string other = add_lot(uid, "1086", "Terraria", {{"amount", "3"}});
  Json lines = Json::array();
  for (int i = 0; i < 7; ++i) lines.push_back("k" + std::to_string(i));
  std::string pid = product({{"title", "Hades"}, {"kind", "stock"}, {"text", ""}, {"stock", lines}});
  Json mappings = {{{"pattern", "hades"}, {"product_slug", "local:" + pid}, {"stock_lots", true}}};
  store->set("stock_amount_sync", true);
  run();
  lots().lots(aid);
  swept(aid);
  int64_t from = requests();
  EXPECT_EQ(sync_amount(combine->lot_deps(), lots(), aid, pid, mappings), 1);
  EXPECT_EQ(value(hades, "amount"), "7");
  EXPECT_EQ(value(other, "amount"), "3");
  for (auto& r : requests_of(uid, "GET", "/lots/offerEdit", from))
    EXPECT_EQ(json::str(r, "path").find("offer=" + seven), std::string::npos);
  EXPECT_EQ(journal_with("lot", "Количество = склад «Hades» (7): обновлено лотов 1"), 1u);
  EXPECT_EQ(sync_amount(combine->lot_deps(), lots(), aid, pid, mappings), 0);  // the snapshot knows the new quantity

  store->set("stock_amount_sync", false);
  store->save_local_product({{"id", pid}, {"title", "Hades"}, {"kind", "stock"}, {"text", ""}, {"stock", {"k"}}});
  EXPECT_EQ(sync_amount(combine->lot_deps(), lots(), aid, pid, mappings), 0);
  EXPECT_EQ(value(hades, "amount"), "7");
}

// A bulk job, the category sweep and the worker share the account's one session: its pacing spaces them all.
TEST_F(Bulk, EveryRequestOfTheAccountKeepsThePacingFloor) {
  constexpr double GAP = 0.2;
  std::vector<Json> items;
  for (int i = 0; i < 6; ++i) items.push_back(item(add_lot(uid, "1086", "Лот " + std::to_string(i))));
  EngineOptions o = fast_options();
  o.session.min_gap = GAP;
  run(o);
  int64_t from = requests();
  lots().lots(aid, true);
  bulk().start(aid, "off", {{"items", items}});
  finished(aid);
  swept(aid);
  std::vector<double> at;
  for (auto& e : request_log(from))
    if (e["account"] == uid) at.push_back(e["at"].get<double>());
  ASSERT_GT(at.size(), 20u);
  for (size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], GAP - 0.02) << i;  // transit jitter allowed
}

}  // namespace
}  // namespace zf::testing
