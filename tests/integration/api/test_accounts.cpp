// Account endpoints against the sandbox: adding with the key check, changing with the proxy check and the restart
// rules, removing, start/stop/resume/raise, and the proxy check through a real SOCKS5 proxy on loopback.
#include "tests/integration/api/fixture.h"
#include "tests/integration/api/proc.h"

namespace zf::testing {
namespace {

using Accounts = ApiFixture;

Json account_record(Store& s, const std::string& id) {
  for (auto& a : s.accounts())
    if (json::str(a, "id") == id) return a;
  return nullptr;
}

TEST_F(Accounts, AddNeedsSixteenCharactersOfKeyAfterTrimming) {
  size_t before = store->accounts().size();
  Answer short_key = post("/api/accounts", {{"golden_key", "  " + std::string(15, 'k') + "  "}});
  EXPECT_EQ(short_key.status, 400);
  EXPECT_EQ(short_key.body["error"]["code"], "bad_key");
  EXPECT_EQ(short_key.body["error"]["message"], "golden_key слишком короткий — скопируйте значение cookie целиком.");
  EXPECT_EQ(post("/api/accounts", {{"golden_key", nullptr}}).status, 400);
  // A key pasted with its cookie attributes cannot travel in a cookie: refused in the seller's words.
  for (std::string key : {seller["golden_key"].get<std::string>() + "; Path=/; Secure", std::string("abcdefgh\tijklmnopqr")}) {
    SCOPED_TRACE(key);
    Answer bad = post("/api/accounts", {{"golden_key", key}});
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body["error"]["code"], "bad_key");
    EXPECT_EQ(bad.body["error"]["message"],
              "golden_key содержит «;» или служебные символы — скопируйте только значение cookie, без Path, Domain и "
              "прочего.");
    EXPECT_EQ(post("/api/accounts/" + aid, {{"golden_key", key}}).status, 400);
  }
  EXPECT_EQ(store->accounts().size(), before);
  EXPECT_EQ(store->account_key(aid), seller["golden_key"].get<std::string>());

  // The demo seller's own key: 16 characters or more, added under the default name and started.
  Answer added = post("/api/accounts", {{"golden_key", " " + seller["golden_key"].get<std::string>() + " "}});
  ASSERT_EQ(added.status, 200);
  Json acc = added.body["account"];
  EXPECT_EQ(acc["name"], "Аккаунт");
  EXPECT_EQ(acc["has_key"], true);
  EXPECT_FALSE(acc.contains("golden_key"));
  std::string id = acc["id"];
  EXPECT_TRUE(running_worker(id));
  EXPECT_TRUE(eventually([&] { return worker_status(id) == "running"; }));
  EXPECT_EQ(store->account_key(id), seller["golden_key"].get<std::string>());

  Answer quiet = post("/api/accounts", {{"golden_key", std::string(16, 'q')}, {"name", "Второй"}, {"start", false}});
  ASSERT_EQ(quiet.status, 200);
  EXPECT_EQ(quiet.body["account"]["name"], "Второй");
  EXPECT_FALSE(running_worker(quiet.body["account"]["id"]));
}

TEST_F(Accounts, UpdateRefusesForeignProxySchemesAndStoresNothing) {
  store->update_account(aid, {{"proxy", "socks5://127.0.0.1:1"}});
  for (Json proxy : {Json("ftp://h:1"), Json("127.0.0.1:1080"), Json("socks4://h:1"), Json(5), Json("http://h:99999"),
                     Json("socks5://ho st:1"), Json("http://")}) {
    SCOPED_TRACE(json::dump(proxy));
    Answer a = post("/api/accounts/" + aid, {{"proxy", proxy}, {"name", "Другое"}});
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body["error"]["code"], "bad_request");
    EXPECT_EQ(a.body["error"]["message"], "Прокси вида http://логин:пароль@хост:порт или socks5://…");
  }
  EXPECT_EQ(account_record(*store, aid)["name"], "Main");
  EXPECT_EQ(store->account_proxy(aid), "socks5://127.0.0.1:1");
  for (std::string ok : {"HTTP://h:1", " https://h:1", "socks5://u:p@h:1", "socks5h://h:1"}) {
    SCOPED_TRACE(ok);
    EXPECT_EQ(post("/api/accounts/" + aid, {{"proxy", ok}}).status, 200);
    EXPECT_EQ(store->account_proxy(aid), utf8::trim(ok));
  }
}

TEST_F(Accounts, EmptyProxyRemovesItAndRestartsARunningAccount) {
  store->update_account(aid, {{"proxy", "socks5://127.0.0.1:1"}});
  combine->start(aid);
  auto first = running_worker(aid);
  ASSERT_TRUE(first);
  EXPECT_EQ(post("/api/accounts/" + aid, {{"proxy", ""}}).status, 200);
  EXPECT_EQ(store->account_proxy(aid), "");
  auto second = running_worker(aid);
  ASSERT_TRUE(second);
  EXPECT_NE(first, second);
  EXPECT_TRUE(eventually([&] { return worker_status(aid) == "running"; }));

  // Flags alone reach the running worker without a restart.
  EXPECT_EQ(post("/api/accounts/" + aid, {{"raise_on", false}}).status, 200);
  EXPECT_EQ(running_worker(aid), second);
  EXPECT_FALSE(second->snapshot()["flags"]["raise_on"].get<bool>());
}

TEST_F(Accounts, NewKeyRestartsEvenAStoppedAccountAndAProxyAloneDoesNot) {
  EXPECT_EQ(post("/api/accounts/" + aid, {{"proxy", "socks5://127.0.0.1:1"}}).status, 200);
  EXPECT_FALSE(running_worker(aid));
  EXPECT_EQ(post("/api/accounts/" + aid, {{"golden_key", "   "}}).status, 200);  // blank: ignored
  EXPECT_FALSE(running_worker(aid));
  EXPECT_EQ(post("/api/accounts/" + aid, {{"golden_key", seller["golden_key"]}, {"proxy", ""}}).status, 200);
  EXPECT_TRUE(running_worker(aid));
}

TEST_F(Accounts, StartStopResumeRaiseAndRemove) {
  Answer idle = post("/api/accounts/" + aid + "/raise");
  EXPECT_EQ(idle.body["ok"], false);
  EXPECT_EQ(idle.body["categories"], 0);

  store->update_account(aid, {{"enabled", false}});
  EXPECT_EQ(post("/api/accounts/" + aid + "/start").body["ok"], true);  // a disabled account too
  ASSERT_TRUE(eventually([&] { return worker_status(aid) == "running"; }));
  Answer raised = post("/api/accounts/" + aid + "/raise");
  EXPECT_EQ(raised.body["ok"], true);
  EXPECT_GT(raised.body["categories"].get<int>(), 0);

  // A marketplace challenge pauses the worker until the seller resumes it.
  sb.market().add_fault({{"account", uid}, {"kind", "status"}, {"status", 403}});
  ASSERT_TRUE(eventually([&] { return worker_status(aid) == "challenge"; }));
  EXPECT_EQ(post("/api/accounts/" + aid + "/resume").body["ok"], true);
  EXPECT_TRUE(eventually([&] { return worker_status(aid) == "running"; }));

  EXPECT_EQ(post("/api/accounts/" + aid + "/stop").body["ok"], true);
  EXPECT_FALSE(running_worker(aid));

  combine->start(aid);
  EXPECT_EQ(del("/api/accounts/" + aid).body["ok"], true);
  EXPECT_FALSE(running_worker(aid));
  EXPECT_TRUE(account_record(*store, aid).is_null());
}

TEST_F(Accounts, ProxyCheckAnswersOkFalseWithoutAProxyOrWhenItFails) {
  Answer none = get("/api/accounts/" + aid + "/proxy/check");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, (Json{{"ok", false}, {"message", "прокси не задан"}}));

  uint16_t dead = any_free_port();
  store->update_account(aid, {{"proxy", "socks5://user:pw-dead-secret@127.0.0.1:" + std::to_string(dead)}});
  Answer failed = get("/api/accounts/" + aid + "/proxy/check");
  EXPECT_EQ(failed.status, 200);
  EXPECT_EQ(failed.body["ok"], false);
  std::string msg = failed.body["message"];
  EXPECT_FALSE(msg.empty());
  EXPECT_LE(utf8::length(msg), 200u);
  EXPECT_EQ(msg.find("pw-dead-secret"), std::string::npos);
}

TEST_F(Accounts, ProxyCheckLogsInThroughTheProxyWithAFreshSession) {
  std::string bin = which("microsocks");
  if (bin.empty()) GTEST_SKIP() << "microsocks is not installed";
  uint16_t port = any_free_port();
  Proc proxy({bin, "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "user", "-P", "pw"}, dir / "socks.log");
  ASSERT_TRUE(wait_port(port));
  store->update_account(aid, {{"proxy", "socks5://user:pw@127.0.0.1:" + std::to_string(port)}});

  combine->start(aid);
  ASSERT_TRUE(eventually([&] { return worker_status(aid) == "running"; }));
  Marketplace* worker_session = &running_worker(aid)->market();

  Answer a = get("/api/accounts/" + aid + "/proxy/check");
  EXPECT_EQ(a.body["ok"], true) << json::dump(a.body);
  EXPECT_EQ(a.body["user_id"], uid);
  EXPECT_EQ(a.body["user"], seller["name"]);
  // The worker keeps its own session.
  EXPECT_EQ(&running_worker(aid)->market(), worker_session);

  store->update_account(aid, {{"proxy", "socks5://user:wrong@127.0.0.1:" + std::to_string(port)}});
  Answer refused = get("/api/accounts/" + aid + "/proxy/check");
  EXPECT_EQ(refused.body["ok"], false);
  EXPECT_EQ(json::str(refused.body, "message").find("wrong"), std::string::npos);
}

}  // namespace
}  // namespace zf::testing
