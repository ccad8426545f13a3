// The check of a code product from the product editor: the current one-time code, a secret that does not read, and
// the mailbox of a mail product against a real IMAP server.
#include "engine/codes.h"
#include "fixture.h"
#include "tests/integration/mail/dovecot.h"

using namespace zf;
using namespace zf::testing;

namespace {

using CodeCheck = ApiFixture;

std::string _check(const std::string& pid) { return "/api/products/local/" + pid + "/code/check"; }

TEST_F(CodeCheck, MissingAndOtherProductsAreNotFound) {
  std::string text = store->save_local_product({{"title", "Текст"}, {"kind", "text"}})["id"];
  for (auto& pid : {std::string("nosuch00"), text}) {
    Answer a = post(_check(pid));
    EXPECT_EQ(a.status, 404) << pid;
    EXPECT_EQ(a.body["error"]["code"], "no_product");
    EXPECT_EQ(a.body["error"]["message"], "Товар не найден");
  }
}

TEST_F(CodeCheck, CurrentCodeOrWhyTheSecretDoesNotRead) {
  struct Case {
    const char* kind;
    const char* secret;
    bool ok;
  } cases[] = {{"totp", "jbsw y3dp-ehpk 3pxp", true}, {"steam", "cnOgv/KdpLoP6Nbh0GMkXkPXALQ=", true},
               {"totp", "JBSWY3DP1!", false},        {"steam", "not*base64", false}};
  for (auto& c : cases) {
    std::string pid =
        store->save_local_product({{"title", "Код"}, {"kind", "code"}, {"code_kind", c.kind}, {"totp_secret", c.secret}})["id"];
    double from = combine->options().clock->now();
    Answer a = post(_check(pid));
    double to = combine->options().clock->now();
    ASSERT_EQ(a.status, 200) << c.secret;
    EXPECT_EQ(a.body["ok"], c.ok) << c.secret;
    std::string message = a.body["message"];
    EXPECT_EQ(message.find(c.secret), std::string::npos) << message;
    if (!c.ok) {
      EXPECT_TRUE(message.starts_with("секрет не читается: ")) << message;
      continue;
    }
    bool current = false;
    for (double t = from - 30; t <= to + 30; t += 30)
      current |= message == "сейчас код " + codes::totp(c.secret, t, 6, 30, std::string(c.kind) == "steam");
    EXPECT_TRUE(current) << message;
  }
  // A code product saved without a secret.
  std::string empty = store->save_local_product({{"title", "Пусто"}, {"kind", "code"}})["id"];
  EXPECT_EQ(post(_check(empty)).body["ok"], false);
}

TEST_F(CodeCheck, MailboxAnswersOrSaysWhy) {
  Dovecot server;
  ZF_START_DOVECOT(server, dir.path);
  Json imap = {{"host", "127.0.0.1"}, {"port", server.plain_port}, {"ssl", false}, {"user", server.user},
               {"password", server.password}};
  std::string pid =
      store->save_local_product({{"title", "Почта"}, {"kind", "code"}, {"code_kind", "mail"}, {"imap", imap}})["id"];
  Answer a = post(_check(pid));
  EXPECT_EQ(a.body, Json({{"ok", true}, {"message", "почта отвечает"}}));

  imap["password"] = "wrong-password";
  store->save_local_product({{"id", pid}, {"title", "Почта"}, {"kind", "code"}, {"code_kind", "mail"}, {"imap", imap}});
  a = post(_check(pid));
  EXPECT_EQ(a.body["ok"], false);
  std::string message = a.body["message"];
  EXPECT_FALSE(message.empty());
  EXPECT_LE(utf8::length(message), 200u);
  EXPECT_EQ(message.find("wrong-password"), std::string::npos);
}

}  // namespace
