/*
 * Checks the UTF-8 helpers, the JSON wrapper and the id and encoding helpers. Most tests walk a
 * table of inputs and expected outputs, with damaged input among them, because these helpers must
 * answer for bad bytes or malformed text instead of throwing. The tests share no state and can run
 * in any order.
 */
#include <gtest/gtest.h>

#include "base/ids.h"
#include "base/json.h"
#include "base/text.h"

using namespace zf;

TEST(Utf8, CutCountsCodePointsNeverSplits) {
  // The literal is split after \xff because b is a hex digit and would otherwise be read as part
  // of the escape.
  struct Case { std::string in; size_t n; std::string out; } cases[] = {
      {"привет", 3, "при"}, {"abc", 10, "abc"}, {"ёж🙂x", 3, "ёж🙂"}, {"", 5, ""}, {"abc", 0, ""},
      {"a\xff" "b", 2, "a\xEF\xBF\xBD"},  // a stray byte counts as one and is replaced
  };
  // Four-byte characters stay whole: cutting the emoji case to 3 keeps 2 + 2 + 4 = 8 bytes.
  for (auto& c : cases) EXPECT_EQ(utf8::cut(c.in, c.n), c.out) << c.in;
  EXPECT_EQ(utf8::length("Ёлка🙂"), 5u);
}

TEST(Utf8, CaseMappingCoversCyrillic) {
  EXPECT_EQ(utf8::lower("ПРИВЕТ Ёж ABC"), "привет ёж abc");
  EXPECT_EQ(utf8::upper("ёлка"), "ЁЛКА");
  EXPECT_TRUE(utf8::icontains("Когда ВЫДАЧА?", "когда выдача"));
  EXPECT_TRUE(utf8::iequals("ЁЖ", "ёж"));
  // Only case is folded: е and ё stay different letters.
  EXPECT_FALSE(utf8::icontains("ежик", "ёж"));
}

TEST(Utf8, ReplaceAllIsLiteralWithOptionalCase) {
  struct Case {
    const char *text, *find, *with;
    bool ignore_case;
    const char* want;
  } cases[] = {
      {"Steam STEAM steam", "Steam", "Epic", true, "Epic Epic Epic"},
      {"Steam STEAM steam", "Steam", "Epic", false, "Epic STEAM steam"},
      {"КЛЮЧ Ключ ключ", "ключ", "код", true, "код код код"},
      {"Ёлка ёлка", "ЁЛКА", "ель", true, "ель ель"},
      {"a.b acb", ".", "!", true, "a!b acb"},          // no pattern syntax in the search text
      {"[x] x", "[x]", "$1\\0", false, "$1\\0 x"},   // nor references in the replacement
      {"aaa", "aa", "b", false, "ba"},                // matches do not overlap
      {"текст", "", "x", true, "текст"},              // nothing to look for
      {"ß Straße", "SS", "s", true, "ß Straße"},      // one code point never matches two
      {"x\xff y", "Y", "z", true, "x\xff z"},          // bytes around a match are kept as they are
  };
  for (auto& c : cases)
    EXPECT_EQ(utf8::replace_all(c.text, c.find, c.with, c.ignore_case), c.want) << c.text << " / " << c.find;
}

TEST(Utf8, TrimIsUnicodeWhitespace) {
  // The escaped bytes are a no-break space (U+00A0) and an em space (U+2003), which a trim limited
  // to ASCII would leave in place.
  struct Case { std::string in, out; } cases[] = {
      {"  a b \n", "a b"}, {"\xC2\xA0x\xE2\x80\x83", "x"}, {"\t\r\n", ""}, {"ё", "ё"},
  };
  for (auto& c : cases) EXPECT_EQ(utf8::trim(c.in), c.out);
  EXPECT_TRUE(utf8::is_blank(" \xC2\xA0 "));
}

TEST(Utf8, SanitizeReplacesOnlyInvalid) {
  EXPECT_EQ(utf8::sanitize("ok ё"), "ok ё");
  // A lead byte with its continuation missing becomes one U+FFFD, whose UTF-8 form is EF BF BD.
  EXPECT_EQ(utf8::sanitize("\xC3"), "\xEF\xBF\xBD");
  EXPECT_TRUE(utf8::is_word_char(U'ж'));
  EXPECT_TRUE(utf8::is_word_char(U'_'));
  EXPECT_FALSE(utf8::is_word_char(U'-'));
}

TEST(Json, DumpKeepsOrderAndNonAsciiAndNeverThrows) {
  Json j = Json::object();
  j["b"] = "ё";
  j["a"] = 1;
  // b was inserted before a, so this output proves insertion order and not sorting.
  EXPECT_EQ(json::dump(j), R"({"b":"ё","a":1})");
  EXPECT_EQ(json::dump_pretty(j), "{\n \"b\": \"ё\",\n \"a\": 1\n}");
  j["bad"] = std::string("\xff");
  EXPECT_NO_THROW(json::dump(j));
  EXPECT_FALSE(json::parse("{oops").has_value());
  EXPECT_TRUE(json::parse("[1]")->is_array());
}

TEST(Json, ParseRefusesNestingBeyondTheLimit) {
  // Repeats open, then inner, then close: depth 3 with brackets around 1 gives [[[1]]].
  auto nested = [](int depth, const char* open, const char* close, const char* inner) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += inner;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  struct Case {
    std::string text;
    bool parses;
  } cases[] = {
      {nested(json::DEPTH_MAX, "[", "]", "1"), true},
      {nested(json::DEPTH_MAX + 1, "[", "]", "1"), false},
      {nested(json::DEPTH_MAX, "{\"a\":", "}", "1"), true},
      {nested(json::DEPTH_MAX + 1, "{\"a\":", "}", "1"), false},
      {nested(10000, "[", "]", ""), false},
      {"{\"sound\": " + nested(500000, "[", "]", "") + "}", false},
      {nested(json::DEPTH_MAX + 1, "[", "]", ""), false},  // empty containers count too
  };
  // The limit is inclusive: DEPTH_MAX levels parse and one more is refused, for arrays and objects
  // alike. The message is cut to 80 bytes because the longest text here is over a million
  // characters.
  for (auto& c : cases) EXPECT_EQ(json::parse(c.text).has_value(), c.parses) << c.text.substr(0, 80);
  EXPECT_EQ(json::dump(*json::parse(nested(3, "[", "]", "1"))), "[[[1]]]");
}

TEST(Ids, HexAndBase64) {
  auto id = ids::random_hex(8);
  ASSERT_EQ(id.size(), 8u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Eight hex digits allow about 4.3 billion values, so two equal draws in a row are very unlikely
  // but not impossible.
  EXPECT_NE(ids::random_hex(8), ids::random_hex(8));
  EXPECT_EQ(ids::base64("abc"), "YWJj");
  EXPECT_EQ(ids::unbase64("YWJj").value(), "abc");
  EXPECT_EQ(ids::unbase64("YQ==").value(), "a");
  EXPECT_FALSE(ids::unbase64("Y*==").has_value());
  // Plain base64 of these two bytes is +/8=, so the case covers both replaced characters and the
  // dropped padding.
  EXPECT_EQ(ids::base64url(std::string("\xfb\xff", 2)), "-_8");
  EXPECT_EQ(ids::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}
