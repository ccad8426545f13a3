// Sellers with the English interface get links with "/en" after the origin: every parser that reads
// links must read the same records from them as from the Russian ones.
#include <gtest/gtest.h>

#include <functional>

#include "funpay/markup.h"
#include "funpay/parse.h"

using namespace zf;
using namespace zf::funpay;
using namespace zf::funpay::parse;

// The result is the index just past the path: "/lots/" has 6 characters, and "/en" in front of it
// makes 9. The segment must be exactly two lower-case letters, and the path has to follow it
// directly.
TEST(AfterPath, AcceptsOneTwoLetterLanguageSegment) {
  constexpr auto npos = markup::npos;
  struct Case { std::string text; size_t want; } cases[] = {
      {"/lots/1/", 6},
      {"/en/lots/1/", 9},
      {"/ru/lots/1/", 9},
      {"/EN/lots/1/", npos},     // the marketplace writes the segment in lower case
      {"/eng/lots/1/", npos},
      {"/e/lots/1/", npos},
      {"/e1/lots/1/", npos},
      {"/en/en/lots/1/", npos},  // one segment at most
      {"/en/chips/1/", npos},
      {"/en", npos},
      {"", npos},
  };
  for (const auto& c : cases) EXPECT_EQ(markup::after_path(c.text, 0, "/lots/"), c.want) << c.text;
  // A start of npos gives npos back, so the result of a failed search can be passed straight in.
  EXPECT_EQ(markup::after_path("/lots/", npos, "/lots/"), npos);
}

namespace {

std::string with_segment(std::string page, const std::string& segment) {
  // The search resumes where the segment was just written, which also works for an empty segment
  // because the marker is gone by then. A segment that itself contained "{L}" would never let the
  // loop end.
  for (size_t p = page.find("{L}"); p != std::string::npos; p = page.find("{L}", p))
    page.replace(p, 3, segment);
  return page;
}

// Turns a list of records into one string with a space between the keys, so that a single
// comparison covers the number of rows, their order and their fields.
template <typename T, typename F>
std::string joined(const std::vector<T>& rows, F&& key) {
  std::string out;
  // The key must return a std::string: the separator is a plain C string, and two of those cannot
  // be added.
  for (const auto& r : rows) out += (out.empty() ? "" : " ") + key(r);
  return out;
}

}  // namespace

// The parsers return different record types, so each row brings a reader that boils its result
// down to text. The marker stands before the slash of the path: "" leaves "/lots/81/" and "/en"
// makes "/en/lots/81/".
TEST(LanguageSegment, EveryLinkParserReadsTheSameIds) {
  struct Case {
    const char* parser;
    std::string page;  // "{L}" stands where the interface's language segment goes
    std::function<std::string(const std::string&)> read;
    std::string want;
  } cases[] = {
      {"games",
       R"(<div class="game-title" data-id="41"><a href="https://funpay.com{L}/lots/81/">Dota 2</a></div>
<div class="game-title" data-id="7"><a href="https://funpay.com{L}/chips/9/">Aion</a></div>
<ul class="list-inline" data-id="41"><li><a href="https://funpay.com{L}/lots/81/">Accounts</a></li>
<li><a href="https://funpay.com{L}/chips/6/">Gold</a></li></ul>
<ul class="list-inline" data-id="7"><li><a href="https://funpay.com{L}/lots/24/">Accounts</a></li></ul>)",
       [](const std::string& p) {
         // games() gives a map of node to entry, not a vector, so joined() does not fit; this loop
         // leaves a space after the last entry, which the expected text includes.
         std::string out;
         for (const auto& [node, e] : games(p)) out += node + ":" + e.game_id + ":" + e.game + " ";
         return out;
       },
       "81:41:Dota 2 24:7:Aion "},
      {"user_categories",
       R"(<div class="offer"><h3><a href="https://funpay.com{L}/lots/453/">Services</a></h3>
<div class="offer-tc-container"></div></div>
<div class="offer"><h3><a href="https://funpay.com{L}/chips/2/">Silver</a></h3><div class="offer-tc-container"></div></div>)",
       [](const std::string& p) { return joined(user_categories(p), [](auto& c) { return c.node_id + ":" + c.title; }); },
       "453:Services"},
      {"orders",
       R"(<a href="https://funpay.com{L}/orders/ABCDEFGH/" class="tc-item">
<div class="order-desc"><div>Gold</div></div><div class="tc-price">12.5 <span class="unit">$</span></div></a>)",
       [](const std::string& p) { return joined(orders(p), [](auto& r) { return r.id + ":" + r.title; }); },
       "ABCDEFGH:Gold"},
      {"contacts",
       R"(<a href="https://funpay.com{L}/chat/?node=100" class="contact-item unread" data-node-msg="7">
<div class="media-user-name">Alice</div></a>)",
       [](const std::string& p) { return joined(contacts(p), [](auto& r) { return r.node + ":" + r.name; }); },
       "100:Alice"},
      {"messages",
       R"([{"id": 1, "html": "<a class=\"chat-msg-author-name\" href=\"https://funpay.com{L}/users/77/\">Bob</a>"}])",
       [](const std::string& p) {
         // The page is JSON here, and the segment is put in before parsing; it contains only a
         // slash and letters, so the string stays valid. The 77 passed in equals the author's id
         // in the link, hence ":mine".
         return joined(messages(Json::parse(p), 77), [](auto& m) { return std::to_string(m.author) + (m.mine ? ":mine" : ""); });
       },
       "77:mine"},
      {"order_chat_node", R"(<a href="https://funpay.com{L}/chat/?node=142907396">Chat</a>)",
       [](const std::string& p) { return order_chat_node(p); }, "142907396"},
      {"order_buyer_id",
       R"(<div class="media-user"><a href="https://funpay.com{L}/users/4067817/">Buyer</a></div>)",
       [](const std::string& p) { return std::to_string(order_buyer_id(p)); }, "4067817"},
      {"user_lots",
       R"(<div class="offer"><h3><a href="https://funpay.com{L}/lots/33/">Accounts</a></h3>
<a href="https://funpay.com{L}/lots/offer?id=31842176" class="tc-item"><div class="tc-price" data-s="697.94"></div></a></div>)",
       [](const std::string& p) { return joined(user_lots(p), [](auto& r) { return r.offer_id + ":" + r.node_id; }); },
       "31842176:33"},
      {"my_category_lots",
       R"(<a href="https://funpay.com{L}/lots/offerEdit?node=81&amp;offer=500" class="tc-item warning">x</a>)",
       [](const std::string& p) {
         // The "warning" class on the row marks the lot as inactive, which shows as ":off". The
         // offer id follows "&amp;" in the link, so that entity must not hide it.
         return joined(my_category_lots(p), [](auto& r) { return r.offer_id + ":" + r.node_id + (r.active ? "" : ":off"); });
       },
       "500:81:off"},
      {"public_lots",
       R"(<a href="https://funpay.com{L}/lots/offer?id=22423798" class="tc-item" data-online="1">
<div class="media-user-name"><span class="pseudo-a" data-href="https://funpay.com{L}/users/333424/">KEK505</span></div></a>)",
       [](const std::string& p) {
         // The seller's link sits in data-href on a span, not in the href of a link, and has to
         // accept the segment just the same.
         return joined(public_lots(p), [](auto& r) { return r.offer_id + ":" + std::to_string(r.seller_id) + ":" + r.seller; });
       },
       "22423798:333424:KEK505"},
      {"lot_form",
       R"(<form action="https://funpay.com{L}/lots/offerSave" method="post">
<input type="hidden" name="offer_id" value="31842176"></form>)",
       [](const std::string& p) {
         // The form's action carries the segment. The ok flag goes into the text, so an
         // unrecognised form shows as "none:" and a missing offer_id as an empty end.
         auto f = lot_form(p);
         auto id = f.hidden.find("offer_id");
         return std::string(f.ok ? "ok:" : "none:") + (id ? *id : "");
       },
       "ok:31842176"},
  };
  // Each page is read three times, with the empty segment as the baseline. EXPECT lets the loop go
  // on, so one failing parser does not hide the others.
  for (const auto& c : cases)
    for (const char* segment : {"", "/en", "/uk"})
      EXPECT_EQ(c.read(with_segment(c.page, segment)), c.want) << c.parser << " with \"" << segment << "\"";
}

TEST(LanguageSegment, OtherPathsAfterASegmentAreNoMatch) {
  // A segment never lets a different path through: the chips section stays out of the category map
  // and a bad segment reads as no link at all.
  auto map = games(R"(<ul class="list-inline" data-id="7"><li><a href="https://funpay.com/en/chips/24/">Gold</a></li>
<li><a href="https://funpay.com/EN/lots/25/">Upper</a></li><li><a href="https://funpay.com/eng/lots/26/">Long</a></li></ul>)");
  // The list itself is well formed, so the map is empty because of the links alone: 24 is under
  // chips, 25 has an upper-case segment and 26 a three-letter one.
  EXPECT_TRUE(map.empty());
  // The class is right and only the path differs, "chats" for "chat", so the row is dropped.
  EXPECT_TRUE(contacts(R"(<a href="https://funpay.com/en/chats/?node=1" class="contact-item">x</a>)").empty());
  // The first address has a node parameter but the wrong path, and the search moves on to the next
  // one. That one is plain text outside a tag and is still read, giving 6.
  EXPECT_EQ(order_chat_node(R"(<a href="https://funpay.com/en/lots/?node=5">x</a> https://funpay.com/ru/chat/?node=6)"), "6");
}
