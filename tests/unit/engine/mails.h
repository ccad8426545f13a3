// Sample mails as mail servers deliver them: plain, HTML, quoted-printable, base64, windows-1251, multipart. Shared by
// the decoder tests and the tests against a real IMAP server.
#pragma once
#include <ctime>
#include <string>
#include <vector>

#include "base/clock.h"

namespace zf::testing {

// An RFC 5322 date in UTC.
inline std::string mail_date(double t) {
  std::time_t s = static_cast<std::time_t>(t);
  std::tm tm = utc_tm(s);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return buf;
}

struct SampleMail {
  const char* name;
  std::string subject_header;  // as written in the header
  std::string head_and_body;   // Content-* headers, a blank line, the body
  std::string subject;         // decoded
  std::string code;            // the code it carries
};

inline std::vector<SampleMail> sample_mails() {
  return {
      {"plain", "Steam Guard",
       "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
       "Здравствуйте!\r\nВаш код для входа: 482913\r\nНе сообщайте его никому.\r\n",
       "Steam Guard", "482913"},
      {"html", "Sign-in code",
       "Content-Type: text/html; charset=utf-8\r\n\r\n"
       "<html><body style=\"color:#FFFFFF\"><p>Code:</p><div class=\"code\"><b>4DKQ7</b></div></body></html>\r\n",
       "Sign-in code", "4DKQ7"},
      {"quoted-printable", "=?utf-8?Q?=D0=9A=D0=BE=D0=B4?=",
       "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
       "=D0=92=D0=B0=D1=88 =D0=BA=D0=BE=D0=B4: 55=\r\n1234\r\n",
       "Код", "551234"},
      {"base64", "Login code",
       "Content-Type: text/plain; charset=us-ascii\r\nContent-Transfer-Encoding: base64\r\n\r\n"
       "WW91ciBsb2dpbiBjb2RlIGlzIDkwMjgxNy4NCklnbm9yZSAxMjM0NTY3ODkwLg0K\r\n",
       "Login code", "902817"},
      {"windows-1251", "=?windows-1251?B?yu7kIOTr/yDi9e7k4A==?=",
       "Content-Type: text/plain; charset=windows-1251\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
       "\xca\xee\xe4: 6631\r\n",
       "Код для входа", "6631"},
      {"multipart", "Your code",
       "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
       "--outer\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n"
       "OTk5OTk5\r\n"
       "--outer\r\nContent-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n"
       "--alt\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nSee the HTML part.\r\n"
       "--alt\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
       "<p>Code <span style=3D\"x\">318204</span></p>\r\n"
       "--alt--\r\n--outer--\r\n",
       "Your code", "318204"},
  };
}

// A whole mail from a sample, sent at `date`.
inline std::string mail_of(const SampleMail& m, double date, const std::string& from = "Steam <noreply@steampowered.com>") {
  return "From: " + from + "\r\nTo: shop@example.test\r\nSubject: " + m.subject_header + "\r\nDate: " + mail_date(date) +
         "\r\nMessage-ID: <" + m.name + std::to_string(static_cast<long long>(date)) + "@example.test>\r\n" +
         m.head_and_body;
}

}  // namespace zf::testing
