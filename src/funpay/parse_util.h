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

// The rest of an element from q, inside one of its quoted attribute values: that value up to its quote, the
// further attributes up to '>', and the body up to `close`; end is past `close`. None when the page ends first.
struct TagTail {
  sv value, more, body;
  size_t end;
};
inline std::optional<TagTail> tag_tail(sv s, size_t q, sv close) {
  size_t quote = s.find('"', q);
  if (quote == npos) return std::nullopt;
  size_t gt = s.find('>', quote + 1);
  if (gt == npos) return std::nullopt;
  size_t end = s.find(close, gt + 1);
  if (end == npos) return std::nullopt;
  return TagTail{s.substr(q, quote - q), s.substr(quote + 1, gt - quote - 1), s.substr(gt + 1, end - gt - 1),
                 end + close.size()};
}

// A marketplace link as the markup writes it: `lead` and the origin (what a search looks for), then
// `path`, with or without a language segment between them (see markup::after_path).
struct Link {
  std::string anchor, path;
  Link(sv lead, sv base, sv path_) : anchor(std::string(lead) + std::string(base)), path(path_) {}
  // Past the path when the link starts at p; npos otherwise.
  size_t after(sv s, size_t p) const { return markup::after_path(s, markup::after(s, p, anchor), path); }
};

// A list link: `<link><digits>" class="<cls>…"`, further attributes, ">", body up to the first `</a>`.
// Calls f(id, class rest, further attributes, body) per link, in page order.
template <typename F>
void each_link(sv s, const Link& link, sv cls, F&& f) {
  const std::string cls_attr = "\" class=\"" + std::string(cls);
  each_at(s, link.anchor, [&](size_t p) {
    sv id;
    size_t q = markup::digits_then(s, link.after(s, p), cls_attr, &id);
    if (q == npos) return npos;
    auto t = tag_tail(s, q, "</a>");
    if (!t) return STOP;
    f(id, t->value, t->more, t->body);
    return t->end;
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
