// The sales list and its continuation, the chat list and chat messages.
#include <algorithm>

#include "base/html.h"
#include "base/text.h"
#include "funpay/parse_account.h"
#include "funpay/parse_util.h"

namespace zf::funpay::parse {

using namespace markup;
using namespace detail;

namespace {

// Lower-case letters end the id. A link whose id contains one then fails the class check in
// orders() and is passed over.
bool _order_id_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// `<div class="tc-price…" …>`, blanks, optional `<div>`, blanks, a run of digits, blanks, "." and
// ","; then optionally blanks and `<span class="unit">sign</span>`.
void _sales_price(sv body, SalesRow& row) {
  constexpr sv kPrice = "<div class=\"tc-price";
  first_at(body, kPrice, [&](size_t p) {
    // The anchor leaves the class value open, so its end and the tag's end are found separately;
    // other attributes may stand between them.
    size_t q = body.find('"', p + kPrice.size());
    if (q == npos) return STOP;
    size_t gt = body.find('>', q + 1);
    if (gt == npos) return STOP;
    size_t r = skip_blanks(body, gt + 1);
    if (at(body, r, "<div>")) r = skip_blanks(body, r + 5);
    std::string num;
    size_t e = r;
    // Blanks inside the number are dropped and a comma becomes a dot: "1 234,50" is collected as
    // "1234.50" and gives 1234.5. The first other character ends the run.
    while (e < body.size()) {
      char c = body[e];
      if ((c >= '0' && c <= '9') || c == '.' || c == ',') {
        num += c == ',' ? '.' : c;
        ++e;
        continue;
      }
      size_t b = skip_blanks(body, e);
      if (b == e) break;
      e = b;
    }
    row.price = parse_real(num).value_or(0);
    constexpr sv kUnit = "<span class=\"unit\">";
    // The unit must follow the number with nothing but blanks between. Otherwise the price is kept
    // and the currency stays empty.
    size_t u = after(body, skip_blanks(body, e), kUnit);
    if (u != npos) {
      size_t close = body.find("</span>", u);
      if (close != npos) row.currency = strip_tags(body.substr(u, close - u));
    }
    // The first price block with a closed tag settles the row, even when it holds no number and
    // the price is 0.
    return e;
  });
}

}  // namespace

// Reads one row per order link, down to its "</a>". The fields are looked up separately within
// that body, so a missing one stays empty without losing the row.
std::vector<SalesRow> orders(std::string_view s, std::string_view base) {
  const Link link("<a href=\"", base, "/orders/");
  constexpr sv kClass = "/\" class=\"tc-item";
  std::vector<SalesRow> out;
  each_at(s, link.anchor, [&](size_t p) {
    size_t i = link.after(s, p), e = i;
    if (i == npos) return npos;
    while (e < s.size() && _order_id_char(s[e])) ++e;
    // Refuses an empty id, and links to orders elsewhere on the page that don't carry the row
    // class right after the address.
    if (e == i || !at(s, e, kClass)) return npos;
    size_t q = s.find('"', e + kClass.size());
    if (q == npos) return STOP;
    size_t end = s.find("</a>", q + 1);
    if (end == npos) return STOP;
    // The body begins right after the class value's quote, so it still includes the end of the
    // opening tag.
    sv body = s.substr(q + 1, end - q - 1);
    SalesRow row;
    row.id = s.substr(i, e - i);
    constexpr sv kDesc = "<div class=\"order-desc\">";
    first_at(body, kDesc, [&](size_t a) {
      // The title is the inner div that directly opens the description. A description starting
      // with something else is skipped.
      size_t b = after(body, skip_blanks(body, a + kDesc.size()), "<div>");
      if (b == npos) return npos;
      size_t c = body.find("</div>", b);
      if (c == npos) return STOP;
      row.title = strip_tags(body.substr(b, c - b));
      return c;
    });
    constexpr sv kName = "<div class=\"media-user-name\">";
    if (size_t a = body.find(kName); a != npos) {
      size_t b = skip_blanks(body, a + kName.size());
      // The name may be wrapped in a span; if so, reading starts after that tag. Without a wrapper
      // it starts at the first character that isn't blank.
      if (at(body, b, "<span") && b + 5 < body.size() && name_ends(body, b + 5)) {
        size_t gt = body.find('>', b + 5);
        if (gt != npos) b = gt + 1;
      }
      // The name ends at the next tag, or at the end of the body if there is none.
      size_t lt = body.find('<', b);
      row.buyer = strip_tags(body.substr(b, (lt == npos ? body.size() : lt) - b));
    }
    _sales_price(body, row);
    row.status = div_class_text(body, "tc-status");
    row.date = text_after(body, "<div class=\"tc-date-time\">");
    out.push_back(std::move(row));
    return end + 4;
  });
  return out;
}

// Finds the hidden state for the next part of the list: the value of the input named "continue".
// An empty result means there is no such input or its value is blank.
std::string orders_next(std::string_view s) {
  std::string out;
  first_at(s, "<input", [&](size_t p, size_t& resume) {
    if (!name_ends(s, p + 6) || p + 6 >= s.size()) return npos;
    size_t gt = s.find('>', p + 6);
    sv tag = s.substr(p + 6, (gt == npos ? s.size() : gt) - p - 6);
    bool named = false;
    std::optional<sv> value;
    // Gathers both facts before deciding, so the order of the attributes doesn't matter. The first
    // value attribute is the one used.
    each_attr(tag, [&](sv name, sv v) {
      if (name == "name" && v == "continue") named = true;
      if (name == "value" && !value) value = v;
    });
    if (named && value) {
      out = utf8::trim(html::unescape(*value));
      return gt == npos ? s.size() : gt;
    }
    if (gt == npos) return STOP;
    // A complete tag that didn't qualify is left behind and the search goes on after it.
    resume = gt;
    return npos;
  });
  return out;
}

// Builds a row from each chat link: the node from the address, the unread mark from the class,
// data from the attributes, and the name and last message from the body.
std::vector<ContactRow> contacts(std::string_view s, std::string_view base) {
  const Link link("<a href=\"", base, "/chat/?node=");
  std::vector<ContactRow> out;
  each_link(s, link, "contact-item", [&](sv node, sv cls_rest, sv attrs, sv body) {
    ContactRow row;
    row.node = node;
    row.unread = cls_rest.find("unread") != npos;
    each_attr(attrs, [&](sv name, sv value) {
      // The size test drops a bare "data-", which would give an empty key. For a repeated name the
      // later value stays.
      if (name.size() > 5 && name.starts_with("data-") && lower_name(name.substr(5)))
        row.data.set(std::string(name.substr(5)), std::string(value));
    });
    row.name = text_after(body, "<div class=\"media-user-name\">");
    if (auto last = content(body, "<div class=\"contact-item-message\">", "</div>")) row.last = strip_tags(*last);
    out.push_back(std::move(row));
  });
  return out;
}

// Entries that aren't objects are skipped, so the result can be shorter than the input. Input that
// isn't an array gives an empty list.
std::vector<MessageRow> messages(const Json& items, int64_t my_user_id, std::string_view base) {
  std::vector<MessageRow> out;
  if (!items.is_array()) return out;
  const Link href("href=\"", base, "/users/");
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    std::string raw = json_text(item, "html");
    // "content" stands in when "html" is missing or empty; the markup tests below then run on
    // whichever was used.
    if (raw.empty()) raw = json_text(item, "content");
    sv r = raw;
    MessageRow m;
    // Without the text block, the whole fragment is stripped and used, so the message isn't lost.
    if (auto text = content(r, "<div class=\"chat-msg-text\">", "</div>")) m.text = strip_tags(*text);
    else m.text = strip_tags(r);
    auto author = item.find("author");
    // A given author field is final, even if it isn't a number and reads as 0. The markup is
    // searched just when the field is missing or null.
    if (author != item.end() && !author->is_null()) {
      m.author = json_int(*author).value_or(0);
    } else {
      constexpr sv kName = "chat-msg-author-name";
      first_at(r, kName, [&](size_t p, size_t& resume) {
        size_t from = p + kName.size();
        size_t gt = r.find('>', from);
        // Looks from the class name to the end of the same tag, so a profile link in a
        // neighbouring element isn't taken for the author's.
        sv tag = r.substr(from, (gt == npos ? r.size() : gt) - from);
        for (size_t a = tag.find(href.anchor); a != npos; a = tag.find(href.anchor, a + 1)) {
          sv id;
          if (digits_then(tag, href.after(tag, a), "/\"", &id) != npos) {
            m.author = to_int(id);
            // A position other than npos ends the search with the first numeric profile link.
            return from;
          }
        }
        if (gt == npos) return STOP;
        resume = gt;
        return npos;
      });
    }
    if (auto id = item.find("id"); id != item.end()) m.id = json_int(*id).value_or(0);
    m.mine = m.author == my_user_id;
    // Depends on the author found above: a message left without one counts as a system message.
    // The two class marks also apply to messages that do have an author.
    m.system = m.author == 0 || r.find("chat-msg-system") != npos || r.find("chat-msg-order") != npos;
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace zf::funpay::parse
