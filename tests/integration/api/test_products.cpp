// Products and deliveries over HTTP: saving with stock text and the stock-lot sync, the product list, hosted files
// with their limits, deleting, deliveries by hand with and without a running account, the pending queue worked
// off by hand, and the hub's fulfilment lists.
#include <set>

#include "api/clean.h"
#include "base/files.h"
#include "store/secrets.h"
#include "tests/integration/api/seller_fixture.h"

namespace zf::testing {
namespace {

struct Products : SellerApi {
  // Looks through the whole pending queue, whichever account an item belongs to, and compares only
  // the order's id.
  bool queued(const std::string& order_id) {
    for (auto& item : combine->pending())
      if (json::str(item["order"], "id") == order_id) return true;
    return false;
  }
};

// Meant for the answer to a save that went through; a refusal carries no product to read the id
// from.
std::string saved_id(const Answer& a) { return a.body["product"]["id"].get<std::string>(); }

TEST_F(Products, StockTextBecomesLinesAndLotsFollowOnlyWhenStockRunsOutOrReturns) {
  // Both forms of stock are sent and the text wins: "old" is dropped. The text is split by line,
  // each line is trimmed, and the one holding only spaces disappears.
  Answer fresh = post("/api/products/local", {{"title", "Ключи"}, {"kind", "stock"}, {"stock", Json::array({"old"})},
                                              {"stock_text", "AAA-1\n   \n  BBB-2  \n"}});
  ASSERT_EQ(fresh.status, 200) << json::dump(fresh.body);
  std::string pid = saved_id(fresh);
  EXPECT_EQ(store->local_product(pid).value()["stock"], Json::array({"AAA-1", "BBB-2"}));
  // synced_now() is cumulative, so later checks compare how many syncs there were in all.
  EXPECT_EQ(synced_now(), std::vector<std::string>{pid});  // a new product had none before

  // Only a change between empty and not empty adds a sync. Starting from 1, the totals go 1, 2, 2,
  // 3, 3: running out and coming back count once each, while replacing lines or saving an empty
  // stock again adds nothing.
  struct Case {
    std::string what;
    Json body;
    Json stock;
    size_t syncs;  // in all, after this save
  } cases[] = {
      {"still in stock: no sync", {{"stock_text", "CCC-3"}}, Json::array({"CCC-3"}), 1},
      {"ran out", {{"stock_text", ""}}, Json::array(), 2},
      {"still empty", {{"stock", Json::array()}}, Json::array(), 2},
      {"back in stock through the list", {{"stock", Json::array({"DDD-4"})}}, Json::array({"DDD-4"}), 3},
      {"stock_text that is no text is not taken", {{"stock_text", 5}, {"stock", Json::array({"E"})}},
       Json::array({"E"}), 3},
  };
  // Each save must name the revision of the stock it was based on, so the loop passes on the one
  // from the previous answer. Keeping the first would turn the later saves into 409 conflicts.
  std::string rev = fresh.body["product"]["stock_rev"];
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json body = {{"id", pid}, {"title", "Ключи"}, {"kind", "stock"}, {"stock_rev", rev}};
    for (auto& [k, v] : c.body.items()) body[k] = v;
    Answer a = post("/api/products/local", body);
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.body["product"]["stock"], c.stock);
    EXPECT_EQ(synced_now().size(), c.syncs);
    rev = a.body["product"]["stock_rev"];
  }

  // Other kinds keep their stock text out of the stock, and never ask the lots to follow.
  Answer text = post("/api/products/local", {{"title", "Текст"}, {"kind", "text"}, {"stock_text", "x\ny"}});
  // The stock is an empty list and not missing, and the raw text is not kept on the product
  // either.
  EXPECT_EQ(text.body["product"]["stock"], Json::array());
  EXPECT_FALSE(text.body["product"].contains("stock_text"));
  EXPECT_EQ(synced_now().size(), 3u);
}

TEST_F(Products, AFullStockListIsTakenAndOnlyAFarLargerBodyRefused) {
  // Over a megabyte of lines, as a seller pastes a whole supplier's file; the first 5000 are kept.
  Json lines = Json::array();
  // Each line has at least 187 characters: "login", a digit, a colon and 180 letters. 6000 of them
  // make over 1122000, above the 1048576 the next check asks for.
  for (int i = 0; i < 6000; ++i) lines.push_back("login" + std::to_string(i) + ":" + std::string(180, 'p'));
  Json body = {{"title", "Аккаунты"}, {"kind", "stock"}, {"stock", lines}};
  ASSERT_GT(json::dump(body).size(), 1u << 20);
  Answer a = post("/api/products/local", body);
  ASSERT_EQ(a.status, 200) << json::dump(a.body);
  // The save succeeds and the list is cut to 5000 without an error, so the stored product is what
  // has to be checked.
  EXPECT_EQ(store->local_product(saved_id(a)).value()["stock"].size(), 5000u);
  // Only the head is sent, announcing one byte more than the limit. The answer therefore depends
  // on Content-Length alone, and no large body has to be built.
  std::string huge = head_only("POST", "/api/products/local",
                               "Content-Type: application/json\r\nContent-Length: " +
                                   std::to_string(LocalApp::LIST_BODY_MAX + 1) + "\r\n");
  // rfind with position 0 looks at the start only, so this is a prefix test on the status line.
  EXPECT_EQ(huge.rfind("HTTP/1.1 413", 0), 0u) << huge;
  EXPECT_NE(huge.find("\"code\":\"too_large\""), std::string::npos);
}

// A save that carries stock must also carry the revision of the stock it was loaded with. When a
// sale has changed the stock since, the save is refused as a whole, because writing the old list
// would bring back the line already given to a buyer.
TEST_F(Products, AnEditorsSaveNeverPutsASoldLineBackOnSale) {
  Answer made = post("/api/products/local", {{"title", "Ключи"}, {"kind", "stock"}, {"stock_text", "K-1\nK-2\nK-3"}});
  ASSERT_EQ(made.status, 200) << json::dump(made.body);
  std::string pid = saved_id(made);
  // The editor opens the product as the settings show it, then a buyer gets K-1 while it is open.
  Json opened = Json::object();
  // The product is taken from the settings because they include stock_rev, which the save has to
  // send back.
  Json settings = get("/api/state").body["settings"];
  for (auto& p : settings["products_local"])
    if (p["id"] == pid) opened = p;
  ASSERT_TRUE(opened.contains("stock_rev")) << json::dump(opened);
  // Delivering by hand takes the first line, so the stored stock becomes K-2 and K-3 while the
  // opened copy keeps the old list and the old revision.
  ASSERT_EQ(post("/api/deliver", {{"order", {{"id", "SOLD1"}}}, {"product_slug", "local:" + pid}}).status, 200);

  // A null in change removes that key from the request. The third row thus sends stock with no
  // revision, which is refused like a stale one; the last sends neither, so a new title can be
  // saved without touching the stock.
  struct Case {
    std::string what;
    Json change;
    int status;
    Json stock;  // stored afterwards
  } cases[] = {
      {"the whole list it loaded", {{"stock", opened["stock"]}}, 409, Json({"K-2", "K-3"})},
      {"its text with a line added", {{"stock_text", "K-1\nK-2\nK-3\nK-4"}}, 409, Json({"K-2", "K-3"})},
      {"a list without a revision", {{"stock", opened["stock"]}, {"stock_rev", nullptr}}, 409, Json({"K-2", "K-3"})},
      {"no stock at all: the stored one stays", {{"title", "Ключи!"}, {"stock", nullptr}, {"stock_rev", nullptr}},
       200, Json({"K-2", "K-3"})},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case starts from the stale copy, and the cases before it leave the stored stock as it
    // was, so their order does not matter.
    Json body = opened;
    for (auto& [k, v] : c.change.items()) {
      if (v.is_null()) body.erase(k);
      else body[k] = v;
    }
    Answer a = post("/api/products/local", body);
    EXPECT_EQ(a.status, c.status) << json::dump(a.body);
    if (c.status == 409) {
      EXPECT_EQ(a.body["error"]["message"], "Склад изменился — откройте товар заново");
    }
    // Checked after refusals and successes alike: a 409 must not have stored part of the request.
    EXPECT_EQ(store->local_product(pid).value()["stock"], c.stock);
  }
  // Opened again, the editor's list is the stored one and its save goes through.
  Json again = Store::public_product(store->local_product(pid).value());
  // A fresh copy carries the current revision. The edited text replaces the list the copy still
  // holds, which is how K-5 gets in.
  again["stock_text"] = "K-2\nK-3\nK-5";
  Answer ok = post("/api/products/local", again);
  ASSERT_EQ(ok.status, 200) << json::dump(ok.body);
  EXPECT_EQ(store->local_product(pid).value()["stock"], Json({"K-2", "K-3", "K-5"}));
  // The revision can be worked out from the list of lines alone, so the answer can be checked
  // against a literal list.
  EXPECT_EQ(ok.body["product"]["stock_rev"], Store::stock_rev(Json({"K-2", "K-3", "K-5"})));
}

// Secrets are sealed on saving even if the product's kind has no use for them, and a later change
// of kind finds them intact. Answers hold neither the plain nor the sealed form.
TEST_F(Products, SecretsAreSealedWhateverTheKindAndNeverAnswered) {
  const std::string totp = "JBFHX9CSUMMI2IFV", mail_pw = "MailPassw0rd!";
  // Typed into a code product, then the kind switched before saving.
  Answer made = post("/api/products/local", {{"title", "Вход"}, {"kind", "text"}, {"totp_secret", totp},
                                             {"imap", {{"host", "imap.example"}, {"password", mail_pw}}}});
  ASSERT_EQ(made.status, 200) << json::dump(made.body);
  std::string pid = saved_id(made);
  // Reads the store anew on each call, so the checks after the second save do not look at an old
  // copy.
  auto stored = [&] { return store->local_product(pid).value(); };
  // The sealed forms are kept for the last check, which looks for them in the answers.
  std::string sealed_totp = stored()["totp_secret"], sealed_pw = stored()["imap"]["password"];
  EXPECT_EQ(secrets::unprotect(sealed_totp), totp);
  EXPECT_EQ(secrets::unprotect(sealed_pw), mail_pw);

  // The settings view's placeholders echoed back keep the stored secrets.
  Json opened = Store::public_product(stored());
  // The public view has true in place of a secret: the editor learns that one is set, but not what
  // it is.
  EXPECT_EQ(opened["totp_secret"], true);
  EXPECT_EQ(opened["imap"]["password"], true);
  // The kind changes while the placeholders go back untouched. On a save, true means keep the
  // stored secret; taken literally, it would overwrite the real one.
  opened["kind"] = "code";
  Answer echoed = post("/api/products/local", opened);
  ASSERT_EQ(echoed.status, 200) << json::dump(echoed.body);
  EXPECT_EQ(secrets::unprotect(stored()["totp_secret"].get<std::string>()), totp);
  EXPECT_EQ(secrets::unprotect(stored()["imap"]["password"].get<std::string>()), mail_pw);

  // The answers to both saves and to the two reading routes are joined, so a single search covers
  // them.
  std::string answered = json::dump(made.body) + json::dump(echoed.body) + json::dump(get("/api/state").body) +
                         json::dump(get("/api/products").body);
  std::string file = files::read(store->file()).value();
  // The plain secrets may be in neither the answers nor the settings file.
  for (auto& secret : {totp, mail_pw}) EXPECT_EQ((answered + file).find(secret), std::string::npos) << secret;
  // The sealed forms are searched for in the answers only, since the file is where they belong.
  for (auto& sealed : {sealed_totp, sealed_pw}) EXPECT_EQ(answered.find(sealed), std::string::npos) << sealed;
}

// The engine's clock stands still: every delivery by hand falls into one second.
struct ProductsInOneSecond : Products {
  EngineOptions engine_options() override { return fast_options(0); }
};

TEST_F(ProductsInOneSecond, DeliveriesByHandWithoutAnOrderGetLinesOfTheirOwn) {
  std::string pid = saved_id(post("/api/products/local", {{"title", "Ключи"}, {"kind", "stock"}, {"stock_text", "A\nB\nC"}}));
  // Sets drop duplicates, so three entries in each prove that no id was reused and no line was
  // given out twice.
  std::set<std::string> ids, lines;
  for (int i = 0; i < 3; ++i) {
    Answer a = post("/api/deliver", {{"product_slug", "local:" + pid}});
    ASSERT_EQ(a.status, 200) << json::dump(a.body);
    ids.insert(a.body["order_id"].get<std::string>());
    lines.insert(a.body["deliverable"]["text"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(lines, (std::set<std::string>{"A", "B", "C"}));
  EXPECT_EQ(store->local_product(pid).value()["stock"], Json::array());
}

TEST_F(Products, ANumberFieldThatIsNoNumberIsRefusedAndNothingStored) {
  // The count is taken first because a refused save must not leave a half-made product behind.
  size_t before = store->local_products().size();
  Answer a = post("/api/products/local", {{"title", "Файл"}, {"kind", "file"}, {"asset_id", "abc"}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["error"]["code"], "bad_request");
  EXPECT_EQ(store->local_products().size(), before);
  // A body that is no object is refused for its shape with 422; a bad field inside an object is a
  // 400.
  EXPECT_EQ(post("/api/products/local", Json::array()).status, 422);
}

TEST_F(Products, ACodeProductWithASecretThatDoesNotDecodeIsRefused) {
  size_t before = store->local_products().size();
  // Base32 cannot have 9 or 3 characters in its last group of eight, counted without padding, as 1
  // and 3 left over make no whole bytes. The third value also holds the digit 1, which is not in
  // the alphabet.
  for (const char* secret : {"JBSWY3DPE", "ABC", "JBSWY3DP1"}) {
    Answer a = post("/api/products/local", {{"title", "Вход"}, {"kind", "code"}, {"code_kind", "totp"}, {"totp_secret", secret}});
    EXPECT_EQ(a.status, 400) << secret;
    EXPECT_EQ(a.body["error"]["code"], "bad_secret") << secret;
    // The refusal must not repeat what was typed, as even a mistyped secret is close to the real
    // one.
    EXPECT_EQ(json::dump(a.body).find(secret), std::string::npos) << json::dump(a.body);
  }
  EXPECT_EQ(store->local_products().size(), before);
  // Lower case and spaces are accepted, as such keys are often shown in groups. Without the space
  // this one has 8 characters, a full group. The code_kind may also be left out.
  Answer fine = post("/api/products/local", {{"title", "Вход"}, {"kind", "code"}, {"totp_secret", "jbsw y3dp"}});
  EXPECT_EQ(fine.status, 200) << json::dump(fine.body);
}

TEST_F(Products, TheListShowsEachProductAsTheInterfaceReadsIt) {
  // The questions for the buyer are saved under form but listed under fields, which the check of
  // the nick key below follows.
  std::string manual = saved_id(post("/api/products/local",
                                     {{"title", "Прокачка"}, {"kind", "manual"}, {"ack", "Принял"}, {"done", "Готово"},
                                      {"eta", "1 час"}, {"form", Json::array({{{"key", "nick"}, {"label", "Ник"}}})}}));
  std::string stock = saved_id(post("/api/products/local", {{"title", "Ключи"}, {"kind", "stock"}, {"stock_text", "a\nb"}}));
  Answer list = get("/api/products");
  ASSERT_EQ(list.status, 200);
  Json items = list.body["local"];
  ASSERT_EQ(items.size(), 2u);
  Json m = items[0], s = items[1];  // stored order
  EXPECT_EQ(m["slug"], "local:" + manual);
  EXPECT_EQ(m["id"], manual);
  EXPECT_EQ(m["kind"], "manual");
  EXPECT_EQ(m["ack"], "Принял");
  EXPECT_EQ(m["done"], "Готово");
  EXPECT_EQ(m["eta"], "1 час");
  EXPECT_EQ(m["fields"][0]["key"], "nick");
  // Values that do not apply to a kind are still present in the list: no stock is 0, no file is
  // null and no pack is an empty string, so the interface can read them without asking for the
  // kind.
  EXPECT_EQ(m["stock_left"], 0);
  EXPECT_TRUE(m["asset_id"].is_null());
  EXPECT_EQ(m["local"], true);
  EXPECT_EQ(m["pack"], "");
  EXPECT_EQ(s["slug"], "local:" + stock);
  EXPECT_EQ(s["stock_left"], 2);
  EXPECT_EQ(s["fields"], Json::array());
}

TEST_F(Products, AFileIsHostedOnTheHubAndReplacesTheOldOne) {
  std::string pid = saved_id(post("/api/products/local", {{"title", "Гайд"}, {"kind", "text"}}));
  Answer first = upload("/api/products/local/" + pid + "/file", "%PDF first", "guide.pdf", "application/pdf");
  ASSERT_EQ(first.status, 200) << json::dump(first.body);
  // The hub's id of the first file is remembered, to show that the second upload makes a new asset
  // and does not reuse the old one.
  int64_t old_id = first.body["asset"]["id"];
  // The upload itself turns the text product into a file product; no separate save is needed.
  EXPECT_EQ(first.body["product"]["kind"], "file");
  EXPECT_EQ(first.body["product"]["asset_id"], old_id);
  EXPECT_EQ(first.body["product"]["asset_name"], "guide.pdf");

  Answer second = upload("/api/products/local/" + pid + "/file", "%PDF second", std::string(""));
  ASSERT_EQ(second.status, 200) << json::dump(second.body);
  int64_t new_id = second.body["asset"]["id"];
  EXPECT_NE(new_id, old_id);
  EXPECT_EQ(second.body["product"]["asset_name"], "file");  // an upload without a name
  // The hub is asked directly, because the product's answer alone would not show whether the old
  // file is still stored there.
  Json on_hub = hub->assets()["items"];
  ASSERT_EQ(on_hub.size(), 1u);  // the old file was removed
  EXPECT_EQ(on_hub[0]["id"], new_id);
  // "%PDF second" is 11 bytes: 4, a space and 6. The size tells the new content from the 10 bytes
  // of the first.
  EXPECT_EQ(on_hub[0]["size"], 11);
  EXPECT_EQ(store->local_product(pid).value()["asset_id"], new_id);

  Answer missing = upload("/api/products/local/nothing1/file", "x", "a.bin");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["error"]["code"], "no_product");
  EXPECT_EQ(missing.body["error"]["message"], "Товар не найден");
  // A JSON body has no file part, so it is refused with 400, and the count below shows that the
  // hosted file was not touched.
  Answer no_file = call("POST", "/api/products/local/" + pid + "/file", "{}");
  EXPECT_EQ(no_file.status, 400);
  EXPECT_EQ(hub->assets()["items"].size(), 1u);
}

TEST_F(Products, AnUploadOverTheCapIsRefusedBeforeItsBodyIsRead) {
  std::string pid = saved_id(post("/api/products/local", {{"title", "Гайд"}, {"kind", "text"}}));
  // The head alone announces more than the cap allows: the answer comes without a byte of body sent.
  std::string answer = head_only("POST", "/api/products/local/" + pid + "/file",
                                 "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                                     std::to_string(api::FILE_MAX + api::UPLOAD_SLACK + 1) + "\r\n");
  // Content-Length covers the multipart wrapping as well as the file, so the head is measured
  // against the cap plus a slack. One byte beyond both is the smallest announcement that can be
  // refused this early.
  EXPECT_NE(answer.find("HTTP/1.1 413"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\"code\":\"too_large\""), std::string::npos);
  EXPECT_NE(answer.find("Файл больше 200 МБ"), std::string::npos);
  EXPECT_TRUE(hub->assets()["items"].empty());
}

TEST_F(Products, AFileOfExactlyTheCapIsAcceptedAndOneByteMoreIsNot) {
  std::string pid = saved_id(post("/api/products/local", {{"title", "Архив"}, {"kind", "text"}}));
  // One buffer serves both uploads: the whole of it is one byte too long, and a view without the
  // last byte has exactly the cap. This avoids a second buffer of that size.
  std::string data(api::FILE_MAX + 1, 'z');
  Answer over = upload("/api/products/local/" + pid + "/file", data, "big.zip");
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body["error"]["code"], "too_large");
  // The oversized upload goes first, so an empty hub proves that nothing of it was stored.
  EXPECT_TRUE(hub->assets()["items"].empty());
  Answer exact = upload("/api/products/local/" + pid + "/file", std::string_view(data).substr(0, api::FILE_MAX), "big.zip");
  ASSERT_EQ(exact.status, 200) << json::dump(exact.body);
  EXPECT_EQ(exact.body["asset"]["size"], api::FILE_MAX);
}

TEST_F(Products, DeletingRemovesTheMappingsAndTheHostedFileEvenWhenTheHubFails) {
  std::string pid = saved_id(post("/api/products/local", {{"title", "Гайд"}, {"kind", "text"}}));
  ASSERT_EQ(upload("/api/products/local/" + pid + "/file", "data", "a.txt").status, 200);
  std::string other = saved_id(post("/api/products/local", {{"title", "Второй"}, {"kind", "text"}}));
  ASSERT_EQ(upload("/api/products/local/" + other + "/file", "data", "b.txt").status, 200);
  // One mapping for each product, so that deleting the first shows its own mapping go and the
  // other stay.
  store->set("mappings", Json::array({{{"pattern", "гайд"}, {"product_slug", "local:" + pid}},
                                      {{"pattern", "второй"}, {"product_slug", "local:" + other}}}));

  EXPECT_EQ(del("/api/products/local/" + pid).status, 200);
  EXPECT_FALSE(store->local_product(pid));
  EXPECT_EQ(store->get("mappings").size(), 1u);
  EXPECT_EQ(hub->assets()["items"].size(), 1u);

  // The hub is set to fail the removal of exactly this file. The path is built from the stored
  // asset id, so it has to be read before the product is deleted.
  hub_sim.push_answer("DELETE", "/fulfillment/assets/" + json::dump(store->local_product(other).value()["asset_id"]),
                      500, R"({"error":{"code":"boom","message":"сломалось"}})");
  // The hub's 500 does not reach the seller: the local product goes even if its file could not be
  // removed.
  EXPECT_EQ(del("/api/products/local/" + other).status, 200);
  EXPECT_FALSE(store->local_product(other));
  // Deleting an id that does not exist also succeeds, so a repeated delete does no harm.
  EXPECT_EQ(del("/api/products/local/never000").status, 200);
}

TEST_F(Products, DeliveryWithoutARunningAccountIsProducedForTheSellerToPassOn) {
  std::string pid = saved_id(post("/api/products/local", {{"title", "Ключи"}, {"kind", "stock"},
                                                           {"text", "Ваш ключ:"}, {"stock_text", "KEY-1\nKEY-2"}}));
  // The order is put in the queue by hand, as no worker is running to do it. The delivery below
  // must take it out again.
  combine->add_pending(aid, {{"id", "ORD1"}, {"title", "Ключ"}}, std::nullopt, "нет товара", true);
  // The account is named but stopped, so the text comes back in the answer instead of going to the
  // buyer.
  Answer a = post("/api/deliver", {{"account", aid}, {"order", {{"id", "ORD1"}}}, {"product_slug", "local:" + pid}});
  ASSERT_EQ(a.status, 200) << json::dump(a.body);
  EXPECT_NE(a.body["text"].get<std::string>().find("KEY-1"), std::string::npos);
  EXPECT_FALSE(queued("ORD1"));

  // With an empty account and no order the delivery still works and takes the next line, KEY-2.
  Answer no_id = post("/api/deliver", {{"account", ""}, {"product_slug", "local:" + pid}});
  ASSERT_EQ(no_id.status, 200) << json::dump(no_id.body);
  EXPECT_NE(no_id.body["text"].get<std::string>().find("KEY-2"), std::string::npos);
  // Both lines are used up now, which is what the next delivery needs to fail with stock_empty.
  EXPECT_EQ(store->local_product(pid).value()["stock"], Json::array());

  // Out of stock: the error reaches the seller and the order stays in the queue.
  combine->add_pending(aid, {{"id", "ORD2"}}, std::nullopt, "нет товара", true);
  Answer empty = post("/api/deliver", {{"account", aid}, {"order", {{"id", "ORD2"}}}, {"product_slug", "local:" + pid}});
  EXPECT_EQ(empty.status, 409);
  EXPECT_EQ(empty.body["error"]["code"], "stock_empty");
  EXPECT_TRUE(queued("ORD2"));

  // An unknown local id, an empty slug and a slug without the local prefix all end in the same
  // 404.
  for (std::string slug : {"local:nothing1", "", "shop:1"}) {
    Answer none = post("/api/deliver", {{"account", aid}, {"order", {{"id", "ORD2"}}}, {"product_slug", slug}});
    EXPECT_EQ(none.status, 404) << slug;
    EXPECT_EQ(none.body["error"]["code"], "no_product");
    EXPECT_EQ(none.body["error"]["message"], "Товар не найден");
  }
}

TEST_F(Products, AnOrderWithoutIdIsDeliveredUnderAMadeUpManualId) {
  std::string pid = saved_id(post("/api/products/local", {{"title", "Текст"}, {"kind", "text"}, {"text", "Держите {order_id}"}}));
  // The order is a text and the form a number. Neither is an object, so they are treated as not
  // given and the delivery is not refused.
  Answer a = post("/api/deliver", {{"product_slug", "local:" + pid}, {"order", "не запись"}, {"form", 5}});
  ASSERT_EQ(a.status, 200) << json::dump(a.body);
  std::string oid = a.body["order_id"];
  // "manual-" has 7 characters, so a longer id has something after it. The assertion comes first
  // because the next line starts reading at offset 7.
  ASSERT_TRUE(oid.starts_with("manual-") && oid.size() > 7) << oid;
  EXPECT_TRUE(std::all_of(oid.begin() + 7, oid.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) << oid;
  // The placeholder in the product's text is filled with the made-up id, so the buyer's text and
  // the answer name the same order.
  EXPECT_NE(a.body["text"].get<std::string>().find("Держите " + oid), std::string::npos);
}

TEST_F(Products, DeliveryThroughARunningAccountReachesTheBuyerAndClearsTheQueue) {
  std::string pid = saved_id(post("/api/products/local", {{"title", "Ключи"}, {"kind", "stock"},
                                                           {"text", "Ваш ключ:"}, {"stock_text", "KEY-9"}}));
  start_main();
  Json paid = sb.market().pay_order({{"seller", uid}, {"buyer", "Руками"}, {"title", "Ключ без товара"}, {"price", 50}});
  std::string oid = paid["id"];
  // The order has no product, so the worker puts it in the queue. Waiting for that keeps the
  // delivery by hand from overtaking the worker.
  ASSERT_TRUE(eventually([&] { return queued(oid); }));
  Answer a = post("/api/deliver", {{"account", aid}, {"order", {{"id", oid}}}, {"product_slug", "local:" + pid}});
  ASSERT_EQ(a.status, 200) << json::dump(a.body);
  EXPECT_FALSE(a.body.contains("order_id"));  // sent by the worker, not handed to the seller
  // The text goes out through the simulated marketplace, so the chat is polled until the key shows
  // up in one of the seller's messages.
  EXPECT_TRUE(eventually([&] {
    for (auto& t : seller_texts(paid["node"]))
      if (t.find("KEY-9") != std::string::npos) return true;
    return false;
  }));
  EXPECT_FALSE(queued(oid));
}

TEST_F(Products, AManualItemIsDoneOnlyThroughARunningAccount) {
  std::string pid = saved_id(post("/api/products/local",
                                   {{"title", "Прокачка"}, {"kind", "manual"}, {"ack", "Принял"}, {"done", "Готово"}}));
  // The pattern is in lower case and the order's title starts with a capital, so this mapping also
  // relies on matching without regard to case.
  ASSERT_EQ(post("/api/mappings", {{"mappings", Json::array({{{"pattern", "прокачка"},
                                                              {"product_slug", "local:" + pid}}})}}).status, 200);
  start_main();
  Json paid = sb.market().pay_order({{"seller", uid}, {"buyer", "Герой"}, {"title", "Прокачка до 60"}, {"price", 500}});
  std::string oid = paid["id"];
  // The order's id alone is not enough: the item must also be flagged manual, which sets it apart
  // from an order queued for want of a product.
  ASSERT_TRUE(eventually([&] {
    for (auto& item : combine->pending())
      if (json::str(item["order"], "id") == oid && json::flag(item, "manual", false)) return true;
    return false;
  }));

  // Asked while the account runs, so the 404 is about the card and cannot be mistaken for the
  // offline refusal.
  Answer unknown = post("/api/pending/NOPE/done");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body["error"]["code"], "not_found");
  EXPECT_EQ(unknown.body["error"]["message"], "Карточка не найдена");
  EXPECT_EQ(post("/api/pending/" + oid + "/done", Json::array()).status, 422);

  // The queue outlives the worker: the item is still there after the stop, and the refused attempt
  // must not remove it, or the buyer would never get the message.
  combine->stop(aid);
  Answer stopped = post("/api/pending/" + oid + "/done", {{"text", "Сделано"}});
  EXPECT_EQ(stopped.status, 409);
  EXPECT_EQ(stopped.body["error"]["code"], "offline");
  EXPECT_EQ(stopped.body["error"]["message"], "Аккаунт не запущен — запустите его, чтобы отправить «готово»");
  EXPECT_TRUE(queued(oid));

  start_main();
  Answer done = call("POST", "/api/pending/" + oid + "/done", std::string(""));  // no body: the product's own text
  ASSERT_EQ(done.status, 200) << json::dump(done.body);
  EXPECT_EQ(done.body["sent"], true);
  EXPECT_FALSE(queued(oid));
  // The chat is read once without polling, because sent being true means that the message has
  // already gone out. The search is for the whole message, not a part of it.
  auto texts = seller_texts(paid["node"]);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Готово"), texts.end());
}

TEST_F(Products, DismissingWritesOneJournalLineOnlyWhenSomethingWasRemoved) {
  // The queue holds orders and buyers' questions. An order is dismissed by its own id, a question
  // by "chat:" and the chat's id, and each has its own journal line.
  combine->add_pending(aid, {{"id", "ORD7"}}, std::nullopt, "нет товара", true);
  combine->add_question(aid, "555", "Покупатель", "Есть скидка?", "нет правила", "");
  struct Case {
    std::string id, line;
  } cases[] = {
      {"ORD7", "Заказ ORD7 убран из «ждут вас» вручную"},
      {"chat:555", "Вопрос убран из «ждут вас» вручную"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(post("/api/pending/" + c.id + "/dismiss").status, 200);
    EXPECT_EQ(journal_with("info", c.line), 1u);
  }
  EXPECT_TRUE(combine->pending().empty());
  // The last sequence number is compared instead of a text, so a line of any kind written by the
  // repeated dismissal would be noticed.
  auto seq = journal->last_seq();
  Answer again = post("/api/pending/ORD7/dismiss");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body["ok"], true);
  EXPECT_EQ(journal->last_seq(), seq);
}

TEST_F(Products, HubListsAndReissueWithTheFulfilmentIdChecked) {
  EXPECT_EQ(get("/api/recent").body["items"], Json::array());
  EXPECT_TRUE(get("/api/assets").body["items"].is_array());
  // Text, a fraction, an array and digits followed by letters are refused with 400 and do not
  // count as an id; "12abc" must not be read as 12.
  for (Json bad : {Json("abc"), Json(1.5), Json(Json::array()), Json("12abc")}) {
    SCOPED_TRACE(json::dump(bad));
    Answer a = post("/api/reissue", {{"fulfillment_id", bad}});
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body["error"]["code"], "bad_request");
  }
  // A number, numeric text or nothing reaches the hub, which knows no such fulfilment.
  for (Json id : {Json(7), Json("7"), Json(nullptr), Json("")}) {
    SCOPED_TRACE(json::dump(id));
    // A null stands for leaving the key out. The 404 in this loop is the hub's own answer, which
    // shows that the request got past the local check.
    Answer a = post("/api/reissue", id.is_null() ? Json::object() : Json{{"fulfillment_id", id}});
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body["error"]["code"], "not_found");
  }
  // A failure of the hub keeps its status and code on the way to the interface, so maintenance is
  // not shown as an empty list.
  hub_sim.push_answer("GET", "/fulfillment/recent", 503, R"({"error":{"code":"maintenance","message":"Перерыв"}})");
  Answer down = get("/api/recent");
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.body["error"]["code"], "maintenance");
}

}  // namespace
}  // namespace zf::testing
