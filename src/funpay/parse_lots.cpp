// The seller's lots (profile and trade pages), a category's public offers, the reply to a lot save.
#include "funpay/parse_lots.h"

#include "base/html.h"
#include "base/text.h"
#include "funpay/parse_util.h"

namespace zf::funpay::parse {

using namespace markup;
using namespace detail;

namespace {

// A row link: `<a href="<base>/lots/offer?id=<digits>" class="tc-item…"`; see each_link.
template <typename F>
void _each_row(sv s, sv base, F&& f) {
  // f receives the offer id, the rest of the class value after "tc-item", the remaining attributes
  // and the row's body, in that order.
  each_link(s, Link("<a href=\"", base, "/lots/offer?id="), "tc-item", std::forward<F>(f));
}

// A row without a description block gives an empty title, and the row itself is still kept by the
// callers.
std::string _row_title(sv body) {
  auto c = content(body, "<div class=\"tc-desc-text\">", "</div>");
  return c ? strip_tags(*c) : std::string();
}

// The first `<div class="tc-price"` whose tag goes on to `data-s="<digits and .>"`.
double _row_price(sv body) {
  constexpr sv kPrice = "<div class=\"tc-price\"";
  constexpr sv kData = "data-s=\"";
  double out = 0;
  first_at(body, kPrice, [&](size_t p, size_t& resume) {
    size_t gt = body.find('>', p);
    // When the tag is never closed, the rest of the body is searched as the tag.
    sv tag = body.substr(p + kPrice.size(), (gt == npos ? body.size() : gt) - p - kPrice.size());
    for (size_t a = tag.find(kData); a != npos; a = tag.find(kData, a + 1)) {
      size_t b = a + kData.size(), e = b;
      while (e < tag.size() && ((tag[e] >= '0' && tag[e] <= '9') || tag[e] == '.')) ++e;
      // The run must be closed by a quote: data-s="12.5" gives 12.5, while data-s="12a" is refused
      // and the loop tries the next occurrence in the tag.
      if (e > b && at(tag, e, "\"")) {
        out = parse_real(tag.substr(b, e - b)).value_or(0);
        // The position itself isn't used; a value other than npos ends the search at this match.
        return p + 1;
      }
    }
    if (gt == npos) return STOP;
    // Continues from the tag's end, as what lies before it has been searched already.
    resume = gt;
    return npos;
  });
  return out;
}

// The unit's text is what the row types store as currency; it stays empty when the row has none.
std::string _row_unit(sv body) {
  auto c = content(body, "<span class=\"unit\">", "</span>");
  return c ? strip_tags(*c) : std::string();
}

// The first `<div class="PREFIX…">` (no other attribute) whose text has no tag and is directly
// followed by `</div>`, cleaned.
std::string _plain_div(sv body, sv prefix) {
  // The quote is left open on purpose, so the prefix also matches longer class values, such as
  // "tc-server" followed by more letters or further classes.
  std::string anchor = "<div class=\"" + std::string(prefix);
  std::string out;
  first_at(body, anchor, [&](size_t p) {
    size_t q = body.find('"', p + anchor.size());
    if (q == npos) return STOP;
    // Requires the tag to close right after the class value, which makes q + 2 the start of the
    // text below.
    if (!at(body, q + 1, ">")) return npos;
    size_t lt = body.find('<', q + 2);
    if (lt == npos) return STOP;
    // A div with nested markup is skipped, not cut short, and a later one with plain text can
    // still match.
    if (!at(body, lt, "</div>")) return npos;
    out = strip_tags(body.substr(q + 2, lt - q - 2));
    return lt;
  });
  return out;
}

// Compares whole class words, so "warning" isn't found inside a longer name such as
// "warning-text".
bool _has_class(sv rest, sv name) {
  for (const auto& c : split_blanks(rest))
    if (c == name) return true;
  return false;
}

}  // namespace

// Splits the page at the offer openings and reads one heading and the lot rows of each block. Rows
// before the first opening are not read, and a lot that appears twice is listed twice.
std::vector<ProfileLotRow> user_lots(std::string_view s, std::string_view base) {
  constexpr sv kOffer = "<div class=\"offer\">";
  const Link heading("<h3><a href=\"", base, "/lots/");
  std::vector<ProfileLotRow> out;
  size_t p = s.find(kOffer);
  while (p != npos) {
    size_t b = p + kOffer.size();
    size_t next = s.find(kOffer, b);
    // The last block runs to the end of the page.
    sv block = s.substr(b, (next == npos ? s.size() : next) - b);
    // Declared inside the loop so that a block without a heading doesn't inherit the previous
    // one's category; its lots are kept with both fields empty.
    std::string node_id, category;
    first_at(block, heading.anchor, [&](size_t h) {
      sv node;
      size_t q = digits_then(block, heading.after(block, h), "/\">", &node);
      if (q == npos) return npos;
      size_t lt = block.find('<', q);
      if (lt == npos) return STOP;
      if (!at(block, lt, "</a></h3>")) return npos;
      node_id = node;
      category = html::unescape(utf8::trim(block.substr(q, lt - q)));
      return lt;
    });
    _each_row(block, base, [&](sv id, sv rest, sv, sv body) {
      // The values follow the declaration order of ProfileLotRow, so reordering its string fields
      // would silently mix them up. The flags are the remaining class words of the row.
      out.push_back({std::string(id), node_id, category, _row_title(body), _row_price(body), _row_unit(body),
                     split_blanks(rest)});
    });
    p = next;
  }
  return out;
}

// Reads rows that link to the lot editor, where the address carries both the node and the offer
// id. The separator is matched as "&amp;" because the page is searched in its escaped form.
std::vector<CategoryLotRow> my_category_lots(std::string_view s, std::string_view base) {
  const Link link("<a href=\"", base, "/lots/offerEdit?node=");
  constexpr sv kOffer = "&amp;offer=";
  constexpr sv kClass = "\" class=\"tc-item";
  std::vector<CategoryLotRow> out;
  each_at(s, link.anchor, [&](size_t p) {
    sv node, offer;
    size_t q = digits_then(s, link.after(s, p), kOffer, &node);
    // A failed first step hands npos on to this one, so the single check below covers both ids.
    // kClass starts with the closing quote, which ties the class to directly after the address.
    q = digits_then(s, q, kClass, &offer);
    if (q == npos) return npos;
    auto t = tag_tail(s, q, "</a>");
    if (!t) return STOP;
    sv body = t->body;
    // A lot counts as active unless its row has the class word "warning".
    out.push_back({std::string(offer), std::string(node), _row_title(body), _row_price(body), _row_unit(body),
                   _plain_div(body, "tc-server"), _plain_div(body, "tc-amount"), !_has_class(t->value, "warning")});
    return t->end;
  });
  return out;
}

// Collects each offer row from three places: flags and filters from the link's attributes, the
// promo mark from its class, the rest from the body. Parts that aren't found keep their defaults
// and the row is still added.
std::vector<PublicLotRow> public_lots(std::string_view s, std::string_view base) {
  const Link seller_href("", base, "/users/");
  std::vector<PublicLotRow> out;
  _each_row(s, base, [&](sv id, sv rest, sv attrs, sv body) {
    PublicLotRow r;
    r.offer_id = id;
    each_attr(attrs, [&](sv name, sv value) {
      if (!name.starts_with("data-") || !lower_name(name.substr(5), true)) return;
      sv key = name.substr(5);
      if (key == "online") r.online = value == "1";
      if (key == "auto") r.auto_ = value == "1";
      // An attribute data-f-type="x" is stored as "type" with the value "x".
      if (key.starts_with("f-")) r.attrs.set(std::string(key.substr(2)), std::string(value));
    });
    // Seller: `<div class="media-user-name">`, blanks, a span whose data-href is the user's page.
    constexpr sv kName = "<div class=\"media-user-name\">";
    first_at(body, kName, [&](size_t p) {
      size_t q = skip_blanks(body, p + kName.size());
      // Five is the length of "<span"; the size test comes before name_ends looks at the character
      // after it.
      if (!at(body, q, "<span") || q + 5 >= body.size() || !name_ends(body, q + 5)) return npos;
      size_t gt = body.find('>', q + 5);
      if (gt == npos) return STOP;
      std::optional<sv> user;
      each_attr(body.substr(q + 5, gt - q - 5), [&](sv name, sv value) {
        sv digits;
        // Comparing with the value's size demands that the address ends right after the id and
        // slash, so a link to a deeper page of the user isn't accepted. The first fitting
        // attribute wins.
        if (!user && name == "data-href" && digits_then(value, seller_href.after(value, 0), "/", &digits) == value.size())
          user = digits;
      });
      if (!user) return npos;
      size_t close = body.find("</span>", gt + 1);
      if (close == npos) return STOP;
      r.seller_id = to_int(*user);
      r.seller = strip_tags(body.substr(gt + 1, close - gt - 1));
      return close;
    });
    constexpr sv kStars = "<div class=\"rating-stars rating-";
    first_at(body, kStars, [&](size_t p) {
      size_t d = p + kStars.size();
      // Takes exactly one digit closed by the quote: "rating-5" gives 5, while "rating-10" is
      // refused and stars stays 0.
      if (d + 1 >= body.size() || body[d] < '0' || body[d] > '9' || body[d + 1] != '"') return npos;
      r.stars = body[d] - '0';
      return d + 2;
    });
    constexpr sv kCount = "<span class=\"rating-mini-count\">";
    first_at(body, kCount, [&](size_t p) {
      size_t q = p + kCount.size();
      std::string digits;
      // Joins digit groups split by blanks, so "1 234" becomes 1234. A character that is neither
      // ends the run, and the check below then refuses text such as "12+".
      while (q < body.size()) {
        if (body[q] >= '0' && body[q] <= '9') {
          digits += body[q++];
          continue;
        }
        size_t b = skip_blanks(body, q);
        if (b == q) break;
        q = b;
      }
      if (!at(body, q, "</span>")) return npos;
      r.reviews = to_int(digits);
      return q;
    });
    r.price = _row_price(body);
    r.title = _row_title(body);
    r.amount = div_class_text(body, "tc-amount");
    r.server = div_class_text(body, "tc-server");
    // A substring test, unlike _has_class: longer class names containing this text count too.
    r.promo = rest.find("offer-promo") != npos;
    out.push_back(std::move(r));
  });
  return out;
}

// Brings both shapes of the errors field, array and object, into one map of cleaned messages, then
// judges success from the flags and that map together.
OfferSaveResult offer_save_response(std::string_view reply) {
  OfferSaveResult r;
  auto j = json::parse(reply);
  if (!j) {
    r.msg = "не JSON";
    r.html = true;
    return r;
  }
  if (!j->is_object()) {
    r.msg = "неожиданный ответ";
    return r;
  }
  if (auto errs = j->find("errors"); errs != j->end()) {
    if (errs->is_array()) {
      size_t i = 0;
      for (const auto& e : *errs) {
        // Pairs are read as name and message, other entries get their position as key.
        // [["price","bad"],"oops"] gives "price" → "bad" and "1" → "oops", since i counts pairs as
        // well.
        if (e.is_array() && e.size() >= 2) r.errors.set(json_text(e[0]), strip_tags(json_text(e[1])));
        else r.errors.set(std::to_string(i), strip_tags(json_text(e)));
        ++i;
      }
    } else if (errs->is_object()) {
      for (auto it = errs->begin(); it != errs->end(); ++it) r.errors.set(it.key(), strip_tags(json_text(*it)));
    }
  }
  // Success has to be stated: a reply without "done" isn't ok. Field errors overrule a true
  // "done", so the map must be filled before this line.
  r.ok = json::flag(*j, "done", false) && !json::flag(*j, "error", false) && r.errors.empty();
  r.url = json_text(*j, "url");
  r.msg = strip_tags(json_text(*j, "msg"));
  return r;
}

}  // namespace zf::funpay::parse
