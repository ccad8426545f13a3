// Account operations against the sandbox: categories and raising, the sales list with its continuation pages,
// orders, reviews, refunds, the balance and the rating restrictions page.
#include <gtest/gtest.h>

#include "base/text.h"
#include "funpay/account_ops.h"
#include "tests/integration/funpay/fixture.h"

namespace zf::funpay {
namespace {

using testing::SandboxTest;
using testing::fast;

// Builds one paid sales row in the list's markup. The base goes before the path, so rows served
// under /t or /u link back under the same prefix.
std::string _row(const std::string& base, const std::string& id) {
  return "<a href=\"" + base + "/orders/" + id + "/\" class=\"tc-item\"><div class=\"tc-date-time\">сегодня</div>"
         "<div class=\"order-desc\"><div>Лот " + id + "</div></div><div class=\"tc-status\">Оплачен</div></a>\n";
}

// Fixture for account calls by a logged-in seller. It also serves fixed answers under /t and /u: a
// session whose base ends in /t asks for /t/orders/trade instead of /orders/trade, so it meets
// these routes and not the marketplace model.
class AccountOpsTest : public SandboxTest {
 protected:
  // A sales list whose continuation repeats the first page (under /t, used as a base of its own).
  void mount(http::Router& r) override {
    // The token is served already escaped. A client that escaped it again would send back
    // tok%253D1 and fail the check on continued_.
    r.get("/t/orders/trade", [this](http::Request&) -> http::Reply {
      std::string b = base() + "/t";
      return http::Response::html(_row(b, "AAA11111") + _row(b, "BBB22222") +
                                  "<input type=\"hidden\" name=\"continue\" value=\"tok%3D1\">");
    });
    // The same two ids in reverse order plus a new token: the page offers more to read, so a
    // reader can stop before its page limit only by noticing that no new order came.
    r.post("/t/orders/trade", [this](http::Request& q) -> http::Reply {
      continued_ = q.target;
      std::string b = base() + "/t";
      return http::Response::html(_row(b, "BBB22222") + _row(b, "AAA11111") +
                                  "<input type=\"hidden\" name=\"continue\" value=\"tok2\">");
    });
    // A sales list whose continuation page is missing.
    r.get("/u/orders/trade", [this](http::Request&) -> http::Reply {
      return http::Response::html(_row(base() + "/u", "CCC33333") +
                                  "<input type=\"hidden\" name=\"continue\" value=\"tok\">");
    });
    r.post("/u/orders/trade", [](http::Request&) -> http::Reply { return http::Response::text("нет", 404); });
    r.post("/t/orders/refund", [](http::Request&) -> http::Reply { return http::Response::text(""); });
    // reply_ is read when the request arrives, so a test can change the answer between calls.
    r.post("/t/orders/review", [this](http::Request&) -> http::Reply {
      return http::Response::text(reply_);
    });
  }

  // The base SetUp comes first: it mounts the routes above, starts the server and stores the
  // account key that login() needs.
  void SetUp() override {
    SandboxTest::SetUp();
    s_ = login();
  }

  // Pays an order to this fixture's seller, overwriting any seller in desc; a buyer is filled in
  // only when desc has none.
  Json order(Json desc) {
    desc["seller"] = uid_;
    if (!desc.contains("buyer")) desc["buyer"] = "Покупатель";
    return market().pay_order(desc);
  }

  // Declared in the derived class, so it is destroyed before the sandbox it talks to.
  std::unique_ptr<FunPaySession> s_;
  std::string reply_;
  std::string continued_;  // the target of the last continuation request under /t
};

TEST_F(AccountOpsTest, CategoriesTakeGameIdsFromTheMapOrTheRaiseButton) {
  market().add_game({{"id", "41"}, {"name", "Dota 2"}});
  market().add_game({{"id", "42"}, {"name", "CS2"}});
  market().add_category({{"node_id", "501"}, {"game_id", "41"}, {"title", "Аккаунты"}});
  market().add_category({{"node_id", "502"}, {"game_id", "42"}, {"title", "Предметы"}});
  market().add_lot({{"seller", uid_}, {"node_id", "501"}, {"title", "Аккаунт"}});
  market().add_lot({{"seller", uid_}, {"node_id", "502"}, {"title", "Нож"}});

  // Without a map: the main page gives both games.
  log();
  auto cats = my_categories(*s_);
  ASSERT_EQ(cats.size(), 2u);
  // Keyed by node id because the order of the categories is not part of the check.
  std::map<std::string, Category> by;
  for (auto& c : cats) by[c.node_id] = c;
  EXPECT_EQ(by["501"].game_id, "41");
  EXPECT_EQ(by["501"].game, "Dota 2");
  EXPECT_EQ(by["502"].game_id, "42");
  EXPECT_EQ(log().size(), 2u);  // profile + main page

  // With a map that knows only one node: the other one's trade page gives its game id, and no main page is read.
  parse::CategoryMap map;
  // The entry holds game id, game name and category title. Node 502 has none, so its game id has
  // to be looked up.
  map.set("501", {"41", "Dota 2", "Аккаунты"});
  cats = my_categories(*s_, map);
  // Entries from the first part are overwritten, so the checks below see the new results: the
  // trade page yields the id 42 but no game name.
  for (auto& c : cats) by[c.node_id] = c;
  EXPECT_EQ(by["502"].game_id, "42");
  EXPECT_EQ(by["502"].game, "");
  Json items = log();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1]["path"], "/lots/502/trade");
}

// Raising a category with sub-categories takes two requests: the first is answered with a
// question, the second repeats the raise with the ids filled in.
TEST_F(AccountOpsTest, RaiseAnswersTheSubCategoryQuestionWithAllOfThem) {
  market().add_game({{"id", "41"}, {"name", "Игра"}});
  market().add_category({{"node_id", "600"}, {"game_id", "41"}, {"title", "Валюта"}, {"sub_nodes", {"601", "602"}}});
  market().add_category({{"node_id", "601"}, {"game_id", "41"}, {"title", "Сервер 1"}});
  market().add_category({{"node_id", "602"}, {"game_id", "41"}, {"title", "Сервер 2"}});
  log();
  parse::RaiseResult r = raise_category(*s_, "41", "600");
  EXPECT_TRUE(r.ok) << r.msg;
  Json items = log();
  ASSERT_EQ(items.size(), 2u);
  // The category's own id leads the list, then both sub-categories: 600, 601, 602. %5B%5D is the
  // escaped [] of a repeated form field.
  EXPECT_EQ(items[1]["body"], "game_id=41&node_id=600&node_ids%5B%5D=600&node_ids%5B%5D=601&node_ids%5B%5D=602");

  // Raised again at once: a refusal with the wait, in one request when no question is asked.
  market().add_category({{"node_id", "700"}, {"game_id", "41"}, {"title", "Прочее"}});
  // This raise has to succeed, because it starts the wait that the next call runs into.
  EXPECT_TRUE(raise_category(*s_, "41", "700").ok);
  r = raise_category(*s_, "41", "700");
  EXPECT_FALSE(r.ok);
  EXPECT_GT(r.wait, 3600);
  EXPECT_NE(r.msg.find("Подождите"), std::string::npos);
}

TEST_F(AccountOpsTest, SalesFollowContinuationPagesUntilTheLimitOrTheStop) {
  {
    // Market fields are set directly here, so the market lock is held; the braces release it
    // before orders are paid and pages requested.
    auto l = market().lock();
    market().sales_page = 2;
  }
  std::vector<std::string> ids;
  // Five orders at two per page make pages of 2, 2 and 1 rows. They are listed newest first, hence
  // the reversed copy below.
  for (int i = 0; i < 5; ++i) ids.push_back(order({{"title", "Лот " + std::to_string(i)}, {"price", 10 + i}})["id"]);
  std::vector<std::string> newest(ids.rbegin(), ids.rend());
  auto idlist = [](const std::vector<parse::SalesRow>& rows) {
    std::vector<std::string> out;
    for (auto& r : rows) out.push_back(r.id);
    return out;
  };
  struct Case {
    int pages;
    bool stop_first;
    size_t rows, requests;
  };
  // A limit of 0 still reads the first page. Limits 1, 2 and 3 give 2, 4 and 5 rows, and a limit
  // of 10 also ends after 3 requests because the third page is the last. With the stop it costs
  // one request, and the page that triggered the stop is kept.
  for (auto c : {Case{0, false, 2, 1}, Case{1, false, 2, 1}, Case{2, false, 4, 2}, Case{3, false, 5, 3},
                 Case{10, false, 5, 3}, Case{10, true, 2, 1}}) {
    SCOPED_TRACE("pages " + std::to_string(c.pages) + (c.stop_first ? " stop" : ""));
    log();
    int calls = 0;
    SalesStop stop;
    // The comma expression counts the call, then returns whether the page has 2 rows. The first
    // page does, so reading stops at once and calls stays at 1.
    if (c.stop_first) stop = [&](const std::vector<parse::SalesRow>& page) { return ++calls, page.size() == 2; };
    auto rows = sales(*s_, c.pages, stop);
    EXPECT_EQ(idlist(rows), std::vector<std::string>(newest.begin(), newest.begin() + long(c.rows)));
    EXPECT_EQ(log().size(), c.requests);
    if (c.stop_first) {
      EXPECT_EQ(calls, 1);
    }
  }
  // A continuation POST carries the token in the query and in the form.
  log();
  sales(*s_, 2);
  Json items = log();
  ASSERT_EQ(items.size(), 2u);
  std::string path = items[1]["path"];
  EXPECT_EQ(path.rfind("/orders/trade?continue=", 0), 0u);
  // The first = in the path follows the word continue, so the rest is the token as sent; the form
  // must repeat it with the same escapes.
  EXPECT_EQ(items[1]["body"], "continue=" + path.substr(path.find('=') + 1));

  // A continuation that only repeats known orders ends the reading.
  FunPaySession t(key_, fast(base() + "/t"));
  log();
  // Five pages are allowed and the second offers another token, yet reading ends after two
  // requests. The repeated ids are dropped and the first page's order stands.
  EXPECT_EQ(idlist(sales(t, 5)), (std::vector<std::string>{"AAA11111", "BBB22222"}));
  EXPECT_EQ(log().size(), 2u);
  // The token goes back as the marketplace wrote it, its escapes not escaped again.
  EXPECT_EQ(continued_, "/t/orders/trade?continue=tok%3D1");

  // A continuation that cannot be read ends the read early with what the first page gave.
  FunPaySession u(key_, fast(base() + "/u"));
  // sales_read reports the failure in its result instead of throwing, so the caller can keep the
  // rows and still see that the list is cut short.
  SalesRead cut = sales_read(u, 5);
  EXPECT_FALSE(cut.complete);
  EXPECT_FALSE(cut.error.empty());
  EXPECT_EQ(idlist(cut.rows), (std::vector<std::string>{"CCC33333"}));
}

TEST_F(AccountOpsTest, OrderChatContactsAndDetails) {
  Json o = order({{"title", "Аккаунт Dota"}, {"price", 150.5}, {"amount", 2}, {"player", "nick"}, {"server", "EU"},
                  {"fields", {{"email", {{"name", "Почта"}, {"value", "a@b.c"}}}}}});
  std::string id = o["id"];
  EXPECT_EQ(order_chat(*s_, id), o["node"]);
  EXPECT_THROW(order_chat(*s_, "NOSUCH11"), NetworkError);  // the marketplace answers 404
  auto cs = contacts(*s_);
  ASSERT_EQ(cs.size(), 1u);
  EXPECT_EQ(cs[0].node, o["node"]);
  EXPECT_EQ(cs[0].name, "Покупатель");

  auto info = orders_info(*s_, {"  ", id});
  ASSERT_EQ(info.size(), 1u);
  const OrderDetails& d = *info.find(id);
  EXPECT_EQ(d.amount, 2);
  EXPECT_DOUBLE_EQ(d.price, 150.5);
  EXPECT_EQ(d.buyer, "Покупатель");
  EXPECT_EQ(d.buyer_id, o["buyer_id"]);
  EXPECT_EQ(d.player, "nick");
  EXPECT_EQ(d.server, "EU");
  EXPECT_EQ(d.node, o["node"]);
  EXPECT_EQ(*d.fields.find("email"), "a@b.c");
  EXPECT_EQ(*d.field_names.find("email"), "Почта");
  EXPECT_FALSE(d.review.has_value());

  // At most 10 ids are asked for; blank ones are dropped; none left means no request.
  std::vector<std::string> many;
  // ID0 to ID11: the cut keeps the first ten, so the last one sent is ID9. None names a paid
  // order, as only the request is checked.
  for (int i = 0; i < 12; ++i) many.push_back("ID" + std::to_string(i));
  log();
  orders_info(*s_, many);
  Json items = log();
  ASSERT_EQ(items.size(), 1u);
  Json sent = *json::parse(items[0]["body"].get<std::string>());
  EXPECT_EQ(sent["order_uids"].size(), 10u);
  EXPECT_EQ(sent["order_uids"][9], "ID9");
  EXPECT_EQ(sent["include"], Json({"details", "users", "review"}));
  EXPECT_TRUE(orders_info(*s_, {"", " "}).empty());
  EXPECT_TRUE(log().empty());
}

TEST(ReadOrder, ReadsTheDetailsRecord) {
  // The two amounts differ in meaning: the top-level one is the price, 99.5, and the one in
  // type_data is the quantity, 2. Both arrive as text.
  Json o = Json::parse(R"({"status": "paid", "amount": "99.5", "currency": "RUB",
    "buyer": {"name": "Петя", "user_id": 77},
    "type_data": {"amount": "2.0", "fields": {"acc": {"value": 5}, "nick": {"name": "Ник", "value": "x"}},
                  "server": {"name": "EU"}, "side": "Орда"},
    "chat": {"node_name": "users-1-2"}, "section": {"name": "Золото", "game_name": "WoW"},
    "review": {"hidden": true}})");
  OrderDetails d = read_order("ABC", o);
  EXPECT_EQ(d.id, "ABC");
  EXPECT_EQ(d.amount, 2);
  EXPECT_DOUBLE_EQ(d.price, 99.5);
  EXPECT_EQ(d.buyer_id, 77);
  // A numeric field value becomes text, and a field without a name takes its key as the name.
  EXPECT_EQ(*d.fields.find("acc"), "5");
  EXPECT_EQ(*d.field_names.find("acc"), "acc");
  EXPECT_EQ(*d.field_names.find("nick"), "Ник");
  EXPECT_EQ(d.server, "EU");
  EXPECT_EQ(d.side, "");  // not an object
  EXPECT_EQ(d.category, "Золото");
  EXPECT_EQ(d.game, "WoW");
  EXPECT_FALSE(d.review) << "a review with only hidden set is no review";
  EXPECT_TRUE(d.to_json()["review"].is_null());

  struct Case {
    Json amount;
    std::optional<int64_t> want;
  };
  // A quantity may be text or a number: 2.9 is cut to 2, not rounded, and spaces around 4.0 are
  // ignored. Empty text, words and null give no value rather than 0.
  for (auto& c : std::vector<Case>{{"3", 3}, {2.9, 2}, {"", std::nullopt}, {"abc", std::nullopt},
                                   {nullptr, std::nullopt}, {" 4.0 ", 4}}) {
    // There is no top-level amount, so the price reads as 0. A rating alone is enough to make a
    // review, unlike hidden alone in the record above.
    Json x = {{"type_data", {{"amount", c.amount}}}, {"review", {{"rating", 4}}}};
    OrderDetails r = read_order("X", x);
    EXPECT_EQ(r.amount, c.want) << c.amount.dump();
    ASSERT_TRUE(r.review);
    EXPECT_EQ(r.review->rating, 4);
    EXPECT_DOUBLE_EQ(r.price, 0);
  }
}

TEST_F(AccountOpsTest, ReviewReplyFoldsLinesAndReadsTheAnswer) {
  Json o = order({{"title", "Лот"}, {"price", 100}});
  std::string id = o["id"];
  market().review_order(id, {{"rating", 5}, {"text", "Спасибо"}});
  std::string text = "  ";
  for (int i = 1; i <= 12; ++i) text += "строка " + std::to_string(i) + (i < 12 ? "\n" : "  ");
  log();
  EXPECT_TRUE(send_review(*s_, id, text));
  Json items = log();
  ASSERT_EQ(items.size(), 1u);
  std::string want = "строка 1";
  for (int i = 2; i <= 9; ++i) want += "\nстрока " + std::to_string(i);
  want += "\nстрока 10 строка 11 строка 12";
  {
    auto l = market().lock();
    EXPECT_EQ(market().order(id)->review->reply, want);
  }
  std::string body = items[0]["body"];
  EXPECT_NE(body.find("&rating=&csrf_token="), std::string::npos) << body;  // rating 0: an empty field
  EXPECT_EQ(body.find("authorId=" + std::to_string(uid_) + "&text="), 0u);

  // Texts are cut to 999 characters.
  std::string long_text(1200, 'x');
  // A second reply to the same order replaces the first, so the stored text checked below is the
  // cut one.
  EXPECT_TRUE(send_review(*s_, id, long_text));
  {
    auto l = market().lock();
    EXPECT_EQ(market().order(id)->review->reply, std::string(999, 'x'));
  }
  // The marketplace refuses: false.
  EXPECT_FALSE(send_review(*s_, "NOSUCH11", "Спасибо", 5));

  // Replies that are not JSON: true unless empty or mentioning an error.
  FunPaySession t(key_, fast(base() + "/t"));
  // Fatal ERROR fails although it is in capitals. JSON is judged by its content: error 0 is no
  // error even with the word in the body, and an array counts as success.
  for (auto [reply, want_ok] : {std::pair{"<div>ok</div>", true}, {"", false}, {"Fatal ERROR", false},
                                {"{\"error\": 0}", true}, {"[1]", true}}) {
    reply_ = reply;
    EXPECT_EQ(send_review(t, "X", "текст"), want_ok) << reply;
  }
}

TEST_F(AccountOpsTest, RefundAndItsRefusals) {
  Json o = order({{"title", "Лот"}, {"price", 100}});
  EXPECT_TRUE(refund(*s_, o["id"].get<std::string>()));
  {
    auto l = market().lock();
    EXPECT_EQ(market().order(o["id"])->status, "refunded");
  }
  try {
    // A second refund is refused. The error carries the marketplace's message and must not be a
    // NetworkError, so callers can tell a refusal from a failed exchange.
    refund(*s_, o["id"].get<std::string>());
    FAIL() << "no error";
  } catch (const FunPayError& e) {
    EXPECT_EQ(std::string(e.what()), "Деньги по этому заказу уже возвращены.");
    EXPECT_EQ(dynamic_cast<const NetworkError*>(&e), nullptr);
  }
  // The fault puts an HTML page in place of the refusal this refunded order would get. The status
  // is still 200, so only the body shows that something is wrong.
  fault({{"kind", "html"}, {"path", "/orders/refund"}});
  try {
    refund(*s_, o["id"].get<std::string>());
    FAIL() << "no error";
  } catch (const Challenge& e) {
    EXPECT_EQ(e.status(), 200);
    EXPECT_EQ(e.hint(), "refund вернул не JSON");
  }
  FunPaySession t(key_, fast(base() + "/t"));
  EXPECT_TRUE(refund(t, "X"));  // an empty answer is success
}

TEST_F(AccountOpsTest, BalanceRestrictionsAndOfferTitle) {
  market().add_account({{"name", "x"}});  // another seller does not disturb ours
  {
    auto l = market().lock();
    // Only rubles are set; the other two currencies must come back as 0 and not as missing.
    market().account(uid_)->rub = 12345.67;
    market().account(uid_)->sras = "Вывод средств ограничен до 1 мая.";
  }
  Balance b = balance(*s_);
  ASSERT_TRUE(b.rub && b.usd && b.eur);
  EXPECT_DOUBLE_EQ(*b.rub, 12345.67);
  EXPECT_DOUBLE_EQ(*b.usd, 0);
  EXPECT_DOUBLE_EQ(*b.eur, 0);
  EXPECT_TRUE(b.withdraw.found);

  std::string sras = sras_info(*s_);
  EXPECT_EQ(sras, "Ограничения продавца Вывод средств ограничен до 1 мая.");

  market().add_game({{"id", "41"}, {"name", "Игра"}});
  market().add_category({{"node_id", "501"}, {"game_id", "41"}, {"title", "Аккаунты"}});
  Json lot = market().add_lot({{"seller", uid_}, {"node_id", "501"}, {"title", "Аккаунт с <редкими> скинами"}});
  EXPECT_EQ(offer_title(*s_, lot["offer_id"].get<std::string>()), "Аккаунт с <редкими> скинами");
}

TEST(ReadBalance, NumbersAndCurrencies) {
  struct Case {
    const char* page;
    // No value means the page gave no readable amount in that currency, which is not the same as
    // 0.
    std::optional<double> rub, usd, eur;
  };
  // 1&nbsp;234,56 reads as 1234.56: the space groups digits and the comma is the decimal sign.
  // When a currency appears twice the later value wins, so 15 RUB followed by a dash gives 0. A
  // class that merely starts with balances-value is read too, which is why 7 USD replaces 5.
  std::vector<Case> cases = {
      {"<span class=\"balances-value\">1&nbsp;234,56 ₽</span>", 1234.56, {}, {}},
      {"<span class=\"balances-value\" data-x=\"1\"> 0 $ </span><span class=\"balances-value\">0 €</span>", {}, 0.0,
       0.0},
      {"<span class=\"balances-value\">15 RUB</span><span class=\"balances-value\">- ₽</span>", 0.0, {}, {}},
      {"<span class=\"balances-value\">77</span>", {}, {}, {}},                // no currency: ignored
      {"<span class=\"balances-value\">1.2.3 ₽</span>", {}, {}, {}},          // no number: skipped
      {"<span class=\"balances-value\">5 usd</span><span class=\"balances-value-big\">7 USD</span>", {}, 7.0, {}},
  };
  for (auto& c : cases) {
    Balance b = read_balance(c.page);
    EXPECT_EQ(b.rub, c.rub) << c.page;
    EXPECT_EQ(b.usd, c.usd) << c.page;
    EXPECT_EQ(b.eur, c.eur) << c.page;
  }
}

TEST(ReadSras, TakesTheContentWithoutScriptsAndTheTail) {
  // The script holds a tag inside a string, so it has to go as a whole, not just its tags. The
  // token in the body attribute must not reach the result, and the closing paragraph is cut.
  std::string page =
      "<html><body data-app-data=\"{&quot;csrf-token&quot;:&quot;SECRET&quot;}\"><div class=\"page-content-full\">"
      "<h1>Ограничения</h1><script>var x = '<b>';</script><style>p{}</style>\n<p>Лимит&nbsp;вывода:   5 000 ₽</p>"
      "<p>Если вы считаете, что что-то работает неправильно, напишите нам.</p></div>  </div>\n</div></body></html>";
  // Runs of plain spaces shrink to one, while the no-break space is kept as it is.
  EXPECT_EQ(read_sras(page), "Ограничения Лимит\u00a0вывода: 5 000 ₽");
  // No content block: the body, without the body tag's attributes.
  EXPECT_EQ(read_sras("<html><body data-app-data=\"SECRET\"><p>Только   текст</p></body></html>"), "Только текст");
  EXPECT_EQ(read_sras("просто <b>текст</b>"), "просто текст");
  // The result is capped at 6000 characters, here from 7000.
  EXPECT_EQ(utf8::length(read_sras(std::string(7000, 'a'))), 6000u);
}

}  // namespace
}  // namespace zf::funpay
