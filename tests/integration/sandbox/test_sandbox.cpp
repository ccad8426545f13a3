/*
 * Drives the sandbox marketplace over real HTTP and checks its pages, JSON replies and refusals,
 * down to markup and wording. The tests play both sides: the seller acts through me(), while
 * buyers and the marketplace act through calls on the market object. State builds up within a
 * test, with tags, ids and tokens from one reply feeding the next request, so the steps cannot be
 * reordered freely. Code that touches the market's containers directly takes its lock first and
 * lets go before the next request.
 */
#include <gtest/gtest.h>

#include "tests/integration/sandbox/client.h"

using namespace zf;
using namespace zf::sandbox;
using namespace zf::sandbox::testing;

namespace {

// The tag names the state the caller last saw; one the server has not issued, such as fresh001,
// makes it send the data in full.
Json obj(const std::string& type, const std::string& id, const std::string& tag) {
  return {{"type", type}, {"id", id}, {"tag", tag}, {"data", false}};
}

// Returns the first object of the type, or a null Json. A missing object therefore yields null for
// data, which does not equal false, and cannot be mistaken for an unchanged one.
Json find(const Json& reply, const std::string& type) {
  for (const auto& o : reply["objects"])
    if (o["type"] == type) return o;
  return nullptr;
}

}  // namespace

TEST_F(SandboxTest, ControlApiBuildsTheShopOverHttp) {
  Client c = control();
  Got acc = c.post_json("/_control/accounts", {{"name", "Второй"}, {"golden_key", "k2"}});
  ASSERT_EQ(acc.status, 200) << acc.body;
  int64_t uid2 = acc.json()["user_id"];
  EXPECT_EQ(c.post_json("/_control/accounts", {{"name", "Третий"}, {"golden_key", "k2"}}).status, 400);  // key in use
  EXPECT_EQ(c.post_json("/_control/categories", {{"game_id", "nope"}, {"title", "x"}}).status, 400);
  // The literal turns into a JSON string, so the body is a quoted string and not an object. A body
  // of the wrong shape gets 422, an object with unusable values 400.
  EXPECT_EQ(c.post_json("/_control/lots", "[1]").status, 422);
  ASSERT_EQ(c.post_json("/_control/lots", {{"seller", uid2}, {"node_id", "500"}, {"title", "Лот второго"}, {"price", 10}}).status, 200);
  ASSERT_EQ(c.post_json("/_control/offers", {{"node_id", "500"}, {"seller", "Чужой"}, {"title", "Чужой лот"}, {"price", 5}}).status, 200);

  Got pub = anon().get("/lots/500/");
  ASSERT_EQ(pub.status, 200);
  EXPECT_NE(pub.body.find("Лот второго"), std::string::npos);
  EXPECT_NE(pub.body.find("Чужой лот"), std::string::npos);
  EXPECT_NE(pub.body.find("Аккаунт AR 55"), std::string::npos);

  Json state = c.get("/_control/state").json();
  // The fixture's account plus k2; the refused third one left no trace.
  EXPECT_EQ(state["accounts"].size(), 2u);
  // The fixture's lot plus the second account's; the outside seller's offer is not counted as a
  // lot.
  EXPECT_EQ(state["lots"].size(), 2u);
}

TEST_F(SandboxTest, LoginStateOfEveryPage) {
  // Anonymous main page works and carries userId 0; a logged-in page carries the seller's id and token.
  Got a = anon().get("/");
  ASSERT_EQ(a.status, 200);
  // The page carries its data as HTML-escaped JSON, so the search text has to contain escaped
  // quotes too.
  EXPECT_NE(a.body.find("&quot;userId&quot;:0"), std::string::npos);
  Got m = me().get("/");
  EXPECT_NE(m.body.find("&quot;userId&quot;:" + std::to_string(uid)), std::string::npos);
  EXPECT_NE(m.body.find("&quot;csrf-token&quot;:&quot;" + csrf + "&quot;"), std::string::npos);

  // Pages of the seller need a key; an unknown key is sent to the login page everywhere.
  for (const char* path : {"/orders/trade", "/chat/", "/account/balance", "/lots/500/trade"}) {
    Got g = anon().get(path);
    EXPECT_EQ(g.status, 302) << path;
    EXPECT_NE(g.location.find("/account/login?"), std::string::npos) << path;
  }
  // An unknown key is not treated like no key: the same page gives an anonymous visitor 200.
  Got bad = Client(sb.base(), "nosuchkey").get("/");
  EXPECT_EQ(bad.status, 302);
  EXPECT_NE(bad.location.find("/account/login"), std::string::npos);
  // An expired key too.
  ASSERT_EQ(control().post_json("/_control/accounts/" + std::to_string(uid), {{"expired", true}}).status, 200);
  EXPECT_EQ(me().get("/").status, 302);
}

TEST_F(SandboxTest, RunnerTagsCarryDataOnlyWhenChanged) {
  std::string id = std::to_string(uid);
  Json first = runner({obj("orders_counters", id, "fresh001"), obj("chat_bookmarks", id, "fresh002")});
  Json oc = find(first, "orders_counters"), bm = find(first, "chat_bookmarks");
  ASSERT_TRUE(oc.is_object() && bm.is_object());
  EXPECT_EQ(oc["data"]["seller"], 0);  // a fresh tag always gets data
  EXPECT_TRUE(bm["data"].is_object());
  std::string oc_tag = oc["tag"], bm_tag = bm["tag"];
  EXPECT_EQ(oc_tag.size(), 8u);

  // Same tags back: nothing changed, no data, same tags.
  Json same = runner({obj("orders_counters", id, oc_tag), obj("chat_bookmarks", id, bm_tag)});
  EXPECT_EQ(find(same, "orders_counters")["data"], false);
  EXPECT_EQ(find(same, "chat_bookmarks")["data"], false);
  EXPECT_EQ(find(same, "orders_counters")["tag"], oc_tag);

  // A buyer writes: the bookmarks change (unread, with data-node-msg), the counters do not.
  Json msg = sb.market().buyer_message({{"seller", uid}, {"buyer", "Покупатель"}, {"text", "Привет <b>"}});
  std::string node = msg["node"];
  Json after = runner({obj("orders_counters", id, oc_tag), obj("chat_bookmarks", id, bm_tag)});
  EXPECT_EQ(find(after, "orders_counters")["data"], false);
  Json bdata = find(after, "chat_bookmarks")["data"];
  ASSERT_TRUE(bdata.is_object());
  std::string html = bdata["html"];
  EXPECT_NE(html.find("class=\"contact-item unread\""), std::string::npos);
  EXPECT_NE(html.find("data-node-msg=\"" + std::to_string(msg["id"].get<int64_t>()) + "\""), std::string::npos);
  EXPECT_NE(html.find("Привет &lt;b&gt;"), std::string::npos);  // buyer text escaped in markup
  // Replaces the tag from before the message, so the last bookmarks poll measures changes made
  // after this point.
  bm_tag = find(after, "chat_bookmarks")["tag"];

  // A payment raises the counter and adds the marketplace's notice to the chat.
  Json order = sb.market().pay_order({{"seller", uid}, {"buyer", "Покупатель"}, {"offer_id", offer}});
  // oc_tag is still the first one, since the counter has not moved until this payment. Requesting
  // chat_node with a new tag also reads the chat, which the later bookmarks poll depends on.
  Json paid = runner({obj("orders_counters", id, oc_tag), obj("chat_node", node, "fresh003")});
  EXPECT_EQ(find(paid, "orders_counters")["data"]["seller"], 1);
  Json cn = find(paid, "chat_node");
  ASSERT_TRUE(cn["data"].is_object());
  Json items = cn["data"]["messages"];
  // The buyer's message and the payment notice: the same buyer name leads to the same chat.
  ASSERT_EQ(items.size(), 2u);
  // Author 0 marks a notice of the marketplace, as opposed to the seller's or a buyer's id.
  EXPECT_EQ(items[1]["author"], 0);
  std::string notice = items[1]["html"];
  EXPECT_NE(notice.find("оплатил"), std::string::npos);
  EXPECT_NE(notice.find("заказ #" + order["id"].get<std::string>()), std::string::npos);
  // Reading the chat marked it read: the bookmarks changed again, without "unread".
  Json read = runner({obj("chat_bookmarks", id, bm_tag), obj("chat_node", node, cn["tag"])});
  EXPECT_EQ(find(read, "chat_node")["data"], false);
  std::string html2 = find(read, "chat_bookmarks")["data"]["html"];
  EXPECT_EQ(html2.find("unread"), std::string::npos);

  // Someone else's chat gives nothing; a bad token is refused.
  Json other = sb.market().add_account({{"name", "Другой"}});
  Json theirs = sb.market().buyer_message({{"seller", other["user_id"]}, {"buyer", "X"}, {"text", "hi"}});
  // The request itself succeeds, since runner() checks for 200; the refusal lies in data being
  // false.
  EXPECT_EQ(find(runner({obj("chat_node", theirs["node"], "fresh004")}), "chat_node")["data"], false);
  Got bad = me().post_form("/runner/", {{"objects", "[]"}, {"request", "false"}, {"csrf_token", "wrong"}});
  EXPECT_EQ(bad.status, 400);
}

TEST_F(SandboxTest, ChatMessagesSendRefuseAndPictures) {
  Json msg = sb.market().buyer_message({{"seller", uid}, {"buyer", "Покупатель"}, {"text", "Есть?"}});
  std::string node = msg["node"];
  // Sends a chat message and polls this same chat in one request. The poll stays on node even when
  // data names another chat, as the 999 case does.
  auto send = [&](const Json& data) {
    return runner({obj("chat_node", node, "fresh005")}, {{"action", "chat_message"}, {"data", data}});
  };
  Json ok = send({{"node", node}, {"last_message", -1}, {"content", "Да, есть"}});
  EXPECT_TRUE(ok["response"]["error"].is_null());
  Json items = find(ok, "chat_node")["data"]["messages"];
  ASSERT_EQ(items.size(), 2u);  // the answer is in the same reply
  EXPECT_EQ(items[1]["author"], uid);
  EXPECT_NE(items[1]["html"].get<std::string>().find("<div class=\"chat-msg-text\">Да, есть</div>"), std::string::npos);

  // Messages that cannot be accepted, with the exact wording expected: blanks alone, 2001
  // characters, an unknown chat, an unknown picture id.
  struct Case {
    Json data;
    const char* error;
  } refusals[] = {
      {{{"node", node}, {"content", "   "}}, "Сообщение не может быть пустым."},
      {{{"node", node}, {"content", std::string(2001, 'x')}}, "Сообщение слишком длинное."},
      {{{"node", "999"}, {"content", "x"}}, "Чат не найден."},
      {{{"node", node}, {"content", ""}, {"image_id", 12345}}, "Изображение не найдено."},
  };
  for (const auto& c : refusals) EXPECT_EQ(send(c.data)["response"]["error"], c.error);

  // Scripted refusals: the next send is refused with the marketplace's wording, the one after goes through.
  {
    auto l = sb.market().lock();
    // A countdown: 1 refuses one send, and the second message below is accepted.
    sb.market().account(uid)->refuse_sends = 1;
  }
  EXPECT_EQ(send({{"node", node}, {"content", "раз"}})["response"]["error"],
            "Вы отправляете сообщения слишком часто. Подождите немного.");
  EXPECT_TRUE(send({{"node", node}, {"content", "два"}})["response"]["error"].is_null());

  // A picture: upload, then send it by id.
  CURL* c = curl_easy_init();
  // Built by hand because Client::post_form sends URL-encoded fields, while this upload is
  // multipart form data.
  curl_mime* mime = curl_mime_init(c);
  curl_mimepart* part = curl_mime_addpart(mime);
  curl_mime_name(part, "file");
  curl_mime_filename(part, "image.png");
  curl_mime_type(part, "image/png");
  // The length 8 covers the PNG signature; 100 zero bytes follow, 108 in all. The upload passes
  // without a decodable picture.
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, '\0');
  // The size is passed because the data contains zero bytes, where CURL_ZERO_TERMINATED would
  // stop.
  curl_mime_data(part, png.data(), png.size());
  part = curl_mime_addpart(mime);
  curl_mime_name(part, "file_id");
  curl_mime_data(part, "0", CURL_ZERO_TERMINATED);
  std::string out, url = sb.base() + "/file/addChatImage", cookie = "golden_key=" + key;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_COOKIE, cookie.c_str());
  curl_easy_setopt(c, CURLOPT_MIMEPOST, mime);
  // The plus turns the lambda into a plain function pointer. curl_easy_setopt takes variadic
  // arguments, so the closure object itself would be passed otherwise.
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* o) {
    static_cast<std::string*>(o)->append(p, s * n);
    return s * n;
  });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  ASSERT_EQ(curl_easy_perform(c), CURLE_OK);
  // Freed after the transfer, since the handle refers to it until then.
  curl_mime_free(mime);
  curl_easy_cleanup(c);
  Json up = zf::json::parse(out).value();
  ASSERT_TRUE(up["fileId"].is_number_integer()) << out;
  Json pic = send({{"node", node}, {"content", ""}, {"image_id", up["fileId"]}});
  EXPECT_TRUE(pic["response"]["error"].is_null());
  EXPECT_NE(find(pic, "chat_node")["data"]["messages"].back()["html"].get<std::string>().find("chat-img"),
            std::string::npos);
}

TEST_F(SandboxTest, RaiseWaitsSubCategoriesAndCooldown) {
  Client c = me();
  Got first = c.post_form("/lots/raise", {{"game_id", "41"}, {"node_id", "500"}});
  EXPECT_EQ(first.json()["error"], false);
  EXPECT_EQ(first.json()["msg"], "Предложения подняты.");
  // A second raise at once waits the category's cool-down (3 hours).
  EXPECT_EQ(c.post_form("/lots/raise", {{"game_id", "41"}, {"node_id", "500"}}).json()["msg"], "Подождите 3 часа.");
  struct Case {
    // Seconds left. The expected text rounds up in the largest fitting unit: 7210 s is 3 hours, 61
    // s is 2 minutes, and under a minute the seconds are counted.
    double wait;
    const char* msg;
  } waits[] = {{2 * 3600 + 10, "Подождите 3 часа."}, {3600, "Подождите 1 час."}, {25 * 60, "Подождите 25 минут."},
               {61, "Подождите 2 минуты."}, {42, "Подождите 42 секунды."}, {1, "Подождите 1 секунду."}};
  for (const auto& w : waits) {
    // Overwrites the remaining wait, so a case does not depend on the one before it.
    sb.market().set_raise({{"account", uid}, {"node_id", "500"}, {"wait", w.wait}});
    EXPECT_EQ(c.post_form("/lots/raise", {{"game_id", "41"}, {"node_id", "500"}}).json()["msg"], w.msg) << w.wait;
  }
  sb.market().set_raise({{"account", uid}, {"node_id", "500"}, {"wait", 0}});
  EXPECT_EQ(c.post_form("/lots/raise", {{"game_id", "41"}, {"node_id", "500"}}).json()["error"], false);

  // A category with sub-categories first asks which to raise, then raises the chosen ones.
  Json ask = c.post_form("/lots/raise", {{"game_id", "41"}, {"node_id", "501"}}).json();
  std::string modal = ask["modal"];
  EXPECT_NE(modal.find("name=\"node_ids[]\" value=\"501\""), std::string::npos);
  EXPECT_NE(modal.find("name=\"node_ids[]\" value=\"502\""), std::string::npos);
  Json done = c.post_form("/lots/raise", {{"game_id", "41"}, {"node_id", "501"}, {"node_ids[]", "501"}, {"node_ids[]", "502"}}).json();
  EXPECT_EQ(done["error"], false);
  // The choice has to come from the category's own list; 999 is not in it.
  EXPECT_EQ(c.post_form("/lots/raise", {{"game_id", "41"}, {"node_id", "501"}, {"node_ids[]", "999"}}).json()["error"], true);
  EXPECT_EQ(c.post_form("/lots/raise", {{"game_id", "9"}, {"node_id", "500"}}).json()["error"], true);  // wrong game
  auto l = sb.market().lock();
  // The first raise and the one at wait 0; the refused attempts in between add nothing.
  EXPECT_EQ(sb.market().account(uid)->raised["500"], 2);
  EXPECT_EQ(sb.market().account(uid)->raised["502"], 1);
}

TEST_F(SandboxTest, OfferSaveCreatesEditsRefusesAndDeletes) {
  Client c = me();
  // The position of the fields matters, since the variants below change copies by index: 0 token,
  // 1 offer_id, 3 deleted, 5 English title, 6 price, and active last so that pop_back removes it.
  Fields lot{{"csrf_token", csrf}, {"offer_id", "0"}, {"node_id", "500"}, {"deleted", ""},
             {"fields[summary][ru]", "Новый лот"}, {"fields[summary][en]", "New lot"}, {"price", "250,5"},
             {"amount", "3"}, {"active", "on"}};
  Json created = c.post_form("/lots/offerSave", lot).json();
  ASSERT_EQ(created["done"], true) << created;
  std::string url = created["url"];
  ASSERT_NE(url.find("offer="), std::string::npos);
  // Takes everything after offer= (6 characters), so it counts on the id ending the URL.
  std::string id = url.substr(url.find("offer=") + 6);
  {
    auto l = sb.market().lock();
    ASSERT_TRUE(sb.market().lots.count(id));
    // The decimal comma in 250,5 is accepted and read as a point.
    EXPECT_EQ(sb.market().lots[id].price(), 250.5);
    EXPECT_TRUE(sb.market().lots[id].active());
  }
  // Field errors come back per field and change nothing.
  Fields bad = lot;
  // Points the copy at the lot just created, making it an edit; offer_id 0 would ask for a new
  // lot.
  bad[1].second = id;
  bad[5].second = "";
  bad[6].second = "0";
  Json refused = c.post_form("/lots/offerSave", bad).json();
  EXPECT_EQ(refused["error"], true);
  ASSERT_EQ(refused["errors"].size(), 2u);
  EXPECT_EQ(refused["errors"][0][0], "fields[summary][en]");
  EXPECT_EQ(refused["errors"][1][0], "price");
  // Saving without "active" switches the lot off.
  Fields off = lot;
  off[1].second = id;
  off.pop_back();
  EXPECT_EQ(c.post_form("/lots/offerSave", off).json()["done"], true);
  {
    auto l = sb.market().lock();
    EXPECT_FALSE(sb.market().lots[id].active());
  }
  Got trade = c.get("/lots/500/trade");
  // warning is the class of a disabled lot in the seller's list.
  EXPECT_NE(trade.body.find("offer=" + id + "\" class=\"tc-item warning\""), std::string::npos);
  // Wrong token, someone else's lot, deletion.
  Fields forged = lot;
  forged[0].second = "forged";
  EXPECT_EQ(c.post_form("/lots/offerSave", forged).json()["error"], true);
  Json other = sb.market().add_account({{"name", "Другой"}});
  std::string theirs = sb.market().add_lot({{"seller", other["user_id"]}, {"node_id", "500"}})["offer_id"];
  Fields steal = lot;
  steal[1].second = theirs;
  EXPECT_EQ(c.post_form("/lots/offerSave", steal).json()["msg"], "Предложение не найдено.");
  Fields del = lot;
  del[1].second = id;
  del[3].second = "1";
  EXPECT_EQ(c.post_form("/lots/offerSave", del).json()["done"], true);
  auto l = sb.market().lock();
  EXPECT_FALSE(sb.market().lots.count(id));
  EXPECT_TRUE(sb.market().lots.count(theirs));
}

TEST_F(SandboxTest, OrdersListDetailsReviewAndRefund) {
  {
    auto l = sb.market().lock();
    // Two rows per page split the five orders into 2, 2 and 1.
    sb.market().sales_page = 2;
  }
  std::vector<std::string> ids;
  // Amount i + 1 and login nick i make the orders distinguishable in the details read later.
  for (int i = 0; i < 5; ++i)
    ids.push_back(sb.market().pay_order({{"seller", uid}, {"buyer", "Buyer" + std::to_string(i)}, {"offer_id", offer},
                                         {"amount", i + 1}, {"fields", {{"login", "nick" + std::to_string(i)}}}})["id"]);
  Client c = me();
  Got p1 = c.get("/orders/trade");
  ASSERT_EQ(p1.status, 200);
  EXPECT_NE(p1.body.find(ids[4]), std::string::npos);  // newest first
  EXPECT_NE(p1.body.find(ids[3]), std::string::npos);
  EXPECT_EQ(p1.body.find(ids[2]), std::string::npos);
  // The token is the id of the last row shown: page one ends at ids[3], and page two starts at
  // ids[2].
  EXPECT_NE(p1.body.find("name=\"continue\" value=\"" + ids[3] + "\""), std::string::npos);
  Got p2 = c.post_form("/orders/trade?continue=" + ids[3], {{"continue", ids[3]}});
  EXPECT_NE(p2.body.find(ids[2]), std::string::npos);
  EXPECT_NE(p2.body.find(ids[1]), std::string::npos);
  Got p3 = c.post_form("/orders/trade?continue=" + ids[1], {{"continue", ids[1]}});
  EXPECT_NE(p3.body.find(ids[0]), std::string::npos);
  EXPECT_EQ(p3.body.find("name=\"continue\""), std::string::npos);  // the last page

  // One known and one unknown id; data is keyed by id and leaves the unknown one out without
  // failing the call.
  Json info = c.post_json("/api/orders/get", {{"order_uids", {ids[0], "NOSUCH01"}}, {"include", {"details"}}}).json();
  EXPECT_EQ(info["status"], "SUCCESS");
  ASSERT_EQ(info["data"].size(), 1u);
  Json d = info["data"][ids[0]];
  EXPECT_EQ(d["type_data"]["amount"], 1);
  EXPECT_EQ(d["type_data"]["fields"]["login"]["value"], "nick0");
  EXPECT_EQ(d["buyer"]["name"], "Buyer0");
  EXPECT_TRUE(d["review"].is_null());

  // Review answers: only after the buyer wrote one, at most 999 characters and 10 lines.
  Fields reply{{"authorId", std::to_string(uid)}, {"text", "Спасибо!"}, {"rating", ""}, {"csrf_token", csrf}, {"orderId", ids[0]}};
  // Refused because the order has no review yet; the identical post succeeds once review_order has
  // added one.
  EXPECT_EQ(c.post_form("/orders/review", reply).json()["error"], true);
  sb.market().review_order(ids[0], {{"rating", 5}, {"text", "Отлично"}});
  // Success is the absence of the error member here, unlike raising, where error is present and
  // false.
  EXPECT_FALSE(c.post_form("/orders/review", reply).json().contains("error"));
  Fields too_long = reply;
  too_long[1].second = std::string(1000, 'a');
  EXPECT_EQ(c.post_form("/orders/review", too_long).json()["error"], true);
  Json review = c.post_json("/api/orders/get", {{"order_uids", {ids[0]}}}).json()["data"][ids[0]]["review"];
  EXPECT_EQ(review["rating"], 5);
  // Still the first answer, so the refused long one did not replace it.
  EXPECT_EQ(review["reply"], "Спасибо!");

  // Confirmation pays the seller; a refund of a closed order takes it back; a second refund is refused.
  double before = 0;
  {
    auto l = sb.market().lock();
    // Taken before the confirmation, so payout and refund together must bring the balance back to
    // it.
    before = sb.market().account(uid)->rub;
  }
  sb.market().confirm_order(ids[1]);
  Json r1 = c.post_form("/orders/refund", {{"id", ids[1]}, {"csrf_token", csrf}}).json();
  EXPECT_FALSE(r1.contains("error"));
  EXPECT_EQ(c.post_form("/orders/refund", {{"id", ids[1]}, {"csrf_token", csrf}}).json()["error"], true);
  auto l = sb.market().lock();
  EXPECT_DOUBLE_EQ(sb.market().account(uid)->rub, before);
  EXPECT_EQ(sb.market().order(ids[1])->status, "refunded");
  EXPECT_EQ(sb.market().open_orders(uid), 4);
}

TEST_F(SandboxTest, ViewingAnswersWhatABuyerHasOpen) {
  Json m = sb.market().buyer_message({{"seller", uid}, {"buyer", "Зритель"}, {"text", "?"}});
  std::string buyer = std::to_string(m["buyer_id"].get<int64_t>());
  auto cpu = [&](const std::string& id) {
    // The fixed tag is not taken from a reply, so a call asks for the current state and not for
    // changes since the last one.
    return find(runner(obj("c-p-u", id, "00000000")), "c-p-u");
  };
  EXPECT_EQ(cpu(buyer)["data"], false);  // not on the site
  sb.market().set_viewing({{"user_id", m["buyer_id"]}, {"online", true},
                           {"link", sb.base() + "/lots/offer?id=" + offer}, {"text", "Genshin Impact, Аккаунты, Аккаунт AR 55"}});
  std::string html = cpu(buyer)["data"]["html"]["desktop"];
  EXPECT_NE(html.find("href=\"" + sb.base() + "/lots/offer?id=" + offer + "\""), std::string::npos);
  EXPECT_NE(html.find(">Genshin Impact, Аккаунты, Аккаунт AR 55</a>"), std::string::npos);
  sb.market().set_viewing({{"user_id", m["buyer_id"]}, {"online", true}});
  Json on_site = cpu(buyer)["data"];
  ASSERT_TRUE(on_site.is_object());  // on the site, on no lot
  // Without link and text the earlier ones are gone. The empty string tells a buyer on the site
  // from one who is away, where data is false.
  EXPECT_EQ(on_site["html"]["desktop"], "");
  EXPECT_EQ(cpu("0")["data"], false);
}
