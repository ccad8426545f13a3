// The engine fixture with running accounts and look-ups of the sandbox's lots and request log.
#pragma once
#include "engine/bulk.h"
#include "engine/lots.h"
#include "tests/integration/engine/fixture.h"

namespace zf::testing {

// Sets up sellers, lots, products and mappings for the lot tests, starts the engine, and reads
// back both sides: the engine's snapshots and the sandbox market's own state. Sellers are added
// before run, which waits until every account in uids is running. Helpers that read market lots
// directly take the market's lock, since the engine is working at the same time.
struct LotsFixture : EngineFixture {
  // run waits for every entry here, so a test that disables an account must erase it first.
  std::map<std::string, int64_t> uids;  // account id → sandbox user id

  void SetUp() override {
    EngineFixture::SetUp();
    uids[aid] = uid;
  }

  // A second seller in the sandbox and the program; returns the account id.
  std::string add_seller(const std::string& name) {
    Json s = sb.market().add_account({{"name", name}});
    std::string id = store->add_account(name, s["golden_key"].get<std::string>())["id"];
    uids[id] = s["user_id"].get<int64_t>();
    return id;
  }
  std::string add_lot(int64_t seller, const std::string& node, const std::string& title, Json extra = Json::object()) {
    Json d = {{"seller", seller}, {"node_id", node}, {"title", title}, {"price", 100}};
    // Extra fields are written last, so they can replace a default such as the price of 100 as
    // well as add new ones.
    for (auto& [k, v] : extra.items()) d[k] = v;
    return sb.market().add_lot(d)["offer_id"].get<std::string>();
  }
  // Starts every account and waits until each runs.
  void run(EngineOptions o = fast_options()) {
    make_combine(std::move(o));
    combine->start();
    for (auto& [id, u] : uids) {
      std::string account = id;
      // A failed ASSERT leaves only run, not the test that called it.
      ASSERT_TRUE(eventually([&] {
        auto w = combine->worker(account);
        return w && w->status() == "running";
      })) << account;
    }
  }
  LotCatalogue& lots() { return combine->lots(); }

  // Seller 0 matches any seller. The first lot with the title wins, and an empty string means none
  // was found.
  std::string offer(const std::string& title, int64_t seller = 0) {
    auto l = sb.market().lock();
    for (auto& [id, lot] : sb.market().lots)
      if (lot.title() == title && (!seller || lot.seller_id == seller)) return id;
    return {};
  }
  bool active(const std::string& offer) {
    auto l = sb.market().lock();
    return sb.market().lots.at(offer).active();
  }
  std::string value(const std::string& offer, const std::string& name) {
    auto l = sb.market().lock();
    return sb.market().lots.at(offer).get(name);
  }
  // Marketplace requests of a seller since seq whose target begins with prefix.
  std::vector<Json> requests_of(int64_t seller, const std::string& method, const std::string& prefix, int64_t since = 0) {
    std::vector<Json> out;
    for (auto& e : request_log(since))
      if (e["account"] == seller && e["method"] == method && json::str(e, "path").starts_with(prefix)) out.push_back(e);
    return out;
  }
  Json item_of(const Json& snapshot, const std::string& offer) {
    for (auto& g : snapshot["groups"])
      for (auto& i : g["items"])
        if (i["offer_id"] == offer) return i;
    // Null tells the caller that the snapshot does not list the lot.
    return nullptr;
  }
  Json group_of(const Json& snapshot, const std::string& node) {
    for (auto& g : snapshot["groups"])
      if (g["node_id"] == node) return g;
    return nullptr;
  }
  // The snapshot once its sweep has ended.
  Json swept(const std::string& account) {
    Json snap;
    EXPECT_TRUE(eventually([&] {
      snap = lots().lots_snapshot(account);
      // "running" alone would also be false before any sweep, so a finish time is required too.
      return snap["sweep"]["running"] == false && snap["sweep"]["at"].get<double>() > 0;
    }));
    return snap;
  }
  std::string product(Json p) { return store->save_local_product(p)["id"].get<std::string>(); }
  void map(const std::string& pattern, const std::string& pid, Json extra = Json::object()) {
    Json all = store->get("mappings");
    // With no list stored yet, start an empty one; later calls append to it.
    if (!all.is_array()) all = Json::array();
    Json m = {{"pattern", pattern}, {"product_slug", "local:" + pid}, {"auto", true}};
    for (auto& [k, v] : extra.items()) m[k] = v;
    all.push_back(m);
    store->set("mappings", all);
  }
};

}  // namespace zf::testing
