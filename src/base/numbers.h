// Number formats shared by seller texts and tools.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace zf::numbers {

// General format with six significant digits (printf %g): 150, 99.5, 1e+06.
std::string fmt_g(double v);

// Rounds the stored double to 2 decimals as it is (2.675 stays 2.67: its binary value is below the half).
double round2(double v);

// Reads a decimal number from text: "," as ".", blanks removed. nullopt when it is no number.
std::optional<double> parse_decimal(std::string_view text);

// Money normalisation: "" → 0, no number → 0, rounded to 2 decimals, negative → 0.
double money(std::string_view text);

// Booleans written as text.
inline const char* py_bool(bool b) { return b ? "True" : "False"; }

}  // namespace zf::numbers
