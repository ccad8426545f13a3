// The account worker and its parts against an in-memory marketplace and shop: the paths of raising, polling, the
// order sweep and delivery that the sandbox makes slow or hard to reach.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <thread>

#include "base/hub_error.h"
#include "base/files.h"
#include "engine/delivery.h"
#include "engine/local_delivery.h"
#include "engine/outbox.h"
#include "engine/textvars.h"
#include "fakes.h"
#include "store/store.h"

using namespace zf;
using namespace zf::testing;

namespace {

Json text_product(const std::string& title, Json extra = Json::object()) {
  Json p = {{"slug", "local:" + title}, {"title", title}, {"kind", "text"}, {"fields", Json::array()}};
  for (auto& [k, v] : extra.items()) p[k] = v;
  return p;
}

}  // namespace

TEST(WorkerRaise, RefusalWithoutANamedWaitTriesAgainInHalfAnHour) {
  WorkerRig rig;
  rig.market->categories = {{"81", "41", "Gold", "Game"}};
  rig.market->raise_result = {false, "Подождите", 0, {}, false};
  rig.start();
  ASSERT_TRUE(soon([&] { return rig.events_with("→ через 30 мин") > 0; }));
  // The journal line comes just before the time is set.
  double next = 0;
  ASSERT_TRUE(soon([&] { return (next = rig.worker->snapshot()["categories"][0]["next_raise"]) > 0; }));
  double at = rig.market->times("raise").at(0);
  EXPECT_GE(next - at, 1800 + 20 - 1);
  EXPECT_LE(next - at, 1800 + 120 + 5);
}

TEST(WorkerErrors, OtherErrorCountsAndRetriesAfterThirtySeconds) {
  WorkerRig rig;
  std::atomic<int> boots{0};
  rig.market->set_fault([&](const std::string& op) {
    if (op == "bootstrap" && boots++ == 0) throw std::runtime_error("разметка сломалась");
  });
  rig.start();
  ASSERT_TRUE(soon([&] { return rig.worker->status() == "running"; }));
  auto t = rig.market->times("bootstrap");
  ASSERT_EQ(t.size(), 2u);
  EXPECT_GE(t[1] - t[0], 30 - 0.5);
  EXPECT_EQ(rig.worker->counters().errors.load(), 1);
  EXPECT_EQ(rig.events_with("Ошибка: разметка сломалась"), 1u);
}

TEST(WorkerPoll, HalfRateAfterAChallenge) {
  WorkerRig rig(20);
  rig.set("poll_seconds", 3);  // polls 3–4.5 s apart; after a challenge twice that
  std::atomic<bool> challenge{false};
  rig.market->set_fault([&](const std::string& op) {
    if (op == "poll" && challenge.exchange(false)) throw funpay::Challenge(403, "cf");
  });
  rig.start();
  ASSERT_TRUE(soon([&] { return rig.market->times("poll").size() >= 4; }));
  auto before = rig.market->times("poll");
  challenge = true;
  ASSERT_TRUE(soon([&] { return rig.worker->status() == "challenge"; }));
  size_t at_pause = rig.market->times("poll").size();
  rig.worker->resume();
  ASSERT_TRUE(soon([&] { return rig.market->times("poll").size() >= at_pause + 4; }));
  auto after = rig.market->times("poll");
  double min_before = 1e9;
  for (size_t i = 1; i < before.size(); ++i) min_before = std::min(min_before, before[i] - before[i - 1]);
  EXPECT_LT(min_before, 6);
  for (size_t i = at_pause + 1; i < after.size(); ++i) EXPECT_GE(after[i] - after[i - 1], 6 - 0.05) << i;
}

TEST(WorkerSras, AChangeThatIsNoLiftWarnsWithSound) {
  WorkerRig rig;
  rig.options.SRAS_EVERY = 5;
  rig.state->set("sras:acc1", "Ограничений нет");
  rig.market->sras = "Ваш рейтинг ограничивает поднятие лотов";
  rig.start();
  ASSERT_TRUE(soon([&] { return rig.events_with("Изменились ограничения рейтинга") > 0; }));
  auto e = rig.event_with("Изменились ограничения рейтинга").value();
  EXPECT_EQ(e.type, EventType::sras);
  EXPECT_EQ(e.kind, "warn");
  EXPECT_TRUE(e.sound);
  EXPECT_EQ(e.extra["level"], "err");
  EXPECT_EQ(rig.state->get("sras:acc1"), rig.market->sras);
}

TEST(SeenMemory, KeepsTheNewestOrdersAndDropsTheOldest) {
  TmpDir dir;
  State state(dir / "state.json");
  StateMemory memory(state);
  auto clock = std::make_shared<ManualClock>();
  EngineOptions o;
  o.clock = clock;
  SeenMemory seen(memory, "a", o);
  for (int i = 0; i <= 5000; ++i) {
    clock->t = 1.7e9 + i;
    seen.mark("o" + std::to_string(i));
  }
  seen.persist();
  Json stored = state.get("seen_orders:a");
  EXPECT_EQ(stored.size(), 5000u);
  EXPECT_FALSE(stored.contains("o0"));
  EXPECT_TRUE(stored.contains("o1"));
  EXPECT_TRUE(stored.contains("o5000"));
}

// ---------------------------------------------------------------- the order sweep

struct SweepRig : WorkerRig {
  explicit SweepRig(bool baseline = true) : WorkerRig(100, baseline) {
    options.ORDERS_SWEEP = 1e9;  // only the first sweep at start
    for (const char* t : {"Золото", "Аккаунт"}) shop.catalogue.products["local:" + std::string(t)] = text_product(t);
  }
  void orders(std::vector<funpay::parse::SalesRow> rows) {
    market->pages = {std::move(rows)};
    for (auto& p : market->pages)
      for (auto& r : p) market->chats[r.id] = "node-" + r.id;
  }
};

TEST(OrderSweep, ANetworkErrorOnOneOrderLeavesItForTheNextSweep) {
  SweepRig rig;
  rig.orders({sale("A", "Золото"), sale("B", "Золото")});
  rig.market->set_fault([](const std::string& op) {
    if (op == "order_chat:A") throw funpay::NetworkError("reset", "reset");
  });
  rig.start();
  ASSERT_TRUE(soon([&] { return rig.market->texts_to("node-B").size() == 1; }));
  ASSERT_TRUE(soon([&] { return rig.events_with("Заказ A: сеть") == 1; }));
  EXPECT_FALSE(rig.worker->seen().seen("A"));
  EXPECT_TRUE(rig.worker->seen().seen("B"));
  EXPECT_EQ(rig.worker->counters().orders.load(), 1);
  EXPECT_TRUE(rig.shop.pending.items.empty());
}

TEST(OrderSweep, AMessageThatDidNotGoOutWaitsWithItsText) {
  SweepRig rig;
  rig.orders({sale("A", "Золото")});
  rig.market->send_answer = {false, ""};
  rig.start();
  ASSERT_TRUE(soon([&] { return rig.shop.pending.with("сообщение не отправилось") == 1; }));
  std::lock_guard lk(rig.shop.pending.mu);
  EXPECT_EQ(rig.shop.pending.items[0]["text"], "товар A");
  EXPECT_EQ(rig.worker->counters().delivered.load(), 0);
}

TEST(OrderSweep, StockQuantityFromTheOrderDetailsOrOnePiece) {
  for (bool details_fail : {false, true}) {
    SCOPED_TRACE(details_fail);
    SweepRig rig;
    rig.shop.catalogue.products["local:Ключи"] = text_product("Ключи", {{"kind", "stock"}});
    rig.orders({sale("A", "Ключи")});
    rig.market->amounts["A"] = 3;
    if (details_fail)
      rig.market->set_fault([](const std::string& op) {
        if (op == "orders_info") throw funpay::FunPayError("нет ответа");
      });
    rig.start();
    ASSERT_TRUE(soon([&] {
      std::lock_guard lk(rig.shop.delivery.mu);
      return !rig.shop.delivery.orders.empty();
    }));
    std::lock_guard lk(rig.shop.delivery.mu);
    Json order = rig.shop.delivery.orders[0];
    if (details_fail) {
      EXPECT_FALSE(order.contains("amount"));
      EXPECT_EQ(rig.events_with("выдаю одну штуку"), 1u);
    } else {
      EXPECT_EQ(order["amount"], 3);
    }
  }
}

// A new order of a mapped product hands the lot work the product it was routed with, read once per sale; a buyer on
// the blacklist still bought it, a title without a product or the setting off hands nothing on.
TEST(OrderSweep, ASaleHandsItsRoutedProductToTheLotWork) {
  struct Work : LotWork {
    std::mutex mu;
    std::vector<std::pair<std::string, Json>> sales;  // title, product slug
    void stock_changed(const std::string&) override {}
    void after_sale(const std::string& aid, const std::string& title, const Json& product) override {
      std::lock_guard lk(mu);
      EXPECT_EQ(aid, "acc1");
      sales.emplace_back(title, product["slug"]);
    }
  };
  struct Case {
    const char* title;
    bool blocked, on, handed;
  };
  for (auto c : {Case{"Золото", false, true, true}, Case{"Золото", true, true, true}, Case{"Нет такого", false, true, false},
                 Case{"Золото", false, false, false}}) {
    SCOPED_TRACE(std::string(c.title) + (c.blocked ? " blocked" : "") + (c.on ? "" : " off"));
    Work work;
    SweepRig rig;
    rig.lot_work = &work;
    rig.set("restore_after_sale", c.on);
    if (c.blocked) rig.shop.catalogue.blocked.insert("buyer_A");
    rig.orders({sale("A", c.title)});
    rig.start();
    // Written once the order was routed and handed on.
    ASSERT_TRUE(soon([&] { return rig.state->get("seen_orders:acc1").contains("A"); }));
    std::lock_guard lk(work.mu);
    if (c.handed) {
      ASSERT_EQ(work.sales.size(), 1u);
      EXPECT_EQ(work.sales[0].first, c.title);
      EXPECT_EQ(work.sales[0].second, "local:" + std::string(c.title));
    } else {
      EXPECT_TRUE(work.sales.empty());
    }
    EXPECT_EQ(rig.shop.catalogue.mapping_reads.load(), 1);
  }
}

TEST(OrderSweep, NoBuyerChatForAQuestionnaire) {
  SweepRig rig;
  rig.set("questionnaire_in_chat", true);
  rig.shop.catalogue.products["local:Буст"] = text_product("Буст", {{"fields", {{{"key", "login"}, {"label", "Логин"}}}}});
  rig.market->pages = {{sale("A", "Буст")}};  // the order page names no chat
  rig.start();
  ASSERT_TRUE(soon([&] { return rig.shop.pending.with("не нашли чат покупателя") == 1; }));
}

TEST(OrderSweep, AFailingContinuationRoutesWhatWasReadAndTheNextSweepReadsOn) {
  SweepRig rig;
  rig.options.ORDERS_SWEEP = 5;
  // Newest first: page one holds C and B, page two the older A.
  rig.market->pages = {{sale("C", "Золото"), sale("B", "Золото")}, {sale("A", "Золото")}};
  for (const char* id : {"A", "B", "C"}) rig.market->chats[id] = std::string("node-") + id;
  rig.market->fail_from_page = 1;
  rig.start();
  // Routed oldest first: C, the newest, is the last.
  ASSERT_TRUE(soon([&] { return rig.market->texts_to("node-C").size() == 1; }));
  EXPECT_EQ(rig.market->texts_to("node-B").size(), 1u);
  EXPECT_TRUE(rig.market->texts_to("node-A").empty());
  EXPECT_FALSE(rig.state->get("sweep_cut:acc1").is_null());
  // The marketplace reads again: the next sweep goes past the seen first page and finds A.
  {
    std::lock_guard lk(rig.market->mu);
    rig.market->fail_from_page = -1;
  }
  ASSERT_TRUE(soon([&] { return rig.market->texts_to("node-A").size() == 1; }));
  ASSERT_TRUE(soon([&] { return rig.state->get("sweep_cut:acc1").is_null(); }));
  EXPECT_EQ(rig.market->texts_to("node-B").size(), 1u);
}

TEST(WorkerBaseline, NothingIsRoutedOrAnsweredUntilTheWholeHistoryIsRead) {
  // The first read of the sales list fails at its first page, or ends early at a later one; the next read is whole.
  for (bool first_page : {true, false}) {
    SCOPED_TRACE(first_page ? "first page" : "later page");
    SweepRig rig(false);
    // Newest first: C on page one, the older A on page two; both paid before the account was added.
    rig.market->pages = {{sale("C", "Золото")}, {sale("A", "Золото")}};
    for (const char* id : {"A", "C"}) rig.market->chats[id] = std::string("node-") + id;
    std::atomic<int> reads{0};
    rig.market->set_fault([&rig, &reads, first_page](const std::string& op) {
      if (op != "sales") return;
      int n = reads++;
      if (first_page && n == 0) throw funpay::NetworkError("first page down");
      std::lock_guard lk(rig.market->mu);
      rig.market->fail_from_page = !first_page && n == 0 ? 1 : -1;
    });
    rig.start();
    ASSERT_TRUE(soon([&] { return rig.worker->status() == "running"; }));
    // The snapshot waited for a whole read, on the usual back-off, and said why.
    auto tries = rig.market->times("sales");
    ASSERT_GE(tries.size(), 2u);
    EXPECT_GE(tries[1] - tries[0], rig.options.BACKOFF_START - 0.5);
    EXPECT_EQ(rig.events_with("снимок истории не снят"), 1u);
    EXPECT_TRUE(rig.state->has("baseline:acc1"));
    EXPECT_EQ(rig.shop.pending.with("оплачен до подключения комбайна — проверьте вручную"), 2u);
    // No chat was polled before it; the first order sweep then finds both orders seen and delivers nothing.
    ASSERT_TRUE(soon([&] { return rig.market->times("sales").size() >= 3 && !rig.market->times("poll").empty(); }));
    EXPECT_GE(rig.market->times("poll").at(0), tries[1]);
    EXPECT_TRUE(rig.market->texts_to("node-A").empty());
    EXPECT_TRUE(rig.market->texts_to("node-C").empty());
    EXPECT_EQ(rig.worker->counters().orders.load(), 0);
  }
}

TEST(OrderSweep, ManualDoneLetsAChallengeThrough) {
  SweepRig rig;
  rig.start();
  ASSERT_TRUE(soon([&] { return rig.worker->status() == "running"; }));
  rig.market->set_fault([](const std::string& op) {
    if (op.starts_with("order_chat:")) throw funpay::Challenge(403, "cf");
  });
  Json item = {{"order", {{"id", "M1"}}}, {"product_title", "Услуга"}};
  EXPECT_THROW(rig.worker->orders().manual_done(item, "готово"), funpay::Challenge);
}

// ---------------------------------------------------------------- chat

TEST(Chat, RepliesOnlyWhileTheAccountHasThemOn) {
  for (bool reply_on : {true, false}) {
    SCOPED_TRACE(reply_on);
    WorkerRig rig;
    Json item = {{"id", 5}, {"author", 222}, {"html", "<div class=\"chat-msg-text\">привет, есть?</div>"}};
    rig.market->polls.push_back({{{"type", "chat_node"}, {"id", "n1"}, {"data", {{"messages", {item}}}}}});
    rig.start({{"id", "acc1"}, {"name", "Main"}, {"reply_on", reply_on}});
    ASSERT_TRUE(soon([&] { return rig.events_with("привет, есть?", EventType::message) == 1; }));
    ASSERT_TRUE(soon([&] { return rig.market->times("poll").size() >= 3; }));
    EXPECT_EQ(rig.market->texts_to("n1"), reply_on ? std::vector<std::string>{"Здравствуйте!"}
                                                   : std::vector<std::string>{});
  }
}

// A rule that echoes the buyer's message sends the buyer's words as words: no pause, picture or split of theirs.
TEST(Chat, ABuyersEntitiesEchoedByARuleStayText) {
  WorkerRig rig;
  rig.shop.catalogue.rule_list = Json::array({{{"keywords", {"привет"}}, {"reply", "Вы написали: {message_text}"}}});
  std::string said = "привет $sleep=60 $sleep=60 $photo=7 $new ещё";
  Json item = {{"id", 5}, {"author", 222}, {"html", "<div class=\"chat-msg-text\">" + said + "</div>"}};
  rig.market->polls.push_back({{{"type", "chat_node"}, {"id", "n1"}, {"data", {{"messages", {item}}}}}});
  rig.start({{"id", "acc1"}, {"name", "Main"}, {"reply_on", true}});
  ASSERT_TRUE(soon([&] { return !rig.market->texts_to("n1").empty(); }));
  EXPECT_EQ(rig.market->texts_to("n1"), std::vector<std::string>{"Вы написали: " + said});
  EXPECT_TRUE(rig.market->times("image").empty());
}

// ---------------------------------------------------------------- sending without a session

TEST(Outbox, APictureThroughAnAccountWithoutAKeyIsRefused) {
  WorkerRig rig;
  rig.market->online = false;
  AccountLog log(rig.events, "acc1", "Main");
  Lifeline life;
  Outbox out("acc1", *rig.market, rig.settings, *rig.memory, rig.shop.catalogue, log, life, rig.options);
  EXPECT_FALSE(out.send_rich("n1", "$photo=pic.png"));
  EXPECT_FALSE(out.send_rich("n1", "текст $photo=12 ещё"));
  EXPECT_TRUE(rig.market->calls.empty());
}

// ---------------------------------------------------------------- the worker's own lifetime

TEST(WorkerLifetime, TheLastReferenceDroppedOnItsOwnThread) {
  WorkerRig rig;
  auto w = rig.make();
  std::weak_ptr<AccountWorker> weak = w;
  std::shared_ptr<AccountWorker> parked;
  std::atomic<int> stage{0};
  rig.events.subscribe(
      ALL_EVENTS,
      [&](const Event& e) {
        if (e.text.find("Вход выполнен") == std::string::npos || stage != 0) return;
        parked = weak.lock();  // a copy taken on the worker's own thread: a sync subscriber runs on the publisher's
        stage = 1;
        soon([&] { return stage == 2; }, 5);
        parked.reset();
        stage = 3;
      },
      {.name = "parker", .delivery = EventDelivery::sync});
  w->start();
  ASSERT_TRUE(soon([&] { return stage == 1; }));
  w.reset();
  stage = 2;
  ASSERT_TRUE(soon([&] { return stage == 3; }));
  if (auto still = weak.lock()) still->request_stop();
  EXPECT_TRUE(soon([&] { return weak.expired(); }));
}

TEST(WorkerLifetime, ARestartedAccountWaitsForItsEarlierWorker) {
  WorkerRig rig;
  std::atomic<bool> hold{true};
  rig.market->set_fault([&](const std::string& op) {
    if (op == "bootstrap") soon([&] { return !hold.load(); }, 5);
  });
  auto first = rig.make();
  first->start();
  ASSERT_TRUE(soon([&] { return rig.market->times("bootstrap").size() == 1; }));
  first->request_stop();
  auto second = rig.make({{"id", "acc1"}, {"name", "Main"}}, first);
  second->start();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(second->status(), "starting");
  EXPECT_EQ(rig.market->times("bootstrap").size(), 1u);  // nothing of the second before the first has ended
  hold = false;
  EXPECT_TRUE(soon([&] { return second->status() == "running"; }));
  EXPECT_TRUE(first->finished());
  second->request_stop();
  second->wait_finished(10);
}

// ---------------------------------------------------------------- what each kind of product gives

struct DeliveryRig : ::testing::Test {
  TmpDir dir;
  std::unique_ptr<Store> store;
  std::unique_ptr<State> state;
  Events events;
  std::unique_ptr<LocalDelivery> delivery;
  void SetUp() override {
    ::setenv("ZF_DATA_DIR", dir.path.string().c_str(), 1);
    store = std::make_unique<Store>(dir / "config.json");
    state = std::make_unique<State>(dir / "state.json");
    delivery = std::make_unique<LocalDelivery>(*store, *state, nullptr, events, system_clock(), "https://funpay.test",
                                               LocalDelivery::Wiring{});
  }
  Json product(Json p) {
    Json saved = store->save_local_product(p);
    return {{"slug", "local:" + json::str(saved, "id")}};
  }
  size_t stock_of(const Json& view) {
    return store->local_product(json::str(view, "slug").substr(6)).value()["stock"].size();
  }
};

TEST_F(DeliveryRig, StockOrdersOfAnySizeTakeTheirRealQuantity) {
  std::vector<std::string> lines;
  for (int i = 0; i < 5000; ++i) lines.push_back("line" + std::to_string(i));
  Json big = product({{"title", "Много"}, {"kind", "stock"}, {"text", ""}, {"stock", lines}});
  // More than there is: refused whole with the stock message, nothing taken (never one piece instead).
  try {
    delivery->deliver(big, {{"id", "O1"}, {"amount", 5001}}, Json::object());
    ADD_FAILURE() << "delivered beyond the stock";
  } catch (const HubError& e) {
    EXPECT_EQ(e.code(), "stock_empty");
    EXPECT_NE(e.message().find("нужно 5001, осталось 5000"), std::string::npos) << e.message();
  }
  EXPECT_EQ(stock_of(big), 5000u);
  Json r = delivery->deliver(big, {{"id", "O2"}, {"amount", "4999"}}, Json::object());
  EXPECT_EQ(split_lines(json::str(r["deliverable"], "text")).size(), 4999u);
  EXPECT_EQ(stock_of(big), 1u);
}

TEST_F(DeliveryRig, UnansweredQuestionsReadAsNothing) {
  Json p = product({{"title", "Буст"},
                    {"kind", "text"},
                    {"text", "Логин: {login}, сервер: {server}."},
                    {"form", {{{"key", "login"}, {"label", "Логин"}}, {{"key", "server"}, {"label", "Сервер"}}}}});
  Json r = delivery->deliver(p, {{"id", "O1"}}, {{"login", "hero"}});
  EXPECT_EQ(json::str(r["deliverable"], "text"), "Логин: hero, сервер: .");
}

// What the buyer answered and what the stock holds reach the chat as written, never as a pause, picture or split.
TEST_F(DeliveryRig, AnswersAndStockLinesAreNoEntities) {
  Json p = product({{"title", "Ключ"},
                    {"kind", "stock"},
                    {"text", "Для {login}:$new $product"},
                    {"stock", {"KEY-1 $sleep=60 $photo=a.png"}},
                    {"form", {{{"key", "login"}, {"label", "Логин"}}}}});
  Json r = delivery->deliver(p, {{"id", "O1"}}, {{"login", "$new$sleep=60"}});
  using K = textvars::Part::Kind;
  EXPECT_EQ(textvars::split_entities(json::str(r["deliverable"], "text")),
            (std::vector<textvars::Part>{{K::text, "Для $new$sleep=60:", 0}, {K::text, "KEY-1 $sleep=60 $photo=a.png", 0}}));
  EXPECT_EQ(json::str(plain_delivery(r)["deliverable"], "text"), "Для $new$sleep=60:$new KEY-1 $sleep=60 $photo=a.png");
}

TEST_F(DeliveryRig, CodeProductsNameTheirCommand) {
  Json p = product({{"title", "Вход"}, {"kind", "code"}, {"text", "Пишите $command, когда будете входить"},
                    {"code_command", "!вход"}});
  Json r = delivery->deliver(p, {{"id", "O1"}, {"buyer", "Buyer"}, {"account_id", "a1"}}, Json::object());
  EXPECT_EQ(json::str(r["deliverable"], "text"), "Пишите !вход, когда будете входить");
  EXPECT_EQ(state->get("code_access:a1")["buyer"]["order"], "O1");
}

TEST_F(DeliveryRig, AStockTakeThatCannotBeSavedLeavesTheLinesInStock) {
  std::filesystem::create_directories(dir / "cfg");
  Store own(dir / "cfg" / "config.json");
  Json saved = own.save_local_product({{"title", "Ключи"}, {"kind", "stock"}, {"text", ""}, {"stock", {"k1", "k2"}}});
  Json p = {{"slug", "local:" + json::str(saved, "id")}};
  // The settings' folder turns into a file: the take cannot be saved.
  std::filesystem::remove_all(dir / "cfg");
  files::atomic_write(dir / "cfg", "x");
  LocalDelivery d(own, *state, nullptr, events, system_clock(), "", LocalDelivery::Wiring{});
  try {
    d.deliver(p, {{"id", "O1"}}, Json::object());
    ADD_FAILURE() << "delivered without its record";
  } catch (const HubError& e) {
    EXPECT_EQ(e.code(), "save_failed");
  }
  EXPECT_EQ(own.local_product(json::str(saved, "id")).value()["stock"], Json({"k1", "k2"}));
  Json issued = state->get("stock_issued", Json::object());
  EXPECT_FALSE(issued.contains(json::str(saved, "id") + ":O1"));
}

// ---------------------------------------------------------------- system messages of confirmations and reviews

TEST(SystemMessages, ConfirmationAndReviewPatternsInBothLanguages) {
  struct Case {
    const char* text;
    std::optional<EventType> type;  // nullopt: ignored
    const char* order = "";
    bool admin = false;
  } cases[] = {
      {"Покупатель Оля подтвердил успешное выполнение заказа #ABCD1234 и отправил деньги продавцу Main.",
       EventType::confirmed, "ABCD1234"},
      {"The buyer olya has confirmed that order #ABCD1234 has been fulfilled successfully.", EventType::confirmed,
       "ABCD1234"},
      {"Администратор Support подтвердил успешное выполнение заказа #AB12CD34 и отправил деньги.", EventType::confirmed,
       "AB12CD34", true},
      {"The administrator Support has confirmed that order #AB12CD34 has been fulfilled.", EventType::confirmed,
       "AB12CD34", true},
      {"Покупатель Оля написал отзыв к заказу #QWER5678.", EventType::review, "QWER5678"},
      {"Покупатель Оля изменил отзыв к заказу #QWER5678.", EventType::review, "QWER5678"},
      {"The buyer olya has given feedback to the order #QWER5678.", EventType::review, "QWER5678"},
      {"The buyer olya has edited their feedback to the order #QWER5678.", EventType::review, "QWER5678"},
      {"Покупатель Оля подтвердил успешное выполнение заказа #ABCD12345X", EventType::confirmed, "ABCD1234"},
      {"покупатель Оля подтвердил успешное выполнение заказа #ABCD1234", std::nullopt},  // case-sensitive
      {"Покупатель Оля Петрова подтвердил успешное выполнение заказа #ABCD1234", std::nullopt},  // one name only
      {"Покупатель Оля подтвердил успешное выполнение заказа #abcd1234", std::nullopt},
      {"Покупатель Оля подтвердил успешное выполнение заказа #ABC123", std::nullopt},
      {"Покупатель Оля оплатил заказ #ABCD1234.", std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    WorkerRig rig;
    Json item = {{"id", 5}, {"author", 0}, {"html", std::string("<div class=\"chat-msg-text\">") + c.text + "</div>"}};
    rig.market->polls.push_back({{{"type", "chat_node"}, {"id", "n1"}, {"data", {{"messages", {item}}}}}});
    rig.start();
    ASSERT_TRUE(soon([&] { return rig.market->times("poll").size() >= 3; }));
    std::lock_guard lk(rig.ev_mu);
    std::vector<const Event*> found;
    for (auto& e : rig.seen_events)
      if (e.type == EventType::confirmed || e.type == EventType::review) found.push_back(&e);
    if (!c.type) {
      EXPECT_TRUE(found.empty());
      continue;
    }
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]->type, *c.type);
    EXPECT_EQ(found[0]->data["order_id"], c.order);
    if (c.type == EventType::confirmed)
      EXPECT_EQ(found[0]->text, std::string("Заказ ") + c.order + " подтверждён " + (c.admin ? "администратором" : "покупателем"));
    else
      EXPECT_EQ(found[0]->text, std::string("Отзыв ? по заказу ") + c.order + " от покупателя: ");
  }
}

// ---------------------------------------------------------------- the events bus

namespace {

// Holds a subscriber inside its handler until opened.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> entered{0};
  void pass() {
    ++entered;
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return open; });
  }
  void release() {
    {
      std::lock_guard lk(mu);
      open = true;
    }
    cv.notify_all();
  }
  // A handler that waits here, then counts the event.
  Events::Handler held(std::atomic<int>& n) {
    return [this, &n](const Event&) {
      pass();
      ++n;
    };
  }
};

}  // namespace

TEST(EventsBus, ASlowSubscriberHoldsNeitherThePublisherNorTheOthers) {
  Events bus;
  Gate gate;
  std::atomic<int> slow{0}, quick{0};
  bus.subscribe(ALL_EVENTS, gate.held(slow));
  bus.subscribe(ALL_EVENTS, [&](const Event&) { ++quick; });
  auto published = std::async(std::launch::async, [&] {
    for (int i = 0; i < 5; ++i) bus.publish(Event::line("info", "событие " + std::to_string(i)));
  });
  bool returned = published.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  bool others_got_all = soon([&] { return quick == 5; }, 20);
  gate.release();  // before asserting: a publisher held by the gate must not hang the test
  EXPECT_TRUE(returned) << "publish waited for the slow subscriber";
  EXPECT_TRUE(others_got_all) << "the quick subscriber waited for the slow one";
  published.wait();
  bus.flush();
  EXPECT_EQ(slow, 5);
  EXPECT_EQ(quick, 5);
}

TEST(EventsBus, AFullQueueDropsForThatSubscriberAloneAndCountsThem) {
  Events bus;
  Gate gate;
  std::vector<int64_t> got;  // the handler's thread alone until flush
  std::atomic<int> all{0};
  int slow = bus.subscribe(
      ALL_EVENTS,
      [&](const Event& e) {
        got.push_back(e.id);
        gate.pass();
      },
      {.name = "slow", .capacity = 2});
  int other = bus.subscribe(ALL_EVENTS, [&](const Event&) { ++all; }, {.name = "other", .capacity = 100});
  int64_t first = bus.publish(Event::line("info", "первое")).id;
  ASSERT_TRUE(soon([&] { return gate.entered == 1; }, 20));
  std::vector<int64_t> ids;
  for (int i = 0; i < 9; ++i) ids.push_back(bus.publish(Event::line("info", "ещё")).id);
  EXPECT_EQ(bus.dropped(slow), 7);
  gate.release();
  bus.flush();
  // The held one and the two that fitted, in order; the rest were lost to this subscriber only.
  EXPECT_EQ(got, (std::vector<int64_t>{first, ids[0], ids[1]}));
  EXPECT_EQ(all, 10);
  EXPECT_EQ(bus.dropped(other), 0);
  // Once caught up it takes events again.
  bus.publish(Event::line("info", "после"));
  bus.flush();
  EXPECT_EQ(got.size(), 4u);
  EXPECT_EQ(bus.dropped(slow), 7);
}

// The interface's stream is woken by the event and reads the journal: the line must be there by then.
TEST(EventsBus, SyncSubscribersHaveHandledTheEventBeforeAnyQueuedOneSeesIt) {
  Events bus;
  std::atomic<int64_t> written{0};
  std::atomic<int> early{0}, seen{0};
  bus.subscribe(ALL_EVENTS, [&](const Event& e) {
    if (written.load() < e.id) ++early;
    ++seen;
  });
  bus.subscribe(
      ALL_EVENTS, [&](const Event& e) { written = e.id; }, {.name = "journal", .delivery = EventDelivery::sync});
  std::vector<std::thread> publishers;
  for (int t = 0; t < 4; ++t)
    publishers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) bus.publish(Event::line("info", "x"));
    });
  for (auto& t : publishers) t.join();
  bus.flush();
  EXPECT_EQ(seen, 800);
  EXPECT_EQ(early, 0);
}

TEST(EventsBus, StopHandsOverWhatIsQueuedAndEndsTheThreads) {
  auto threads = [] {
#ifdef __linux__
    std::error_code ec;
    return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/task", ec),
                                          std::filesystem::directory_iterator()));
#else
    return 0;
#endif
  };
  int before = threads();
  {
    // Subscribers that come and go (an interface opened and closed many times) leave no thread behind.
    Events bus;
    for (int i = 0; i < 20; ++i) {
      std::atomic<int> n{0};
      int id = bus.subscribe(ALL_EVENTS, [&](const Event&) { ++n; });
      bus.publish(Event::line("info", "x"));
      bus.unsubscribe(id);
      EXPECT_EQ(n, 1);  // what was queued was handled before unsubscribe returned
    }
    // One that leaves from its own handler.
    int self = 0;
    std::atomic<int> self_calls{0};
    self = bus.subscribe(ALL_EVENTS, [&](const Event&) {
      ++self_calls;
      bus.unsubscribe(self);
    });
    bus.publish(Event::line("info", "x"));
    ASSERT_TRUE(soon([&] { return self_calls == 1; }, 20));
    bus.publish(Event::line("info", "x"));
    EXPECT_EQ(self_calls, 1);
  }
  EXPECT_TRUE(soon([&] { return threads() == before; }, 20));

  Events bus;
  Gate gate;
  std::atomic<int> queued{0}, synced{0};
  bus.subscribe(ALL_EVENTS, gate.held(queued));
  bus.subscribe(ALL_EVENTS, [&](const Event&) { ++synced; }, {.name = "journal", .delivery = EventDelivery::sync});
  for (int i = 0; i < 50; ++i) bus.publish(Event::line("info", "x"));
  auto stopped = std::async(std::launch::async, [&] { bus.stop(); });
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);  // it waits for the queue
  gate.release();
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(queued, 50);
  // After the stop only the sync subscribers are called.
  bus.publish(Event::line("info", "поздно"));
  EXPECT_EQ(synced, 51);
  EXPECT_EQ(queued, 50);
}
