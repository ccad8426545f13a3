// The platform's charset converter over the charsets Russian-speaking mail senders use.
#include <gtest/gtest.h>

#include "base/text.h"
#include "platform/charset.h"

namespace zf::platform {
namespace {

TEST(Charset, CyrillicCharsetsUnderTheirCommonNames) {
  struct Case {
    const char* charset;
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"windows-1251", "\xca\xee\xe4 482913", "Код 482913"},
      {"CP1251", "\xca\xee\xe4", "Код"},
      {"koi8-r", "\xeb\xcf\xc4", "Код"},
      {"KOI8-R", "\xeb\xcf\xc4", "Код"},
      {"cp866", "\x8f\xe0\xa8\xa2\xa5\xe2", "Привет"},
      {"IBM866", "\x8f\xe0\xa8\xa2\xa5\xe2", "Привет"},
      {"iso-8859-5", "\xa1\xdb\xda\xd0", "Ёлка"},
      {"ISO-8859-1", "caf\xe9", "café"},
      {"latin1", "caf\xe9", "café"},
      {"us-ascii", "code 1234", "code 1234"},
      {"utf-8", "Код", "Код"},
      {"windows-1251", "", ""},
  };
  for (const auto& c : cases) {
    auto got = to_utf8(c.bytes, c.charset);
    ASSERT_TRUE(got) << c.charset;
    EXPECT_EQ(*got, c.text) << c.charset;
  }
}

TEST(Charset, BadBytesAreReplacedAndUnknownCharsetsRefused) {
  // UTF-8 with a stray byte and a sequence cut off at the end: each becomes U+FFFD, the rest stays.
  auto utf = to_utf8("a\xff" "b\xd0", "utf-8");
  ASSERT_TRUE(utf);
  EXPECT_EQ(*utf, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  EXPECT_FALSE(to_utf8("abc", "x-no-such-charset"));
  EXPECT_FALSE(to_utf8("abc", ""));
  EXPECT_FALSE(to_utf8("abc", "utf-8//TRANSLIT"));
}

}  // namespace
}  // namespace zf::platform
