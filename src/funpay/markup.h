// Scanning helpers for the marketplace's markup: literal anchors, blanks, digit runs, tag attributes.
// Every helper works in time linear in what it reads; parsers combine them so that a whole page is
// read in linear time whatever it holds (no backtracking engine ever sees page text).
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zf::funpay::markup {

using sv = std::string_view;
inline constexpr size_t npos = sv::npos;

inline bool at(sv s, size_t p, sv lit) { return p <= s.size() && s.substr(p).starts_with(lit); }

// After s[p..] when it starts with lit, else npos.
inline size_t after(sv s, size_t p, sv lit) { return (p != npos && at(s, p, lit)) ? p + lit.size() : npos; }

// After `path` at p, or after a language segment and `path`: the marketplace's English (and other
// non-default) interface puts "/en" between the origin and every path, so "<base>/en/lots/1/" and
// "<base>/lots/1/" are the same link. A segment is "/" and two lower-case Latin letters. npos otherwise.
size_t after_path(sv s, size_t p, sv path);

// Skips Unicode whitespace (as Python's \s), line breaks included.
size_t skip_blanks(sv s, size_t p);

// End of the run of ASCII digits that starts at p (p itself when there is none).
size_t digits_end(sv s, size_t p);

// After exactly "<digits>" + tail at p, with the digits in *out; npos when it does not match.
size_t digits_then(sv s, size_t p, sv tail, sv* out);

// The digits as an integer, saturating instead of overflowing.
int64_t to_int(sv digits);

// Python-like int(): optional blanks and sign around ASCII digits; nullopt otherwise.
std::optional<int64_t> parse_int(sv text);

// Python-like float() of a plain decimal ("12", "1.5", ".5", "3."); nullopt otherwise.
std::optional<double> parse_real(sv text);

// Whether the element name at s[p] ends there (a blank, ">", "/" or the end follows).
bool name_ends(sv s, size_t p);

// Calls f(name, value) for every name="value" pair of a tag's attribute text; bare and unquoted
// attributes are stepped over. Names are as written.
void each_attr(sv tag, const std::function<void(sv name, sv value)>& f);

// Attribute names made only of the given characters (lower-case Latin letters and "-", optionally
// digits and "_").
bool lower_name(sv name, bool digits_and_underscore = false);

// Splits at Unicode whitespace, as Python's str.split().
std::vector<std::string> split_blanks(sv s);

// Finds the next place where a needle occurs and a check holds. Queries must come with
// non-decreasing positions; the answer is remembered, so many queries over one text cost one pass.
class Finder {
 public:
  Finder(sv text, sv needle, std::function<bool(size_t)> check = {})
      : s_(text), needle_(needle), check_(std::move(check)) {}
  size_t next(size_t from);

 private:
  sv s_, needle_;
  std::function<bool(size_t)> check_;
  size_t asked_ = 0, found_ = 0;
  bool known_ = false;
};

}  // namespace zf::funpay::markup
