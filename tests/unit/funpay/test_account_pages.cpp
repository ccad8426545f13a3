/*
 * Feeds small hand-written HTML fragments and JSON answers to the page parsers and compares what
 * comes back with exact values. The parsers take the page as a string and return plain values or
 * records, so the tests need no network and share no state. Several tests keep a table of cases
 * and run one loop over it, streaming the input into the failure message so that a failing row can
 * be told from its neighbours. Broken or incomplete input is expected to give empty or zero
 * fields, not an exception.
 */
#include <gtest/gtest.h>

#include "funpay/parse.h"

using namespace zf;
using namespace zf::funpay::parse;

// The first row pins the order of the steps: if entities were decoded before tags are cut,
// "&lt;мир&gt;" would become a tag and vanish. In "a <b <c> d" the cut runs from the first "<" to
// the only ">", so the spaces on both sides of it remain.
TEST(StripTags, RemovesTagsThenUnescapesThenTrims) {
  struct Case { std::string in, out; } cases[] = {
      {"<b>Привет</b> &lt;мир&gt; ", "Привет <мир>"},
      {"a <b <c> d", "a  d"},               // a tag runs to the next ">"
      {"1 <> 2", "1 <> 2"},                 // nothing between: no tag
      {"x < y", "x < y"},                   // never closed
      {"\n\u00A0<br>line&nbsp;", "line"},   // Unicode blanks trimmed after unescaping
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_tags(c.in), c.out) << c.in;
}

// The attribute holds JSON with its quotes written as entities, so it has to be unescaped before
// it is parsed. userId may be a number or a numeric string; null, "abc" or a missing key give 0. A
// bad userId does not spoil the other fields, as the row with locale "en" shows. "[1,2]" is valid
// JSON but no object, so it reads as empty too.
TEST(AppData, ReadsTheFirstAttributeAndToleratesBadValues) {
  struct Case { std::string page; int64_t user; std::string csrf, locale; } cases[] = {
      {R"(<body data-app-data="{&quot;locale&quot;:&quot;ru&quot;,&quot;csrf-token&quot;:&quot;t0k&quot;,&quot;userId&quot;:4067817}">)",
       4067817, "t0k", "ru"},
      {R"(<body data-app-data="{&quot;userId&quot;:&quot;12&quot;}"><p data-app-data="{&quot;userId&quot;:5}">)", 12, "", ""},
      {R"(<body data-app-data="{&quot;userId&quot;:null,&quot;locale&quot;:&quot;en&quot;}">)", 0, "", "en"},
      {R"(<body data-app-data="{&quot;userId&quot;:&quot;abc&quot;}">)", 0, "", ""},
      {R"(<body data-app-data="{not json">)", 0, "", ""},
      {R"(<body data-app-data="[1,2]">)", 0, "", ""},
      {"<body>", 0, "", ""},
  };
  for (const auto& c : cases) {
    auto r = app_data(c.page);
    EXPECT_EQ(r.userId, c.user) << c.page;
    EXPECT_EQ(r.csrf, c.csrf) << c.page;
    EXPECT_EQ(r.locale, c.locale) << c.page;
  }
}

// Titles and lists are joined by data-id, not by position: the first list for 7 comes after the
// title for 8 and still belongs to Aion. Aion's own title link leads to /chips/, which does not
// matter for the game's name.
TEST(Games, MapsCategoriesToTheirGames) {
  std::string page = R"(
<div class="game-title" data-id="41">
  <a href="https://funpay.com/lots/81/"> Dota &amp; 2 </a></div>
<ul class="list-inline" data-id="41"><li><a href="https://funpay.com/lots/81/">Аккаунты</a></li>
  <li><a href="https://funpay.com/chips/6/">Кинары</a></li><li><a href="https://funpay.com/lots/82/"> Буст &amp; MMR </a></li></ul>
<div class="game-title" data-id="7"><a href="https://funpay.com/chips/9/">Aion</a></div>
<div class="game-title hidden" data-id="8"><a href="https://funpay.com/lots/10/">Hidden</a></div>
<ul class="list-inline" data-id="7"><li><a href="https://funpay.com/lots/24/">Аккаунты</a></li></ul>
<ul class="list-inline" data-id="8"><li><a href="https://funpay.com/lots/44/">Без имени</a></li></ul>
<ul class="list-inline" data-id="7"><li><a href="https://funpay.com/lots/81/">Позже</a></li></ul>)";
  auto map = games(page);
  // The lists hold five lots links, and 81 occurs twice, which leaves four entries. The check must
  // stop the test on failure, because a longer map would make the loop below read past the end of
  // want.
  ASSERT_EQ(map.size(), 4u);
  // The second link to 81 sits in a list of game 7, so it replaces the game as well as the title:
  // "41" and "Dota & 2" give way to "7" and "Aion".
  struct Want { std::string node, game_id, game, title; } want[] = {
      {"81", "7", "Aion", "Позже"},  // a node met twice keeps the later entry, in its first place
      {"82", "41", "Dota & 2", "Буст & MMR"},
      {"24", "7", "Aion", "Аккаунты"},
      {"44", "8", "", "Без имени"},  // the "game-title hidden" title is not exactly a game title
  };
  // Walking the map and the table in step also checks the iteration order. A map sorted by key
  // would begin with 24, not 81.
  size_t i = 0;
  for (const auto& [node, e] : map) {
    EXPECT_EQ(node, want[i].node);
    EXPECT_EQ(e.game_id, want[i].game_id) << node;
    EXPECT_EQ(e.game, want[i].game) << node;
    EXPECT_EQ(e.title, want[i].title) << node;
    ++i;
  }
  EXPECT_FALSE(map.contains("6"));  // chips links are no categories
  EXPECT_EQ(to_json(map)["24"].dump(), R"({"game_id":"7","game":"Aion","title":"Аккаунты"})");
}

// A category counts only if its block has an offer-tc-container, so 2046 and 99 drop out. Silver
// has a container, but its link leads to /chips/, so it drops out as well.
TEST(UserCategories, OneEntryPerCategoryInPageOrder) {
  std::string page = R"(
<div class="offer"><h3><a href="https://funpay.com/lots/2046/">Пустой блок</a></h3></div>
<div class="offer"><h3><a href="https://funpay.com/lots/453/">Услуги &amp; прочее </a></h3>
  <div class="offer-tc-container">rows</div></div>
<div class="offer"><h3><a href="https://funpay.com/chips/2/">Серебро</a></h3><div class="offer-tc-container"></div></div>
<div class="offer"><h3><a href="https://funpay.com/lots/77/">Второй</a></h3><div class="offer-tc-container"></div></div>
<div class="offer"><h3><a href="https://funpay.com/lots/453/">Снова</a></h3><div class="offer-tc-container"></div></div>
<div class="offer"><h3><a href="https://funpay.com/lots/99/">Без контейнера</a></h3></div>)";
  auto cats = user_categories(page);
  // The empty first block belongs to no container: the block with lots keeps its own heading.
  ASSERT_EQ(cats.size(), 2u);
  EXPECT_EQ(cats[0].node_id, "453");
  // 453 occurs again further down under the heading "Снова". Here the first entry stays, whereas
  // games() lets the later one replace it.
  EXPECT_EQ(cats[0].title, "Услуги & прочее");
  EXPECT_EQ(cats[1].node_id, "77");
}

// The class may stand among others and the attributes may come in any order, but they must be in
// the tag of a button: the link and the text after ">" in the last two rows do not count. A
// missing id or the non-numeric "x" gives no result.
TEST(RaiseButton, FirstRaiseButtonWithBothIds) {
  struct Case { std::string page; bool found; std::string game, node; } cases[] = {
      {R"(<button class="btn">x</button><button class="btn js-lot-raise" data-game="41" data-node="81">Поднять</button>)",
       true, "41", "81"},
      {R"(<button data-node="5" data-game="6" class="js-lot-raise">)", true, "6", "5"},
      {R"(<button class="js-lot-raise" data-game="41">)", false, "", ""},
      {R"(<button class="js-lot-raise" data-game="x" data-node="1"><button class="js-lot-raise" data-game="2" data-node="3">)",
       false, "", ""},  // the first raise button decides
      {R"(<a class="js-lot-raise" data-game="1" data-node="2">)", false, "", ""},
      {R"(<button class="x">js-lot-raise data-game="1" data-node="2")", false, "", ""},
  };
  for (const auto& c : cases) {
    auto b = raise_button(c.page);
    ASSERT_EQ(b.has_value(), c.found) << c.page;
    // Rows with found == false have nothing to dereference, so the ids are compared only when
    // there is a result.
    if (b) {
      EXPECT_EQ(b->game_id, c.game);
      EXPECT_EQ(b->node_id, c.node);
    }
  }
}

// Each number is multiplied by the unit after it and the products are added: 3 * 3600 + 15 * 60 =
// 11700. Units match in either letter case, with or without a space before them. A letter or digit
// straight after the unit spoils the match, hence 0 for "2чх" and "2ч5".
TEST(WaitSeconds, SumsEveryNumberWithAUnit) {
  struct Case { std::string in; int64_t out; } cases[] = {
      {"Подождите 3 часа 15 минут", 11700},
      {"Подождите 2 ч. и 5 мин.", 2 * 3600 + 5 * 60},
      {"Осталось 1 ЧАС 2 Минуты 3 сек", 3600 + 120 + 3},
      {"10м 20с", 600},              // "м" as a whole word; "с" is no unit
      {"5 месяцев", 0},              // "м" followed by a letter is no unit
      {"2ч", 7200}, {"2чх", 0}, {"2ч5", 0},
      {"Please wait 3 hours", 0},
      {"99999999999999999999999 часов", INT64_MAX},  // saturates instead of overflowing
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(wait_seconds(c.in), c.out) << c.in;
}

TEST(RaiseResponse, ReadsMessageWaitAndSubCategories) {
  // An error value of 1 makes the answer a failure. The wait is taken from the message text, 3 *
  // 3600 = 10800, and the tags are gone from msg.
  auto r = raise_response(R"({"msg":"Подождите <b>3 часа</b>.","error":1})");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.msg, "Подождите 3 часа.");
  EXPECT_EQ(r.wait, 10800);
  EXPECT_TRUE(r.node_ids.empty());
  EXPECT_FALSE(r.html);

  // There is no error key here, yet ok is false, because the answer asks for a choice of
  // sub-categories. Ids come from the inputs named node_ids[]; the one without a value and the <i>
  // with 99 add nothing.
  r = raise_response(R"({"msg":"Выберите","modal":"<input type=\"checkbox\" name=\"node_ids[]\" value=\"81\" checked><label><input name=\"node_ids[]\" data-x=\"1\" value=\"82\"></label><input name=\"node_ids[]\"><i value=\"99\">"})");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.node_ids, (std::vector<std::string>{"81", "82"}));

  r = raise_response(R"({"msg":"Ваши предложения подняты."})");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.wait, 0);

  // The html flag tells a web page sent in place of an answer from JSON that merely has the wrong
  // shape, as in the loop below.
  r = raise_response("<html>Just a moment...</html>");
  EXPECT_TRUE(r.html);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.msg, "не JSON");

  for (const char* bare : {"null", "[]", "\"ok\"", "1"}) {  // JSON but no answer: never "raised"
    r = raise_response(bare);
    EXPECT_FALSE(r.ok) << bare;
    EXPECT_FALSE(r.html) << bare;
  }
  // An error key that is present but false counts as success. Comparing the dumped text also fixes
  // the order of the keys.
  EXPECT_EQ(raise_response(R"({"msg":"x","error":false})").to_json().dump(),
            R"({"ok":true,"msg":"x","wait":0,"node_ids":[],"html":false})");
}

TEST(WithdrawInfo, ReadsFeesAndRatesFromTheBox) {
  // The first fee uses a decimal comma and is read as 3.5. Minimums are collected by currency sign
  // across all channels, so "€" comes from the usd entry, and "₽" stays 30 although a later
  // channel says 10. The rubx entry adds nothing to fx.
  std::string box = R"(<div class="withdraw-box" data-data="{&quot;currencies&quot;:{)"
                    R"(&quot;rub&quot;:{&quot;channels&quot;:[{&quot;feeInfo&quot;:&quot;Комиссия 3,5 %, не менее 30 ₽&quot;},)"
                    R"({&quot;feeInfo&quot;:&quot;комиссии 5% не менее 10 ₽ не менее 1 $&quot;}]},)"
                    R"(&quot;usd&quot;:{&quot;channels&quot;:[{&quot;feeInfo&quot;:&quot;Курс 92.5, не менее 2 €&quot;}]},)"
                    R"(&quot;rubx&quot;:{&quot;channels&quot;:[{&quot;feeInfo&quot;:&quot;курс 1&quot;}]}}}"></div>)";
  auto w = withdraw_info("<p>" + box);
  ASSERT_TRUE(w.found);
  ASSERT_TRUE(w.fee_pct.has_value());
  EXPECT_DOUBLE_EQ(*w.fee_pct, 3.5);  // the first percentage wins
  EXPECT_EQ(w.to_json().dump(), R"({"fee_pct":3.5,"fee_min":{"₽":30.0,"$":1.0,"€":2.0},"fx":{"usd":92.5}})");

  // A missing box and unreadable data both give "{}", while a readable box without channels gives
  // empty fee_min and fx and no fee_pct key. Callers can thus tell "no data" from "no fees
  // listed".
  EXPECT_EQ(withdraw_info("<div>no box</div>").to_json().dump(), "{}");
  EXPECT_EQ(withdraw_info(R"(<div class="withdraw-box" data-data="{oops}">)").to_json().dump(), "{}");
  EXPECT_EQ(withdraw_info(R"(<div class="withdraw-box" data-data="{&quot;currencies&quot;:{}}">)").to_json().dump(),
            R"({"fee_min":{},"fx":{}})");
  // The data must sit in the box's own tag.
  EXPECT_FALSE(withdraw_info(R"(<div class="withdraw-box"></div><div data-data="{}">)").found);
}

TEST(LotAndOrderPages, TitleChatNodeAndBuyer) {
  // The heading picks the block, so the value 20 under "Арена" is passed over. The English heading
  // further down is accepted as well.
  std::string offer = R"(<div class="param-item"><h5>Арена</h5><div>20</div></div>
<div class="param-item">
  <h5>Краткое описание</h5>
  <div> Аккаунт <b>100</b> уровня &amp; бонус </div></div>)";
  EXPECT_EQ(offer_title(offer), "Аккаунт 100 уровня & бонус");
  EXPECT_EQ(offer_title(R"(<div class="param-item"><h5>Short description</h5><div>Gold</div></div>)"), "Gold");
  EXPECT_EQ(offer_title("<div>none</div>"), "");

  // Links without a numeric id are skipped, not taken as the end of the search: node=abc gives way
  // to 12345 and /users/x/ to 777. User 1 is linked before the media-user-name block and is not
  // taken for the buyer.
  std::string order = R"(<a href="https://funpay.com/chat/?node=abc">x</a>
<div class="media media-user online"><a href="https://funpay.com/users/1/">not yet</a><div class="media-user-name"><a href="https://funpay.com/users/x/">?</a>
<a href="https://funpay.com/users/777/">Buyer</a></div><a href="https://funpay.com/chat/?node=12345">Чат</a>)";
  EXPECT_EQ(order_chat_node(order), "12345");
  EXPECT_EQ(order_buyer_id(order), 777);
  EXPECT_EQ(order_chat_node("<p>none</p>"), "");
  EXPECT_EQ(order_buyer_id(R"(<a href="https://funpay.com/users/5/"><div class="media-user">)"), 0);
  // Another marketplace origin (the sandbox) is read by its own base.
  EXPECT_EQ(order_chat_node(R"(<a href="http://127.0.0.1:8080/chat/?node=9">)", "http://127.0.0.1:8080"), "9");
  // Without the second argument the same link does not match, since the default base is the
  // marketplace's own origin.
  EXPECT_EQ(order_chat_node(R"(<a href="http://127.0.0.1:8080/chat/?node=9">)"), "");
}
