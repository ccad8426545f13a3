#include <gtest/gtest.h>

#include "base/numbers.h"

using namespace zf;

TEST(Numbers, GeneralFormat) {
  struct Case { double v; const char* out; } cases[] = {{150, "150"}, {99.5, "99.5"}, {1e6, "1e+06"}, {0.1 + 0.2, "0.3"}};
  for (auto& c : cases) EXPECT_EQ(numbers::fmt_g(c.v), c.out);
}

TEST(Numbers, Round2UsesTheStoredBinaryValue) {
  EXPECT_DOUBLE_EQ(numbers::round2(2.675), 2.67);
  EXPECT_DOUBLE_EQ(numbers::round2(1.005), 1.0);
  EXPECT_DOUBLE_EQ(numbers::round2(0.125), 0.12);  // exact tie: half to even
  EXPECT_DOUBLE_EQ(numbers::round2(10.499), 10.5);
}

TEST(Numbers, MoneyNormalisation) {
  struct Case { const char* in; double out; } cases[] = {
      {"", 0}, {"12,5", 12.5}, {" 1 000,456 ", 1000.46}, {"-3", 0}, {"abc", 0}, {"1e2", 100},
      {"nan", 0}, {"inf", 0}, {"0x10", 0}, {"1.2.3", 0}, {"\xC2\xA0" "7", 7},
  };
  for (auto& c : cases) EXPECT_DOUBLE_EQ(numbers::money(c.in), c.out) << c.in;
}
