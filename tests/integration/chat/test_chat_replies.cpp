// How the worker answers buyers in the sandbox's chats: which message gets a reply, greetings, the status command,
// wake-up calls, the blacklist, the seller's own writing, and the throttle with its delayed queue.
#include "chat_fixture.h"

using namespace zf;
using namespace zf::testing;

using ChatReplies = ChatFixture;

TEST_F(ChatReplies, StarterRuleAnswersOnceAndOnlyTheLastMessageOfABatch) {
  start();
  std::string node = buyer_says("Новичок", "привет");
  ASSERT_TRUE(eventually([&] { return !seller_texts(node).empty(); }));
  settle();
  EXPECT_EQ(seller_texts(node), std::vector<std::string>{HELLO_REPLY});
  EXPECT_EQ(journal_with("reply", "Ответили в чат " + node + ": Здравствуйте!"), 1u);
  EXPECT_EQ(notes_with("Новое сообщение на FunPay / Новичок: привет"), 1u);
  EXPECT_EQ(events("message", node), 1u);

  // Two messages that arrive together get one reply, to the later one.
  std::string pair = buyer_batch("Пара", {"привет", "а сколько ждать выдачи?"});
  ASSERT_TRUE(eventually([&] { return !seller_texts(pair).empty(); }));
  settle();
  EXPECT_EQ(seller_texts(pair), std::vector<std::string>{WAIT_REPLY});
  EXPECT_EQ(journal_with("msg", "Пара: привет"), 0u);
  EXPECT_EQ(journal_with("msg", "Пара: а сколько ждать выдачи?"), 1u);
  EXPECT_EQ(worker().counters().replied.load(), 2);

  // The program's own replies never start the seller's pause.
  EXPECT_EQ(journal_with("info", "пишут с сайта"), 0u);
  // Handled messages are remembered across restarts.
  auto seen = state->get("seen_msgs:" + aid);
  ASSERT_TRUE(seen.contains(pair));
}

TEST_F(ChatReplies, SellerWritingByHandPausesTheChatButNotInANewOne) {
  start();
  std::string demo = node_of("Покупатель_1");  // known since the baseline
  seller_says(demo, "Сейчас посмотрю");
  const std::string pause_line = "В чате " + demo + " пишут с сайта — автоответ в нём на паузе 10 мин";
  ASSERT_TRUE(eventually([&] { return journal_with("info", pause_line) == 1; }));
  EXPECT_TRUE(state->get("seller_seen_at").is_number());

  buyer_says("Покупатель_1", "привет");
  handled("Покупатель_1: продавец ведёт чат сам — не отвечаем");
  seller_says(demo, "Ещё одно от руки");  // the pause runs: no second journal line
  settle();
  settle();
  EXPECT_EQ(journal_with("info", pause_line), 1u);
  EXPECT_EQ(seller_texts(demo), (std::vector<std::string>{"Сейчас посмотрю", "Ещё одно от руки"}));

  // In a chat the program has never seen, the seller's first words start no pause.
  std::string fresh = node_of("Новый");
  seller_says(fresh, "Добрый день! Чем помочь?");
  settle();
  buyer_says("Новый", "привет");
  ASSERT_TRUE(eventually([&] { return seller_texts(fresh).size() == 2; }));
  EXPECT_EQ(seller_texts(fresh)[1], HELLO_REPLY);
  EXPECT_EQ(journal_with("info", "В чате " + fresh + " пишут с сайта"), 0u);
}

TEST_F(ChatReplies, GreetingWithItsCooldownAndOnlyNew) {
  set("greeting_on", true);
  set("greeting_text", "Добро пожаловать, $username!");
  start();
  const double DAY = 86400;
  auto now = [&] { return combine->options().clock->now(); };
  struct Case {
    const char* buyer;
    double cooldown_days;
    bool only_new;
    double greeted_days_ago;  // < 0: never greeted
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      // A greeting and a keyword reply for the same first message.
      {"Гость1", 30, false, -1, "привет", {"Добро пожаловать, Гость1!", HELLO_REPLY}},
      {"Гость2", 0, false, 10, "ау", {}},                               // cool-down 0: once ever
      {"Гость3", 2, false, 3, "ау", {"Добро пожаловать, Гость3!"}},    // older than the cool-down
      {"Гость4", 2, false, 1, "ау", {}},                               // within it
      {"Гость5", 30, true, -1, "ау", {"Добро пожаловать, Гость5!"}},   // only new: a new chat
  };
  for (auto& c : cases) {
    set("greeting_cooldown_days", c.cooldown_days);
    set("greeting_only_new", c.only_new);
    std::string node = node_of(c.buyer);
    if (c.greeted_days_ago >= 0) {
      Json g = state->get("greeted:" + aid, Json::object());
      g[node] = now() - c.greeted_days_ago * DAY;
      state->set("greeted:" + aid, g);
    }
    buyer_says(c.buyer, c.text);
    handled(std::string(c.buyer) + ": " + c.text);
    settle();
    EXPECT_EQ(seller_texts(node), c.want) << c.buyer;
  }
  EXPECT_EQ(journal_with("reply", "Поприветствовали Гость1"), 1u);

  // Only new: a chat known before (the demo's, from the baseline) is not greeted.
  std::string demo = node_of("Покупатель_1");
  buyer_says("Покупатель_1", "ау");
  handled("Покупатель_1: ау");
  settle();
  EXPECT_TRUE(seller_texts(demo).empty());

  // Cool-down 0: greeting another chat drops records older than two days, so that chat may be greeted again.
  set("greeting_only_new", false);
  set("greeting_cooldown_days", 0);
  std::string old_chat = node_of("Гость2");
  Json g = state->get("greeted:" + aid);
  g[old_chat] = now() - 3 * DAY;
  state->set("greeted:" + aid, g);
  std::string other = buyer_says("Гость6", "ау");
  ASSERT_TRUE(eventually([&] { return seller_texts(other).size() == 1; }));
  EXPECT_FALSE(state->get("greeted:" + aid).contains(old_chat));
  EXPECT_TRUE(state->get("greeted:" + aid).contains(other));
  buyer_says("Гость2", "снова я");
  ASSERT_TRUE(eventually([&] { return seller_texts(old_chat).size() == 1; }));
  EXPECT_EQ(seller_texts(old_chat)[0], "Добро пожаловать, Гость2!");
}

TEST_F(ChatReplies, StatusKeyword) {
  start();
  struct Case {
    const char* buyer;
    const char* status_text;
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      // Capitals and words after the keyword; the status reply ends the handling (no keyword reply).
      {"Статус1", "На связи до 22:00, $username", "#СТАТУС ты тут? привет", {"На связи до 22:00, Статус1"}},
      {"Статус2", "   ", "#status привет", {}},  // no status text: nothing at all
      {"Статус3", "На связи", "#статусы привет", {HELLO_REPLY}},  // another first word: an ordinary message
  };
  for (auto& c : cases) {
    set("status_text", c.status_text);
    std::string node = buyer_says(c.buyer, c.text);
    handled(std::string(c.buyer) + ": " + c.text);
    settle();
    EXPECT_EQ(seller_texts(node), c.want) << c.buyer;
  }
  EXPECT_EQ(journal_with("reply", "Статус по команде для Статус1"), 1u);
}

TEST_F(ChatReplies, WakeUpCallWithThePriceFloorAndItsRepeatWindow) {
  // Earlier sales in the ledger: 5 ₽ from one buyer, $50 (4500 ₽ at the default rate) from another.
  state->set("ledger:" + aid, {{"A1", {{"t", 1}, {"price", 5}, {"cur", "₽"}, {"buyer", "Скупой"}, {"status", "Закрыт"}}},
                               {"A2", {{"t", 1}, {"price", 50}, {"cur", "$"}, {"buyer", "щедрый"}, {"status", "Закрыт"}}}});
  set("wake_min_price", 1000);
  start();

  std::string cheap = buyer_says("Скупой", "!Разбудить привет");
  handled("Скупой: !Разбудить привет");
  settle();
  EXPECT_EQ(journal_with("info", "Скупой: побудка ниже порога (5 < 1000 ₽) — молчим"), 1u);
  EXPECT_TRUE(seller_texts(cheap).empty());  // taken: no keyword reply either
  EXPECT_EQ(journal_with("ask", ""), 0u);
  EXPECT_EQ(events("wake", cheap), 0u);

  std::string rich = buyer_says("Щедрый", "  !разбудить срочно нужен ключ");
  ASSERT_TRUE(eventually([&] { return journal_with("ask", "Щедрый зовёт вас: ") == 1; }));
  settle();
  EXPECT_EQ(notes_with("🔔 ПОБУДКА: покупатель зовёт / Щедрый: "), 1u);
  EXPECT_EQ(windows.load(), 1);
  ASSERT_EQ(events("wake", rich), 1u);
  {
    std::lock_guard lk(remote->mu);
    for (auto& [kind, data] : remote->events)
      if (kind == "wake") {
        EXPECT_EQ(data["price"], 4500);
      }
  }
  EXPECT_TRUE(state->get("wake_at").contains(rich));
  // Again within 600 s: swallowed silently.
  buyer_says("Щедрый", "!разбудить ну же привет");
  handled("Щедрый: !разбудить ну же привет");
  settle();
  EXPECT_EQ(journal_with("ask", ""), 1u);
  EXPECT_EQ(windows.load(), 1);
  EXPECT_TRUE(seller_texts(rich).empty());
}

TEST_F(ChatReplies, BlacklistedBuyerIsOnlyJournalled) {
  set("blacklist", Json::array({{{"name", " spammer "}}}));
  start();
  std::string node = buyer_says("Spammer", "привет");
  handled("Spammer: привет (в ЧС)");
  buyer_says("Spammer", "!разбудить");
  handled("Spammer: !разбудить (в ЧС)");
  settle();
  EXPECT_TRUE(seller_texts(node).empty());
  EXPECT_EQ(notes_with("Spammer"), 0u);
  EXPECT_EQ(events("message", node), 0u);
  EXPECT_EQ(journal_with("ask", ""), 0u);
}

TEST_F(ChatReplies, ThrottleSameTextAndFlood) {
  Json rules = Json::array({{{"keywords", {"вопрос"}}, {"reply", "Ответ на «$message_text»"}, {"enabled", true}},
                            {{"keywords", {"привет"}}, {"reply", "Привет!"}, {"enabled", true}},
                            {{"keywords", {"выключено"}}, {"reply", "не должно уйти"}, {"enabled", false}}});
  set("autoreplies", rules);
  start();
  // The same rule twice within 120 s: the same text goes out once.
  std::string node = buyer_says("Повтор", "привет");
  ASSERT_TRUE(eventually([&] { return seller_texts(node).size() == 1; }));
  buyer_says("Повтор", "привет ещё раз");
  handled("Повтор: привет ещё раз");
  buyer_says("Повтор", "выключено");
  handled("Повтор: выключено");
  settle();
  EXPECT_EQ(seller_texts(node), std::vector<std::string>{"Привет!"});

  // Seven different replies in one chat within ten minutes: the seventh is not sent.
  std::string flood = node_of("Флуд");
  for (int i = 1; i <= 7; ++i) {
    std::string text = "вопрос " + std::to_string(i);
    buyer_says("Флуд", text);
    handled("Флуд: " + text);
    if (i < 7) {
      ASSERT_TRUE(eventually([&] { return seller_texts(flood).size() == static_cast<size_t>(i); })) << i;
    }
  }
  settle();
  // Every queued reply has gone out by now (6 s apart, the last due well before this).
  ASSERT_TRUE(eventually([&] { return journal_with("reply", "в чат " + flood) == 6; }));
  settle();
  auto got = seller_texts(flood);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[5], "Ответ на «вопрос 6»");
}

TEST_F(ChatReplies, ReplyDueSoonAfterAnotherWaitsForTheGap) {
  // Ten times faster than real, so the 6 s gap is 0.6 s here and polls (3 to 4.5 s) come well inside it.
  set("poll_seconds", 3);
  start(fast_options(10));
  std::string node = buyer_says("Спешащий", "привет");
  ASSERT_TRUE(eventually([&] { return seller_texts(node).size() == 1; }));
  buyer_says("Спешащий", "сколько ждать?");
  ASSERT_TRUE(eventually([&] { return seller_texts(node).size() == 2; }));
  auto at = seller_times(node);
  EXPECT_GE(at[1] - at[0], 0.5);  // the second is due 6 s after the first one's due time
  EXPECT_LT(at[1] - at[0], 1.5);
  EXPECT_EQ(seller_texts(node)[1], WAIT_REPLY);
}

TEST_F(ChatReplies, DelayedReplyIsDroppedWhenTheSellerTakesOver) {
  EngineOptions o = fast_options(10);
  o.REPLY_GAP = 30;  // room for the seller to write while the reply waits
  set("poll_seconds", 3);
  start(o);
  std::string node = buyer_says("Ждущий", "привет");
  ASSERT_TRUE(eventually([&] { return seller_texts(node).size() == 1; }));
  buyer_says("Ждущий", "сколько ждать?");
  handled("Ждущий: сколько ждать?");
  seller_says(node, "Отвечу сам");
  ASSERT_TRUE(eventually(
      [&] { return journal_with("msg", "Отложенный ответ в чат " + node + " снят: продавец ведёт чат сам") == 1; }));
  EXPECT_EQ(seller_texts(node), (std::vector<std::string>{HELLO_REPLY, "Отвечу сам"}));
}
