// Every page the sandbox serves, read by the program's own parsers, gives back the records the sandbox holds.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "funpay/parse.h"
#include "tests/integration/sandbox/client.h"

using namespace zf;
using namespace zf::sandbox;
using namespace zf::sandbox::testing;
namespace parse = zf::funpay::parse;

namespace {

// Adds a second game whose records contain quotes, ampersands, angle brackets and a line break, so
// an escaping or unescaping slip on either side shows up as a changed string. Tests may rely on
// three records in category 1086: an active lot, a disabled lot and a competitor's offer.
class RoundTrip : public SandboxTest {
 protected:
  void SetUp() override {
    // Has to run first: it starts the sandbox and sets uid, which the lots below need.
    SandboxTest::SetUp();
    Market& m = sb.market();
    m.add_game({{"id", "9"}, {"name", "Steam & Co"}});
    m.add_category({{"node_id", "1086"}, {"game_id", "9"}, {"title", "Ключи \"Steam\""},
                    {"fields", Json::array({{{"name", "fields[server]"}, {"id", "server"}, {"label", "Сервер"},
                                             {"type", "select"}, {"hint", "Где играть"},
                                             {"options", Json::array({Json::array({"", ""}), Json::array({"eu", "Europe"}),
                                                                      Json::array({"as", "Asia"})})}},
                                            {{"name", "fields[gift]"}, {"label", "Подарком"}, {"type", "checkbox"}}})},
                    {"conditions", Json::array({{{"id", "server"}, {"type", 1}, {"conditions", Json::array()}}})}});
    // Active by default, since no flag is given. Its values become the selected option and the
    // ticked box that the form test reads back.
    key_lot = m.add_lot({{"seller", uid}, {"node_id", "1086"}, {"title", "Ключ <Hades> & II"}, {"price", 1234.5},
                         {"amount", "12"}, {"values", {{"fields[server]", "eu"}, {"fields[gift]", "on"}}},
                         {"desc", "Строка 1\nСтрока 2 <b>"}})["offer_id"];
    off_lot = m.add_lot({{"seller", uid}, {"node_id", "1086"}, {"title", "Снятый"}, {"price", 5}, {"active", false}})["offer_id"];
    // An outside seller given by name, with no account added for it. Promotion puts the offer
    // ahead of the seller's own lot on the public page.
    m.add_offer({{"node_id", "1086"}, {"seller", "KeyShop"}, {"title", "Hades II ключ"}, {"price", 999.99},
                 {"server", "Europe"}, {"amount", "5"}, {"stars", 4}, {"reviews", 12345}, {"auto", true},
                 {"promo", true}, {"online", false}, {"attrs", {{"platform", "steam"}, {"region", "ru-cis"}}}});
  }
  std::string key_lot, off_lot;
};

}  // namespace

TEST_F(RoundTrip, MainPageAndProfile) {
  Client c = me();
  std::string main = c.get("/").body;
  parse::AppData app = parse::app_data(main);
  EXPECT_EQ(app.userId, uid);
  EXPECT_EQ(app.csrf, csrf);
  EXPECT_EQ(app.locale, "ru");
  EXPECT_EQ(parse::app_data(anon().get("/").body).userId, 0);

  parse::CategoryMap map = parse::games(main, sb.base());
  // Held while the market's containers are read directly, and released before the next page is
  // requested.
  auto l = sb.market().lock();
  ASSERT_EQ(map.size(), sb.market().categories.size());
  for (const auto& cat : sb.market().categories) {
    const parse::CategoryEntry* e = map.find(cat.node_id);
    // ASSERT, because a missing category gives a null pointer that the next lines dereference.
    ASSERT_TRUE(e) << cat.node_id;
    EXPECT_EQ(e->game_id, cat.game_id);
    EXPECT_EQ(e->title, cat.title);
    EXPECT_EQ(e->game, sb.market().game(cat.game_id)->name);
  }
  l.unlock();

  std::string profile = c.get("/users/" + std::to_string(uid) + "/").body;
  auto cats = parse::user_categories(profile, sb.base());
  ASSERT_EQ(cats.size(), 2u);  // categories with active lots, in the page's order
  EXPECT_EQ(cats[0].node_id, "500");
  EXPECT_EQ(cats[1].node_id, "1086");
  EXPECT_EQ(cats[1].title, "Ключи \"Steam\"");
  auto lots = parse::user_lots(profile, sb.base());
  ASSERT_EQ(lots.size(), 2u);  // the disabled lot is not on the profile
  // Index 1 because lots follow the category order; index 0 is the base fixture's lot in category
  // 500.
  EXPECT_EQ(lots[1].offer_id, key_lot);
  EXPECT_EQ(lots[1].node_id, "1086");
  EXPECT_EQ(lots[1].title, "Ключ <Hades> & II");
  EXPECT_DOUBLE_EQ(lots[1].price, 1234.5);
  EXPECT_EQ(lots[1].currency, "₽");
}

TEST_F(RoundTrip, TradePagePublicPageAndOfferPage) {
  Client c = me();
  std::string trade = c.get("/lots/1086/trade").body;
  auto button = parse::raise_button(trade);
  // Fatal, because button is dereferenced on the next lines.
  ASSERT_TRUE(button);
  EXPECT_EQ(button->game_id, "9");
  EXPECT_EQ(button->node_id, "1086");
  auto mine = parse::my_category_lots(trade, sb.base());
  // The owner's view lists both lots, the disabled one included, but not the competitor's offer.
  ASSERT_EQ(mine.size(), 2u);
  std::map<std::string, parse::CategoryLotRow> by_id;
  for (const auto& r : mine) by_id[r.offer_id] = r;
  EXPECT_TRUE(by_id[key_lot].active);
  EXPECT_FALSE(by_id[off_lot].active);
  EXPECT_EQ(by_id[key_lot].amount, "12");
  EXPECT_EQ(by_id[key_lot].node_id, "1086");
  EXPECT_DOUBLE_EQ(by_id[key_lot].price, 1234.5);

  auto pub = parse::public_lots(anon().get("/lots/1086/").body, sb.base());
  ASSERT_EQ(pub.size(), 2u);  // the competitor and the seller's active lot
  const auto& o = pub[0];     // promoted first
  EXPECT_TRUE(o.promo);
  EXPECT_EQ(o.seller, "KeyShop");
  EXPECT_GT(o.seller_id, 0);
  EXPECT_FALSE(o.online);
  EXPECT_TRUE(o.auto_);
  EXPECT_EQ(o.stars, 4);
  EXPECT_EQ(o.reviews, 12345);  // written "12 345"
  EXPECT_DOUBLE_EQ(o.price, 999.99);
  EXPECT_EQ(o.server, "Europe");
  EXPECT_EQ(o.amount, "5");
  ASSERT_TRUE(o.attrs.find("platform"));
  EXPECT_EQ(*o.attrs.find("platform"), "steam");
  EXPECT_EQ(*o.attrs.find("region"), "ru-cis");
  // The seller's own lot comes second, behind the promoted offer, and off_lot is absent from the
  // list.
  EXPECT_EQ(pub[1].seller_id, uid);
  EXPECT_EQ(pub[1].offer_id, key_lot);
  EXPECT_FALSE(pub[1].promo);

  EXPECT_EQ(parse::offer_title(anon().get("/lots/offer?id=" + key_lot).body), "Ключ <Hades> & II");
}

TEST_F(RoundTrip, LotFormReadsBackAndSavesUnchanged) {
  Client c = me();
  parse::LotForm form = parse::lot_form(c.get("/lots/offerEdit?node=1086&offer=" + key_lot).body, sb.base());
  ASSERT_TRUE(form.ok);
  EXPECT_EQ(*form.hidden.find("offer_id"), key_lot);
  EXPECT_EQ(*form.hidden.find("node_id"), "1086");
  EXPECT_EQ(*form.hidden.find("csrf_token"), csrf);
  EXPECT_EQ(form.conditions, Json::array({{{"id", "server"}, {"type", 1}, {"conditions", Json::array()}}}));
  std::map<std::string, parse::LotFormField> f;
  // Indexed by name. Looking up an absent field inserts a default one, so its checks fail on empty
  // values.
  for (const auto& x : form.fields) f[x.name] = x;
  EXPECT_EQ(f["fields[server]"].type, "select");
  EXPECT_EQ(f["fields[server]"].value, "eu");
  EXPECT_EQ(f["fields[server]"].options.size(), 3u);
  // The fixture gives this option an empty value and an empty label; the page shows a dash in
  // place of the label.
  EXPECT_EQ(f["fields[server]"].options[0].label, "—");
  EXPECT_EQ(f["fields[server]"].hint, "Где играть");
  EXPECT_TRUE(f["fields[gift]"].checked);
  EXPECT_TRUE(f["active"].checked);
  EXPECT_FALSE(f["auto_delivery"].checked);
  EXPECT_EQ(f["fields[summary][ru]"].value, "Ключ <Hades> & II");
  EXPECT_EQ(f["fields[summary][en]"].locale, "en");
  // The English variant is marked hidden yet listed among the fields, so it is posted back below.
  EXPECT_TRUE(f["fields[summary][en]"].hidden);
  EXPECT_EQ(f["fields[desc][ru]"].type, "textarea");
  EXPECT_EQ(f["fields[desc][ru]"].value, "Строка 1\nСтрока 2 <b>");
  EXPECT_EQ(f["price"].value, "1234.5");
  EXPECT_EQ(f["amount"].placeholder, "1");

  // Post the form back as read: the lot keeps every value.
  std::vector<std::pair<std::string, std::string>> before;
  {
    auto l = sb.market().lock();
    // A copy taken before saving; the end of the block gives up the lock before the request goes
    // out.
    before = sb.market().lots[key_lot].values;
  }
  Fields post;
  for (const auto& [k, v] : form.hidden) post.emplace_back(k, v);
  // Follows the rule of HTML forms: an unticked checkbox sends nothing and a ticked one sends on.
  // With auto_delivery, read as unticked above, included, the post would no longer be the form as
  // read.
  for (const auto& x : form.fields)
    if (x.type != "checkbox") post.emplace_back(x.name, x.value);
    else if (x.checked) post.emplace_back(x.name, "on");
  parse::OfferSaveResult saved = parse::offer_save_response(c.post_form("/lots/offerSave", post).body);
  EXPECT_TRUE(saved.ok) << saved.msg;
  auto l = sb.market().lock();
  auto after = sb.market().lots[key_lot].values;
  // The order in which values are stored may change with a save, so both lists are sorted and
  // compared by content.
  std::sort(before.begin(), before.end());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, before);
  l.unlock();

  // A new lot's form: offer_id 0; refusals read per field; a closed category shows no form.
  parse::LotForm fresh = parse::lot_form(c.get("/lots/offerEdit?node=1086").body, sb.base());
  EXPECT_EQ(*fresh.hidden.find("offer_id"), "0");
  Fields bad;
  // Posts the hidden fields alone, so price and the English title are missing and both must be
  // named in the errors.
  for (const auto& [k, v] : fresh.hidden) bad.emplace_back(k, v);
  parse::OfferSaveResult refused = parse::offer_save_response(c.post_form("/lots/offerSave", bad).body);
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.errors.find("price"));
  EXPECT_TRUE(refused.errors.find("fields[summary][en]"));
  sb.market().add_category({{"node_id", "1200"}, {"game_id", "9"}, {"title", "Закрытая"}, {"closed", true}});
  std::string closed = c.get("/lots/offerEdit?node=1200").body;
  EXPECT_FALSE(parse::lot_form(closed, sb.base()).ok);
  EXPECT_NE(closed.find("Доступ запрещён"), std::string::npos);
}

TEST_F(RoundTrip, RaiseReplies) {
  Client c = me();
  parse::RaiseResult ok = parse::raise_response(c.post_form("/lots/raise", {{"game_id", "41"}, {"node_id", "500"}}).body);
  EXPECT_TRUE(ok.ok);
  // Repeats the raise at once and runs into the cool-down the first one started: 3 hours, read
  // back as 10800 seconds.
  parse::RaiseResult wait = parse::raise_response(c.post_form("/lots/raise", {{"game_id", "41"}, {"node_id", "500"}}).body);
  EXPECT_FALSE(wait.ok);
  EXPECT_EQ(wait.wait, 3 * 3600);
  sb.market().set_raise({{"account", uid}, {"node_id", "500"}, {"wait", 125}});
  // The reply states whole minutes rounded up: 125 s is 2 min 5 s, shown as 3 minutes, which the
  // parser turns into 180 s.
  EXPECT_EQ(parse::raise_response(c.post_form("/lots/raise", {{"game_id", "41"}, {"node_id", "500"}}).body).wait, 180);
  parse::RaiseResult ask = parse::raise_response(c.post_form("/lots/raise", {{"game_id", "41"}, {"node_id", "501"}}).body);
  EXPECT_FALSE(ask.ok);
  // Category 501 has sub-category 502, so the reply asks which to raise; the parser returns the
  // parent first.
  EXPECT_EQ(ask.node_ids, (std::vector<std::string>{"501", "502"}));
}

TEST_F(RoundTrip, SalesOrdersChatsAndBalance) {
  Market& m = sb.market();
  {
    auto l = m.lock();
    // Three rows per page, so the four orders below make one full page and one with a single row.
    m.sales_page = 3;
  }
  std::vector<Json> paid;
  // Order i costs 1234.5 + i and is backdated by i days, so price and date identify it in the
  // rows.
  for (int i = 0; i < 4; ++i)
    paid.push_back(m.pay_order({{"seller", uid}, {"buyer", "Покупатель " + std::to_string(i)}, {"offer_id", key_lot},
                                {"price", 1234.5 + i}, {"ago", 86400 * i}}));
  m.confirm_order(paid[0]["id"]);
  Client c = me();
  std::string page1 = c.get("/orders/trade").body;
  auto rows = parse::orders(page1, sb.base());
  ASSERT_EQ(rows.size(), 3u);
  // The last order created leads although it is backdated the furthest, by three days: the list
  // goes by creation, not by date.
  EXPECT_EQ(rows[0].id, paid[3]["id"]);
  EXPECT_EQ(rows[0].title, "Ключ <Hades> & II");
  EXPECT_EQ(rows[0].buyer, "Покупатель 3");
  EXPECT_DOUBLE_EQ(rows[0].price, 1237.5);
  EXPECT_EQ(rows[0].currency, "₽");
  EXPECT_EQ(rows[0].status, "Оплачен");
  // Row 2 is order 1, backdated by 86400 s, hence yesterday.
  EXPECT_EQ(rows[2].date.rfind("вчера, ", 0), 0u);
  std::string token = parse::orders_next(page1);
  ASSERT_FALSE(token.empty());
  std::string page2 = c.post_form("/orders/trade?continue=" + token, {{"continue", token}}).body;
  auto rows2 = parse::orders(page2, sb.base());
  ASSERT_EQ(rows2.size(), 1u);
  EXPECT_EQ(rows2[0].id, paid[0]["id"]);
  EXPECT_EQ(rows2[0].status, "Закрыт");
  EXPECT_TRUE(parse::orders_next(page2).empty());

  std::string order_page = c.get("/orders/" + paid[1]["id"].get<std::string>() + "/").body;
  EXPECT_EQ(parse::order_chat_node(order_page, sb.base()), paid[1]["node"]);
  EXPECT_EQ(parse::order_buyer_id(order_page, sb.base()), paid[1]["buyer_id"]);

  // Chats: the list and the messages with the marketplace's notices.
  m.buyer_message({{"seller", uid}, {"buyer", "Покупатель 1"}, {"text", "Где ключ? <script>"}});
  auto contacts = parse::contacts(c.get("/chat/").body, sb.base());
  // One chat per buyer: the message above joins the chat that order 1 had opened, so there are
  // four and not five.
  ASSERT_EQ(contacts.size(), 4u);
  EXPECT_EQ(contacts[0].node, paid[1]["node"]);  // the newest message first
  EXPECT_EQ(contacts[0].name, "Покупатель 1");
  EXPECT_TRUE(contacts[0].unread);
  EXPECT_EQ(contacts[0].last, "Где ключ? <script>");
  ASSERT_TRUE(contacts[0].data.find("node-msg"));
  // One call both sends the answer and polls the chat; a tag the server has not issued makes it
  // return the messages.
  Json reply = runner(Json{{"type", "chat_node"}, {"id", paid[1]["node"]}, {"tag", "fresh000"}, {"data", false}},
                      {{"action", "chat_message"}, {"data", {{"node", paid[1]["node"]}, {"content", "Уже выслал"}}}});
  Json items;
  for (const auto& o : reply["objects"])
    if (o["type"] == "chat_node") items = o["data"]["messages"];
  auto msgs = parse::messages(items, uid, sb.base());
  // In order: the payment notice, the buyer's question, the seller's answer just sent.
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_TRUE(msgs[0].system);
  EXPECT_NE(msgs[0].text.find("оплатил заказ #" + paid[1]["id"].get<std::string>()), std::string::npos);
  EXPECT_EQ(msgs[1].text, "Где ключ? <script>");
  EXPECT_FALSE(msgs[1].mine);
  EXPECT_FALSE(msgs[1].system);
  EXPECT_EQ(msgs[2].text, "Уже выслал");
  EXPECT_TRUE(msgs[2].mine);
  // The contact was read before the answer was sent, so its node-msg is the id of the buyer's
  // message, the second of three.
  EXPECT_EQ(*contacts[0].data.find("node-msg"), std::to_string(msgs[1].id));
  // Without the author member the markup still names the writer.
  Json anonymous = items;
  for (auto& it : anonymous) it.erase("author");
  auto again = parse::messages(anonymous, uid, sb.base());
  EXPECT_TRUE(again[0].system);
  EXPECT_EQ(again[1].author, paid[1]["buyer_id"]);
  EXPECT_TRUE(again[2].mine);

  parse::WithdrawInfo w = parse::withdraw_info(c.get("/account/balance").body);
  ASSERT_TRUE(w.found);
  // Neither fixture sets these amounts; they are what the sandbox serves by itself.
  EXPECT_EQ(w.fee_pct, 3.0);
  ASSERT_TRUE(w.fee_min.find("₽"));
  EXPECT_EQ(*w.fee_min.find("₽"), 30.0);
  ASSERT_TRUE(w.fx.find("usd"));
  EXPECT_EQ(*w.fx.find("usd"), 90.5);
}
