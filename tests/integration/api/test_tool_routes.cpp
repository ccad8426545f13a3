// The routes of the settings backup, the pack installer and the import from FunPay Cardinal, over HTTP.
#include <zip.h>

#include "api/clean.h"
#include "base/files.h"
#include "tests/integration/api/seller_fixture.h"
#include "tools/packs.h"

namespace zf::testing {
namespace {

namespace fs = std::filesystem;

using ToolRoutes = SellerApi;

// A distinctive text, so finding it anywhere in an answer can only mean that the key leaked.
const char* KEY = "cardinal-golden-key-0123456789abcdef";

// A FunPay Cardinal backup archive with its files one folder down.
std::string cardinal_zip(const fs::path& at) {
  // The sections refer to each other: auto_delivery.cfg names keys.txt, whose two lines become the
  // stock of the imported product.
  std::vector<std::pair<std::string, std::string>> files = {
      {"FPC/configs/_main.cfg", std::string("[FunPay]\ngolden_key : ") + KEY + "\n[Greetings]\nsendGreetings : 1\n"},
      {"FPC/configs/auto_response.cfg", "[цена|price]\nresponse : Цена в лоте\n"},
      {"FPC/configs/auto_delivery.cfg", "[Ключ Hades II]\nresponse : $product\nproductsFileName : keys.txt\n"},
      {"FPC/storage/products/keys.txt", "K1\nK2\n"}};
  int err = 0;
  zip_t* z = zip_open(at.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  // With 0 as its last argument zip_source_buffer neither copies nor frees the bytes. They are
  // read in zip_close, so the list has to outlive that call.
  for (auto& [name, content] : files)
    zip_file_add(z, name.c_str(), zip_source_buffer(z, content.data(), content.size(), 0), ZIP_FL_ENC_UTF_8);
  zip_close(z);
  return *files::read(at);
}

// The three steps are joined by the path: the upload returns where it put the archive, and the
// client hands that path to the preview and then to the import.
TEST_F(ToolRoutes, CardinalArchiveUploadPreviewAndImport) {
  std::string archive = cardinal_zip(dir / "fpc.zip");
  Answer up = upload("/api/cardinal/upload", archive, "backup.zip", "application/zip");
  ASSERT_EQ(up.status, 200) << json::dump(up.body);
  std::string path = up.body["path"];
  // The client called its file backup.zip, but the name on disk is fixed, so the upload does not
  // let a client choose where it is written.
  EXPECT_EQ(fs::path(path), dir.path / "import" / "cardinal.zip");
  EXPECT_EQ(files::read(path), archive);

  Answer preview = post("/api/cardinal/preview", {{"path", path}});
  ASSERT_EQ(preview.status, 200) << json::dump(preview.body);
  EXPECT_EQ(preview.body["golden_key"], true);
  EXPECT_EQ(preview.raw.body.find(KEY), std::string::npos);  // only whether there is a key, never the key
  EXPECT_EQ(preview.body["products"][0]["stock"], Json({"K1", "K2"}));
  // Comes from sendGreetings : 1 in the main file.
  EXPECT_EQ(preview.body["settings"]["greeting_on"], true);

  Answer done =
      post("/api/cardinal/import", {{"path", path}, {"options", {{"account", true}, {"account_name", "С Cardinal"}}}});
  ASSERT_EQ(done.status, 200) << json::dump(done.body);
  EXPECT_EQ(done.body["ok"], true);
  EXPECT_EQ(done.body["autoreplies"], 1);
  EXPECT_EQ(done.body["products"], 1);
  EXPECT_EQ(done.body["mappings"], 1);
  EXPECT_EQ(done.body["account"]["name"], "С Cardinal");
  EXPECT_EQ(done.raw.body.find(KEY), std::string::npos);
  // The import did take the key over; it is simply not shown in an answer.
  EXPECT_EQ(store->account_key(done.body["account"]["id"].get<std::string>()), KEY);
  // The general state must hide it too, now that the account exists.
  EXPECT_EQ(get("/api/state").raw.body.find(KEY), std::string::npos);

  // Without options: everything but the account, and nothing twice.
  Answer again = post("/api/cardinal/import", {{"path", path}});
  // The product is recognised from the first import, so a repeat adds none.
  EXPECT_EQ(again.body["products"], 0);
  EXPECT_TRUE(again.body["account"].is_null());
  EXPECT_EQ(store->accounts().size(), 2u);  // the fixture's own and the imported one
}

// Four kinds of unusable path go to both routes: a missing one, a file that is no archive, an
// empty text and null. They share one error code, and preview and import must agree on it.
TEST_F(ToolRoutes, CardinalSourcesThatCannotBeReadAreBadSources) {
  files::atomic_write(dir / "broken.zip", "not a zip at all");
  for (Json path : {Json((dir / "nowhere").string()), Json((dir / "broken.zip").string()), Json(""), Json(nullptr)}) {
    SCOPED_TRACE(json::dump(path));
    for (auto* route : {"/api/cardinal/preview", "/api/cardinal/import"}) {
      Answer a = post(route, {{"path", path}});
      EXPECT_EQ(a.status, 400);
      EXPECT_EQ(a.body["error"]["code"], "bad_source");
      EXPECT_FALSE(json::str(a.body["error"], "message").empty());
    }
  }
  EXPECT_EQ(post("/api/cardinal/preview", {{"path", (dir / "nowhere").string()}}).body["error"]["message"],
            "Не нашли файлы настроек: нужны configs/_main.cfg, auto_response.cfg или auto_delivery.cfg");
  EXPECT_EQ(upload("/api/cardinal/upload", "x", std::nullopt).status, 400);  // a form without a file
  // Only the head is sent, with a declared length one byte above the limit of 200 * 1024 * 1024
  // plus the slack. The refusal must therefore come from Content-Length alone, before any of the
  // archive is read.
  std::string answer = head_only("POST", "/api/cardinal/upload",
                                 "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                                     std::to_string(209715200 + api::UPLOAD_SLACK + 1) + "\r\n");
  EXPECT_NE(answer.find("HTTP/1.1 413"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Архив больше 200 МБ"), std::string::npos);
}

// Writes a copy, empties the rules and restores them twice by merging, then once by replacing. A
// merge skips rules that are already there, while merge=0 discards the present list.
TEST_F(ToolRoutes, BackupIsWrittenAndRestored) {
  fs::path home = dir / "home";
  fs::create_directories(home / "Downloads");
  ScopedEnv home_env("HOME", home.string());
  // This folder does not exist, so the tester's own desktop settings cannot redirect the download
  // folder. With XDG_DOWNLOAD_DIR unset as well, the backup falls back to Downloads under HOME.
  ScopedEnv config_env("XDG_CONFIG_HOME", (dir / "no-config").string());
  ScopedEnv download_env("XDG_DOWNLOAD_DIR", std::nullopt);
  store->set("autoreplies", Json::array({{{"keywords", {"цена"}}, {"reply", "в лоте"}, {"enabled", true}}}));

  Answer made = post("/api/backup");
  ASSERT_EQ(made.status, 200) << json::dump(made.body);
  fs::path path = made.body["path"].get<std::string>();
  EXPECT_EQ(path.parent_path(), home / "Downloads");
  std::string bytes = *files::read(path);
  // The backup may be passed around, so the account key must not be in it.
  EXPECT_EQ(bytes.find(seller["golden_key"].get<std::string>()), std::string::npos);
  EXPECT_EQ(journal_with("info", "Копия настроек сохранена: " + path.string()), 1u);
  // The file it wrote may be shown in the file manager.
  EXPECT_EQ(post("/api/reveal", {{"path", path.string()}}).status, 200);
  // The path is compared in canonical form, as the temporary folder may lie behind a symbolic
  // link.
  EXPECT_EQ(revealed, std::vector<fs::path>{fs::canonical(path)});

  store->set("autoreplies", Json::array());
  Answer merged = upload("/api/backup/restore", bytes, "backup.json", "application/json");
  ASSERT_EQ(merged.status, 200) << json::dump(merged.body);
  EXPECT_EQ(merged.body["ok"], true);
  EXPECT_EQ(merged.body["autoreplies"], 1);
  EXPECT_EQ(journal_with("info", "Настройки восстановлены из копии: правил 1, товаров 0, ЧС 0"), 1u);
  Answer again = upload("/api/backup/restore", bytes, "backup.json");  // merging twice adds nothing
  EXPECT_EQ(again.body["autoreplies"], 0);
  // A different rule stands in the store now; finding the copy's rule as the single entry
  // afterwards proves a replacement and not a merge.
  store->set("autoreplies", Json::array({{{"keywords", {"x"}}, {"reply", "y"}, {"enabled", true}}}));
  Answer replaced = upload("/api/backup/restore?merge=0", bytes, "backup.json");
  EXPECT_EQ(replaced.body["autoreplies"], 1);
  EXPECT_EQ(store->get("autoreplies")[0]["reply"], "в лоте");
}

TEST_F(ToolRoutes, RestoreRefusesLargeAndForeignFiles) {
  // The raw bytes of the file are kept, which catches even a save that would leave the values
  // equal.
  std::string before = *files::read(dir / "config.json");
  // One byte over 20 * 1024 * 1024.
  Answer large = upload("/api/backup/restore", std::string(20971520 + 1, ' '), "big.json");
  EXPECT_EQ(large.status, 413);
  EXPECT_EQ(large.body["error"]["code"], "too_large");
  EXPECT_EQ(large.body["error"]["message"], "Файл больше 20 МБ");
  // Valid JSON with a settings object is not enough: the copy has to name this program.
  Answer foreign = upload("/api/backup/restore", R"({"app": "other", "settings": {}})", "x.json");
  EXPECT_EQ(foreign.status, 400);
  EXPECT_EQ(foreign.body["error"]["code"], "bad_file");
  EXPECT_EQ(foreign.body["error"]["message"], "Файл не похож на копию настроек комбайна");
  EXPECT_EQ(*files::read(dir / "config.json"), before);
  // Exactly 20 MiB is read (and refused only for what it holds).
  EXPECT_EQ(upload("/api/backup/restore", std::string(20971520, ' '), "big.json").body["error"]["code"], "bad_file");
}

// The data holds one example of each installer rule. Two lots share the text before their first
// separator, a third has an overlong title, and of the three questions one is new, one meets a
// rule of the seller's and one has no keywords. The version is a parameter so that a test can
// publish an update.
Json steam_pack(int version = 2) {
  std::string long_title(100, 'z');
  return {{"slug", "steam-keys"},
          {"title", "Ключи Steam"},
          {"version", version},
          {"connectors", {"stock", "manual", "link"}},
          {"eta", "5 минут"},
          {"delivery_text", "Ключ: $product, срок $eta"},
          {"ack_text", "Принял, {buyer}! Срок $eta, пришлите $need"},
          {"buyer_form", Json::array({{{"key", "login"}, {"label", "Логин"}}})},
          {"lots", Json::array({{{"title_ru", "Ключ Hades II · Steam · мгновенно"},
                                 {"title_en", "Hades II key"},
                                 {"desc_ru", "Описание"},
                                 {"desc_en", "Description"},
                                 {"price", 500},
                                 {"fields", {{"fields[server]", "ASIA"}}}},
                                {{"title_ru", "ключ hades ii · гифт"}, {"title_en", "Hades II gift"}, {"price", 600}},
                                {{"title_ru", long_title}, {"title_en", "Long one"}, {"price", 1}}})},
          {"autoreplies", Json::array({{{"keywords", {"Когда выдача", " срок "}}, {"reply", "За $eta, нужны $need"}},
                                       {{"keywords", {"скидка", "ЦЕНА"}}, {"reply", "Нет"}},
                                       {{"keywords", Json::array()}, {"reply", "никому"}}})}};
}

// Puts two packs in the catalogue, the second with nothing but a slug, and gives the seller a rule
// and a mapping of their own. Installing and removing a pack must leave both of these as they are.
struct Packs : ToolRoutes {
  void SetUp() override {
    ToolRoutes::SetUp();
    hub_sim.set_manifest({{"packs", Json::array({steam_pack(), {{"slug", "bare"}}})}});
    // The hub client sees the new catalogue only after loading it again.
    hub->load_manifest();
    store->set("autoreplies", Json::array({{{"keywords", {"Цена", "скидка"}}, {"reply", "Своя"}, {"enabled", true}}}));
    store->set("mappings", Json::array({{{"pattern", "Чужой"}, {"product_slug", "hub:7"}, {"auto", true}}}));
  }
  Json pack_rules() {
    Json out = Json::array();
    // Rules that came from a pack carry its slug under "pack"; the seller's own lack the field,
    // and removal tells them apart the same way.
    for (auto& r : store->get("autoreplies"))
      if (r.contains("pack")) out.push_back(r);
    return out;
  }
  std::vector<std::string> patterns_of(const std::string& slug) {
    std::vector<std::string> out;
    for (auto& m : store->get("mappings"))
      if (m["product_slug"] == slug) out.push_back(m["pattern"]);
    return out;
  }
};

// Follows one pack through its whole life: refused, installed from stock, updated, given new stock
// and removed. The later steps depend on the state left by the earlier ones, so their order
// matters.
TEST_F(Packs, CatalogueInstallReinstallAndRemove) {
  Answer cat = get("/api/packs");
  ASSERT_EQ(cat.status, 200);
  EXPECT_EQ(cat.body["installed"], 0);
  EXPECT_EQ(cat.body["items"][0]["installed"], false);
  EXPECT_TRUE(cat.body["items"][0]["install"].is_null());
  EXPECT_EQ(cat.body["items"][1]["update_available"], false);

  // The pack "bare" lists no connectors, so even "stock" is refused for it. A link needs its
  // scheme written out, and ftp does not do.
  struct Refusal {
    Json body;
    std::string message;
  } refusals[] = {
      {{{"slug", "nope"}}, "пачка не найдена в каталоге"},
      {{{"slug", "steam-keys"}, {"connector", "file"}}, "этот способ выдачи не подходит для пачки"},
      {{{"slug", "bare"}, {"connector", "stock"}}, "этот способ выдачи не подходит для пачки"},
      {{{"slug", "steam-keys"}, {"connector", "link"}, {"url", "example.com/k"}}, "нужна ссылка вида https://…"},
      {{{"slug", "steam-keys"}, {"connector", "link"}, {"url", "ftp://x"}}, "нужна ссылка вида https://…"}};
  for (auto& r : refusals) {
    SCOPED_TRACE(json::dump(r.body));
    Answer a = post("/api/packs/install", r.body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body["error"]["code"], "bad_request");
    EXPECT_EQ(a.body["error"]["message"], r.message);
  }
  EXPECT_EQ(store->local_products(), Json::array());  // a refusal saves nothing

  // The stock text is split into lines, each trimmed and blank ones dropped, which leaves A and B.
  Answer first =
      post("/api/packs/install", {{"slug", "steam-keys"}, {"connector", "stock"}, {"stock_text", "A\n\n  B \n"}});
  ASSERT_EQ(first.status, 200) << json::dump(first.body);
  Json product = first.body["product"];
  // Mappings point to a product of the seller's through this prefixed id.
  std::string pid = product["id"], slug = "local:" + pid;
  EXPECT_EQ(product["kind"], "stock");
  EXPECT_EQ(product["stock"], Json({"A", "B"}));
  // $eta is known when the pack is installed and is filled in now; $product stays, because it
  // differs with each delivery.
  EXPECT_EQ(product["text"], "Ключ: $product, срок 5 минут");
  EXPECT_EQ(product["pack"], "steam-keys");
  EXPECT_EQ(product["pack_version"], 2);
  EXPECT_EQ(product["form"].size(), 1u);
  EXPECT_EQ(first.body["rules"], 2);  // two templates share "Ключ Hades II" without case
  EXPECT_EQ(first.body["faq"], 1);    // the question about prices is the seller's own rule already
  // A pattern is the title up to its first separator, cut to 80 characters: the title of 100 z
  // gives 80 of them.
  EXPECT_EQ(patterns_of(slug), (std::vector<std::string>{"Ключ Hades II", std::string(80, 'z')}));
  // Index 0 is the seller's older mapping, so the pack's first one is at 1.
  EXPECT_EQ(store->get("mappings")[1]["stock_lots"], true);
  Json rules = pack_rules();
  ASSERT_EQ(rules.size(), 1u);
  // The keyword " срок " is trimmed, and $eta and $need in the reply are replaced with plain
  // words.
  EXPECT_EQ(rules[0], Json({{"keywords", {"Когда выдача", "срок"}},
                            {"reply", "За 5 минут, нужны данные для выдачи"},
                            {"enabled", true},
                            {"pack", "steam-keys"}}));
  EXPECT_EQ(journal_with("info", "Подключена пачка «Ключи Steam» (stock): правил 2, FAQ 1, лотов 0"), 1u);
  auto synced = synced_now();  // the stock came to be: its lots follow
  EXPECT_FALSE(synced.empty());
  // The count equals the size, so each sync was for this product; the same id may occur more than
  // once.
  EXPECT_EQ(std::count(synced.begin(), synced.end(), pid), static_cast<long>(synced.size()));

  cat = get("/api/packs");
  EXPECT_EQ(cat.body["installed"], 1);
  EXPECT_EQ(cat.body["items"][0]["installed"], true);
  EXPECT_EQ(cat.body["items"][0]["install"]["product_slug"], slug);
  EXPECT_EQ(cat.body["items"][0]["update_available"], false);
  // The catalogue moves to version 3 while 2 is installed, and that difference is what raises
  // update_available.
  hub_sim.set_manifest({{"packs", Json::array({steam_pack(3)})}});
  hub->load_manifest();
  EXPECT_EQ(get("/api/packs").body["items"][0]["update_available"], true);

  // Again without stock lines: the product, its stock and its rules stay as they were.
  Answer again = post("/api/packs/install", {{"slug", "steam-keys"}, {"connector", "stock"}});
  EXPECT_EQ(again.body["product"]["id"], pid);
  EXPECT_EQ(again.body["product"]["stock"], Json({"A", "B"}));
  EXPECT_EQ(again.body["product"]["pack_version"], 3);
  EXPECT_EQ(again.body["rules"], 0);
  EXPECT_EQ(again.body["faq"], 0);
  // Still the seller's mapping and the two of the pack.
  EXPECT_EQ(store->get("mappings").size(), 3u);
  // A reinstall updates the existing record instead of adding a second one.
  EXPECT_EQ(store->get("packs_installed").size(), 1u);
  EXPECT_EQ(store->get("packs_installed")[0]["version"], 3);
  // Stock lines that are given replace the old ones: only C remains, not A, B and C.
  EXPECT_EQ(post("/api/packs/install", {{"slug", "steam-keys"}, {"connector", "stock"}, {"stock_text", "C"}})
                .body["product"]["stock"],
            Json({"C"}));

  // Removed without its product: the product stays, with no mappings and without the pack's rules.
  ASSERT_EQ(post("/api/packs/steam-keys/remove").status, 200);
  EXPECT_TRUE(store->local_product(pid));
  EXPECT_TRUE(patterns_of(slug).empty());
  EXPECT_EQ(store->get("mappings").size(), 1u);  // another product's mapping stays
  EXPECT_TRUE(pack_rules().empty());
  // The one rule left is the seller's own.
  EXPECT_EQ(store->get("autoreplies").size(), 1u);
  EXPECT_EQ(store->get("packs_installed"), Json::array());
  EXPECT_EQ(
      journal_with("info", "Пачка «steam-keys» отключена — товар остался в «Мои товары»; лоты на FunPay не тронуты"),
      1u);
}

TEST_F(Packs, ManualAndLinkProductsAndRemovalWithTheProduct) {
  // No connector is named, and the pack becomes manual although "stock" is listed first.
  Answer manual = post("/api/packs/install", {{"slug", "steam-keys"}, {"faq", false}});
  ASSERT_EQ(manual.status, 200) << json::dump(manual.body);
  Json p = manual.body["product"];
  EXPECT_EQ(p["kind"], "manual");
  EXPECT_EQ(p["text"], "");
  // Two stages of filling: $eta and $need are settled at install time, while {buyer} waits for a
  // real order.
  EXPECT_EQ(p["ack"], "Принял, {buyer}! Срок 5 минут, пришлите данные для выдачи");
  // The pack has no closing text, so a built-in one is used.
  EXPECT_EQ(p["done"], "Готово, {buyer}! Подтвердите заказ.");
  EXPECT_EQ(p["eta"], "5 минут");
  EXPECT_EQ(manual.body["faq"], 0);
  EXPECT_TRUE(pack_rules().empty());
  // Built directly on the same combine, because rendering for an order has no step over HTTP in
  // this test.
  tools::PackInstaller installer(*combine);
  Json order = {{"id", "ORD1"}, {"buyer", "Вася"}, {"title", "Ключ"}};
  EXPECT_EQ(installer.render_ack(p, order, nullptr), "Принял, Вася! Срок 5 минут, пришлите данные для выдачи");
  EXPECT_EQ(installer.render_done(p, order, nullptr), "Готово, Вася! Подтвердите заказ.");
  EXPECT_EQ(installer.installed_slugs(), std::vector<std::string>{"steam-keys"});

  // The address is trimmed and put on a line of its own below the text, in which $eta is filled
  // in.
  Answer link = post("/api/packs/install", {{"slug", "steam-keys"},
                                            {"connector", "link"},
                                            {"url", " https://x.example/k "},
                                            {"text", "Ваш доступ ($eta):"}});
  EXPECT_EQ(link.body["product"]["id"], p["id"]);  // the same product, made anew
  EXPECT_EQ(link.body["product"]["kind"], "text");
  EXPECT_EQ(link.body["product"]["text"], "Ваш доступ (5 минут):\nhttps://x.example/k");
  // There is still one record, now with the new connector.
  EXPECT_EQ(store->get("packs_installed")[0]["connector"], "link");

  ASSERT_EQ(post("/api/packs/steam-keys/remove", {{"delete_product", true}}).status, 200);
  EXPECT_EQ(store->local_products(), Json::array());
  // With the product gone its mappings must go too, or they would point to an id that no longer
  // exists.
  EXPECT_TRUE(patterns_of("local:" + p["id"].get<std::string>()).empty());
  EXPECT_EQ(journal_with("info", "Пачка «steam-keys» отключена — товар удалён; лоты на FunPay не тронуты"), 1u);
}

TEST_F(Packs, LotsAreCreatedThroughTheMarketplaceForm) {
  start_main();
  // Four lots are asked for and two are tried. Index 2 has create set to false and index 9 is
  // beyond the pack's three lots, so neither gives a result, while "1" is accepted as a number.
  // The price 777 is for lot 0 and replaces the pack's 500. Empty names and empty values in
  // lot_values are ignored.
  Json body = {{"slug", "steam-keys"},
               {"connector", "stock"},
               {"stock_text", "K1\nK2\nK3"},
               {"prices", {{"0", 777}}},
               {"lot_values", {{"fields[desc][en]", "Override"}, {"", "x"}, {"fields[desc][ru]", ""}}},
               {"lots", Json::array({{{"index", 0}, {"account", aid}, {"node", "501"}, {"create", true}},
                                     {{"index", "1"}, {"account", aid}, {"node", "1200"}, {"create", true}},
                                     {{"index", 2}, {"account", aid}, {"node", "501"}, {"create", false}},
                                     {{"index", 9}, {"account", aid}, {"node", "501"}, {"create", true}}})}};
  Answer a = post("/api/packs/install", body);
  // One lot that fails does not fail the install; the answer is still 200 and reports it under
  // errors.
  ASSERT_EQ(a.status, 200) << json::dump(a.body);
  Json lots = a.body["lots"];
  ASSERT_EQ(lots.size(), 2u) << json::dump(lots);
  ASSERT_EQ(lots[0]["ok"], true) << json::dump(lots[0]);
  EXPECT_EQ(lots[0]["index"], 0);
  std::string offer = lots[0]["offer"];
  EXPECT_FALSE(offer.empty());
  EXPECT_NE(json::str(lots[0], "url").find("offer=" + offer), std::string::npos);
  {
    // The simulated marketplace is shared with the code under test, so it is read under its lock.
    // The block ends before the next install, which needs the marketplace again.
    auto l = sb.market().lock();
    auto& lot = sb.market().lots.at(offer);
    EXPECT_EQ(lot.node_id, "501");
    EXPECT_EQ(lot.title(), "Ключ Hades II · Steam · мгновенно");
    EXPECT_EQ(lot.get("fields[summary][en]"), "Hades II key");
    EXPECT_EQ(lot.get("fields[server]"), "asia");  // the option whose label is the wanted text, in any case
    EXPECT_EQ(lot.get("fields[desc][en]"), "Override");
    // The empty override did not wipe out the description from the pack.
    EXPECT_EQ(lot.get("fields[desc][ru]"), "Описание");
    EXPECT_EQ(lot.price(), 777);
    EXPECT_EQ(lot.get("amount"), "3");  // the stock's size
    EXPECT_TRUE(lot.active());
  }
  // The second lot fails at its form, and its result keeps the index, so the client can match it
  // to the request.
  EXPECT_EQ(lots[1]["ok"], false);
  EXPECT_EQ(lots[1]["index"], 1);
  // Only the start is compared, as the rest is the reason given for the form.
  EXPECT_TRUE(json::str(lots[1], "error").starts_with("форма лота: ")) << lots[1];
  ASSERT_EQ(a.body["errors"].size(), 1u);
  EXPECT_TRUE(a.body["errors"][0].get<std::string>().starts_with("лот «ключ hades ii · гифт»: форма лота: "));
  // The journal counts the lots that were really created, one of the two tried.
  EXPECT_EQ(journal_with("info", "Подключена пачка «Ключи Steam» (stock): правил 2, FAQ 1, лотов 1"), 1u);

  // A second install remembers the lots of both.
  Answer b = post("/api/packs/install",
                  {{"slug", "steam-keys"},
                   {"connector", "stock"},
                   {"lots", Json::array({{{"index", 2}, {"account", aid}, {"node", "500"}, {"create", true}}})}});
  ASSERT_EQ(b.body["lots"][0]["ok"], true) << json::dump(b.body);
  Json record = store->get("packs_installed")[0];
  ASSERT_EQ(record["lots"].size(), 2u);
  // The record keeps only what is needed to find the lot again: its node, offer, place in the pack
  // and account.
  EXPECT_EQ(record["lots"][0], Json({{"node", "501"}, {"offer", offer}, {"index", 0}, {"account", aid}}));
  EXPECT_EQ(record["lots"][1]["index"], 2);
  {
    auto l = sb.market().lock();
    // This install gave no stock text, so the amount comes from the three lines stored by the
    // first one.
    EXPECT_EQ(sb.market().lots.at(b.body["lots"][0]["offer"].get<std::string>()).get("amount"), "3");
  }
}

}  // namespace
}  // namespace zf::testing
