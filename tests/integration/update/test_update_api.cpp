// The update routes of the local API, with and without an update manager.
#include "base/version.h"
#include "tests/integration/api/fixture.h"
#include "update/manager.h"

using namespace zf;
using namespace zf::testing;

namespace {

// Drives the update routes over the local API in two set-ups: one fixture leaves the update hooks
// alone, the other points them at a real UpdateManager fed by the simulated hub. Requests pass
// from route to hook to manager, and the tests read the resulting phase back through the API.
struct NoManagerApi : ApiFixture {};

struct ManagerApi : ApiFixture {
  std::unique_ptr<update::UpdateManager> manager;
  void adjust(LocalApp::Hooks& hooks) override {
    // 6 << 20 is 6,291,456 bytes, above the 5.5 MiB that padding() uses to pass the size bounds.
    hub_sim.set_archive(std::string(6 << 20, 0x5a), "2.2.0");
    hub->load_manifest();
    update::ManagerOptions mo;
    mo.frozen = true;
    mo.data_dir = dir / "data";
    mo.exe = dir / "inst" / "zelvar-funpay";
    manager = std::make_unique<update::UpdateManager>(hub.get(), nullptr, nullptr, mo);
    hooks.update_progress = [m = manager.get()] { return m->state(); };
    hooks.update_start = [m = manager.get()](const std::string& url) { return m->start(url); };
    hooks.update_cancel = [m = manager.get()] { return m->cancel(); };
  }
  void TearDown() override {
    // The hooks hold a raw pointer to the manager, so it is destroyed only after the base teardown
    // has run.
    ApiFixture::TearDown();
    manager.reset();
  }
};

}  // namespace

TEST_F(NoManagerApi, AnswersIdleUnavailableAndOk) {
  Answer a = get("/api/update");
  ASSERT_EQ(a.status, 200);
  Json idle = {{"phase", "idle"}, {"pct", 0}, {"final", false}, {"text", ""}, {"error", ""}};
  // Compares just the listed keys, so further fields such as "current" don't fail the loop.
  for (auto& [k, v] : idle.items()) EXPECT_EQ(a.body[k], v) << k;
  EXPECT_EQ(a.body["current"], APP_VERSION);
  EXPECT_EQ(post("/api/update/start").body, (Json{{"ok", false}, {"error", "unavailable"}}));
  EXPECT_EQ(post("/api/update/cancel").body, (Json{{"ok", true}}));
}

TEST_F(ManagerApi, StartIsRefusedWhileRunningAndCancelReturnsToIdle) {
  sandbox::HubSim::ArchiveFault slow;
  // Holds the archive back 1.5 s, so the second start, the phase reads and the cancel meet a
  // running update.
  slow.delay_ms = 1500;
  hub_sim.push_archive_fault(slow);
  EXPECT_EQ(post("/api/update/start", {{"url", "http://10.1.2.3/u.zip"}}).body,
            (Json{{"ok", false}, {"error", "no_url"}}));
  // The refused address leaves the phase at "error", which doesn't block the next start.
  EXPECT_EQ(get("/api/update").body["phase"], "error");
  EXPECT_EQ(call("POST", "/api/update/start", "{\"url\": 5}").status, 400);

  EXPECT_EQ(call("POST", "/api/update/start", "").body, (Json{{"ok", true}}));  // no body: the manifest's address
  EXPECT_EQ(post("/api/update/start").body, (Json{{"ok", false}, {"error", "already"}}));
  Answer a = get("/api/update");
  EXPECT_EQ(a.body["phase"], "work");
  EXPECT_EQ(a.body["latest"], "2.2.0");
  EXPECT_EQ(get("/api/state").body["update"]["phase"], "work");
  EXPECT_EQ(post("/api/update/cancel").body, (Json{{"ok", true}}));
  // Polled because the cancel's answer doesn't promise that the phase is idle yet.
  EXPECT_TRUE(eventually([&] { return get("/api/update").body["phase"] == "idle"; }));
}
