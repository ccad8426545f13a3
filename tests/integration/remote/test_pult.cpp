// The remote's exchange with the hub: what is queued and sent, the queue bound while the hub is down, the settings
// sent once per revision, and how a held exchange meets the engine's events and the program's quit.
#include "tests/integration/remote/fixture.h"

namespace zf::testing {
namespace {

using std::chrono::steady_clock;

double seconds_since(steady_clock::time_point t0) {
  return std::chrono::duration<double>(steady_clock::now() - t0).count();
}

TEST_F(PultFixture, EngineEventsAreFilteredQueuedAndSentCleaned) {
  struct Case {
    const char* name;
    Json settings;
    int hour;
    EventType type;
    bool queued;
  } cases[] = {
      {"wake with the remote off", {{"pult_on", false}}, 12, EventType::wake, true},
      {"order with the remote off", {{"pult_on", false}}, 12, EventType::order, false},
      {"order at 23 in quiet 22→7", {{"pult_on", true}, {"pult_quiet_from", 22}, {"pult_quiet_to", 7}}, 23, EventType::order, false},
      {"order at 06 in quiet 22→7", {{"pult_on", true}, {"pult_quiet_from", 22}, {"pult_quiet_to", 7}}, 6, EventType::order, false},
      {"order at 07 after quiet 22→7", {{"pult_on", true}, {"pult_quiet_from", 22}, {"pult_quiet_to", 7}}, 7, EventType::order, true},
      {"wake at 23 in quiet 22→7", {{"pult_on", true}, {"pult_quiet_from", 22}, {"pult_quiet_to", 7}}, 23, EventType::wake, true},
      {"order in quiet 5→5", {{"pult_on", true}, {"pult_quiet_from", 5}, {"pult_quiet_to", 5}}, 5, EventType::order, true},
      {"delivered off by default", {{"pult_on", true}, {"pult_kinds", Json::object()}}, 12, EventType::delivered, false},
      {"confirmed off by default", {{"pult_on", true}}, 12, EventType::confirmed, false},
      {"message off by default", {{"pult_on", true}}, 12, EventType::message, false},
      {"message switched on", {{"pult_on", true}, {"pult_kinds", {{"message", true}, {"chat", true}}}}, 12, EventType::message, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    store->update({{"pult_on", false}, {"pult_quiet_from", 0}, {"pult_quiet_to", 0}, {"pult_kinds", Json::object()}});
    store->update(c.settings);
    hour = c.hour;
    size_t before = queued();
    publish(c.type, {{"account", "Main"}, {"text", "x"}});
    EXPECT_EQ(queued(), before + (c.queued ? 1 : 0));
  }
  // A journal line alone is no remote event.
  combine->events().publish(Event::line("info", "только в журнал"));
  size_t expected = queued();
  ASSERT_EQ(expected, 5u);

  store->update({{"pult_on", false}});
  publish(EventType::wake, {{"account", "Main"}, {"buyer", "Вася"}, {"text", std::string(800, 'a')}, {"price", nullptr}});
  pult->start();
  ASSERT_TRUE(eventually([&] { return sent().size() == expected + 1; }));
  Json last = sent().back();
  EXPECT_EQ(last["kind"], "wake");
  EXPECT_TRUE(last["at"].is_number());
  EXPECT_EQ(last["data"]["buyer"], "Вася");
  EXPECT_EQ(last["data"]["text"].get<std::string>().size(), 600u);
  EXPECT_TRUE(last["data"]["price"].is_null());
  EXPECT_TRUE(eventually([&] { return queued() == 0 && pult->status()["linked"] == true; }));
}

TEST_F(PultFixture, WhileTheHubIsDownTheQueueHoldsAHundredAndSendsOldestFirstAfter) {
  store->set("pult_on", true);
  store->set("session_token", "");  // every exchange fails with "no_session", a hub error
  pult->start();
  size_t most = 0;
  for (int i = 0; i < 150; ++i) {
    publish(EventType::order, {{"n", i}});
    most = std::max(most, queued());
  }
  EXPECT_EQ(most, Pult::QUEUE_MAX);
  ASSERT_TRUE(eventually([&] { return !pult->status()["last_error"].get<std::string>().empty(); }));
  EXPECT_TRUE(hub_sim.pult_requests().empty());

  EXPECT_TRUE(eventually([&] { return queued() == Pult::QUEUE_MAX; }));  // all put back, none lost

  store->set("session_token", sandbox::HubSim::DEFAULT_TOKEN);  // the next retry gets through
  ASSERT_TRUE(eventually([&] { return queued() == 0 && !sent().empty(); }));
  // Delivery is at least once (an exchange whose answer is lost goes again), so repeats are skipped here. A batch
  // that was on its way when the hub came back goes beside the queue, so more than the queue's bound may arrive.
  std::vector<int> got;
  for (auto& e : sent()) {
    int n = e["data"]["n"];
    if (std::find(got.begin(), got.end(), n) == got.end()) got.push_back(n);
  }
  EXPECT_GE(got.size(), Pult::QUEUE_MAX);
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end())) << "oldest first";
  EXPECT_TRUE(eventually([&] { return pult->status()["last_ok"].get<double>() > 0; }));
  EXPECT_EQ(pult->status()["last_error"], "");
}

TEST_F(PultFixture, SettingsGoOncePerRevisionAndNotAgainAfterARestart) {
  auto with_settings = [&] {
    std::vector<size_t> at;
    auto rs = hub_sim.pult_requests();
    for (size_t i = 0; i < rs.size(); ++i)
      if (rs[i].contains("settings")) at.push_back(i);
    return at;
  };
  store->set("templates", Json::array({{{"title", "Привет"}, {"text", "Здравствуйте!"}}}));
  pult->start();
  ASSERT_TRUE(eventually([&] { return requests() >= 3; }));
  EXPECT_EQ(with_settings(), std::vector<size_t>{0});
  Json first = hub_sim.pult_requests()[0];
  EXPECT_EQ(first["wait"], 0.3);
  EXPECT_EQ(first["settings"]["templates"][0]["title"], "Привет");
  EXPECT_EQ(first["settings"]["kinds"].size(), pult::KINDS.size());

  combine->set_setting("pult_quiet_to", 6);
  size_t changed_at = requests();
  ASSERT_TRUE(eventually([&] { return with_settings().size() == 2; }));
  size_t second = with_settings()[1];
  EXPECT_GE(second, changed_at);
  EXPECT_EQ(hub_sim.pult_requests()[second]["settings"]["quiet_to"], 6);
  // Only an exchange the hub answered counts: wait for the one after it before stopping.
  ASSERT_TRUE(eventually([&] { return requests() > second + 1; }));

  pult->stop();
  ASSERT_TRUE(pult->wait_stopped(5));
  EXPECT_EQ(pult->status()["running"], false);
  size_t before = requests();
  pult->start();
  ASSERT_TRUE(eventually([&] { return requests() >= before + 2; }));
  EXPECT_EQ(with_settings().size(), 2u);
}

TEST_F(PultFixture, AFailedExchangeDoesNotCountItsSettingsAsSent) {
  hub_sim.push_answer("POST", "/client/pult", 503, R"({"error":{"code":"busy","message":"Хаб занят"}})");
  pult->start();
  ASSERT_TRUE(eventually([&] { return requests() >= 3; }));
  // The simulation records the requests it answers normally: the first one recorded follows the 503.
  auto rs = hub_sim.pult_requests();
  EXPECT_TRUE(rs[0].contains("settings"));  // sent again after the failure
  EXPECT_FALSE(rs[1].contains("settings"));
  EXPECT_FALSE(rs[2].contains("settings"));
}

struct HeldPult : PultFixture {
  HeldPult() { hold = 20; }  // production's wait
};

TEST_F(HeldPult, AnEventDuringAHeldExchangeLeavesWithTheNextOneWithoutWaitingOnIt) {
  store->set("pult_on", true);
  pult->start();
  ASSERT_TRUE(eventually([&] { return requests() == 1; }));
  EXPECT_EQ(hub_sim.pult_requests()[0]["wait"], 20.0);

  auto t0 = steady_clock::now();
  publish(EventType::order, {{"order", {{"id", "A7"}}}});
  EXPECT_LT(seconds_since(t0), 1.0);  // the publishing thread only queued it
  EXPECT_EQ(queued(), 1u);
  EXPECT_EQ(requests(), 1u);  // the held exchange is not cut short

  hub_sim.push_command({{"kind", "fly"}});  // the hub answers the held exchange
  ASSERT_TRUE(eventually([&] { return requests() >= 2; }));
  Json next = hub_sim.pult_requests()[1];
  ASSERT_EQ(next["events"].size(), 1u);
  EXPECT_EQ(next["events"][0]["data"]["order"]["id"], "A7");
  EXPECT_EQ(next["wait"], 0.0);
  EXPECT_TRUE(hub_sim.pult_requests()[0]["events"].empty());
}

TEST_F(HeldPult, StoppingEndsAHeldExchangeWithinASecondAndKeepsTheQueue) {
  pult->start();
  ASSERT_TRUE(eventually([&] { return requests() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the hub holds it now
  pult->test_message();  // queued while the exchange is held: it must survive the stop
  auto t0 = steady_clock::now();
  pult->stop();
  ASSERT_TRUE(pult->wait_stopped(10));
  // Correctness of the cancellation, with a generous bound: a held exchange would take 20 s.
  EXPECT_LT(seconds_since(t0), 3.0);
  EXPECT_EQ(queued(), 1u);
  EXPECT_EQ(pult->status()["last_error"], "");  // giving up on our own is no hub failure
}

}  // namespace
}  // namespace zf::testing
