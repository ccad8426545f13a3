// The mail decoder over a table of raw mails: transfer encodings, charsets, encoded-word subjects, dates, nested
// multiparts and broken mails. Built once per MIME library behind mime.h, so both must give these same results.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "mail/mime.h"
#include "tests/unit/engine/mails.h"

namespace zf::testing {
namespace {

struct Case {
  const char* name;
  std::string raw;
  std::string subject;
  std::optional<double> date;
  std::vector<mail::TextPart> parts;
};

// 2026-12-15 20:18:39 +0300.
constexpr double DEC15 = 1797355119;

std::vector<Case> cases() {
  return {
      {"alternative: base64 windows-1251 text, quoted-printable utf-8 html, koi8-r subject",
       "From: Shop <noreply@example.test>\r\n"
       "Subject: =?koi8-r?B?68/EINDPxNTXxdLWxMXOydE=?=\r\n"
       "Date: Tue, 15 Dec 2026 20:18:39 +0300\r\n"
       "MIME-Version: 1.0\r\n"
       "Content-Type: multipart/alternative; boundary=\"b1\"\r\n\r\n"
       "This is a multi-part message in MIME format.\r\n"
       "--b1\r\n"
       "Content-Type: text/plain; charset=\"windows-1251\"\r\n"
       "Content-Transfer-Encoding: base64\r\n\r\n"
       "yu7kIOTr/yDi9e7k4DogNDgyOTEzDQrN5SDx7u7h+eDp8uUg5ePuIO3o6u7s8y4NCg==\r\n"
       "--b1\r\n"
       "Content-Type: text/html; charset=UTF-8\r\n"
       "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
       "<p>=D0=92=D0=B0=D1=88 =D0=BA=D0=BE=D0=B4: <b style=3D\"color:#000\">4829=\r\n"
       "13</b></p>\r\n"
       "--b1--\r\n",
       "Код подтверждения",
       DEC15,
       {{false, "Код для входа: 482913\r\nНе сообщайте его никому.\r\n"},
        {true, "<p>Ваш код: <b style=\"color:#000\">482913</b></p>"}}},
      {"koi8-r words in both encodings, folded, the blanks between them dropped",
       "Subject: =?KOI8-R?Q?=EB=CF=C4?= =?koi8-r?B?INDPxNTXxdLWxMXOydE=?=\r\n"
       "\t=?koi8-r?q?_=C4=CC=D1_=D7=C8=CF=C4=C1?= 12:00\r\n"
       "Date: 15 Dec 2026 17:18:39 GMT\r\n\r\n"
       "Body\r\n",
       "Код подтверждения для входа 12:00",
       DEC15,
       {{false, "Body\r\n"}}},
      {"utf-8 word between plain words, a charset with a language",
       "Subject: Ваш =?UTF-8*ru?B?0LrQvtC0?= готов\r\n"
       "Date: Tue, 15 Dec 2026 12:18:39 -0500 (EST)\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n\r\n"
       "Код 1234\r\n",
       "Ваш код готов",
       DEC15,
       {{false, "Код 1234\r\n"}}},
      {"a character split across two words; words in two charsets; a word inside a word; an unknown charset",
       "Subject: =?utf-8?B?0A==?= =?UTF-8?B?mtC+0LQ=?= =?windows-1251?B?wuD4?=\r\n"
       " x=?utf-8?Q?=D0=BA?=y =?x-no-such?Q?plain?=\r\n\r\n",
       "КодВаш xкy plain",
       std::nullopt,
       {{false, ""}}},
      {"a long subject cut into padded base64 words, as mailers fold it; raw bytes that are not UTF-8",
       "Subject: =?UTF-8?B?0JLQsNGIINC60L7QtCDQtNC70Y8g0LLRhdC+0LTQsA==?=\r\n =?UTF-8?B?OiA=?=\r\n"
       " =?UTF-8?B?NDgyOTEz?= \xca\xee\xe4\r\n\r\n",
       "Ваш код для входа: 482913 " + utf8::sanitize("\xca\xee\xe4"),
       std::nullopt,
       {{false, ""}}},
      {"missing date, single html part in cp866 quoted-printable",
       "Subject: no date\r\n"
       "Content-Type: text/html; charset=cp866\r\n"
       "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
       "<b>=8F=E0=A8=A2=A5=E2</b>\r\n",
       "no date",
       std::nullopt,
       {{true, "<b>Привет</b>\r\n"}}},
      {"garbled date",
       "Subject: x\r\nDate: sometime last week\r\n\r\nhello\r\n",
       "x",
       std::nullopt,
       {{false, "hello\r\n"}}},
      {"plain mail without any MIME headers, a two-digit year and no seconds",
       "Subject: Steam Guard\r\nDate: Tue, 15 Dec 26 17:18 UT\r\n\r\nYour code: 4DKQ7\r\n",
       "Steam Guard",
       DEC15 - 39,
       {{false, "Your code: 4DKQ7\r\n"}}},
      {"bare line feeds, quoted-printable with blanks before the line ends",
       "Subject: lf\nDate: Tue, 15 Dec 2026 17:18:39 Z\nContent-Transfer-Encoding: quoted-printable\n\n"
       "one  \ntwo=20\nthree =\nfour\n",
       "lf",
       DEC15,
       {{false, "one  \ntwo \nthree four\n"}}},
      {"single part that is not text gives its body",
       "Subject: file\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n"
       "OTk5OTk5\r\n",
       "file",
       std::nullopt,
       {{false, "999999"}}},
      {"nested: mixed of alternative, attachment, attached mail and a text attachment in iso-8859-5",
       "Subject: nested\r\n"
       "Content-Type: multipart/mixed; boundary=outer\r\n\r\n"
       "--outer\r\n"
       "Content-Type: multipart/alternative; boundary=\"inner\"\r\n\r\n"
       "--inner\r\n"
       "Content-Type: text/plain; charset=us-ascii\r\n\r\n"
       "plain 1\r\n"
       "--inner\r\n"
       "Content-Type: text/html\r\n\r\n"
       "<i>html 2</i>\r\n"
       "--inner--\r\n"
       "--outer\r\n"
       "Content-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n\r\n"
       "iVBORw0KGgo=\r\n"
       "--outer\r\n"
       "Content-Type: message/rfc822\r\n\r\n"
       "Subject: attached\r\nContent-Type: text/plain\r\n\r\nnot this one 555555\r\n"
       "--outer\r\n"
       "Content-Type: text/plain; charset=iso-8859-5\r\nContent-Disposition: attachment; filename=a.txt\r\n\r\n"
       "\xa1\xdb\xda\xd0 3\r\n"
       "--outer--\r\n"
       "epilogue\r\n",
       "nested",
       std::nullopt,
       {{false, "plain 1"}, {true, "<i>html 2</i>"}, {false, "Ёлка 3"}}},
      {"part without content type is plain text; unknown charset keeps valid bytes",
       "Subject: defaults\r\nContent-Type: multipart/mixed; boundary=z\r\n\r\n"
       "--z\r\n\r\nno headers\r\n"
       "--z\r\nContent-Type: text/plain; charset=x-no-such-charset\r\n\r\nкод 7777\r\n"
       "--z--\r\n",
       "defaults",
       std::nullopt,
       {{false, "no headers"}, {false, "код 7777"}}},
  };
}

TEST(MimeParse, TableOfMails) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    mail::Mail m = mail::parse(c.raw);
    EXPECT_EQ(m.subject, c.subject);
    EXPECT_EQ(m.date, c.date);
    ASSERT_EQ(m.parts.size(), c.parts.size());
    for (size_t i = 0; i < c.parts.size(); ++i) {
      EXPECT_EQ(m.parts[i].html, c.parts[i].html) << "part " << i;
      EXPECT_EQ(m.parts[i].text, c.parts[i].text) << "part " << i;
    }
  }
}

// The mails the code-on-command products already read: subject, date and the code somewhere in the parts.
TEST(MimeParse, SampleMailsOfMailServers) {
  double sent = 1.8e9;
  for (const auto& s : sample_mails()) {
    SCOPED_TRACE(s.name);
    mail::Mail m = mail::parse(mail_of(s, sent));
    EXPECT_EQ(m.subject, s.subject);
    EXPECT_EQ(m.date, sent);
    std::string all;
    for (const auto& p : m.parts) all += p.text + "\n";
    EXPECT_NE(all.find(s.code), std::string::npos) << all;
  }
}

// Multiparts nested `levels` deep, a text at the bottom: deep enough to overflow a stack parsed one level per call.
std::string _deep(int levels) {
  std::string mail = "Subject: deep\r\n";
  for (int i = 0; i < levels; ++i)
    mail += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\r\n\r\n--b" + std::to_string(i) + "\r\n";
  mail += "Content-Type: text/plain\r\n\r\n123456";
  for (int i = levels - 1; i >= 0; --i) mail += "\r\n--b" + std::to_string(i) + "--";
  return mail + "\r\n";
}

// Broken mails give what can be read, valid UTF-8, and never an exception.
TEST(MimeParse, BrokenMailsDoNotThrow) {
  std::vector<std::string> broken = {
      "",
      "\r\n\r\n",
      "Subject",
      "Subject: =?utf-8?B?/w==?= =?koi8-r?Q?=ZZ?= =?x-none?B?0LrQvtC0?= =?utf-8?B?broken",
      "Subject: x\r\nContent-Type: multipart/mixed\r\n\r\n--\r\nbody\r\n--\r\n",
      "Subject: x\r\nContent-Type: multipart/mixed; boundary=q\r\n\r\n--q\r\nContent-Type: text/plain\r\n\r\ncut off",
      "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n!!!|||~~~\xff\xfe=\r\n",
      "Content-Type: text/plain; charset=windows-1251\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n=\r\n=F=\r\n=",
      std::string("\0\xff\r\n\x80:\r\n\r\n\0", 9),
      "Date: Mon, 99 Foo 99999 99:99:99 +9999\r\nSubject: =?=?=?==?\r\n\r\n",
      _deep(25000),
  };
  for (size_t i = 0; i < broken.size(); ++i) {
    SCOPED_TRACE(i);
    mail::Mail m;
    EXPECT_NO_THROW(m = mail::parse(broken[i]));
    EXPECT_TRUE(utf8::valid(m.subject));
    for (const auto& p : m.parts) EXPECT_TRUE(utf8::valid(p.text));
  }
  // A part cut off before its closing boundary still gives the text that arrived.
  mail::Mail cut = mail::parse(broken[5]);
  ASSERT_EQ(cut.parts.size(), 1u);
  EXPECT_EQ(cut.parts[0].text, "cut off");
}

}  // namespace
}  // namespace zf::testing
