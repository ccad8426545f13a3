/*
 * Drives a Combine against the sandbox marketplace and checks its pending queue, its lookups, and
 * how accounts start, pause, end and refuse work. Tests of the queue and lookups call Combine
 * directly without starting workers. The others set faults in the marketplace, start accounts
 * where they need them, and poll with eventually, because a worker changes status on its own time.
 * Results are read from several sides: return values and exceptions, the saved state, the journal,
 * notifications, and the request log, which shows whether anything was sent.
 */
#include "base/hub_error.h"
#include "base/files.h"
#include "engine/lots.h"
#include "fixture.h"

using namespace zf;
using namespace zf::testing;

using CombineTest = EngineFixture;

TEST_F(CombineTest, PendingQueue) {
  make_combine();
  auto rev0 = combine->pending_rev();
  Json order = {{"id", "ORD1"}, {"buyer", "b"}};
  combine->add_pending(aid, order, std::nullopt, "нет правила сопоставления");
  combine->add_pending(aid, {{"id", "ORD2"}}, std::nullopt, "r2");
  // ORD1 comes again, so its old entry is dropped and the new one appended: the queue is ORD2,
  // ORD1. The unknown product leaves product_slug null, and the extra fields end up in the item
  // itself.
  combine->add_pending(aid, {{"id", "ORD1"}, {"buyer", "b2"}}, combine->product("local:none"), "again", false,
                       {{"node", "77"}, {"manual", true}});
  auto q = combine->pending();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[1]["order"]["buyer"], "b2");  // the later one, at the end
  EXPECT_EQ(q[1]["node"], "77");
  EXPECT_TRUE(q[1]["product_slug"].is_null());
  // The revision counts changes, not items: three adds give +3 although two entries remain.
  // Replacing an entry also notifies again, hence three notes and three remote events below.
  EXPECT_EQ(combine->pending_rev(), rev0 + 3);
  EXPECT_EQ(state->get("pending"), q);
  EXPECT_EQ(notes_with("Заказ ждёт вас"), 3u);
  EXPECT_EQ(remote->count("pending"), 3u);
  EXPECT_EQ(journal_with("pending", "Заказ ORD1 ждёт продавца: again"), 1u);

  combine->add_pending(aid, {{"id", "ORD3"}}, std::nullopt, "тихо", true);
  EXPECT_EQ(notes_with("Заказ ждёт вас"), 3u);  // quiet: journal only
  EXPECT_EQ(remote->count("pending"), 3u);
  EXPECT_EQ(journal_with("pending", "ORD3"), 1u);

  auto rev = combine->pending_rev();
  // Removing an unknown id must leave the revision alone, since nothing in the queue changed.
  combine->remove_pending("NOPE");
  EXPECT_EQ(combine->pending_rev(), rev);
  combine->remove_pending("ORD2");
  EXPECT_EQ(combine->pending_rev(), rev + 1);
  EXPECT_EQ(combine->pending().size(), 2u);

  combine->add_question(aid, "n1", "Вася", "Есть в наличии?", "нет правила");
  // A question is queued under "chat:" plus the chat's id, so a second one from n1 replaces the
  // first, while n2 gets its own entry.
  combine->add_question(aid, "n1", "Вася", "Ау?", "нет правила");
  combine->add_question(aid, "n2", "Петя", std::string(600, 'x'), "нет правила");
  q = combine->pending();
  ASSERT_EQ(q.size(), 4u);
  EXPECT_EQ(q[2]["text"], "Ау?");
  EXPECT_EQ(q[2]["order"]["id"], "chat:n1");
  // The 600 characters are cut to 500. They are ASCII, so the size in bytes equals the number of
  // characters.
  EXPECT_EQ(q[3]["text"].get<std::string>().size(), 500u);
  combine->remove_pending("chat:n1");
  EXPECT_EQ(combine->pending().size(), 3u);

  // Three items are queued; 498 more push the oldest one out.
  for (int i = 0; i < 498; ++i) combine->add_pending(aid, {{"id", "M" + std::to_string(i)}}, std::nullopt, "x", true);
  // ORD1, ORD3 and chat:n2 plus 498 make 501, one over the limit of 500, so just ORD1 falls out
  // and ORD3 becomes the first.
  q = combine->pending();
  ASSERT_EQ(q.size(), Combine::PENDING_KEEP);
  EXPECT_EQ(q[0]["order"]["id"], "ORD3");
  EXPECT_EQ(state->get("pending").size(), Combine::PENDING_KEEP);

  // The queue survives a restart.
  combine.reset();
  make_combine();
  EXPECT_EQ(combine->pending().size(), Combine::PENDING_KEEP);
  // The revision belongs to the Combine object and starts at 0 again; loading the saved queue does
  // not count as a change.
  EXPECT_EQ(combine->pending_rev(), 0);
}

TEST_F(CombineTest, Lookups) {
  make_combine();
  store->set("blacklist", Json::array({{{"name", "buyer"}, {"reason", "x"}, {"at", 1}}}));
  // Names match after trimming and without regard to case; an empty name matches nothing.
  EXPECT_TRUE(combine->blacklisted("  Buyer "));
  EXPECT_FALSE(combine->blacklisted(""));
  EXPECT_FALSE(combine->blacklisted("other"));

  std::filesystem::create_directories(dir / "images");
  files::atomic_write(dir / "images" / "pic.png", "png");
  EXPECT_EQ(combine->image_path("pic.png"), dir / "images" / "pic.png");
  // Only the last part of the path is used and looked up in images, so leading "../" steps cannot
  // lead out of that directory.
  EXPECT_EQ(combine->image_path("../../pic.png"), dir / "images" / "pic.png");
  EXPECT_FALSE(combine->image_path("../config.json").has_value());  // config.json exists one level up
  EXPECT_FALSE(combine->image_path("").has_value());

  double now = combine->options().clock->now();
  store->update({{"status_text", "на связи"}, {"signature", "— Магазин"}});
  EXPECT_EQ(combine->seller_vars()["last_seen"], "");
  state->set("seller_seen_at", now - 90);
  EXPECT_EQ(combine->seller_vars()["last_seen"], "только что");
  // 150 minutes is two and a half hours and reads as 2: hours are rounded down.
  state->set("seller_seen_at", now - 150 * 60);
  // Values passed in are kept over the seller's own, so status stays "given", while signature
  // still comes from the store.
  auto vars = combine->seller_vars({{"status", "given"}, {"x", 1}});
  EXPECT_EQ(vars["last_seen"], "2 ч назад");
  EXPECT_EQ(vars["status"], "given");
  EXPECT_EQ(vars["signature"], "— Магазин");
  state->set("seller_seen_at", now - 30 * 60);
  EXPECT_EQ(combine->seller_vars()["last_seen"], "30 мин назад");

  auto p = store->save_local_product({{"id", "p1"}, {"title", "Ключ"}, {"kind", "stock"}, {"eta", "5 мин"}});
  auto view = combine->product("local:p1");
  ASSERT_TRUE(view);
  EXPECT_EQ((*view)["engine"], "local_stock");
  EXPECT_EQ((*view)["eta"], "5 мин");
  EXPECT_FALSE(combine->product("local:p2"));
  EXPECT_FALSE(combine->product("hub:p1"));

  EXPECT_EQ(combine->rules().size(), 3u);  // the starter rules that are on
  // The lots are put in by hand, so no worker is needed. A title is found by the id in an offer
  // link; an unknown id or a category link gives an empty string.
  combine->lots().put(aid, {LotGroup{"500", "Категория", "", "", {LotItem{"123", "500", "Лот 123"}}}}, 1);
  EXPECT_EQ(combine->lot_title(aid, "https://funpay.com/lots/offer?id=123"), "Лот 123");
  EXPECT_EQ(combine->lot_title(aid, "https://funpay.com/lots/offer?id=9"), "");
  EXPECT_EQ(combine->lot_title(aid, "https://funpay.com/lots/500/"), "");
  EXPECT_TRUE(combine->service_msgs());
}

TEST_F(CombineTest, StartSkipsDisabledUnlessNamed) {
  auto off = store->add_account("Off", "no-such-key")["id"].get<std::string>();
  store->update_account(off, {{"enabled", false}});
  make_combine();
  combine->start();
  EXPECT_TRUE(combine->worker(aid));
  EXPECT_FALSE(combine->worker(off));
  combine->start(off);
  EXPECT_TRUE(combine->worker(off));
  EXPECT_TRUE(combine->worker(aid));  // starting one leaves the others running
  // Holding the old worker keeps its address from being reused, so the comparison below is sound,
  // and lets the test watch it finish after Combine has let go of it.
  auto first = combine->worker(aid);
  combine->start(aid);
  EXPECT_NE(combine->worker(aid), first);  // a restart makes a fresh worker
  combine->stop();
  EXPECT_TRUE(combine->workers().empty());
  EXPECT_TRUE(eventually([&] { return first->finished(); }, 5));
}

TEST_F(CombineTest, AnUnusableKeyOrProxyStopsOnlyItsOwnAccount) {
  // Stored before the good account, as an older program or a hand-edited file may have them.
  store->remove_account(aid);
  auto bad_key = store->add_account("Key", "abcdefghijklmnopqrstuvwxyz; Path=/; Secure")["id"].get<std::string>();
  auto bad_proxy = store->add_account("Proxy", seller["golden_key"].get<std::string>())["id"].get<std::string>();
  // Port 99999 is above 65535, the highest a port can be, so the proxy address cannot be parsed.
  store->update_account(bad_proxy, {{"proxy", "http://127.0.0.1:99999"}});
  aid = store->add_account("Main", seller["golden_key"].get<std::string>())["id"];
  make_combine();
  ASSERT_NO_THROW(combine->start());
  ASSERT_TRUE(eventually([&] { return status() == "running"; }));
  struct Case {
    std::string id, reason;
  };
  for (auto& c : {Case{bad_key, "golden_key содержит «;»"}, Case{bad_proxy, "Прокси не разобрать"}}) {
    SCOPED_TRACE(c.id);
    auto w = combine->worker(c.id);
    ASSERT_TRUE(w);
    ASSERT_TRUE(eventually([&] { return w->finished(); }));
    Json snap = w->snapshot();
    EXPECT_EQ(snap["status"], "error");
    EXPECT_NE(json::str(snap, "detail").find(c.reason), std::string::npos) << snap["detail"];
    EXPECT_EQ(journal_with("error", "Аккаунт не запущен: " + c.reason), 1u);
  }
  EXPECT_EQ(journal_with("", "Path=/"), 0u);  // the key itself is never written out
}

TEST_F(CombineTest, AFailedCategoryMapIsReadAgainOnlyAfterAMinute) {
  {
    // The lock guards the fault list against the sandbox's own threads, and the block releases it
    // before any request is made.
    auto l = sb.market().lock();
    sb.market().anon_faults.push_back({"status", 403, false, 0, "", 1000});
  }
  make_combine();  // a clock 100 times faster: a minute is 0.6 s
  int64_t before = requests();
  auto main_page_reads = [&] {
    size_t n = 0;
    // Requests made without an account are logged with account 0, which keeps these reads apart
    // from an account's own.
    for (auto& e : request_log(before)) n += e["account"] == 0 && e["path"] == "/";
    return n;
  };
  // Opening an account's lots asks once per category: a refusing marketplace sees one read, not one per call.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(combine->games_map());
  EXPECT_EQ(main_page_reads(), 1u);
  // 200 ms is 20 engine seconds, still inside the minute, so the failure is remembered and no
  // second read goes out.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(combine->games_map());
  EXPECT_EQ(main_page_reads(), 1u);
  {
    auto l = sb.market().lock();
    sb.market().anon_faults.clear();
  }
  // Clearing the fault does not bring the next read forward; 3 real seconds are 300 engine
  // seconds, well past the minute.
  ASSERT_TRUE(eventually([&] { return combine->games_map().has_value(); }, 3));
  EXPECT_EQ(main_page_reads(), 2u);
  auto log = request_log(before);
  std::vector<double> at;
  for (auto& e : log)
    if (e["account"] == 0) at.push_back(e["at"]);
  ASSERT_EQ(at.size(), 2u);
  EXPECT_GE(at[1] - at[0], 0.6 - 0.05);  // GAMES_RETRY in engine seconds, at 100 times the speed
}

// Lot work reaches the account through the same sessions: a check it meets pauses the worker, and an account that
// does not run refuses it in the lot tools' words.
TEST_F(CombineTest, LotWorkHandsItsHaltToTheWorker) {
  make_combine();
  combine->start();
  ASSERT_TRUE(eventually([&] { return status() == "running"; }));
  // The fault is tied to the lot form's path, so the worker's polling cannot use up its single
  // count first.
  sb.market().add_fault({{"account", uid}, {"kind", "status"}, {"status", 403}, {"path", "/lots/offerEdit"}, {"count", 1}});
  // The caller gets the exception at once, while the worker pauses in its own time, so its status
  // is polled.
  EXPECT_THROW(combine->lots().lot_form(aid, "1086", "1"), funpay::Challenge);
  EXPECT_TRUE(eventually([&] { return status() == "challenge"; }, 3));

  combine->stop(aid);
  for (auto& [action, message] : std::vector<std::pair<std::function<void()>, std::string>>{
           {[&] { combine->lots().lot_form(aid, "1086", "1"); }, LOTS_DOWN_MESSAGE},
           {[&] { combine->lots().lots(aid); }, LOTS_DOWN_MESSAGE},
           {[&] { combine->read_balance(aid); }, NOT_RUNNING_MESSAGE}}) {
    try {
      action();
      // Reached only if the action returned normally, which means that a stopped account took the
      // work.
      ADD_FAILURE() << "not refused: " << message;
    } catch (const HubError& e) {
      EXPECT_EQ(e.code(), "account_down");
      EXPECT_EQ(e.status(), 409);
      EXPECT_EQ(e.message(), message);
    }
  }
}

TEST_F(CombineTest, AHaltedAccountTakesNoActionByHand) {
  make_combine();
  combine->start();
  ASSERT_TRUE(eventually([&] { return status() == "running"; }));
  // Passes only on a HubError with the right code, status and part of the message; a normal return
  // or another standard exception fails the test.
  auto is_down = [](const std::function<void()>& action, const std::string& message) {
    try {
      action();
    } catch (const HubError& e) {
      EXPECT_EQ(e.code(), "account_down");
      EXPECT_EQ(e.status(), 409);
      EXPECT_NE(e.message().find(message), std::string::npos) << e.message();
      return;
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not refused: " << e.what();
      return;
    }
    ADD_FAILURE() << "not refused";
  };
  // The ledger's read meets the anti-bot check: the worker pauses for it too.
  // The worker polls the same page: enough faults that both meet one, cleared once the pause holds.
  sb.market().add_fault({{"account", uid}, {"kind", "status"}, {"status", 403}, {"path", "/orders/trade"}, {"count", 50}});
  EXPECT_THROW(combine->read_sales(aid, 1), funpay::Challenge);
  ASSERT_TRUE(eventually([&] { return status() == "challenge"; }, 3));
  {
    auto l = sb.market().lock();
    // With the faults gone, a request that slipped out would no longer meet the 403, so the
    // refusals below must come from the pause itself.
    sb.market().account(uid)->faults.clear();
  }
  // Paused: nothing by hand leaves the account until the seller resumes.
  int64_t frozen = requests();
  is_down([&] { combine->send(aid, "1", "привет"); }, "Аккаунт на проверке");
  is_down([&] { combine->read_balance(aid); }, "Аккаунт на проверке");
  is_down([&] { combine->lots().active_lots(aid); }, "Аккаунт на проверке");
  // An unchanged log number shows that the refusals came before any request, and that the paused
  // worker sent none either.
  EXPECT_EQ(requests(), frozen);

  combine->resume(aid);
  ASSERT_TRUE(eventually([&] { return status() == "running"; }));
  sb.market().add_fault({{"account", uid}, {"kind", "login"}});
  // An expired login ends the worker instead of pausing it, so the refusals now say that the
  // account is not running.
  ASSERT_TRUE(eventually([&] { return status() == "expired"; }));
  frozen = requests();
  is_down([&] { combine->send(aid, "1", "привет"); }, "аккаунт не запущен");
  is_down([&] { combine->order_chat(aid, "X"); }, "аккаунт не запущен");
  EXPECT_EQ(requests(), frozen);
}
