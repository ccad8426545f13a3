// Auto-reply rules, mappings and their test, and messages by hand into a buyer's chat, over HTTP.
#include "api/clean.h"
#include "tests/integration/api/seller_fixture.h"

namespace zf::testing {
namespace {

using Rules = SellerApi;

// Appends the whole string each time, so a multi-byte letter is never split: repeat("ж", 2100) is
// 2100 characters but 4200 bytes in UTF-8, which makes the reply case below tell a cut by
// characters from a cut by bytes.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The words are distinct and numbered from 0, so keywords(30) equals the first 30 entries of
// keywords(40); a cut that kept the tail or changed the order would not compare equal.
Json keywords(int n) {
  Json k = Json::array();
  for (int i = 0; i < n; ++i) k.push_back("слово" + std::to_string(i));
  return k;
}

// Each case posts a list of one rule, and a post replaces the stored list, so no case depends on
// what the one before it left behind.
TEST_F(Rules, AutoRepliesAreCleanedAsStored) {
  struct Case {
    std::string what;
    Json rule;
    Json stored;  // null: dropped
  } cases[] = {
      {"40 keywords keep the first 30", {{"keywords", keywords(40)}, {"reply", "ответ"}},
       {{"keywords", keywords(30)}, {"reply", "ответ"}, {"enabled", true}}},
      {"keywords and reply trimmed, blanks dropped, other members not stored",
       {{"keywords", Json::array({"  цена ", "", "   ", nullptr})}, {"reply", "  100 ₽  "}, {"enabled", false}, {"x", 1}},
       {{"keywords", Json::array({"цена"})}, {"reply", "100 ₽"}, {"enabled", false}}},
      {"a reply is cut to 2000 characters", {{"keywords", Json::array({"a"})}, {"reply", repeat("ж", 2100)}},
       {{"keywords", Json::array({"a"})}, {"reply", repeat("ж", 2000)}, {"enabled", true}}},
      {"without a reply", {{"keywords", Json::array({"a"})}}, nullptr},
      {"with a blank reply", {{"keywords", Json::array({"a"})}, {"reply", "  \n "}}, nullptr},
      {"without keywords", {{"keywords", Json::array({" "})}, {"reply", "да"}}, nullptr},
      {"keywords that are no list", {{"keywords", "цена"}, {"reply", "да"}}, nullptr},
      {"a rule that is no record", "правило", nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Answer a = post("/api/autoreplies", {{"rules", Json::array({c.rule})}});
    ASSERT_EQ(a.status, 200);
    Json stored = store->get("autoreplies");
    // A dropped rule is no error: the request still answers 200, and the stored list becomes empty
    // instead of keeping the previous case's rule.
    if (c.stored.is_null()) {
      EXPECT_EQ(stored, Json::array());
      continue;
    }
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0], c.stored);
    EXPECT_EQ(a.body["rules"], stored);
  }
  // A "rules" member that is no list counts as an empty list, while a body that is itself an array
  // is refused with 422.
  EXPECT_EQ(post("/api/autoreplies", {{"rules", "не список"}}).body["rules"], Json::array());
  EXPECT_EQ(post("/api/autoreplies", Json::array()).status, 422);
}

// The answer and the store differ on purpose here: the answer carries the full cleaned list, the
// store only the part within the cap, so a caller cannot read the stored length from the answer.
TEST_F(Rules, ListsBeyondTheirCapAreStoredCutAndAnsweredWhole) {
  Json rules = Json::array(), maps = Json::array();
  for (int i = 0; i < 120; ++i) rules.push_back({{"keywords", Json::array({"k" + std::to_string(i)})}, {"reply", "r"}});
  for (int i = 0; i < 230; ++i) maps.push_back({{"pattern", "p" + std::to_string(i)}, {"product_slug", "shop:1"}});
  Answer r = post("/api/autoreplies", {{"rules", rules}});
  EXPECT_EQ(r.body["rules"].size(), 120u);
  EXPECT_EQ(store->get("autoreplies").size(), api::RULES_KEEP);
  // The keywords are numbered from 0, so k99 in last place means that the first 100 of the 120
  // rules were kept and the tail was cut.
  EXPECT_EQ(store->get("autoreplies").back()["keywords"][0], "k99");
  Answer m = post("/api/mappings", {{"mappings", maps}});
  EXPECT_EQ(m.body["mappings"].size(), 230u);
  EXPECT_EQ(store->get("mappings").size(), api::MAPPINGS_KEEP);
}

// Covers cleaning and its side effect in one post. A missing auto becomes true, a missing
// stock_lots becomes false, and the number 1 is stored as true.
TEST_F(Rules, MappingsAreCleanedAndStockLotsSyncOncePerProduct) {
  Json in = Json::array({
      {{"pattern", "  ключ  "}, {"product_slug", "local:aaaa1111"}, {"stock_lots", true}},
      {{"pattern", "ключ 2"}, {"product_slug", "local:aaaa1111"}, {"stock_lots", 1}, {"auto", false}},
      {{"pattern", "гайд"}, {"product_slug", "local:bbbb2222"}},                       // no stock lots: no sync
      {{"pattern", "чужой"}, {"product_slug", "shop:77"}, {"stock_lots", true}},         // not a local product
      {{"pattern", "   "}, {"product_slug", "local:cccc3333"}, {"stock_lots", true}},    // blank pattern: dropped
      {{"pattern", "без товара"}, {"product_slug", ""}},                                 // no slug: dropped
      {{"pattern", std::string(250, 'p')}, {"product_slug", 5}},                         // a slug that is no text
      "не запись",
  });
  Answer a = post("/api/mappings", {{"mappings", in}});
  ASSERT_EQ(a.status, 200);
  Json expected = Json::array({
      {{"pattern", "ключ"}, {"product_slug", "local:aaaa1111"}, {"auto", true}, {"stock_lots", true}},
      {{"pattern", "ключ 2"}, {"product_slug", "local:aaaa1111"}, {"auto", false}, {"stock_lots", true}},
      {{"pattern", "гайд"}, {"product_slug", "local:bbbb2222"}, {"auto", true}, {"stock_lots", false}},
      {{"pattern", "чужой"}, {"product_slug", "shop:77"}, {"auto", true}, {"stock_lots", true}},
  });
  EXPECT_EQ(a.body["mappings"], expected);
  EXPECT_EQ(store->get("mappings"), expected);
  // Two kept mappings with stock lots name aaaa1111, yet it is synced once. The shop:77 mapping
  // keeps its stock_lots flag in the store but starts no sync, and the dropped cccc3333 mapping
  // starts none either.
  EXPECT_EQ(synced_now(), std::vector<std::string>{"aaaa1111"});
}

// A plain pattern is trimmed and found anywhere in the title regardless of case, Cyrillic
// included. Slashes around a pattern make it a regular expression, also regardless of case:
// /hades\s+i+/ finds "Hades II", while /^steam/ fails because Steam ends the title. An empty
// pattern matches nothing rather than everything.
TEST_F(Rules, MappingTestUsesTheDeliveryMatchRule) {
  struct Case {
    std::string title, pattern;
    bool match;
  } cases[] = {
      {"Ключ Hades II Steam", "hades ii", true},
      {"Ключ Hades II Steam", "  HADES  ", true},
      {"Ключ Hades II Steam", "/hades\\s+i+/", true},
      {"Ключ Hades II Steam", "/^steam/", false},
      {"Ключ Hades II Steam", "/(/", false},   // an invalid expression matches nothing
      {"Ключ Hades II Steam", "", false},
      {"КРИСТАЛЛЫ", "кристаллы", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    Answer a = post("/api/mappings/test", {{"title", c.title}, {"pattern", c.pattern}});
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.body["match"], c.match);
  }
}

// The order matters: refusals with nothing running, then refusals with one account running, then a
// check that the chat is still empty, and only then the send that succeeds.
TEST_F(Rules, ChatSendNeedsARunningAccountAChatAndAText) {
  Json chat = sb.market().buyer_message({{"seller", uid}, {"buyer", "Вопросик"}, {"text", "Привет"}});
  std::string node = chat["node"];
  const char* message = "Аккаунт не запущен или чат не указан";
  // Nothing runs yet.
  for (Json body : {Json{{"account", ""}, {"node", node}, {"text", "Привет"}},
                    Json{{"account", aid}, {"node", node}, {"text", "Привет"}}}) {
    Answer a = post("/api/chat/send", body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body["error"]["code"], "no_session");
    EXPECT_EQ(a.body["error"]["message"], message);
  }
  // From here an account is running, so each refusal below comes from the request's own content.
  start_main();
  Json other = sb.market().add_account({{"name", "Второй"}});
  // This account is added to the store after start_main() and not started. Naming it must be
  // refused, not passed on to the account that does run.
  std::string stopped = store->add_account("Второй", other["golden_key"].get<std::string>())["id"];
  struct Case {
    std::string what;
    Json body;
  } refused[] = {
      {"a stopped account named", {{"account", stopped}, {"node", node}, {"text", "Привет"}}},
      {"no chat and no order", {{"account", aid}, {"text", "Привет"}}},
      {"a blank text", {{"account", aid}, {"node", node}, {"text", "  \n "}}},
  };
  for (auto& c : refused) {
    SCOPED_TRACE(c.what);
    Answer a = post("/api/chat/send", c.body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body["error"]["code"], "no_session");
  }
  // Must stay before the successful send: it shows that none of the refused requests left a text
  // in the chat.
  EXPECT_TRUE(seller_texts(node).empty());

  // No account named: the first running one sends; variables are filled and $new splits the message.
  Answer sent = post("/api/chat/send", {{"account", ""}, {"node", node}, {"buyer", "Вопросик"},
                                        {"text", "  Привет, {username}! $new Чат $chat_id  "}});
  ASSERT_EQ(sent.status, 200) << json::dump(sent.body);
  EXPECT_EQ(sent.body["ok"], true);
  // The outer blanks and those around $new are gone, both variable styles, {username} and
  // $chat_id, are filled, and the two parts arrive as separate messages in order.
  EXPECT_EQ(seller_texts(node), (std::vector<std::string>{"Привет, Вопросик!", "Чат " + node}));
  // The journal gets one entry for the whole send, not one per part: its variables are filled, but
  // $new stays in the text as written.
  EXPECT_EQ(journal_with("reply", "Ответили вручную в чат " + node + ": Привет, Вопросик! $new Чат " + node), 1u);
}

// No node is sent, so the route has to work out the chat from the order and the buyer; reading the
// texts of the paid order's own node shows that it chose the right one.
TEST_F(Rules, ChatSendFindsTheChatOfAnOrderAndFillsItsVariables) {
  start_main();
  Json paid = sb.market().pay_order({{"seller", uid}, {"buyer", "Заказчик"}, {"title", "Лот для чата"}, {"price", 10}});
  Answer a = post("/api/chat/send", {{"account", aid}, {"buyer", "Заказчик"},
                                     {"order", {{"id", paid["id"]}, {"title", "Лот для чата"}}},
                                     {"text", "Заказ {order_id}: {order_title}"}});
  ASSERT_EQ(a.status, 200) << json::dump(a.body);
  EXPECT_EQ(a.body["ok"], true);
  auto texts = seller_texts(paid["node"]);
  std::string want = "Заказ " + paid["id"].get<std::string>() + ": Лот для чата";
  // Looks for the text among all seller texts, so other messages in the order's chat do not fail
  // the test.
  EXPECT_NE(std::find(texts.begin(), texts.end(), want), texts.end());
}

}  // namespace
}  // namespace zf::testing
