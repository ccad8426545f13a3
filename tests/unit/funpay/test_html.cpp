#include <gtest/gtest.h>

#include "base/html.h"

using namespace zf;

// Expected texts are what Python's html.unescape gives for the same input.
TEST(Html, UnescapeBehavesAsPython) {
  struct Case { std::string in, out; } cases[] = {
      {"&amp;lt;", "&lt;"},                       // one pass only
      {"&lt;b&gt;", "<b>"},
      {"&#1105;&#x451;&#X451", "ёёё"},            // decimal, hex, no ";" at the end
      {"&notin;", "∉"},
      {"&notit;", "¬it;"},                        // longest legacy prefix, rest kept
      {"&amp", "&"}, {"&ampx", "&x"}, {"&AEligx", "Æx"}, {"&lt&gt", "<>"},
      {"&Amp;", "&Amp;"}, {"&unknown;", "&unknown;"}, {"a&b&c", "a&b&c"}, {"& x", "& x"},
      {"&#;", "&#;"}, {"&#x;", "&#x;"},
      {"&#0;", "\uFFFD"}, {"&#128;", "€"}, {"&#x80;", "€"}, {"&#13;", "\r"},  // browser fix-ups
      {"&#xD800;", "\uFFFD"}, {"&#1114112;", "\uFFFD"}, {"&#99999999999999999999;", "\uFFFD"},
      {"&#1;x", "x"}, {"&#x10FFFE;", ""},          // controls and non-characters dropped
      {"&nbsp;ё", "\u00A0ё"}, {"&ThickSpace;", "\u205F\u200A"}, {"&NotNestedGreaterGreater;", "⪢̸"},
      {"&" + std::string(40, 'a') + ";", "&" + std::string(40, 'a') + ";"},
      {"", ""}, {"plain ё text", "plain ё text"},
  };
  for (const auto& c : cases) EXPECT_EQ(html::unescape(c.in), c.out) << c.in;
}

TEST(Html, EscapeRoundTrips) {
  EXPECT_EQ(html::escape("<a href=\"x\">it's & ё</a>"), "&lt;a href=&quot;x&quot;&gt;it&#x27;s &amp; ё&lt;/a&gt;");
  EXPECT_EQ(html::escape("\"'", false), "\"'");
  std::string s = "a<b>&\"'ё&amp;";
  EXPECT_EQ(html::unescape(html::escape(s)), s);
}
