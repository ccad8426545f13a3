/*
 * Checks that scripted failures hit the requests they are aimed at and then wear off, and that the
 * request log tells who sent what. Faults are queued over /_control/faults or directly on the
 * market, then real HTTP requests run into them. Within a test the order matters, because a
 * matching request uses a fault up and one left over would hit a later request.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "tests/integration/sandbox/client.h"

using namespace zf;
using namespace zf::sandbox;
using namespace zf::sandbox::testing;

TEST_F(SandboxTest, FaultsAnswerTheNextRequestsOfOneAccount) {
  struct Case {
    Json fault;
    long status;
    // Whether the response has to carry a cf-ray header.
    bool cf;
    bool html;
  } cases[] = {
      {{{"kind", "status"}, {"status", 503}, {"cf", true}}, 503, true, true},
      {{{"kind", "status"}, {"status", 429}}, 429, false, true},
      {{{"kind", "status"}, {"status", 403}, {"cf", true}}, 403, true, true},
      {{{"kind", "html"}}, 200, false, true},
  };
  Json other = sb.market().add_account({{"name", "Соседний"}});
  Client neighbour(sb.base(), other["golden_key"]);
  for (const auto& c : cases) {
    Json f = c.fault;
    f["account"] = uid;
    // Matches the two passes of the loop below, so the request after it must get through.
    f["count"] = 2;
    ASSERT_EQ(control().post_json("/_control/faults", f).status, 200);
    for (int i = 0; i < 2; ++i) {
      Got g = me().post_form("/lots/raise", {{"game_id", "41"}, {"node_id", "500"}});
      EXPECT_EQ(g.status, c.status) << f;
      EXPECT_EQ(g.headers.find("cf-ray") != std::string::npos, c.cf) << f;
      // The html fault answers 200, so the unparsable body is what shows that it took effect.
      EXPECT_FALSE(zf::json::parse(g.body)) << "JSON where the fault gives HTML: " << f;
    }
    // Spent after two requests; the other account never saw it.
    EXPECT_EQ(me().get("/").status, 200);
    EXPECT_EQ(neighbour.get("/").status, 200);
  }
}

TEST_F(SandboxTest, FaultsByPathLoginResetAndDelay) {
  // Only requests under the path are hit.
  sb.market().add_fault({{"account", uid}, {"kind", "status"}, {"status", 503}, {"path", "/runner/"}});
  // Does not match the fault's path, so the fault is still pending for the post to /runner/.
  EXPECT_EQ(me().get("/chat/").status, 200);
  EXPECT_EQ(me().post_form("/runner/", {{"objects", "[]"}, {"csrf_token", csrf}}).status, 503);

  // A reset connection, then normal service.
  sb.market().add_fault({{"account", uid}, {"kind", "reset"}});
  Got reset = me().get("/");
  // No status arrives on a reset connection, so the curl code is checked.
  EXPECT_NE(reset.code, CURLE_OK);
  EXPECT_EQ(me().get("/").status, 200);

  // A delay beyond the client's time-out: the client gives up; the next request is served at once.
  sb.market().add_fault({{"account", uid}, {"kind", "delay"}, {"delay_ms", 1500}});
  Client slow = me();
  // Set on this client alone; those from me() keep 10000 ms.
  slow.timeout_ms = 300;
  EXPECT_EQ(slow.get("/").code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(me().get("/").status, 200);
  // A delay within the time-out still answers normally.
  sb.market().add_fault({{"account", uid}, {"kind", "delay"}, {"delay_ms", 100}});
  Got late = me().post_form("/lots/raise", {{"game_id", "41"}, {"node_id", "500"}});
  EXPECT_EQ(late.status, 200);
  EXPECT_EQ(late.json()["msg"], "Предложения подняты.");

  // A login redirect expires the key for good.
  sb.market().add_fault({{"account", uid}, {"kind", "login"}});
  Got login = me().get("/orders/trade");
  EXPECT_EQ(login.status, 302);
  EXPECT_NE(login.location.find("/account/login?"), std::string::npos);
  // The account stays locked out after the fault's one request, so the login case has to follow
  // those that expect 200.
  EXPECT_EQ(me().get("/").status, 302);

  // Works after the expiry because control() sends no key.
  EXPECT_EQ(control().post_json("/_control/faults", {{"account", uid}, {"kind", "meteor"}}).status, 400);
}

TEST_F(SandboxTest, RequestLogShowsWhoSentWhatAndWhen) {
  Client c = control();
  // Reading the last log position first lets since= cut off earlier entries, leaving the three
  // requests below.
  int64_t last = c.get("/_control/log").json()["last"];
  me().post_form("/lots/raise", {{"game_id", "41"}, {"node_id", "500"}});
  anon().get("/");
  me().get("/chat/");
  Json log = c.get("/_control/log?since=" + std::to_string(last)).json()["items"];
  ASSERT_EQ(log.size(), 3u);  // control requests are not logged
  EXPECT_EQ(log[0]["account"], uid);
  EXPECT_EQ(log[0]["method"], "POST");
  EXPECT_EQ(log[0]["path"], "/lots/raise");
  EXPECT_EQ(log[0]["body"], "game_id=41&node_id=500");
  // Account 0 stands for a request without a key.
  EXPECT_EQ(log[1]["account"], 0);
  EXPECT_EQ(log[2]["path"], "/chat/");
  EXPECT_LE(log[0]["at"].get<double>(), log[2]["at"].get<double>());
  EXPECT_GT(log[2]["seq"].get<int64_t>(), log[0]["seq"].get<int64_t>());
  EXPECT_EQ(c.get("/_control/log?since=x").status, 422);
  EXPECT_EQ(c.del("/_control/log").status, 200);
  EXPECT_TRUE(c.get("/_control/log").json()["items"].empty());
}
