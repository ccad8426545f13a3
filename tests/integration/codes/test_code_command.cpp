// The code command in the sandbox's chats: codes within the access window, the grant deciding the product, commands
// that are prefixes of each other, secrets that do not decode, and mail codes from a real IMAP server (dovecot).
#include <set>

#include "../orders/orders_fixture.h"
#include "base/text.h"
#include "engine/code_command.h"
#include "engine/codes.h"
#include "tests/integration/mail/dovecot.h"
#include "tests/unit/engine/mails.h"

using namespace zf;
using namespace zf::testing;

namespace {

constexpr const char* TOTP_A = "JBSWY3DPEHPK3PXP";
constexpr const char* STEAM_B = "cnOgv/KdpLoP6Nbh0GMkXkPXALQ=";

struct CodeCommand : OrdersFixture {
  double now() { return combine->options().clock->now(); }
  void grant(const std::string& buyer, const std::string& pid, double until) {
    Json access = state->get("code_access:" + aid, Json::object());
    access[utf8::lower(buyer)] = {{"pid", pid}, {"until", until}, {"order", "ORDER123"}};
    state->set("code_access:" + aid, access);
  }
  // The code the buyer got for a command written now, or "" after 10 s; every code of the product's secret between
  // the command and the answer is a right one.
  std::string ask(const std::string& buyer, const std::string& command) {
    size_t before = said(node_of(buyer), "Ваш код: ");
    std::string node = buyer_says(buyer, command);
    if (!eventually([&] { return said(node, "Ваш код: ") > before; })) return "";
    for (auto& t : seller_texts(node))
      if (t.starts_with("Ваш код: ")) last_answer = t;
    return last_answer.substr(std::string("Ваш код: ").size(), last_answer.find('\n') - std::string("Ваш код: ").size());
  }
  std::set<std::string> codes_between(const std::string& secret, bool steam, double from, double to) {
    std::set<std::string> out;
    for (double t = from - 30; t <= to + 30; t += 30) out.insert(codes::totp(secret, t, 6, 30, steam));
    return out;
  }
  std::string last_answer;
};

TEST_F(CodeCommand, CodeWithinTheWindowAndTheNoAccessPhraseOnceItEnded) {
  start();
  std::string a = product({{"title", "Вход в аккаунт"}, {"kind", "code"}, {"totp_secret", TOTP_A}});
  map("Steam вход", "local:" + a);
  Json paid = pay("Steam вход", "Коля");
  std::string node = json::str(paid, "node");
  ASSERT_TRUE(wait_text(node, "напишите сюда команду !код (работает 24 ч)"));

  double from = now();
  std::string code = ask("Коля", "  !КОД пожалуйста");
  double to = now();
  ASSERT_FALSE(code.empty());
  EXPECT_TRUE(codes_between(TOTP_A, false, from, to).count(code)) << code;
  EXPECT_EQ(last_answer, "Ваш код: " + code + "\nКод действует около минуты — не успели, отправьте команду ещё раз.");
  ASSERT_TRUE(eventually([&] { return journal_with("reply", "Выдали код по команде для Коля («Вход в аккаунт»)") == 1; }));

  grant("Коля", a, now() - 1);  // the window ended a second ago
  buyer_says("Коля", "!код");
  ASSERT_TRUE(wait_text(node, CODE_NO_ACCESS));
  ASSERT_TRUE(eventually([&] { return journal_with("ask", "Коля просит код без доступа") == 1; }));
  EXPECT_EQ(said(node, "Ваш код: "), 1u);

  // Without service phrases the refusal is silent, and the code comes alone.
  set("service_msgs", false);
  buyer_says("Коля", "!код");
  ASSERT_TRUE(eventually([&] { return journal_with("ask", "Коля просит код без доступа") == 2; }));
  grant("Коля", a, now() + 3600);
  code = ask("Коля", "!код");
  EXPECT_EQ(last_answer, "Ваш код: " + code);
  EXPECT_EQ(said(node, CODE_NO_ACCESS), 1u);
}

TEST_F(CodeCommand, TheGrantDecidesTheProductWhateverCommandMatches) {
  start();
  std::string a = product({{"title", "A"}, {"kind", "code"}, {"code_command", "!код"}, {"totp_secret", TOTP_A}});
  std::string b = product(
      {{"title", "B"}, {"kind", "code"}, {"code_kind", "steam"}, {"code_command", "!код2"}, {"totp_secret", STEAM_B}});
  grant("Аня", a, now() + 3600);
  grant("Боря", b, now() + 3600);

  // "!код2" starts with both commands; Аня's access is to A, so she gets A's six digits.
  double from = now();
  std::string code = ask("Аня", "!код2");
  EXPECT_TRUE(codes_between(TOTP_A, false, from, now()).count(code)) << code;
  EXPECT_EQ(code.size(), 6u);
  ASSERT_TRUE(eventually([&] { return journal_with("reply", "Выдали код по команде для Аня («A»)") == 1; }));

  // Боря has B: a Steam Guard code, also when he writes A's shorter command.
  from = now();
  code = ask("Боря", "!код2");
  EXPECT_TRUE(codes_between(STEAM_B, true, from, now()).count(code)) << code;
  from = now();
  code = ask("Боря", "!код");
  EXPECT_TRUE(codes_between(STEAM_B, true, from, now()).count(code)) << code;
  EXPECT_TRUE(eventually([&] { return journal_with("reply", "Выдали код по команде для Боря («B»)") == 2; }));

  // A message that is no command goes on to the auto-replies.
  std::string node = buyer_says("Аня", "привет");
  ASSERT_TRUE(wait_text(node, HELLO_REPLY));
}

TEST_F(CodeCommand, UndecodableSteamSecretBecomesAQuestionForTheSeller) {
  start();
  std::string c = product(
      {{"title", "C"}, {"kind", "code"}, {"code_kind", "steam"}, {"code_command", "!steam"}, {"totp_secret", "not*base64"}});
  grant("Вера", c, now() + 3600);
  std::string node = buyer_says("Вера", "!steam");
  ASSERT_TRUE(eventually([&] { return journal_with("warn", "Код для Вера не получен: ") == 1; }));
  ASSERT_TRUE(eventually([&] { return !combine->pending().empty(); }));
  Json q = combine->pending().back();
  EXPECT_EQ(json::str(q, "reason"), CODE_FAILED_REASON);
  EXPECT_EQ(json::dump(q).find("not*base64"), std::string::npos);
  settle();
  EXPECT_TRUE(seller_texts(node).empty());
}

TEST_F(CodeCommand, MailCodesFromARealMailbox) {
  Dovecot server;
  ZF_START_DOVECOT(server, dir.path);
  start();
  Json imap = {{"host", "127.0.0.1"}, {"port", server.plain_port}, {"ssl", false},       {"user", server.user},
               {"password", server.password}, {"folder", ""},     {"from_filter", ""}, {"subject_filter", ""}};
  std::string m = product({{"title", "Почта"}, {"kind", "code"}, {"code_kind", "mail"}, {"code_command", "!почта"},
                           {"imap", imap}});
  EXPECT_NE(json::str(store->local_product(m)->at("imap"), "password"), server.password);  // sealed
  grant("Гена", m, now() + 3600);

  // No mail yet.
  std::string node = buyer_says("Гена", "!почта");
  ASSERT_TRUE(wait_text(node, CODE_NO_MAIL));
  ASSERT_TRUE(eventually([&] { return journal_with("ask", "Гена: письма с кодом нет") == 1; }));

  server.deliver(mail_of(sample_mails()[4], now() - 60));  // windows-1251
  EXPECT_EQ(ask("Гена", "!почта"), "6631");

  // A password the server refuses: a question for the seller, nothing for the buyer.
  imap["password"] = "wrong-password";
  imap["ssl"] = false;
  Json p = *store->local_product(m);
  p["imap"] = imap;
  store->save_local_product(p);
  size_t answers = seller_texts(node).size();
  buyer_says("Гена", "!почта");
  ASSERT_TRUE(eventually([&] { return journal_with("warn", "Код для Гена не получен: ") == 1; }));
  ASSERT_TRUE(eventually([&] { return !combine->pending().empty(); }));
  EXPECT_EQ(json::str(combine->pending().back(), "reason"), CODE_FAILED_REASON);
  settle();
  EXPECT_EQ(seller_texts(node).size(), answers);
  for (auto& e : journal->recent(2000)) EXPECT_EQ(json::dump(e).find("wrong-password"), std::string::npos);
}

}  // namespace
