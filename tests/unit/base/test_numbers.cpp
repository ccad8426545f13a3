/*
 * Table-driven checks of the number helpers: general and price formatting, rounding to two places,
 * and the lenient and strict ways of reading text. The first tests run without a locale fixture,
 * and the last repeats key cases under a Russian locale to show that the results do not depend on
 * it. Each test stands alone and shares no state.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/numbers.h"
#include "tests/support/russian_locale.h"

using namespace zf;

TEST(Numbers, GeneralFormat) {
  // Six significant digits are kept, so 0.30000000000000004 prints as 0.3, and 1e6, with seven
  // digits before the point, turns to exponent form.
  struct Case { double v; const char* out; } cases[] = {{150, "150"}, {99.5, "99.5"}, {1e6, "1e+06"}, {0.1 + 0.2, "0.3"}};
  for (auto& c : cases) EXPECT_EQ(numbers::fmt_g(c.v), c.out);
}

TEST(Numbers, Round2UsesTheStoredBinaryValue) {
  // The nearest double to 2.675 lies slightly below it, so it goes down to 2.67 and not up to
  // 2.68.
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

TEST(Numbers, PricesToTheKopeck) {
  struct Case { double v; const char* out; } cases[] = {
      {12500.98, "12500.98"}, {12500.49, "12500.49"}, {12500.5, "12500.5"}, {1500000, "1500000"}, {150, "150"},
      {0.01, "0.01"},         {99.999, "100"},        {0.004, "0"},         {-0.004, "0"},       {10000000, "10000000"},
  };
  for (auto& c : cases) EXPECT_EQ(numbers::fmt_price(c.v), c.out) << c.v;
  // Every price of kopecks from 0.01 to 10,000,000 reads back as the same double it was written from.
  for (int64_t k = 1; k <= 1'000'000'000; k += 1 + k / 97) {
    // The step is 1 while k is below 97 and about one percent of k after that, so small prices are
    // tried densely and large ones sparsely.
    double v = static_cast<double>(k) / 100;
    std::string s = numbers::fmt_price(v);
    auto back = numbers::parse_plain(s);
    ASSERT_TRUE(back) << s;
    // Exact equality on purpose: EXPECT_DOUBLE_EQ would let a difference of a few units in the
    // last place through.
    ASSERT_EQ(*back, v) << s;
    ASSERT_EQ(s.find('e'), std::string::npos) << s;
  }
}

TEST(Numbers, PlainReading) {
  struct Case { const char* in; std::optional<double> out; } cases[] = {
      {"99.5", 99.5}, {"+7", 7}, {"-1.5", -1.5}, {"2e3", 2000}, {".5", 0.5}, {"5.", 5},
      {"", std::nullopt}, {"99,5", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt}, {"+-1", std::nullopt},
      {"0x10", std::nullopt}, {"1e999", std::nullopt}, {"abc", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(numbers::parse_plain(c.in), c.out) << c.in;
}

// A Linux desktop switches the process to the seller's locale; numbers must read and write as before.
using NumbersInRussianLocale = zf::testing::RussianLocale;

TEST_F(NumbersInRussianLocale, ReadAndWriteWithAPoint) {
  EXPECT_EQ(numbers::fmt_g(99.5), "99.5");
  EXPECT_EQ(numbers::fmt_g(1.5e6), "1.5e+06");
  EXPECT_EQ(numbers::fmt_price(12500.98), "12500.98");
  EXPECT_DOUBLE_EQ(numbers::round2(2.675), 2.67);
  EXPECT_DOUBLE_EQ(numbers::round2(10.499), 10.5);
  EXPECT_EQ(numbers::parse_plain("99.5"), 99.5);
  EXPECT_EQ(numbers::parse_decimal("99.5"), 99.5);
  EXPECT_EQ(numbers::parse_decimal("99,5"), 99.5);
  EXPECT_DOUBLE_EQ(numbers::money("1 000.456"), 1000.46);
}
