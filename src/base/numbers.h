// Number formats shared by seller texts and tools. None depends on the process locale.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace zf::numbers {

// General format with six significant digits (printf %g): 150, 99.5, 1e+06.
std::string fmt_g(double v);

// A price for the marketplace: rounded to kopecks, trailing zeros dropped (12500.98, 12500.5, 1500000).
std::string fmt_price(double v);

// Rounds the stored double to 2 decimals as it is (2.675 stays 2.67: its binary value is below the half).
double round2(double v);

// The whole text as a number in the C notation ("-1.5", "2e3", "+7"; also "inf" and "nan"), nothing around it;
// nullopt otherwise, and when out of range.
std::optional<double> parse_plain(std::string_view text);

// Reads a decimal number from text: "," as ".", blanks removed. nullopt when it is no number.
std::optional<double> parse_decimal(std::string_view text);

// Money normalisation: "" → 0, no number → 0, rounded to 2 decimals, negative → 0.
double money(std::string_view text);

// Booleans written as text.
inline const char* py_bool(bool b) { return b ? "True" : "False"; }

}  // namespace zf::numbers
