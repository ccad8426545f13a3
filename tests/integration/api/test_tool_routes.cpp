// The routes of the settings backup, the pack installer and the import from FunPay Cardinal, over HTTP.
#include <zip.h>

#include "api/clean.h"
#include "base/files.h"
#include "tests/integration/api/seller_fixture.h"

namespace zf::testing {
namespace {

namespace fs = std::filesystem;

using ToolRoutes = SellerApi;

const char* KEY = "cardinal-golden-key-0123456789abcdef";

// A FunPay Cardinal backup archive with its files one folder down.
std::string cardinal_zip(const fs::path& at) {
  std::vector<std::pair<std::string, std::string>> files = {
      {"FPC/configs/_main.cfg", std::string("[FunPay]\ngolden_key : ") + KEY + "\n[Greetings]\nsendGreetings : 1\n"},
      {"FPC/configs/auto_response.cfg", "[цена|price]\nresponse : Цена в лоте\n"},
      {"FPC/configs/auto_delivery.cfg", "[Ключ Hades II]\nresponse : $product\nproductsFileName : keys.txt\n"},
      {"FPC/storage/products/keys.txt", "K1\nK2\n"}};
  int err = 0;
  zip_t* z = zip_open(at.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  for (auto& [name, content] : files)
    zip_file_add(z, name.c_str(), zip_source_buffer(z, content.data(), content.size(), 0), ZIP_FL_ENC_UTF_8);
  zip_close(z);
  return *files::read(at);
}

TEST_F(ToolRoutes, CardinalArchiveUploadPreviewAndImport) {
  std::string archive = cardinal_zip(dir / "fpc.zip");
  Answer up = upload("/api/cardinal/upload", archive, "backup.zip", "application/zip");
  ASSERT_EQ(up.status, 200) << json::dump(up.body);
  std::string path = up.body["path"];
  EXPECT_EQ(fs::path(path), dir.path / "import" / "cardinal.zip");
  EXPECT_EQ(files::read(path), archive);

  Answer preview = post("/api/cardinal/preview", {{"path", path}});
  ASSERT_EQ(preview.status, 200) << json::dump(preview.body);
  EXPECT_EQ(preview.body["golden_key"], true);
  EXPECT_EQ(preview.raw.body.find(KEY), std::string::npos);  // only whether there is a key, never the key
  EXPECT_EQ(preview.body["products"][0]["stock"], Json({"K1", "K2"}));
  EXPECT_EQ(preview.body["settings"]["greeting_on"], true);

  Answer done = post("/api/cardinal/import", {{"path", path}, {"options", {{"account", true}, {"account_name", "С Cardinal"}}}});
  ASSERT_EQ(done.status, 200) << json::dump(done.body);
  EXPECT_EQ(done.body["ok"], true);
  EXPECT_EQ(done.body["autoreplies"], 1);
  EXPECT_EQ(done.body["products"], 1);
  EXPECT_EQ(done.body["mappings"], 1);
  EXPECT_EQ(done.body["account"]["name"], "С Cardinal");
  EXPECT_EQ(done.raw.body.find(KEY), std::string::npos);
  EXPECT_EQ(store->account_key(done.body["account"]["id"].get<std::string>()), KEY);
  EXPECT_EQ(get("/api/state").raw.body.find(KEY), std::string::npos);

  // Without options: everything but the account, and nothing twice.
  Answer again = post("/api/cardinal/import", {{"path", path}});
  EXPECT_EQ(again.body["products"], 0);
  EXPECT_TRUE(again.body["account"].is_null());
  EXPECT_EQ(store->accounts().size(), 2u);  // the fixture's own and the imported one
}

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
  std::string answer = head_only("POST", "/api/cardinal/upload",
                                 "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                                     std::to_string(209715200 + api::UPLOAD_SLACK + 1) + "\r\n");
  EXPECT_NE(answer.find("HTTP/1.1 413"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Архив больше 200 МБ"), std::string::npos);
}

TEST_F(ToolRoutes, BackupIsWrittenAndRestored) {
  fs::path home = dir / "home";
  fs::create_directories(home / "Downloads");
  ScopedEnv home_env("HOME", home.string());
  ScopedEnv config_env("XDG_CONFIG_HOME", (dir / "no-config").string());
  ScopedEnv download_env("XDG_DOWNLOAD_DIR", std::nullopt);
  store->set("autoreplies", Json::array({{{"keywords", {"цена"}}, {"reply", "в лоте"}, {"enabled", true}}}));

  Answer made = post("/api/backup");
  ASSERT_EQ(made.status, 200) << json::dump(made.body);
  fs::path path = made.body["path"].get<std::string>();
  EXPECT_EQ(path.parent_path(), home / "Downloads");
  std::string bytes = *files::read(path);
  EXPECT_EQ(bytes.find(seller["golden_key"].get<std::string>()), std::string::npos);
  EXPECT_EQ(journal_with("info", "Копия настроек сохранена: " + path.string()), 1u);
  // The file it wrote may be shown in the file manager.
  EXPECT_EQ(post("/api/reveal", {{"path", path.string()}}).status, 200);
  EXPECT_EQ(revealed, std::vector<fs::path>{fs::canonical(path)});

  store->set("autoreplies", Json::array());
  Answer merged = upload("/api/backup/restore", bytes, "backup.json", "application/json");
  ASSERT_EQ(merged.status, 200) << json::dump(merged.body);
  EXPECT_EQ(merged.body["ok"], true);
  EXPECT_EQ(merged.body["autoreplies"], 1);
  EXPECT_EQ(journal_with("info", "Настройки восстановлены из копии: правил 1, товаров 0, ЧС 0"), 1u);
  Answer again = upload("/api/backup/restore", bytes, "backup.json");  // merging twice adds nothing
  EXPECT_EQ(again.body["autoreplies"], 0);
  store->set("autoreplies", Json::array({{{"keywords", {"x"}}, {"reply", "y"}, {"enabled", true}}}));
  Answer replaced = upload("/api/backup/restore?merge=0", bytes, "backup.json");
  EXPECT_EQ(replaced.body["autoreplies"], 1);
  EXPECT_EQ(store->get("autoreplies")[0]["reply"], "в лоте");
}

TEST_F(ToolRoutes, RestoreRefusesLargeAndForeignFiles) {
  std::string before = *files::read(dir / "config.json");
  Answer large = upload("/api/backup/restore", std::string(20971520 + 1, ' '), "big.json");
  EXPECT_EQ(large.status, 413);
  EXPECT_EQ(large.body["error"]["code"], "too_large");
  EXPECT_EQ(large.body["error"]["message"], "Файл больше 20 МБ");
  Answer foreign = upload("/api/backup/restore", R"({"app": "other", "settings": {}})", "x.json");
  EXPECT_EQ(foreign.status, 400);
  EXPECT_EQ(foreign.body["error"]["code"], "bad_file");
  EXPECT_EQ(foreign.body["error"]["message"], "Файл не похож на копию настроек комбайна");
  EXPECT_EQ(*files::read(dir / "config.json"), before);
  // Exactly 20 MiB is read (and refused only for what it holds).
  EXPECT_EQ(upload("/api/backup/restore", std::string(20971520, ' '), "big.json").body["error"]["code"], "bad_file");
}

}  // namespace
}  // namespace zf::testing
