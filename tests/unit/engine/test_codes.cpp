// Login codes: one-time passwords against Debian's oathtool and independently computed Steam Guard codes, the code
// pattern in mail texts, and the mail decoder over typical mails.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>

#include "engine/codes.h"
#include "base/text.h"
#include "mail/mime.h"
#include "mails.h"

namespace zf::testing {
namespace {

std::string _oathtool(const std::string& secret, long long at, int digits) {
  std::string cmd = "oathtool --totp -b -d " + std::to_string(digits) + " -N @" + std::to_string(at) + " " + secret;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  char buf[64] = {};
  std::string out = fgets(buf, sizeof buf, p) ? buf : "";
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

bool _have(const char* program) {
#ifdef _WIN32
  return false;  // a Linux program, which the Windows build under Wine cannot start
#endif
  for (auto* dir : {"/usr/bin", "/usr/local/bin", "/bin"})
    if (std::filesystem::exists(std::filesystem::path(dir) / program)) return true;
  return false;
}

TEST(Totp, MatchesOathtoolForSecretsInstantsAndWritings) {
  if (!_have("oathtool")) GTEST_SKIP() << "oathtool is not installed (scripts/setup installs it)";
  struct Secret {
    std::string plain;                  // as oathtool gets it
    std::vector<std::string> writings;  // the same secret as sellers paste it
  };
  std::vector<Secret> secrets = {
      {"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", {"gezdgnbvgy3tqojqgezdgnbvgy3tqojq", "GEZD GNBV GY3T QOJQ GEZD GNBV GY3T QOJQ"}},
      {"JBSWY3DPEHPK3PXP", {"jbsw-y3dp-ehpk-3pxp", " JBSWY3DP\tEHPK3PXP "}},
      // A length that needs padding to a multiple of 8.
      {"MFRGGZDFMZTWQ2LK", {"mfrggzdfmztwq2lk"}},
      {"KRUGS4ZANFZSAYJAONSWG4TFOQ", {"kruGS4ZA-NFZS AYJA-ONSW G4TF OQ"}},
  };
  // 60 and 1111111110 lie exactly on a 30-second boundary: they are the first instant of their period.
  std::vector<long long> instants = {0, 59, 60, 1111111109, 1111111110, 1234567890, 2000000000, 20000000000};
  for (auto& s : secrets)
    for (long long at : instants)
      for (int digits : {6, 8}) {
        std::string want = _oathtool(s.plain, at, digits);
        ASSERT_EQ(want.size(), static_cast<size_t>(digits)) << s.plain << " @" << at;
        EXPECT_EQ(codes::totp(s.plain, at, digits), want) << s.plain << " @" << at;
        for (auto& w : s.writings) EXPECT_EQ(codes::totp(w, at, digits), want) << "'" << w << "' @" << at;
      }
}

TEST(Totp, MatchesTheRfc6238Vectors) {
  // The SHA-1 table of RFC 6238, appendix B: the ASCII secret "12345678901234567890", 8 digits.
  const std::string secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
  std::vector<std::pair<long long, std::string>> table = {{59, "94287082"},         {1111111109, "07081804"},
                                                          {1111111111, "14050471"}, {1234567890, "89005924"},
                                                          {2000000000, "69279037"}, {20000000000, "65353130"}};
  for (auto& [at, want] : table) EXPECT_EQ(codes::totp(secret, at, 8), want) << "@" << at;
}

TEST(Totp, BoundaryInstantBelongsToTheNewPeriod) {
  // Just before the boundary the code is the previous period's, from the boundary on the next one's.
  std::string secret = "JBSWY3DPEHPK3PXP";
  EXPECT_EQ(codes::totp(secret, 60.0), codes::totp(secret, 89.999));
  EXPECT_NE(codes::totp(secret, 60.0), codes::totp(secret, 59.999));
  EXPECT_EQ(codes::totp(secret, 59.999), codes::totp(secret, 30.0));
}

TEST(Totp, SteamGuardKnownVectors) {
  // Computed independently with CPython's hmac, hashlib, base64 and struct modules:
  //   key = base64.b64decode(secret); h = hmac.new(key, struct.pack(">Q", int(t // 30)), hashlib.sha1).digest()
  //   o = h[-1] & 15; n = struct.unpack(">I", h[o:o+4])[0] & 0x7fffffff
  //   five times: code += "23456789BCDFGHJKMNPQRTVWXY"[n % 26]; n //= 26
  struct Case {
    const char* secret;
    double at;
    const char* code;
  } cases[] = {
      {"cnOgv/KdpLoP6Nbh0GMkXkPXALQ=", 0, "W3J46"},
      {"cnOgv/KdpLoP6Nbh0GMkXkPXALQ=", 1700000009.9, "X45RP"},
      {"cnOgv/KdpLoP6Nbh0GMkXkPXALQ=", 1700000010, "YWH3Q"},  // on the boundary
      {"MTIzNDU2Nzg5MDEyMzQ1Njc4OTA=", 59, "PV9M4"},
      {"MTIzNDU2Nzg5MDEyMzQ1Njc4OTA=", 2000000000, "9N776"},
  };
  for (auto& c : cases) EXPECT_EQ(codes::totp(c.secret, c.at, 6, 30, true), c.code) << c.secret << " @" << c.at;
}

TEST(Totp, UndecodableSecretsThrowWithoutNamingThem) {
  struct Case {
    const char* secret;
    bool steam;
  } cases[] = {{"JBSWY3DP1", false}, {"", false}, {"  -- ", false}, {"not*base64", true}, {"abc", true}, {"", true}};
  for (auto& c : cases) {
    try {
      codes::totp(c.secret, 0.0, 6, 30, c.steam);
      ADD_FAILURE() << "'" << c.secret << "' decoded";
    } catch (const codes::SecretError& e) {
      if (*c.secret) EXPECT_EQ(std::string(e.what()).find(c.secret), std::string::npos);
    }
  }
}

// Base32 as RFC 4648 has it, as oathtool reads it: a secret with a character too many or too few, or padding that
// does not fit, gives no code at all rather than a wrong one; left-out padding and the seller's writing are forgiven.
TEST(Totp, Base32LengthsAndPaddingAsOathtoolReadsThem) {
  struct Case {
    const char* secret;
    bool decodes;
  } cases[] = {
      {"ABC", false},          {"JBSWY3DPE", false}, {"JBSWY3DPEHPK3PXPA", false}, {"MZXW6Y", false},
      {"MZXW6Y==", false},     {"MY=A====", false},  {"MZXW6YQ===", false},        {"JBSWY3DP========", false},
      {"=", false},            {"JBSWY3DP", true},   {"JBSWY3DPEHPK3PXP", true},   {"MY", true},
      {"MY======", true},      {"MY===", true},      {"MZXQ", true},               {"MZXQ====", true},
      {"MZXW6", true},         {"MZXW6===", true},   {"MZXW6YQ", true},            {"MZXW6YQ=", true},
      {"JBSWY3DPEA", true},
  };
  bool oathtool = _have("oathtool");
  for (auto& c : cases) {
    std::optional<std::string> code;
    try {
      code = codes::totp(c.secret, 1700000000.0);
    } catch (const codes::SecretError& e) {
      EXPECT_EQ(std::string(e.what()).find(c.secret), std::string::npos);
    }
    EXPECT_EQ(code.has_value(), c.decodes) << c.secret;
    // oathtool prints a code only for a secret it decodes.
    if (oathtool) {
      EXPECT_EQ(_oathtool(std::string("'") + c.secret + "' 2>/dev/null", 1700000000, 6), code.value_or(""))
          << c.secret;
    }
    // The seller's writing of the same secret reads the same.
    if (code) {
      EXPECT_EQ(codes::totp(" " + utf8::lower(c.secret) + " ", 1700000000.0), *code) << c.secret;
    }
  }
}

// A code product is refused at its save when its secret would never give a right code.
TEST(Totp, SecretErrorOfAProductBeforeItsSave) {
  auto product = [](const char* code_kind, Json secret) {
    return Json{{"kind", "code"}, {"code_kind", code_kind}, {"totp_secret", std::move(secret)}};
  };
  struct Case {
    Json product;
    bool refused;
  } cases[] = {
      {product("totp", "JBSWY3DPE"), true},
      {product("totp", "ABC"), true},
      {product("steam", "not*base64"), true},
      {product("totp", "jbsw y3dp ehpk 3pxp"), false},
      {product("totp", ""), false},           // the stored secret is kept
      {product("totp", true), false},         // the interface's "a secret is set"
      {product("totp", "zfk1:AAAA"), false},  // already sealed
      {product("mail", "ABC"), false},        // a mail product computes nothing
      {Json{{"kind", "text"}, {"totp_secret", "ABC"}}, false},
  };
  for (auto& c : cases) {
    auto why = codes::secret_error(c.product);
    EXPECT_EQ(why.has_value(), c.refused) << c.product.dump();
    if (why) {
      EXPECT_EQ(why->find(json::str(c.product, "totp_secret")), std::string::npos) << *why;
    }
  }
}

TEST(FindCode, PatternAndNeighbours) {
  struct Case {
    const char* text;
    const char* code;  // "" = none
  } cases[] = {
      {"Ваш код: 482913.", "482913"},
      {"code 1234567890 here", ""},       // ten digits are no code
      {"A2345", ""},                        // A is not in the Steam Guard alphabet
      {"код A2B4C", ""},
      {"BCDFG", "BCDFG"},
      {"x12345y", "12345"},                 // lower-case letters may touch it
      {"X12345", ""},                       // a capital may not
      {"123", ""},
      {"12345678", "12345678"},
      {"123456789", ""},
      {"Код:4DKQ7!", "4DKQ7"},
      {"order 1234567890, then 4821", "4821"},  // the first that qualifies
      {"FFFFFF 7777", "7777"},
      {"кодБ2345", "2345"},                 // a Cyrillic capital is not a Latin one
  };
  for (auto& c : cases) {
    auto found = codes::find_code(c.text);
    EXPECT_EQ(found.value_or(""), c.code) << c.text;
  }
}

TEST(MailDecoding, SubjectsBodiesAndCodesOfTypicalMails) {
  double sent = 1.8e9;
  for (auto& m : sample_mails()) {
    mail::Mail parsed = mail::parse(mail_of(m, sent));
    EXPECT_EQ(parsed.subject, m.subject) << m.name;
    ASSERT_TRUE(parsed.date) << m.name;
    EXPECT_EQ(*parsed.date, sent) << m.name;
    EXPECT_EQ(codes::find_code(codes::mail_text(parsed)).value_or(""), m.code) << m.name << "\n"
                                                                                  << codes::mail_text(parsed);
  }
}

TEST(MailDecoding, MissingDateBadBytesAndTagsBetweenDigits) {
  mail::Mail m = mail::parse("Subject: =?utf-8?B?/w==?= x\r\nContent-Type: text/html\r\n\r\n<b>12</b><i>34</i>\r\n");
  EXPECT_FALSE(m.date);
  EXPECT_TRUE(utf8::valid(m.subject));
  // Tags become blanks: two numbers of two digits, no code.
  EXPECT_FALSE(codes::find_code(codes::mail_text(m)));
  EXPECT_TRUE(mail::parse("").parts.empty());
}

}  // namespace
}  // namespace zf::testing
