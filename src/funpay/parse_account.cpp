// App data, the category map, the seller's categories, raising, the balance page, lot and order pages.
#include "funpay/parse_account.h"

#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "base/html.h"
#include "base/text.h"
#include "funpay/parse_util.h"

namespace zf::funpay::parse {

using namespace markup;
using namespace detail;

// Copies the text between tags piece by piece, with i marking where the uncopied text starts.
// Entities are decoded after the tags are gone, so text written as "&lt;b&gt;" survives as a
// literal "<b>" instead of being removed as a tag. Trimming comes last, because removed tags can
// leave blanks at the ends.
std::string strip_tags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  for (size_t lt = text.find('<'); lt != npos; lt = text.find('<', i)) {
    size_t gt = text.find('>', lt + 1);
    // The rest, including this "<", is then kept as plain text by the append after the loop: "a <
    // b" stays as it is.
    if (gt == npos) break;  // no tag can close any more
    // Copies up to and including the "<" and leaves i on the ">", so the search moves forward and
    // "a<>b" comes out unchanged.
    if (gt == lt + 1) {     // "<>" is no tag
      out.append(text.substr(i, gt - i));
      i = gt;
      continue;
    }
    out.append(text.substr(i, lt - i));
    i = gt + 1;
  }
  out.append(text.substr(i));
  return utf8::trim(html::unescape(out));
}

// Every early return gives the default AppData, whose userId 0 reads as not logged in, so a caller
// can't tell a broken page from a logged-out one.
AppData app_data(std::string_view page) {
  AppData r;
  constexpr sv kAttr = "data-app-data=\"";
  size_t p = page.find(kAttr);
  if (p == npos) return r;
  p += kAttr.size();
  // The value ends at the first raw quote. The JSON's own quotes must be written as entities
  // inside the attribute, which is why unescaping has to come before parsing.
  size_t q = page.find('"', p);
  if (q == npos) return r;
  auto j = json::parse(html::unescape(page.substr(p, q - p)));
  if (!j || !j->is_object()) return r;
  if (auto it = j->find("userId"); it != j->end()) r.userId = json_int(*it).value_or(0);
  r.csrf = json_text(*j, "csrf-token");
  r.locale = json_text(*j, "locale");
  return r;
}

// Works in two passes, because the lists carry a game id but not the game's name. The first pass
// collects names by id from the title blocks, the second walks the lists and joins each lot link
// to its name through data-id.
CategoryMap games(std::string_view s, std::string_view base) {
  const Link lots("<a href=\"", base, "/lots/");
  const Link chips("<a href=\"", base, "/chips/");

  std::unordered_map<std::string, std::string> names;  // game id → name, trimmed
  constexpr sv kTitle = "<div class=\"game-title\" data-id=\"";
  each_at(s, kTitle, [&](size_t p) {
    sv id;
    size_t q = digits_then(s, p + kTitle.size(), "\">", &id);
    if (q == npos) return npos;
    q = skip_blanks(s, q);
    size_t r = lots.after(s, q);
    // A game's title may link to either section, so the second form is tried at the same position
    // when the first doesn't match.
    if (r == npos) r = chips.after(s, q);
    r = digits_then(s, r, "/\">", nullptr);
    if (r == npos) return npos;
    size_t lt = s.find('<', r);
    // With no "<" left, no later title could be closed either, so the whole scan ends instead of
    // trying the remaining anchors.
    if (lt == npos) return STOP;
    // The name must run straight to "</a>"; a title with nested markup is passed over. A repeated
    // id takes the later name.
    if (!at(s, lt, "</a>")) return npos;
    names[std::string(id)] = utf8::trim(s.substr(r, lt - r));
    return lt + 4;
  });

  CategoryMap map;
  const sv kList = "<ul class=\"list-inline\" data-id=\"";
  each_at(s, kList, [&](size_t p) {
    sv game_id;
    size_t q = digits_then(s, p + kList.size(), "\">", &game_id);
    if (q == npos) return npos;
    // Cutting the list at its own "</ul>" keeps the links of later lists from being credited to
    // this game.
    size_t end = s.find("</ul>", q);
    if (end == npos) return STOP;
    sv list = s.substr(q, end - q);
    auto name = names.find(std::string(game_id));
    // The stored name is still escaped and is decoded here. A list whose id has no title keeps its
    // entries, with an empty game name.
    std::string game = name == names.end() ? std::string() : html::unescape(name->second);
    each_at(list, lots.anchor, [&](size_t a) {
      sv node;
      size_t b = digits_then(list, lots.after(list, a), "/\">", &node);
      if (b == npos) return npos;
      size_t lt = list.find('<', b);
      if (lt == npos) return STOP;
      if (!at(list, lt, "</a>")) return npos;
      // The key is the node id, so a node linked twice keeps its first place in the map but takes
      // the game and title of the later link.
      map.set(std::string(node), {std::string(game_id), game, html::unescape(utf8::trim(list.substr(b, lt - b)))});
      return lt + 4;
    });
    return end + 5;
  });
  return map;
}

namespace {

// `<h3><a href="<base>/lots/<digits>/">name</a></h3>`: the first one in a block.
bool _block_heading(sv block, sv base, std::string& node_id, std::string& title) {
  const Link open("<h3><a href=\"", base, "/lots/");
  bool found = false;
  first_at(block, open.anchor, [&](size_t p) {
    sv node;
    size_t q = digits_then(block, open.after(block, p), "/\">", &node);
    if (q == npos) return npos;
    size_t lt = block.find('<', q);
    if (lt == npos) return STOP;
    if (!at(block, lt, "</a></h3>")) return npos;
    node_id = node;
    title = html::unescape(utf8::trim(block.substr(q, lt - q)));
    found = true;
    return lt;
  });
  return found;
}

}  // namespace

// Pairs each lot container with the nearest offer opening before it and reads the heading between
// the two. Blocks without a container give no category. Both p and the positions asked of the
// container finder only move forward.
std::vector<UserCategory> user_categories(std::string_view s, std::string_view base) {
  constexpr sv kOffer = "<div class=\"offer\">";
  constexpr sv kContainer = "<div class=\"offer-tc-container\">";
  std::vector<UserCategory> out;
  std::unordered_set<std::string> seen;
  Finder container(s, kContainer);
  size_t p = s.find(kOffer);
  while (p != npos) {
    size_t body = p + kOffer.size();
    size_t end = container.next(body);
    if (end == npos) break;
    // A block without lots has no container of its own: the block that owns this container
    // starts at the last offer opening before it.
    size_t later = s.find(kOffer, body);
    // Example: offers open at 0 and 500 and the container is at 700. From 0 the next offer, 500,
    // comes before 700, so p moves to 500 and that block gets the container.
    if (later != npos && later < end) {
      p = later;
      continue;
    }
    std::string node, title;
    // The heading must be read first, since it fills node. For a repeated node the first title
    // stays, unlike in games(), where the later one wins.
    if (_block_heading(s.substr(body, end - body), base, node, title) && seen.insert(node).second) {
      out.push_back({node, title});
    }
    p = s.find(kOffer, end + kContainer.size());
  }
  return out;
}

// The first button whose tag contains the marker decides the result. If it lacks either numeric
// id, the answer is empty and later buttons aren't tried.
std::optional<RaiseButton> raise_button(std::string_view s) {
  Finder marker(s, "js-lot-raise");
  std::optional<RaiseButton> out;
  first_at(s, "<button", [&](size_t p, size_t& resume) {
    // Seven is the length of "<button"; the check keeps a longer tag name with the same start from
    // matching.
    if (!name_ends(s, p + 7) || p + 7 >= s.size()) return npos;
    size_t gt = s.find('>', p + 7);
    if (gt == npos) return STOP;
    // The marker is looked for from the tag's start. If there is none from here on, no later
    // button can have it, so the scan stops.
    size_t m = marker.next(p);
    if (m == npos) return STOP;
    if (m >= gt) {  // not this tag: go on after it
      resume = gt;
      return npos;
    }
    sv tag = s.substr(p, gt - p);
    auto attr = [&](sv name) -> std::optional<std::string> {
      std::string lit = std::string(name) + "=\"";
      // Goes on to a later occurrence when the value isn't a plain run of digits closed by a
      // quote, so an unusable value doesn't hide a good one in the same tag.
      for (size_t a = tag.find(lit); a != npos; a = tag.find(lit, a + 1)) {
        sv v;
        if (digits_then(tag, a + lit.size(), "\"", &v) != npos) return std::string(v);
      }
      return std::nullopt;
    };
    auto game = attr("data-game"), node = attr("data-node");
    if (game && node) out = RaiseButton{*game, *node};
    return gt;
  });
  return out;
}

namespace {

// The underscore is left out of the word characters, so a one-letter unit followed by "_" still
// counts as a whole word in wait_seconds.
bool _is_letter_or_digit(char32_t c) {
  if (c >= '0' && c <= '9') return true;
  return utf8::is_word_char(c) && c != U'_';
}

// Case-insensitive match of a lower-case Cyrillic unit at s[p]; returns its end or npos.
size_t _unit(const std::u32string& s, size_t p, std::u32string_view unit) {
  // The bounds check comes first, so the loop can index without testing again. A start at the end
  // of the text fails here.
  if (p + unit.size() > s.size()) return npos;
  for (size_t i = 0; i < unit.size(); ++i) {
    char32_t c = s[p + i];
    // Upper-case а..я lie 0x20 below the lower-case letters in Unicode. The rule doesn't hold for
    // "ё", so units passed in must not contain it.
    if (c != unit[i] && c != unit[i] - 0x20) return npos;  // а..я ↔ А..Я
  }
  return p + unit.size();
}

// Clamps at the largest int64_t instead of overflowing, which would be undefined behaviour for
// signed integers. Both operands must be non-negative, as they are in wait_seconds.
int64_t _sat_add(int64_t a, int64_t b) { return a > std::numeric_limits<int64_t>::max() - b ? std::numeric_limits<int64_t>::max() : a + b; }
// Compares by division so that the test itself can't overflow. b must be above zero; the callers
// pass 10 or a unit's seconds.
int64_t _sat_mul(int64_t a, int64_t b) { return a > std::numeric_limits<int64_t>::max() / b ? std::numeric_limits<int64_t>::max() : a * b; }

}  // namespace

// Sums every number that has a known unit after it: "1 час 30 мин" gives 3600 + 1800 = 5400.
// Numbers without a unit add nothing, and a text without any gives 0. Decoding to code points
// first lets the unit test compare letters, which take two bytes each in UTF-8.
int64_t wait_seconds(std::string_view text) {
  std::u32string s = utf8::decode(text);
  int64_t total = 0;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] < '0' || s[i] > '9') {
      ++i;
      continue;
    }
    size_t e = i;
    int64_t n = 0;
    while (e < s.size() && s[e] >= '0' && s[e] <= '9') {
      // Reads the whole digit run even once the value is clamped, so a very long number isn't
      // split into two.
      n = _sat_add(_sat_mul(n, 10), s[e] - '0');
      ++e;
    }
    size_t u = e;
    while (u < s.size() && utf8::is_space(s[u])) ++u;
    // One-letter units must stand alone: "5 м" is five minutes, but "5 месяцев" must not be read
    // as such.
    auto whole = [&](size_t end) { return end != npos && (end >= s.size() || !_is_letter_or_digit(s[end])); };
    int64_t unit = 0;
    size_t end;
    // The longer stems match as prefixes, so "час", "часа" and "часов" share one test; the letters
    // left after the stem are skipped by the outer loop. The bare "ч" and "м" go through the
    // whole-word check instead.
    if ((end = _unit(s, u, U"час")) != npos) unit = 3600;
    else if (whole(end = _unit(s, u, U"ч"))) unit = 3600;
    else if ((end = _unit(s, u, U"мин")) != npos) unit = 60;
    else if (whole(end = _unit(s, u, U"м"))) unit = 60;
    else if ((end = _unit(s, u, U"сек")) != npos) unit = 1;
    if (unit) {
      total = _sat_add(total, _sat_mul(n, unit));
      i = end;
    } else {
      i = e;  // a later start inside this run meets the same unit test
    }
  }
  return total;
}

// The html flag is set just for a reply that doesn't parse, which lets a caller tell a page from a
// JSON answer of the wrong shape.
RaiseResult raise_response(std::string_view reply) {
  RaiseResult r;
  auto j = json::parse(reply);
  if (!j) {
    r.msg = "не JSON";
    r.html = true;
    return r;
  }
  if (!j->is_object()) {  // a bare value is no answer to a raise: never report it as raised
    r.msg = "неожиданный ответ";
    return r;
  }
  std::string msg = json_text(*j, "msg");
  std::string modal = json_text(*j, "modal");
  if (!modal.empty()) {
    sv m = modal;
    constexpr sv kName = "name=\"node_ids[]\"";
    constexpr sv kValue = "value=\"";
    // The predicate restricts the finder to values made of digits, so an input with another kind
    // of value doesn't stop the search.
    Finder value(m, kValue, [&](size_t a) { return digits_then(m, a + kValue.size(), "\"", nullptr) != npos; });
    Finder gt(m, ">");
    each_at(m, kName, [&](size_t p) {
      size_t from = p + kName.size();
      size_t limit = gt.next(from);
      size_t v = value.next(from);
      if (v == npos) return STOP;
      // A value at or beyond the tag's ">" belongs to another element, so this name is skipped
      // instead of borrowing its neighbour's id.
      if (limit != npos && v >= limit) return npos;
      sv id;
      size_t end = digits_then(m, v + kValue.size(), "\"", &id);
      r.node_ids.emplace_back(id);
      return end;
    });
  }
  // A modal listing node ids means the raise isn't reported as done, even with no error flag. A
  // missing flag counts as no error. This line must come after the modal has been read.
  r.ok = !json::flag(*j, "error", false) && r.node_ids.empty();
  r.msg = strip_tags(msg);
  r.wait = wait_seconds(msg);
  return r;
}

namespace {

// A number (digits, optional fraction after "." or ",") at s[p]; its end, the value in *v.
size_t _number(sv s, size_t p, double* v) {
  size_t e = digits_end(s, p);
  if (e == p) return npos;
  size_t f = e;
  if (f < s.size() && (s[f] == '.' || s[f] == ',')) {
    size_t g = digits_end(s, f + 1);
    if (g > f + 1) f = g;
  }
  std::string t(s.substr(p, f - p));
  for (char& c : t)
    if (c == ',') c = '.';
  *v = parse_real(t).value_or(0);
  return f;
}

// Every "<word>", blanks, number[, blanks, tail check] in s: calls f(value, end) per match.
template <typename F>
void _each_number_after(sv s, sv word, F&& f) {
  each_at(s, word, [&](size_t p) {
    double v;
    size_t e = _number(s, skip_blanks(s, p + word.size()), &v);
    if (e == npos) return npos;
    return f(v, e) ? e : npos;
  });
}

}  // namespace

// Reads fees and rates out of the free-text feeInfo of the channels. found turns true once the
// box's JSON parses, even if it has no usable currencies, so the other fields may still be empty.
WithdrawInfo withdraw_info(std::string_view s) {
  WithdrawInfo r;
  constexpr sv kBox = "class=\"withdraw-box\"";
  constexpr sv kData = "data-data=\"{";
  std::optional<Json> data;
  Finder gt_at(s, ">"), data_at(s, kData);
  first_at(s, kBox, [&](size_t p) {
    size_t gt = gt_at.next(p);
    size_t d = data_at.next(p + kBox.size());
    if (d == npos) return STOP;
    // The data attribute has to lie inside the box's own tag; one that starts after the ">"
    // belongs to another element.
    if (gt != npos && d > gt) return npos;
    // kData ends with "{", so stepping back one character keeps that brace in the JSON. The end is
    // the first "}" directly before a raw quote, as quotes within the data are written as
    // entities.
    size_t close = s.find("}\"", d + kData.size() - 1);
    if (close == npos) return STOP;
    data = json::parse(html::unescape(s.substr(d + kData.size() - 1, close + 1 - (d + kData.size() - 1))));
    return close;
  });
  if (!data) return r;
  r.found = true;
  auto cur = data->is_object() ? data->find("currencies") : data->end();
  if (!data->is_object() || cur == data->end() || !cur->is_object()) return r;
  for (auto it = cur->begin(); it != cur->end(); ++it) {
    const std::string& key = it.key();
    if (!it->is_object()) continue;
    auto ch = it->find("channels");
    if (ch == it->end() || !ch->is_array()) continue;
    for (const auto& entry : *ch) {
      std::string info = json_text(entry, "feeInfo");
      std::string low = utf8::lower(info);
      sv l = low;
      // The first percentage found in any channel of any currency is kept for the whole page.
      if (!r.fee_pct) {
        constexpr sv kFee = "комисси";
        // Accepts both endings of the word and insists on "%" after the number. "Комиссия 3%, не
        // менее 30 ₽" gives fee_pct 3 here and fee_min 30 for "₽" below.
        each_at(l, kFee, [&](size_t p) {
          size_t w = after(l, p + kFee.size(), "я");
          if (w == npos) w = after(l, p + kFee.size(), "и");
          double v;
          size_t e = w == npos ? npos : _number(l, skip_blanks(l, w), &v);
          if (e == npos || !at(l, skip_blanks(l, e), "%")) return npos;
          r.fee_pct = v;
          return STOP;
        });
      }
      sv raw = info;
      _each_number_after(raw, "не менее", [&](double v, size_t e) {
        size_t t = skip_blanks(raw, e);
        for (sv sign : {sv("₽"), sv("$"), sv("€")})
          if (at(raw, t, sign)) {
            // The first minimum per sign wins. The explicit test is needed because set() would
            // overwrite it with a later one.
            if (!r.fee_min.contains(sign)) r.fee_min.set(std::string(sign), v);
            return true;
          }
        return false;
      });
      // Rates are taken just from these two currencies and stored under their key, again keeping
      // the first one found.
      if (key == "usd" || key == "eur") {
        _each_number_after(l, "курс", [&](double v, size_t) {
          if (!r.fx.contains(key)) r.fx.set(key, v);
          return true;
        });
      }
    }
  }
  return r;
}

// Finds the parameter block headed by the short description label in Russian or English and
// returns its text. Blocks with other labels are passed over; the result is empty if none fits.
std::string offer_title(std::string_view s) {
  constexpr sv kItem = "<div class=\"param-item\">";
  std::string out;
  first_at(s, kItem, [&](size_t p) {
    size_t q = skip_blanks(s, p + kItem.size());
    size_t r = after(s, q, "<h5>Краткое описание</h5>");
    if (r == npos) r = after(s, q, "<h5>Short description</h5>");
    // The guard keeps skip_blanks from being called with npos when neither label matched.
    r = after(s, r == npos ? npos : skip_blanks(s, r), "<div>");
    if (r == npos) return npos;
    size_t end = s.find("</div>", r);
    if (end == npos) return STOP;
    out = strip_tags(s.substr(r, end - r));
    return end;
  });
  return out;
}

// The link has no attribute prefix, so the address is recognised wherever it stands in the page.
// An address without digits after "node=" is skipped and the search goes on.
std::string order_chat_node(std::string_view s, std::string_view base) {
  const Link link("", base, "/chat/?node=");
  std::string out;
  first_at(s, link.anchor, [&](size_t p) {
    size_t d = link.after(s, p);
    if (d == npos) return npos;
    size_t e = digits_end(s, d);
    if (e == d) return npos;
    out = s.substr(d, e - d);
    return e;
  });
  return out;
}

// Starts at the first media-user class, so profile links higher up the page, such as one in a
// header, aren't taken for the buyer's. Returns 0 when there is no such block or no numeric
// profile link after it.
int64_t order_buyer_id(std::string_view s, std::string_view base) {
  size_t p = s.find("class=\"media-user");
  if (p == npos) return 0;
  const Link href("href=\"", base, "/users/");
  sv t = s.substr(p);
  int64_t out = 0;
  first_at(t, href.anchor, [&](size_t a) {
    sv id;
    size_t e = digits_then(t, href.after(t, a), "/\"", &id);
    if (e != npos) out = to_int(id);
    return e;
  });
  return out;
}

}  // namespace zf::funpay::parse
