/*
 * Checks the parsers for the sales list, its continue token, the contact list and the chat
 * messages, using markup written inside the tests. Sales rows are built by a helper, so a test can
 * vary the body or the class while the link around it stays in the form that orders() looks for.
 * Contacts are read from links on a page, while messages come from a JSON array whose items carry
 * their own HTML. Missing or unreadable parts are expected to leave empty or zero fields, whereas
 * an item that is no row at all is left out.
 */
#include <gtest/gtest.h>

#include "funpay/parse.h"

using namespace zf;
using namespace zf::funpay::parse;

namespace {

// The class follows directly after the href because orders() does not accept another attribute
// between them. The inner markup must hold no closing link of its own, or the row ends there.
std::string sales_row(const std::string& id, const std::string& inner, const std::string& cls = "tc-item") {
  return R"(<a href="https://funpay.com/orders/)" + id + R"(/" class=")" + cls + "\">" + inner + "</a>\n";
}

// Holds every block a sales row is read from, with extra classes and attributes that the parser
// has to put up with.
const std::string kFullRow = R"(
  <div class="tc-date"><div class="tc-date-time"> вчера, 13:33 </div></div>
  <div class="order-desc">
    <div>Аккаунт <b>Dota</b> &amp; MMR</div><div class="text-muted">Dota 2, Аккаунты</div></div>
  <div class="media-user-name">
    <span class="pseudo-a" data-href="https://funpay.com/users/1/">Покупатель</span></div>
  <div class="tc-status text-primary">Оплачен</div>
  <div class="tc-price text-nowrap tc-seller-sum" data-x="1">
    <div> 1 234,50 <span class="unit">₽</span></div></div>)";

}  // namespace

TEST(Orders, ReadsEveryRowField) {
  auto rows = orders("<div>head</div>" + sales_row("ABCD1234", kFullRow, "tc-item info") +
                     sales_row("ZZ", "<div class=\"media-user-name\">Иван</div>"));
  ASSERT_EQ(rows.size(), 2u);
  // The title is the first inner block of the description alone, without the muted line after it.
  // In the price "1 234,50" the blank is dropped and the comma read as the decimal point, which
  // gives 1234.5.
  EXPECT_EQ(rows[0].to_json().dump(),
            R"({"id":"ABCD1234","title":"Аккаунт Dota & MMR","buyer":"Покупатель","price":1234.5,)"
            R"("currency":"₽","status":"Оплачен","date":"вчера, 13:33"})");
  EXPECT_EQ(rows[1].id, "ZZ");
  // The buyer's name is plain text here, without the user's link, and is still read. In
  // public_lots the same kind of block gives no seller.
  EXPECT_EQ(rows[1].buyer, "Иван");
  EXPECT_EQ(rows[1].price, 0);  // no price block
  EXPECT_EQ(rows[1].currency, "");
  EXPECT_EQ(rows[1].title, "");
}

TEST(Orders, PriceVariantsAndRowsThatAreNoRows) {
  // Price and currency are read separately: "1.234,5" mixes a point and a comma and gives 0, yet
  // its currency is kept.
  struct Case { std::string price_html; double price; std::string currency; } cases[] = {
      {R"(<div class="tc-price">25.12 <span class="unit">$</span></div>)", 25.12, "$"},
      {R"(<div class="tc-price"><div>999</div></div>)", 999, ""},
      {R"(<div class="tc-price">1.234,5 <span class="unit">₽</span></div>)", 0, "₽"},  // no number
      {R"(<div class="tc-price">бесплатно</div>)", 0, ""},
      {R"(<div class="tc-pricey">7 <span class="unit">€</span></div>)", 7, "€"},  // class begins with tc-price
  };
  for (const auto& c : cases) {
    auto rows = orders(sales_row("A1", c.price_html));
    // Stops at the first row that is missing, since the checks below index it.
    ASSERT_EQ(rows.size(), 1u) << c.price_html;
    EXPECT_DOUBLE_EQ(rows[0].price, c.price) << c.price_html;
    EXPECT_EQ(rows[0].currency, c.currency) << c.price_html;
  }
  // Lower-case ids, other classes, a class not right after the href, a row never closed.
  std::string page = R"(<a href="https://funpay.com/orders/abc/" class="tc-item">x</a>)"
                     R"(<a href="https://funpay.com/orders/AB/" class="other">x</a>)"
                     R"(<a href="https://funpay.com/orders/AC/" id="1" class="tc-item">x</a>)"
                     R"(<a href="https://funpay.com/orders/AD/" class="tc-item">)";
  EXPECT_TRUE(orders(page).empty());
}

TEST(Orders, ABodyEndsAtTheFirstClosingLink) {
  // The status stands after an inner link, so that link's closing tag cuts the row before it,
  // while the title in front is still read.
  auto rows = orders(sales_row("A1", R"(<div class="order-desc"><div>Title</div></div><a href="#">inner</a>)"
                                     R"(<div class="tc-status">Закрыт</div>)"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].title, "Title");
  EXPECT_EQ(rows[0].status, "");  // after the inner </a>: outside the row
}

TEST(OrdersNext, ContinueTokenInEitherAttributeOrder) {
  // The value is unescaped and trimmed, so " a&amp;b " gives "a&b". "data-name" must not pass for
  // "name", and an input without a value gives the same empty token as a page without the input.
  struct Case { std::string page, token; } cases[] = {
      {R"(<input type="hidden" name="continue" value="ABCDEFGI">)", "ABCDEFGI"},
      {R"(<input value=" a&amp;b " id="x" name="continue">)", "a&b"},
      {R"(<input name="other" value="1"><input name="continue" value="2">)", "2"},
      {R"(<input data-name="continue" value="3">)", ""},
      {R"(<input name="continue">)", ""},
      {"<p>no more pages</p>", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(orders_next(c.page), c.token) << c.page;
}

TEST(Contacts, ReadsChatLinks) {
  // The language link also points to a chat node, but it lacks the contact-item class and must not
  // become a contact.
  std::string page = R"(
<a href="https://funpay.com/chat/?node=142907396&amp;setlocale=en" class="menu-item-lang">EN</a>
<a href="https://funpay.com/chat/?node=100" class="contact-item unread" data-id="100" data-node-msg="123" data-user-msg="120" data-bad_one="x" title="t">
  <div class="contact-item-photo"><div class="avatar-photo"></div></div>
  <div class="media-user-name"> Алиса &amp; Co</div>
  <div class="contact-item-message">Привет, <b>есть</b> в наличии?</div>
  <div class="contact-item-time">12:18</div>
</a>
<a href="https://funpay.com/chat/?node=200" class="contact-item active">
  <div class="media-user-name">Bob</div></a>)";
  auto rows = contacts(page);
  ASSERT_EQ(rows.size(), 2u);
  // The data keys lose their "data-" prefix. The name with an underscore, data-bad_one, is left
  // out, and so is the title attribute.
  EXPECT_EQ(rows[0].to_json().dump(),
            R"({"node":"100","name":"Алиса & Co","unread":true,"last":"Привет, есть в наличии?",)"
            R"("data":{"id":"100","node-msg":"123","user-msg":"120"}})");
  // "active" is an extra class as well, but only "unread" sets the flag.
  EXPECT_FALSE(rows[1].unread);
  EXPECT_EQ(rows[1].last, "");
  EXPECT_TRUE(rows[1].data.empty());
}

TEST(Messages, AuthorsSystemMessagesAndText) {
  // Ids and authors come both as numbers and as strings, and some items lack one or both of them.
  // Of the ten items, the string and the bare 5 are no objects and are dropped, which leaves eight
  // rows.
  Json items = Json::parse(R"([
    {"id": 10, "author": 55, "html": "<div class=\"chat-msg-item\"><div class=\"chat-msg-text\">Привет &amp; пока</div></div>"},
    {"id": "11", "author": 0, "html": "<div class=\"chat-msg-text\">Покупатель оплатил заказ</div>"},
    {"id": 12, "html": "<a class=\"chat-msg-author-name\" href=\"https://funpay.com/users/77/\">Bob</a><div class=\"chat-msg-text\">hi</div>"},
    {"id": 13, "html": "<div class=\"chat-msg-text\">нет автора</div>"},
    {"id": 14, "author": "99", "html": "", "content": "просто <i>текст</i>"},
    {"id": 15, "author": 99, "html": "<div class=\"chat-msg-item chat-msg-system\"><div class=\"chat-msg-text\">x</div></div>"},
    {"id": 16, "author": "x", "html": "<div class=\"chat-msg-text\">bad author</div>"},
    "not an object", 5,
    {"author": null, "html": "<div class=\"chat-msg-author-name\"></div><a href=\"https://funpay.com/users/3/\">x</a>"}
  ])");
  // 55 is the reader's own user id: a message by that author is marked as mine.
  auto rows = messages(items, 55);
  ASSERT_EQ(rows.size(), 8u);
  // A message is a system one when its author is 0, whether given, missing or unreadable, or when
  // its markup has the chat-msg-system class, as with id 15 by author 99. The last item has no
  // text block, so its whole markup without tags serves as the text.
  struct Want { int64_t id, author; bool mine, system; std::string text; } want[] = {
      {10, 55, true, false, "Привет & пока"},
      {11, 0, false, true, "Покупатель оплатил заказ"},  // author 0: the marketplace itself
      {12, 77, false, false, "hi"},                      // author taken from the markup
      {13, 0, false, true, "нет автора"},
      {14, 99, false, false, "просто текст"},            // content when html is empty
      {15, 99, false, true, "x"},
      {16, 0, false, true, "bad author"},
      {0, 0, false, true, "x"},                          // the link is outside the author tag
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].id, want[i].id) << i;
    EXPECT_EQ(rows[i].author, want[i].author) << i;
    EXPECT_EQ(rows[i].mine, want[i].mine) << i;
    EXPECT_EQ(rows[i].system, want[i].system) << i;
    EXPECT_EQ(rows[i].text, want[i].text) << i;
  }
  // Anything but an array gives no messages instead of an error.
  EXPECT_TRUE(messages(Json::object(), 1).empty());
}
