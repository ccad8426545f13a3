// Mail codes against a real IMAP server (dovecot on loopback): plain and TLS, every kind of mail encoding, the
// freshness window, the From and subject filters, the last 15 mails, read-only access and refused logins; without TLS,
// a mailbox off this machine is reached through STARTTLS or not at all.
#include <gtest/gtest.h>
#include <ifaddrs.h>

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

// This machine's first IPv4 address that is not loopback: a mailbox there is "elsewhere" to the reader, yet the
// test never leaves the machine. Empty when there is none.
std::string lan_address() {
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return {};
  std::string found;
  for (ifaddrs* i = all; i && found.empty(); i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    if (!std::string_view(text).starts_with("127.")) found = text;
  }
  ::freeifaddrs(all);
  return found;
}

// A mailbox off this machine with TLS switched off: the login goes over STARTTLS (the server's log shows a TLS
// login from that address), the password never in the clear.
TEST_F(Imap, PlainSettingToAnotherHostLogsInOverStarttls) {
  std::string lan = lan_address();
  if (lan.empty()) GTEST_SKIP() << "no non-loopback IPv4 address on this machine";
  server.stop();
  server.lan_address = lan;
  ZF_START_DOVECOT(server, dir.path / "lan");
  EXPECT_EQ(codes::mail_check(box(false, {{"host", lan}}), trust()), "");
  std::string log = server.full_log();
  size_t login = log.find("Login: user=<" + server.user + ">");
  ASSERT_NE(login, std::string::npos) << log;
  std::string line = log.substr(login, log.find('\n', login) - login);
  EXPECT_NE(line.find("rip=" + lan), std::string::npos) << line;
  EXPECT_NE(line.find(", TLS"), std::string::npos) << "logged in without TLS: " << line;
}

// A server off this machine that offers no STARTTLS: the reader gives up before any login, and says why.
TEST(ImapPlain, NoStarttlsOfferedMeansNoPasswordSent) {
  std::string lan = lan_address();
  if (lan.empty()) GTEST_SKIP() << "no non-loopback IPv4 address on this machine";
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, lan.c_str(), &a.sin_addr);
  ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(ls, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
  // An old server: IMAP4rev1 with nothing else, every command but the capabilities refused. It keeps what it read.
  std::string heard;
  std::thread server([&] {
    int c = ::accept(ls, nullptr, nullptr);
    if (c < 0) return;
    timeval tv{10, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto say = [&](const std::string& s) { return ::send(c, s.data(), s.size(), MSG_NOSIGNAL) >= 0; };
    say("* OK IMAP4rev1 ready\r\n");
    std::string pending;
    char buf[512];
    for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) {
      heard.append(buf, static_cast<size_t>(n));
      pending.append(buf, static_cast<size_t>(n));
      for (size_t end; (end = pending.find("\r\n")) != std::string::npos;) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 2);
        std::string tag = line.substr(0, line.find(' '));
        if (line.find(" CAPABILITY") != std::string::npos) say("* CAPABILITY IMAP4rev1\r\n" + tag + " OK done\r\n");
        else say(tag + " NO not here\r\n");
      }
    }
    ::close(c);
  });
  mail::Mailbox box{lan, ntohs(a.sin_port), false, "shop", "pass-w0rd-7", 10, ""};
  std::string why;
  try {
    mail::ImapReader reader(box);
  } catch (const mail::ImapError& e) {
    why = e.what();
  }
  server.join();
  ::close(ls);
  EXPECT_NE(why.find("STARTTLS"), std::string::npos) << "connected without TLS: " << why;
  EXPECT_EQ(heard.find(box.password), std::string::npos) << heard;
  EXPECT_EQ(heard.find(" LOGIN "), std::string::npos) << heard;
}

}  // namespace
}  // namespace zf::testing
