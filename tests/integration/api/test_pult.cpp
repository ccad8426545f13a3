// The Telegram remote's routes: its status and the test message, with and without a remote in the program.
#include "tests/integration/remote/fixture.h"

namespace zf::testing {
namespace {

using PultRoutes = PultFixture;

// Nothing is sent until pult->start(), so the first half can check the idle status and a queue
// that holds still; the second half follows the same message out to the hub.
TEST_F(PultRoutes, StatusAndTestMessageReachTheHub) {
  Answer idle = get("/api/pult");
  ASSERT_EQ(idle.status, 200);
  const Json expected = {{"enabled", false}, {"linked", nullptr}, {"last_ok", 0}, {"last_error", ""},
                         {"queued", 0},       {"running", false}, {"quiet_from", 0}, {"summary", true}};
  // Only the listed keys are compared, so a new status field does not fail this loop; kinds is
  // checked by its length alone.
  for (auto& [key, want] : expected.items()) EXPECT_EQ(idle.body[key], want) << key;
  EXPECT_EQ(idle.body["kinds"].size(), pult::KINDS.size());
  EXPECT_EQ(call("GET", "/api/pult", std::nullopt, std::nullopt).status, 403);
  EXPECT_EQ(call("POST", "/api/pult/test", std::nullopt, std::nullopt).status, 403);

  // The remote is off: the test message goes all the same.
  Answer t = post("/api/pult/test");
  ASSERT_EQ(t.status, 200);
  EXPECT_EQ(t.body, (Json{{"ok", true}}));
  EXPECT_EQ(get("/api/pult").body["queued"], 1);

  pult->start();
  ASSERT_TRUE(eventually([&] { return !sent().empty(); }));
  EXPECT_EQ(sent()[0]["kind"], "trouble");
  EXPECT_EQ(sent()[0]["data"], (Json{{"text", Pult::TEST_TEXT}}));
  // The hub can have the message before the status records the success, so last_ok is polled as
  // well, and the fields below are read only once it has left 0.
  ASSERT_TRUE(eventually([&] { return get("/api/pult").body["last_ok"].get<double>() > 0; }));
  Json st = get("/api/pult").body;
  EXPECT_EQ(st["running"], true);
  EXPECT_EQ(st["linked"], true);
  EXPECT_EQ(st["queued"], 0);
}

// With no remote here, enabled still follows the stored pult_on setting while running stays false.
TEST_F(ApiFixture, PultRoutesWithoutARemoteShowItIdle) {
  store->set("pult_on", true);
  Answer st = get("/api/pult");
  ASSERT_EQ(st.status, 200);
  EXPECT_EQ(st.body["enabled"], true);
  EXPECT_EQ(st.body["running"], false);
  EXPECT_EQ(post("/api/pult/test").body, (Json{{"ok", false}}));
}

}  // namespace
}  // namespace zf::testing
