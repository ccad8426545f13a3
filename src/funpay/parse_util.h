// Internal pieces shared by the page parsers.
#pragma once
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/json.h"
#include "funpay/markup.h"

namespace zf::funpay::parse::detail {

using markup::npos;
using markup::sv;

// Calls f(p) at every occurrence of anchor from the start. f returns where its match ends (the
// search goes on from there), npos when there is no match at p (the search goes on from p + 1),
// or STOP when no later place can match either. An f that also takes `size_t& resume` may set it
// with npos returned, to go on from there (past a tag that cannot hold a match).
inline constexpr size_t STOP = npos - 1;
template <typename F>
void each_at(sv s, sv anchor, F&& f) {
  size_t p = s.find(anchor);
  while (p != npos) {
    size_t resume = npos, end;
    if constexpr (std::is_invocable_v<F, size_t, size_t&>) end = f(p, resume);
    else end = f(p);
    if (end == STOP) return;
    size_t from = end != npos ? end : resume != npos ? resume : p + 1;
    p = s.find(anchor, std::max(from, p + 1));
  }
}

// A list link: `<prefix><digits>" class="<cls>…"`, further attributes, ">", body up to the first `</a>`.
// Calls f(id, class rest, further attributes, body) per link, in page order.
template <typename F>
void each_link(sv s, sv prefix, sv cls, F&& f) {
  const std::string cls_attr = "\" class=\"" + std::string(cls);
  each_at(s, prefix, [&](size_t p) {
    sv id;
    size_t q = markup::digits_then(s, p + prefix.size(), cls_attr, &id);
    if (q == npos) return npos;
    size_t cls_end = s.find('"', q);
    if (cls_end == npos) return STOP;
    size_t gt = s.find('>', cls_end + 1);
    if (gt == npos) return STOP;
    size_t end = s.find("</a>", gt + 1);
    if (end == npos) return STOP;
    f(id, s.substr(q, cls_end - q), s.substr(cls_end + 1, gt - cls_end - 1), s.substr(gt + 1, end - gt - 1));
    return end + 4;
  });
}

// The first place where f matches (same protocol as each_at); npos when none.
template <typename F>
size_t first_at(sv s, sv anchor, F&& f) {
  size_t found = npos;
  each_at(s, anchor, [&](size_t p, size_t& resume) {
    size_t end;
    if constexpr (std::is_invocable_v<F, size_t, size_t&>) end = f(p, resume);
    else end = f(p);
    if (end != npos && end != STOP) {
      found = p;
      return STOP;
    }
    return end;
  });
  return found;
}

// Exactly `open`, blanks, then the text up to the next "<" (or the end), cleaned; empty when absent.
std::string text_after(sv s, sv open);

// The content between the first exactly `open` and the first `close` after it.
std::optional<sv> content(sv s, sv open, sv close);

// The first `<div class="PREFIX…">` whose tag has no other attribute, blanks, then the text up to the
// next "<", cleaned.
std::string div_class_text(sv s, sv prefix);

// A member as text: strings as they are, null or missing as empty, anything else in JSON form.
std::string json_text(const Json& obj, sv key);
std::string json_text(const Json& value);
// A member as an integer, Python int() style (integral numbers, digit strings, floats cut).
std::optional<int64_t> json_int(const Json& value);

}  // namespace zf::funpay::parse::detail
