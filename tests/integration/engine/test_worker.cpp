#include "fixture.h"

using namespace zf;
using namespace zf::testing;

using WorkerTest = EngineFixture;

namespace {
bool running(WorkerTest& t) { return t.status() == "running"; }
}  // namespace

TEST_F(WorkerTest, BootsRaisesAndWaitsAsTold) {
  // 500 must wait: the marketplace names whole hours ("Подождите 3 часа."); the others can be raised.
  sb.market().set_raise({{"account", uid}, {"node_id", "500"}, {"wait", 3 * 3600 - 30}});
  make_combine();
  combine->start();
  ASSERT_TRUE(eventually([&] { return journal_with("raise", "") + journal_with("raise_wait", "") >= 3; }));
  EXPECT_TRUE(running(*this));
  EXPECT_EQ(journal_with("info", "Вход выполнен, id " + std::to_string(uid)), 1u);
  EXPECT_EQ(journal_with("info", "Снимок истории: продаж 1, чатов"), 1u);

  auto snap = combine->worker(aid)->snapshot();
  EXPECT_EQ(snap["user_id"], uid);
  double now = combine->options().clock->now();
  // Session health: the raise just answered, no failure yet; the first poll follows the raises.
  ASSERT_TRUE(snap["last_raise_ok"].is_number());
  EXPECT_NEAR(snap["last_raise_ok"].get<double>(), now, 30);
  EXPECT_EQ(snap["errors_hour"], 0);
  ASSERT_TRUE(eventually([&] { return combine->worker(aid)->snapshot()["last_poll_ok"].is_number(); }));
  std::map<std::string, double> next;
  for (auto& c : snap["categories"]) next[c["node_id"]] = c["next_raise"];
  ASSERT_TRUE(next.count("500"));
  EXPECT_NEAR(next["500"] - now, 3 * 3600 + 70, 80);  // the named wait plus 20..120 s
  EXPECT_EQ(journal_with("raise_wait", "«Аккаунты»: Подождите 3 часа. → через 180 мин"), 1u);
  EXPECT_NEAR(next["1086"] - now, 14400 + 330, 300);  // RAISE_PERIOD plus 60..600 s
  EXPECT_EQ(journal_with("raise", "Подняли «"), 2u);

  // The sub-category question was answered with every id: 1087 was raised with 1086.
  auto market_state = sb.market().state_json();
  EXPECT_NE(json::dump(market_state).find("\"1087\""), std::string::npos);

  // raise_now: every category is raised again, one per round.
  EXPECT_EQ(combine->worker(aid)->raise_now(), static_cast<int>(snap["categories"].size()));
  size_t before = journal_with("raise", "") + journal_with("raise_wait", "");
  ASSERT_TRUE(eventually(
      [&] { return journal_with("raise", "") + journal_with("raise_wait", "") >= before + snap["categories"].size(); }));
  std::vector<double> at;  // one raise per round: journal entries at least a round (10 ms here) apart
  for (auto& e : journal->recent(2000))
    if (e["kind"] == "raise" || e["kind"] == "raise_wait") at.push_back(e["at"]);
  for (size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], 0.008);

  // A restart takes the raise times and the baseline from the state.
  combine.reset();
  auto log_before = requests();
  open_stores();
  make_combine();
  combine->start();
  ASSERT_TRUE(eventually([&] { return running(*this); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (auto& e : request_log(log_before)) EXPECT_NE(e["path"], "/lots/raise");
  EXPECT_EQ(journal_with("info", "Снимок истории"), 1u);
}

TEST_F(WorkerTest, BaselineQueuesPaidOrdersQuietly) {
  sb.market().pay_order({{"seller", uid}, {"buyer", "B2"}, {"title", "Ключ"}, {"price", 10}, {"node_id", "1086"},
                         {"id", "PAIDOLD1"}});
  auto closed = sb.market().pay_order({{"seller", uid}, {"buyer", "B3"}, {"title", "Ключ"}, {"price", 10},
                                       {"node_id", "1086"}, {"id", "CLOSED01"}});
  sb.market().confirm_order("CLOSED01");
  make_combine();
  combine->start();
  ASSERT_TRUE(eventually([&] { return running(*this); }));
  auto q = combine->pending();
  std::set<std::string> ids;
  for (auto& item : q) ids.insert(item["order"]["id"]);
  EXPECT_TRUE(ids.count("PAIDOLD1"));
  EXPECT_FALSE(ids.count("CLOSED01"));
  EXPECT_EQ(q.size(), 2u);  // the demo's paid order and ours
  EXPECT_EQ(q[0]["reason"], "оплачен до подключения комбайна — проверьте вручную");
  EXPECT_EQ(notes_with("Заказ ждёт вас"), 0u);
  EXPECT_EQ(remote->count("pending"), 0u);
  auto seen = state->get("seen_orders:" + aid);
  EXPECT_TRUE(seen.contains("PAIDOLD1") && seen.contains("CLOSED01"));
  EXPECT_GT(state->get("seen_msgs:" + aid).size(), 0u);
}

TEST_F(WorkerTest, ChallengePausesUntilResume) {
  make_combine();
  combine->start();
  ASSERT_TRUE(eventually([&] { return running(*this); }));
  sb.market().add_fault({{"account", uid}, {"kind", "status"}, {"status", 403}});
  ASSERT_TRUE(eventually([&] { return status() == "challenge"; }));
  auto snap = combine->worker(aid)->snapshot();
  EXPECT_EQ(snap["detail"], "FunPay попросил проверку (403)");
  EXPECT_TRUE(eventually([&] { return combine->worker(aid)->snapshot()["errors_hour"] == 1; }));
  auto frozen = requests();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // 50 engine seconds
  EXPECT_EQ(requests(), frozen);  // nothing at all leaves a paused account
  EXPECT_EQ(notes_with("FunPay попросил подтвердить, что вы человек"), 1u);
  EXPECT_EQ(remote->count("trouble"), 1u);
  EXPECT_EQ(journal_with("warn", "FunPay вернул проверку"), 1u);

  combine->resume(aid);
  ASSERT_TRUE(eventually([&] { return journal_with("info", "Вход выполнен") == 2; }));
  ASSERT_TRUE(eventually([&] { return running(*this); }));
  EXPECT_EQ(journal_with("info", "Снимок истории"), 1u);  // no second baseline

  // Stopping a worker that waits on a challenge ends it within a second. The page comes in place of the poll's JSON:
  // in place of a page that is HTML anyway it would read as a page without data, not always as a challenge.
  sb.market().add_fault({{"account", uid}, {"kind", "html"}, {"path", "/runner/"}});
  ASSERT_TRUE(eventually([&] { return status() == "challenge"; }));
  auto w = combine->worker(aid);
  auto t0 = std::chrono::steady_clock::now();
  combine->stop(aid);
  ASSERT_TRUE(eventually([&] { return w->finished(); }, 2));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
}

TEST_F(WorkerTest, ExpiredKeyEndsTheWorker) {
  make_combine();
  combine->start();
  ASSERT_TRUE(eventually([&] { return running(*this); }));
  sb.market().add_fault({{"account", uid}, {"kind", "login"}});
  ASSERT_TRUE(eventually([&] { return status() == "expired"; }));
  EXPECT_TRUE(eventually([&] { return combine->worker(aid)->finished(); }));
  EXPECT_EQ(journal_with("error", "Сессия FunPay протухла — обновите golden_key"), 1u);
  EXPECT_EQ(notes_with("Main: обновите golden_key в настройках"), 1u);
  EXPECT_EQ(remote->count("trouble"), 1u);
}

TEST_F(WorkerTest, NetworkErrorsBackOff) {
  sb.market().add_fault({{"account", uid}, {"kind", "reset"}, {"count", 5}});
  make_combine();
  combine->start();
  ASSERT_TRUE(eventually([&] { return running(*this); }, 20));
  std::vector<std::string> waits;
  for (auto& e : journal->recent(2000, 0, {"warn"})) {
    std::string t = e["text"];
    if (t.starts_with("Сеть: ")) waits.push_back(t.substr(t.rfind("Повтор через ")));
  }
  EXPECT_EQ(waits, (std::vector<std::string>{"Повтор через 5 с", "Повтор через 10 с", "Повтор через 20 с",
                                             "Повтор через 40 с", "Повтор через 60 с"}));
  EXPECT_EQ(combine->worker(aid)->snapshot()["errors_hour"], 5);  // retried failures count too
}

TEST_F(WorkerTest, MissingKeyAndRatingRestrictions) {
  auto nokey = store->add_account("NoKey", "")["id"].get<std::string>();
  make_combine();
  combine->start(nokey);
  ASSERT_TRUE(eventually([&] { return combine->worker(nokey)->finished(); }));
  EXPECT_EQ(combine->worker(nokey)->snapshot()["detail"], "нет golden_key");

  combine->start(aid);
  ASSERT_TRUE(eventually([&] { return state->has("sras:" + aid); }));
  EXPECT_EQ(journal_with("", "ограничения рейтинга"), 0u);  // the first reading is the reference
  {
    auto l = sb.market().lock();
    sb.market().account(uid)->sras = "Сейчас у вас нет никаких ограничений.";
  }
  // The next check comes an engine hour later: restart with a clean check time instead of waiting.
  combine->start(aid);
  ASSERT_TRUE(eventually([&] { return journal_with("info", "Ограничения рейтинга сняты: ") == 1; }));
  // The notification and the remote event follow the journal entry.
  EXPECT_TRUE(eventually([&] { return notes_with("Сняты — подробности в журнале") == 1 && remote->count("sras") == 1; }));
}
