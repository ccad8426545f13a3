// The buyer questionnaire in the order's chat: questions one by one, re-asks, the hand-over to the seller, service
// phrases switched off, and a second order from the same chat.
#include "base/text.h"
#include "orders_fixture.h"

using namespace zf;
using namespace zf::testing;

namespace {

// One field of each kind, asked in this order. Only the login is required. It has no type and is
// treated as free text.
const Json FORM = {{{"key", "login"}, {"label", "Логин"}, {"required", true}, {"placeholder", "nick123"}},
                   {{"key", "region"}, {"label", "Регион"}, {"type", "select"}, {"options", {"EU", "US"}}},
                   {{"key", "count"}, {"label", "Сколько"}, {"type", "number"}, {"min", 1}, {"max", 10}},
                   {{"key", "gift"}, {"label", "Упаковать"}, {"type", "checkbox"}}};

}  // namespace

// The engine is not started here, so that a test can change settings first. Each test calls
// start() itself.
struct Questionnaire : OrdersFixture {
  std::string pid;
  void SetUp() override {
    // The base set-up comes first, because everything below uses the store, state and sandbox it
    // prepares.
    OrdersFixture::SetUp();
    skip_baseline();
    pid = product({{"title", "Буст"},
                   {"kind", "text"},
                   {"text", "Логин {login}, регион {region}, {count} шт., упаковка {gift}"},
                   {"form", FORM}});
    map("буст", "local:" + pid);
    // Without this setting an order with an unfilled form goes straight to the seller with "нужна
    // анкета покупателя".
    store->set("questionnaire_in_chat", true);
  }
  // The buyer answers and the worker's next message in the chat arrives.
  void answer(const std::string& buyer, const std::string& node, const std::string& text, const std::string& expect) {
    // The earlier count matters when the same text comes twice. A second "Не понял ответ. Регион?"
    // must raise it from 1 to 2, while a plain search would be satisfied by the first.
    size_t before = said(node, expect);
    buyer_says(buyer, text);
    // A failed assertion here leaves only this helper, so the calling test goes on to its next
    // line.
    ASSERT_TRUE(eventually([&] { return said(node, expect) > before; })) << text << " → " << expect;
  }
};

TEST_F(Questionnaire, AllAnswersLeadToDelivery) {
  start();
  Json o = pay("Буст рейтинга", "Quinn");
  std::string node = o["node"];
  ASSERT_TRUE(wait_text(node, "Спасибо за заказ! Чтобы выполнить его, уточню 4 детали.\n\nЛогин?\nНапример: nick123"));
  EXPECT_EQ(worker().snapshot()["questionnaires"], 1);
  EXPECT_TRUE(eventually([&] { return journal_with("ask", "Опрос по заказу " + o["id"].get<std::string>() + " начат (4 вопросов)") == 1; }));

  // The answer is trimmed, as the final text shows "quinn_main" without spaces. A select question
  // lists its options by number.
  answer("Quinn", node, "  quinn_main  ", "Регион?\nОтветьте номером или словом: 1) EU; 2) US");
  // An option is recognised inside a longer sentence, so this counts as US.
  answer("Quinn", node, "сервер US пожалуйста", "Сколько?\nОдним числом, от 1 до 10.");
  // Zero is a number but lies below the minimum of 1, so the same question is asked again and no
  // answer is stored.
  answer("Quinn", node, "0", "Не понял ответ. Сколько?");
  // The comma is read as a decimal point and the word after it is ignored, giving 5.5, which is
  // within 1 to 10.
  answer("Quinn", node, "5,5 штук", "Упаковать?\nОтветьте «да» или «нет».");
  answer("Quinn", node, "Да", "Логин quinn_main, регион US, 5.5 шт., упаковка True" + FOOTER);
  EXPECT_EQ(said(node, "Спасибо! Готовлю заказ — это займёт до минуты."), 1u);
  EXPECT_EQ(worker().snapshot()["questionnaires"], 0);
  EXPECT_FALSE(pending_of(o["id"]).has_value());
  // Answers never reached the keyword replies.
  EXPECT_EQ(journal_with("reply", "Ответили в чат " + node), 0u);
}

TEST_F(Questionnaire, HandOverAfterTheThirdFailureOrAQuestion) {
  start();
  struct Case {
    std::string buyer;
    std::vector<std::string> wrong;  // answers to the region question; the last one hands the order over
  };
  // Rita fails three times and is handed over on the third. Ruth's single answer is a question,
  // which hands over at once with no second try.
  for (auto& c : std::vector<Case>{{"Rita", {"Азия", "Африка", "Антарктида"}}, {"Ruth", {"а какие есть?"}}}) {
    SCOPED_TRACE(c.buyer);
    Json o = pay("Буст", c.buyer);
    std::string node = o["node"];
    ASSERT_TRUE(wait_text(node, "Логин?"));
    answer(c.buyer, node, "login_" + c.buyer, "Регион?");
    // Sends all but the last wrong answer. That is two for Rita and none for Ruth, whose list has
    // one entry.
    for (size_t i = 0; i + 1 < c.wrong.size(); ++i) answer(c.buyer, node, c.wrong[i], "Не понял ответ. Регион?");
    answer(c.buyer, node, c.wrong.back(), "Передал продавцу — он ответит вам лично.");
    EXPECT_EQ(said(node, "Не понял ответ. Регион?"), c.wrong.size() - 1);
    ASSERT_TRUE(wait_pending(o["id"]));
    auto item = pending_of(o["id"]).value();
    EXPECT_EQ(item["reason"], "покупатель отвечает не по форме");
    EXPECT_EQ(item["product_slug"], "local:" + pid);
    // What was answered before the hand-over goes to the seller with the order, so the buyer need
    // not repeat it.
    EXPECT_EQ(item["form"], Json({{"login", "login_" + c.buyer}}));
    EXPECT_TRUE(eventually([&] {
      return notes_with("Нужна ваша помощь / Заказ " + o["id"].get<std::string>() + ": покупатель отвечает не по форме") == 1 &&
             journal_with("warn", "Опрос по заказу " + o["id"].get<std::string>() + " остановлен") == 1;
    }));
  }
}

TEST_F(Questionnaire, SkipWordsOnOptionalAndRequiredFields) {
  start();
  Json o = pay("Буст", "Sam");
  std::string node = o["node"];
  ASSERT_TRUE(wait_text(node, "Логин?"));
  answer("Sam", node, "-", "Регион?");  // a required text field takes "-" as the answer
  answer("Sam", node, "пропустить", "Сколько?");
  answer("Sam", node, "skip", "Упаковать?");
  // Skipped select and number fields become empty strings, which leaves the gaps in the text. A
  // skipped checkbox becomes False instead.
  answer("Sam", node, "-", "Логин -, регион ,  шт., упаковка False");
}

TEST_F(Questionnaire, ServicePhrasesOff) {
  store->set("service_msgs", false);
  start();
  Json o = pay("Буст", "Quiet");
  std::string node = o["node"];
  ASSERT_TRUE(wait_text(node, "Логин?"));
  answer("Quiet", node, "q", "Регион?");
  // The option is chosen by its number: 1 stands for the first one, EU.
  answer("Quiet", node, "1", "Сколько?");
  answer("Quiet", node, "2", "Упаковать?");
  answer("Quiet", node, "нет", "Логин q, регион EU, 2 шт., упаковка False");
  // The whole chat is compared, so any introduction, thanks or footer would fail the test. The
  // questions, with their hints, and the product's own text are still sent.
  EXPECT_EQ(seller_texts(node),
            (std::vector<std::string>{"Логин?\nНапример: nick123", "Регион?\nОтветьте номером или словом: 1) EU; 2) US",
                                      "Сколько?\nОдним числом, от 1 до 10.", "Упаковать?\nОтветьте «да» или «нет».",
                                      "Логин q, регион EU, 2 шт., упаковка False"}));

  Json p = pay("Буст", "Silent");
  ASSERT_TRUE(wait_text(p["node"], "Логин?"));
  answer("Silent", p["node"], "s", "Регион?");
  // A question in place of an answer hands the order over, this time without telling the buyer.
  buyer_says("Silent", "где мой заказ?");
  ASSERT_TRUE(wait_pending(p["id"]));
  // Leaves time for an unwanted phrase to arrive before its absence is checked.
  settle();
  EXPECT_EQ(said(p["node"], "Передал продавцу"), 0u);
}

TEST_F(Questionnaire, ANewerOrderFromTheSameChatKeepsTheEarlierOneForTheSeller) {
  start();
  Json first = pay("Буст", "Twice");
  ASSERT_TRUE(wait_text(first["node"], "Логин?"));
  answer("Twice", first["node"], "twice_login", "Регион?");
  Json second = pay("Буст", "Twice");
  // Both orders come from one buyer and share a chat, so an answer there could belong to either.
  // Only one questionnaire can run in it.
  ASSERT_EQ(first["node"], second["node"]);
  ASSERT_TRUE(wait_pending(first["id"]));
  auto item = pending_of(first["id"]).value();
  // The reason names the order that pushed this one out, so the seller can see why the questions
  // stopped.
  EXPECT_NE(json::str(item, "reason").find("новым заказом " + second["id"].get<std::string>()), std::string::npos)
      << item["reason"];
  EXPECT_EQ(item["form"], Json({{"login", "twice_login"}}));
  EXPECT_EQ(item["product_slug"], "local:" + pid);
  // The newer order's questionnaire runs from its first question.
  ASSERT_TRUE(eventually([&] { return said(first["node"], "Логин?") == 2; }));
  // The new questionnaire replaces the old one and is not added to it.
  EXPECT_EQ(worker().snapshot()["questionnaires"], 1);
}

TEST_F(Questionnaire, PluralOfTheIntroduction) {
  start();
  struct Case {
    size_t fields;
    std::string word;
  };
  // The form of the word follows Russian plural rules: 1, 3 and 5 each need a different one. 11 is
  // the exception, taking the form of 5 although it ends in 1.
  for (auto& c : std::vector<Case>{{1, "1 деталь"}, {3, "3 детали"}, {5, "5 деталей"}, {11, "11 деталей"}}) {
    SCOPED_TRACE(c.fields);
    Json form = Json::array();
    // The fields have only a key, which then serves as the question text, so the first question is
    // "f0?" with no hint.
    for (size_t i = 0; i < c.fields; ++i) form.push_back({{"key", "f" + std::to_string(i)}});
    std::string id = product({{"title", "Поля"}, {"kind", "text"}, {"form", form}});
    // The closing # keeps the patterns apart. Without it "поля #1" would also be found in "Поля
    // #11#", and the wrong form could be used.
    std::string title = "Поля #" + std::to_string(c.fields) + "#";
    map(utf8::lower(title), "local:" + id);
    Json o = pay(title, "Plural" + std::to_string(c.fields));
    ASSERT_TRUE(wait_text(o["node"], "уточню " + c.word + ".\n\nf0?"));
  }
}
