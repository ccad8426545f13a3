// AI replies through the hub simulation, rich sending (parts, pauses, pictures, refusals) and what a buyer is
// viewing, against the sandbox.
#include <thread>

#include "base/files.h"
#include "chat_fixture.h"
#include "engine/lots.h"

using namespace zf;
using namespace zf::testing;

using ChatSend = ChatFixture;

TEST_F(ChatSend, AiAnswersQueuesQuestionsAndGoesQuietOnLimits) {
  set("ai_reply", true);
  set("ai_notes", "Выдача за 5 минут");
  hub_sim.push_ai_reply({{"confident", true}, {"reply", "Да, ключ в наличии."}, {"reason", ""}});
  hub_sim.push_ai_reply({{"confident", false}, {"reply", "может быть"}, {"reason", "не знаю цену"}});
  hub_sim.push_ai_reply({{"confident", false}, {"reply", ""}, {"reason", ""}});
  start();

  std::string sure = buyer_says("Ии1", "есть ключ от Hades?");
  ASSERT_TRUE(eventually([&] { return !seller_texts(sure).empty(); }));
  EXPECT_EQ(seller_texts(sure), std::vector<std::string>{"Да, ключ в наличии."});
  EXPECT_TRUE(eventually([&] { return journal_with("reply", "ИИ ответил в чат " + sure + ": Да, ключ в наличии.") == 1; }));
  auto reqs = hub_sim.ai_requests();
  ASSERT_EQ(reqs.size(), 1u);
  const Json& body = reqs[0]["body"];
  EXPECT_EQ(body["message"], "есть ключ от Hades?");
  EXPECT_EQ(body["buyer"], "Ии1");
  EXPECT_EQ(body["chat_key"], sure);
  EXPECT_EQ(body["notes"], "Выдача за 5 минут");
  EXPECT_EQ(body["lot"], "");
  EXPECT_EQ(body["history"], Json::array({{{"author", "buyer"}, {"text", "есть ключ от Hades?"}}}));

  // Not confident: nothing to the buyer, one question for the chat (a newer one replaces it).
  std::string unsure = buyer_says("Ии2", "а скидку дадите на опт?");
  handled("Ии2: а скидку дадите на опт?");
  buyer_says("Ии2", "ну так что по опту?");
  handled("Ии2: ну так что по опту?");
  settle();
  EXPECT_TRUE(seller_texts(unsure).empty());
  int questions = 0;
  for (auto& item : combine->pending())
    if (json::str(item, "kind") == "question" && json::str(item, "node") == unsure) {
      ++questions;
      EXPECT_EQ(item["text"], "ну так что по опту?");
      EXPECT_EQ(item["reason"], "нужен ответ продавца");
      EXPECT_EQ(item["order"]["id"], "chat:" + unsure);
    }
  EXPECT_EQ(questions, 1);
  EXPECT_EQ(hub_sim.ai_requests().back()["body"]["history"].size(), 2u);
}

TEST_F(ChatSend, AiLimitsAreQuietWithOneNoticeAnHourForAllAccounts) {
  auto second = sb.market().add_account({{"name", "SecondSeller"}});
  std::string aid2 = store->add_account("Second", second["golden_key"].get<std::string>())["id"];
  set("ai_reply", true);
  for (const char* code : {"ai_day_limit", "ai_budget", "boom"}) hub_sim.push_ai_reply({{"error", code}});
  start();
  ASSERT_TRUE(eventually([&] { return combine->worker(aid2) && combine->worker(aid2)->status() == "running"; }));

  std::string a = buyer_says("Лимит1", "что по цене?");
  handled("Лимит1: что по цене?");
  std::string b = sb.market().buyer_message({{"seller", second["user_id"]}, {"buyer", "Лимит2"}, {"text", "а цена?"}})["node"];
  handled("Лимит2: а цена?");
  settle();
  EXPECT_EQ(journal_with("warn", "ИИ-ответчик на паузе: "), 1u);
  EXPECT_EQ(hub_sim.ai_requests().size(), 2u);
  // Another failure is reported as such.
  buyer_says("Лимит1", "алло, что по цене?");
  ASSERT_TRUE(eventually([&] { return journal_with("warn", "ИИ-ответчик не ответил: ") == 1; }));
  settle();
  EXPECT_TRUE(seller_texts(a).empty());
  for (auto& item : combine->pending()) EXPECT_NE(json::str(item, "kind"), "question");
  (void)b;
}

TEST_F(ChatSend, RichSendingPartsPicturesAndRefusals) {
  std::filesystem::create_directories(dir / "images");
  files::atomic_write(dir / "images" / "thanks.png", std::string("\x89PNG\r\n\x1a\n", 8) + "picture-bytes");
  start();
  std::string node = buyer_says("Получатель", "ок");
  handled("Получатель: ок");
  auto& w = worker();
  auto uploads = [&] {
    size_t n = 0;
    for (auto& e : request_log())
      if (e["path"] == "/file/addChatImage") ++n;
    return n;
  };

  // Called from this thread, as the local API does: parts in order, the picture uploaded once and then reused.
  EXPECT_TRUE(w.outbox().send_rich(node, "Спасибо за покупку!$new$photo=thanks.png $sleep=2 Заходите ещё"));
  EXPECT_TRUE(w.outbox().send_rich(node, "$photo=thanks.png"));
  auto got = seller_texts(node);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "Спасибо за покупку!");
  EXPECT_EQ(got[1].rfind("[img ", 0), 0u);
  EXPECT_EQ(got[2], "Заходите ещё");
  EXPECT_EQ(got[3], got[1]);
  EXPECT_EQ(uploads(), 1u);
  EXPECT_TRUE(state->get("photo_ids:" + aid).contains("thanks.png"));
  // A chat file id is used directly.
  std::string id = got[1].substr(5, got[1].size() - 6);
  EXPECT_TRUE(w.outbox().send_rich(node, "$photo=" + id));
  EXPECT_EQ(seller_texts(node).back(), got[1]);

  // A missing picture: warned, the rest still goes; a text of only that picture sends nothing.
  EXPECT_TRUE(w.outbox().send_rich(node, "До $photo=missing.png после"));
  EXPECT_EQ(journal_with("warn", "Картинка «missing.png» не отправилась в чат " + node), 1u);
  EXPECT_FALSE(w.outbox().send_rich(node, "$photo=missing.png"));
  EXPECT_FALSE(w.outbox().send_rich(node, "  $new  "));
  got = seller_texts(node);
  EXPECT_EQ(std::vector<std::string>(got.end() - 2, got.end()), (std::vector<std::string>{"До", "после"}));

  // One refusal is retried after 4 s; two are reported and take the own-message count back.
  {
    auto l = sb.market().lock();
    sb.market().account(uid)->refuse_sends = 1;
  }
  EXPECT_TRUE(w.outbox().say(node, "со второго раза"));
  EXPECT_EQ(seller_texts(node).back(), "со второго раза");
  {
    auto l = sb.market().lock();
    sb.market().account(uid)->refuse_sends = 2;
  }
  settle();  // what went out so far has come back in a poll
  int64_t before = w.outbox().sent_n(node);
  EXPECT_EQ(before, 0);
  EXPECT_FALSE(w.outbox().say(node, "не уйдёт"));
  EXPECT_EQ(journal_with("warn", "Сообщение в чат " + node + " не ушло: Вы отправляете сообщения слишком часто."), 1u);
  EXPECT_EQ(w.outbox().sent_n(node), before);

  // Service phrases obey the switch; the seller's own texts do not.
  set("service_msgs", false);
  EXPECT_FALSE(w.outbox().service(node, "служебная фраза"));
  EXPECT_TRUE(w.outbox().send_rich(node, "текст продавца"));
  EXPECT_EQ(seller_texts(node).back(), "текст продавца");

  // None of these messages coming back is taken for the seller's own writing.
  settle();
  settle();
  EXPECT_EQ(journal_with("info", "В чате " + node + " пишут с сайта"), 0u);
}

TEST_F(ChatSend, PauseEndsTheSendingWhenTheWorkerStops) {
  start();
  std::string node = buyer_says("Терпеливый", "ок");
  handled("Терпеливый: ок");
  auto w = combine->worker(aid);
  std::string text = "первая";
  for (int i = 0; i < 20; ++i) text += " $sleep=60";  // 20 minutes of engine time, 12 s here
  text += " последняя";
  bool result = false;
  auto t0 = std::chrono::steady_clock::now();
  std::thread sender([&] { result = w->outbox().send_rich(node, text); });
  ASSERT_TRUE(eventually([&] { return seller_texts(node).size() == 1; }));
  combine->stop(aid);
  sender.join();
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 6.0);
  EXPECT_TRUE(result);  // the first part went out
  EXPECT_EQ(seller_texts(node), std::vector<std::string>{"первая"});
}

TEST_F(ChatSend, ViewingFillsTheVariablesAndTheQuestion) {
  // The buyer looks at the seller's own lot (title from the lots snapshot) or at another seller's offer (title from
  // its page, read once).
  std::string own_offer, other_offer;
  {
    auto l = sb.market().lock();
    for (auto& [id, lot] : sb.market().lots)
      if (lot.title() == "Ключ Hades II") own_offer = id;
    for (auto& o : sb.market().offers)
      if (o.seller == "CrystalKing") other_offer = o.offer_id;
  }
  ASSERT_FALSE(own_offer.empty());
  ASSERT_FALSE(other_offer.empty());
  set("greeting_on", true);
  set("greeting_cooldown_days", 0);
  set("greeting_text", "Вы смотрите: $viewing [{viewing_full}] $viewing_link");
  set("ai_reply", true);
  for (int i = 0; i < 3; ++i) hub_sim.push_ai_reply({{"confident", false}, {"reply", ""}, {"reason", "не уверен"}});
  start();
  // The catalogue's title of an own lot wins over the offer page's.
  combine->lots().put(aid, {LotGroup{"1", "Ключи", "", "", {LotItem{own_offer, "1", "Мой ключ Hades"}}}}, 1);
  std::string base = sb.base();
  struct Case {
    const char* buyer;
    std::string link, text;
    std::string viewing, want;
  } cases[] = {
      {"Зритель1", base + "/lots/offer?id=" + own_offer, "Steam, Ключи, Ключ Hades II", "Мой ключ Hades",
       "Вы смотрите: Мой ключ Hades [Steam, Ключи, Ключ Hades II] " + base + "/lots/offer?id=" + own_offer},
      {"Зритель2", base + "/lots/offer?id=" + other_offer, "Genshin, Кристаллы", "6480 кристаллов, Europe",
       "Вы смотрите: 6480 кристаллов, Europe [Genshin, Кристаллы] " + base + "/lots/offer?id=" + other_offer},
      {"Зритель3", "", "", "", "Вы смотрите:  []"},  // online, on no lot page
  };
  for (auto& c : cases) {
    int64_t b = user(c.buyer);
    sb.market().set_viewing({{"user_id", b}, {"online", true}, {"link", c.link}, {"text", c.text}});
    std::string node = buyer_says(c.buyer, "ау");
    ASSERT_TRUE(eventually([&] { return !seller_texts(node).empty(); })) << c.buyer;
    EXPECT_EQ(seller_texts(node)[0], c.want) << c.buyer;
    // The AI was not sure: the question carries what the buyer is viewing.
    ASSERT_TRUE(eventually([&] {
      for (auto& item : combine->pending())
        if (json::str(item, "node") == node) return true;
      return false;
    }));
    for (auto& item : combine->pending())
      if (json::str(item, "node") == node) {
        EXPECT_EQ(item["viewing"], c.viewing) << c.buyer;
      }
  }
  size_t title_reads = 0;
  for (auto& e : request_log())
    if (json::str(e, "path").starts_with("/lots/offer?id=")) ++title_reads;
  EXPECT_EQ(title_reads, 1u);  // only the other seller's offer, once
}

TEST_F(ChatSend, ChallengeInsideAChatStepReachesTheWorkerLoop) {
  std::filesystem::create_directories(dir / "images");
  files::atomic_write(dir / "images" / "hi.png", std::string("\x89PNG\r\n\x1a\n", 8) + "x");
  set("greeting_on", true);
  set("greeting_text", "$photo=hi.png Добро пожаловать!");
  start();
  // The picture upload of the greeting meets the anti-bot check.
  sb.market().add_fault({{"account", uid}, {"kind", "status"}, {"status", 403}, {"path", "/file/addChatImage"}});
  std::string node = buyer_says("Проверка", "ау");
  ASSERT_TRUE(eventually([&] { return status() == "challenge"; })) << status();
  EXPECT_EQ(journal_with("warn", "Не удалось загрузить картинку"), 0u);  // not swallowed as an upload failure
  EXPECT_TRUE(seller_texts(node).empty());
  // A resume that comes before the pause starts waiting is not seen by it: press "Продолжить" until it polls again.
  size_t n = polls();
  ASSERT_TRUE(eventually([&] {
    combine->resume(aid);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return polls() > n;
  }));
  // The greeting was recorded before sending, so it is not retried; the chat works on afterwards.
  set("greeting_on", false);
  buyer_says("Проверка", "привет");
  ASSERT_TRUE(eventually([&] { return seller_texts(node).size() == 1; }));
  EXPECT_EQ(seller_texts(node)[0], HELLO_REPLY);
}
