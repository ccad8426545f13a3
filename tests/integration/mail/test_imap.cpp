// Mail codes against a real IMAP server (dovecot on loopback): plain and TLS, every kind of mail encoding, the
// freshness window, the From and subject filters, the last 15 mails, read-only access and refused logins.
#include <gtest/gtest.h>

#include "base/clock.h"
#include "engine/codes.h"
#include "mail/imap.h"
#include "store/secrets.h"
#include "tests/unit/engine/mails.h"
#include "tests/unit/store/tmpdir.h"
#include "dovecot.h"

namespace zf::testing {
namespace {

struct Imap : ::testing::Test {
  TmpDir dir;
  Dovecot server;
  double now = wall_now();

  void SetUp() override { ZF_START_DOVECOT(server, dir.path); }

  // The product's mailbox record as the store keeps it: the password sealed.
  Json box(bool tls, Json extra = Json::object()) {
    Json b = {{"host", "127.0.0.1"},
              {"port", tls ? server.tls_port : server.plain_port},
              {"ssl", tls},
              {"user", server.user},
              {"password", secrets::protect(server.password)},
              {"folder", ""},
              {"from_filter", ""},
              {"subject_filter", ""}};
    for (auto& [k, v] : extra.items()) b[k] = v;
    return b;
  }
  codes::MailOptions trust() { return {server.ca_file.string()}; }
  std::optional<codes::MailCode> code(const Json& b) { return codes::mail_code(b, now - codes::MAIL_WINDOW, trust()); }
  void deliver(size_t sample, double age, const std::string& from = "Steam <noreply@steampowered.com>") {
    server.deliver(mail_of(sample_mails()[sample], now - age, from));
  }
};

TEST_F(Imap, NewestMailGivesItsCodeInEveryEncodingOverPlainAndTls) {
  auto samples = sample_mails();
  for (size_t i = 0; i < samples.size(); ++i) {
    deliver(i, 60);
    bool tls = i % 2 == 1;
    auto found = code(box(tls));
    ASSERT_TRUE(found) << samples[i].name;
    EXPECT_EQ(found->code, samples[i].code) << samples[i].name << (tls ? " tls" : " plain");
    EXPECT_EQ(found->subject, samples[i].subject) << samples[i].name;
  }
  // Only looked at: no mail was marked as read.
  EXPECT_FALSE(server.any_seen());
}

TEST_F(Imap, StaleMailsAndFiltersGiveNoCode) {
  deliver(0, 20 * 60);  // 20 minutes old
  EXPECT_FALSE(code(box(false)));
  EXPECT_FALSE(code(box(true)));

  // A fresh mail whose subject the filter does not take; the older one it takes is stale.
  deliver(1, 60);
  EXPECT_FALSE(code(box(false, {{"subject_filter", "steam"}})));
  EXPECT_EQ(code(box(false, {{"subject_filter", "SIGN-IN"}}))->code, "4DKQ7");  // without case

  // A fresher mail from someone else is passed over by the From filter.
  deliver(3, 30, "Other <news@example.test>");
  EXPECT_EQ(code(box(false))->code, "902817");
  EXPECT_EQ(code(box(false, {{"from_filter", "steampowered"}}))->code, "4DKQ7");
  EXPECT_FALSE(code(box(false, {{"from_filter", "nobody@\"x\""}})));
  // A line break in a filter cannot end the command and start another one.
  EXPECT_FALSE(code(box(false, {{"from_filter", "x\r\nA1 LOGOUT"}})));
  EXPECT_EQ(code(box(false, {{"from_filter", "steam\r\npowered"}}))->code, "4DKQ7");
}

TEST_F(Imap, OnlyTheLastFifteenMailsAreRead) {
  deliver(0, 120);  // the one with a code
  SampleMail plain{"nothing", "Hello", "Content-Type: text/plain\r\n\r\nno code here\r\n", "Hello", ""};
  for (int i = 0; i < 14; ++i) server.deliver(mail_of(plain, now - 60));
  EXPECT_EQ(code(box(false))->code, "482913");  // 15th from the end
  server.deliver(mail_of(plain, now - 60));
  EXPECT_FALSE(code(box(false)));  // 16th: not read any more
}

TEST_F(Imap, CheckAndRefusedLogins) {
  EXPECT_EQ(codes::mail_check(box(false), trust()), "");
  EXPECT_EQ(codes::mail_check(box(true), trust()), "");

  Json wrong = box(true, {{"password", secrets::protect("not-the-password")}});
  std::string why = codes::mail_check(wrong, trust());
  EXPECT_NE(why, "");
  EXPECT_EQ(why.find("not-the-password"), std::string::npos) << why;
  EXPECT_THROW(codes::mail_code(wrong, now - 900, trust()), mail::ImapError);

  EXPECT_NE(codes::mail_check(box(false, {{"folder", "Nowhere"}}), trust()), "");
  // The certificate is checked: a self-signed one nobody trusts is refused.
  EXPECT_NE(codes::mail_check(box(true), {}), "");
  // Nothing to log in with: no code and no connection.
  EXPECT_FALSE(codes::mail_code(box(false, {{"password", ""}}), now - 900, trust()));
  EXPECT_NE(codes::mail_check(box(false, {{"host", ""}})), "");
}

}  // namespace
}  // namespace zf::testing
