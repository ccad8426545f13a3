// Settings backup: what a backup holds (never a secret), where it is written, and restoring it by merging (with every
// repeat rule and cap) or by replacing, also on a computer that has none of the secrets.
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "api/clean.h"
#include "base/files.h"
#include "base/http/message.h"
#include "tests/unit/tools/tools_fixture.h"
#include "tools/backup.h"

namespace zf::testing {
namespace {

namespace fs = std::filesystem;
using tools::backup_make;
using tools::BackupError;

// A restore as the local API runs it: with the endpoints' cleaning.
Json backup_restore(Combine& c, std::string_view bytes, bool merge = true) {
  return tools::backup_restore(c, bytes, merge, api::settings_cleaning());
}

Json rule(Json keywords, const std::string& reply = "ответ") {
  return {{"keywords", std::move(keywords)}, {"reply", reply}, {"enabled", true}};
}

Json code_product(const std::string& id, const std::string& title) {
  return {{"id", id},
          {"title", title},
          {"kind", "code"},
          {"code_kind", "mail"},
          {"totp_secret", "JBSWY3DPEHPK3PXP"},
          {"imap", {{"host", "imap.example.com"}, {"user", "u"}, {"password", "mail-password-1"}}}};
}

std::string backup_of(const Json& settings) {
  return json::dump(Json{{"app", "zelvar-funpay"}, {"version", 1}, {"at", 1}, {"settings", settings}});
}

struct Backup : ToolsFixture {
  std::string aid;
  void SetUp() override {
    ToolsFixture::SetUp();
    aid = store->add_account("Основной", "golden-key-secret-value")["id"];
    store->update_account(aid, {{"proxy", "socks5://user:proxy-pass@1.2.3.4:1080"}, {"raise_on", false}});
    store->save_local_product(code_product("c0de0001", "Коды Steam"));
    store->save_local_product({{"id", "51ock001"}, {"title", "Ключи"}, {"kind", "stock"}, {"stock", {"K1", "K2"}}});
    store->update(
        {{"autoreplies", Json::array({rule({"Привет", "здравствуйте"}, "Здравствуйте!")})},
         {"mappings", Json::array({{{"pattern", "Ключ"}, {"product_slug", "local:51ock001"}, {"auto", true},
                                     {"stock_lots", false}}})},
         {"blacklist", Json::array({{{"name", "Вредный"}, {"reason", "спам"}, {"at", 5}}})},
         {"templates", Json::array({{{"title", "Т"}, {"text", "шаблон"}}})},
         {"greeting_text", "Привет!"},
         {"dumping_rules", Json::array({{{"id", "d1"}}})}});
  }
  std::string config() { return *files::read(dir / "data" / "config.json"); }
};

TEST_F(Backup, HoldsTheSettingsButNoSecret) {
  Json b = backup_make(*combine);
  EXPECT_EQ(b["app"], "zelvar-funpay");
  EXPECT_EQ(b["version"], 1);
  EXPECT_TRUE(b["at"].is_number());
  Json s = b["settings"];
  std::vector<std::string> keys;
  for (auto& [k, v] : s.items()) keys.push_back(k);
  std::vector<std::string> want;
  for (auto& k : tools::backup_keys())
    if (k != "notify_events" && k != "deliver_mode") want.push_back(k);  // listed keys this store does not hold
  want.push_back("accounts");
  EXPECT_EQ(keys, want);
  EXPECT_EQ(s["accounts"],
            Json::array({{{"name", "Основной"}, {"raise_on", false}, {"reply_on", true}, {"orders_on", true}}}));
  EXPECT_EQ(s["products_local"][0]["totp_secret"], true);
  EXPECT_EQ(s["products_local"][0]["imap"]["password"], true);
  std::string text = json::dump(b);
  for (auto* secret : {"golden-key-secret-value", "proxy-pass", "JBSWY3DPEHPK3PXP", "mail-password-1", "dumping_rules",
                       "session_token"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST_F(Backup, IsWrittenToTheDownloadFolder) {
  fs::path home = dir / "home";
  ScopedEnv home_env("HOME", home.string());
  ScopedEnv profile("USERPROFILE", std::nullopt);
  ScopedEnv config_env("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv download_env("XDG_DOWNLOAD_DIR", std::nullopt);
  fs::create_directories(home / ".config");
  files::atomic_write(home / ".config" / "user-dirs.dirs",
                      "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Рабочий стол\"\n"
                      "XDG_DOWNLOAD_DIR=\"$HOME/Загрузки\"\n");
  // No download folder at all: the data directory.
  EXPECT_EQ(tools::backup_folder(), dir / "data");
  fs::create_directories(home / "Downloads");
  EXPECT_EQ(tools::backup_folder(), home / "Downloads");  // the XDG folder does not exist
  fs::path chosen = home / "Downloads";
#ifndef _WIN32
  // The XDG user folders are a Linux desktop's.
  fs::create_directories(home / "Загрузки");
  EXPECT_EQ(tools::backup_folder(), home / "Загрузки");
  {
    ScopedEnv other_config("XDG_CONFIG_HOME", (dir / "nowhere").string());
    ScopedEnv var("XDG_DOWNLOAD_DIR", (home / "dl").string());
    fs::create_directories(home / "dl");
    EXPECT_EQ(tools::backup_folder(), home / "dl");
  }
  chosen = home / "Загрузки";
#endif

  fs::path first = tools::backup_write(*combine);
  EXPECT_EQ(first.parent_path(), chosen);
  std::string name = first.filename().string();
  EXPECT_TRUE(name.starts_with("zelvar-funpay-") && name.ends_with(".json")) << name;
  EXPECT_EQ(name.size(), std::string("zelvar-funpay-20261215-1430.json").size()) << name;
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(first.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);  // stock lines for sale are the user's alone
#endif
  std::string text = *files::read(first);
  EXPECT_NE(text.find("\n \"app\": \"zelvar-funpay\""), std::string::npos);  // one blank per level
  EXPECT_NE(text.find("Ключи"), std::string::npos);                          // non-ASCII as it is
  EXPECT_EQ(text.find("golden-key-secret-value"), std::string::npos);
}

TEST_F(Backup, AFileThatIsNoBackupChangesNothing) {
  std::string before = config();
  for (std::string bytes : {std::string("\xff\xfe{}"), std::string("not json"), std::string("[]"),
                            backup_of(Json::array()), json::dump(Json{{"app", "other"}, {"settings", Json::object()}}),
                            json::dump(Json{{"settings", Json::object()}}), json::dump(Json{{"app", "zelvar-funpay"}}),
                            std::string("{\"app\": \"zelvar-funpay\", \"settings\": {\"greeting_text\": \"\xd0\"}}")}) {
    SCOPED_TRACE(bytes);
    for (bool merge : {true, false}) {
      EXPECT_THROW(
          {
            try {
              backup_restore(*combine, bytes, merge);
            } catch (const BackupError& e) {
              EXPECT_STREQ(e.what(), "Файл не похож на копию настроек комбайна");
              throw;
            }
          },
          BackupError);
    }
  }
  EXPECT_EQ(config(), before);
  // The version is not checked.
  EXPECT_NO_THROW(backup_restore(
      *combine, json::dump(Json{{"app", "zelvar-funpay"}, {"version", 99}, {"settings", Json::object()}})));
}

TEST_F(Backup, MergeAddsRulesOnceAndKeepsTheFirst200) {
  Json stored = Json::array();
  for (int i = 0; i < 180; ++i) stored.push_back(rule({"stored " + std::to_string(i)}));
  store->set("autoreplies", stored);
  Json file = Json::array(
      {rule({"STORED 3"}), rule(Json::array()), rule({"  ", ""}), rule({"b", "a"}), rule({"A", " B "}), "not a rule"});
  for (int i = 0; i < 50; ++i) file.push_back(rule({"new " + std::to_string(i)}));
  Json r =
      backup_restore(*combine, backup_of({{"autoreplies", file}, {"greeting_on", true}, {"accounts", Json::array()}}));
  EXPECT_EQ(r["keys"], 1);  // accounts is no setting a restore reads
  EXPECT_EQ(r["autoreplies"], 20);
  Json rules = store->get("autoreplies");
  ASSERT_EQ(rules.size(), 200u);
  EXPECT_EQ(rules[179]["keywords"], Json({"stored 179"}));
  EXPECT_EQ(rules[180]["keywords"], Json({"b", "a"}));  // its twin in another order and case is not added
  EXPECT_EQ(rules[181]["keywords"], Json({"new 0"}));
  EXPECT_EQ(rules[199]["keywords"], Json({"new 18"}));
  EXPECT_EQ(store->get("greeting_on"), true);
}

TEST_F(Backup, MergeAddsProductsMappingsAndListsWithoutRepeats) {
  Json file = {
      {"products_local",
       Json::array({{{"id", "51ock001"}, {"title", "Другое имя"}, {"kind", "text"}},  // a stored id
                    {{"id", "aaaa0001"}, {"title", "КЛЮЧИ"}, {"kind", "text"}},       // a stored title in another case
                    {{"id", "bbbb0002"},
                     {"title", "Новый код"},
                     {"kind", "code"},
                     {"totp_secret", true},
                     {"imap", {{"host", "h"}, {"password", true}}}},
                    {{"id", "cccc0003"}, {"title", "Плохой"}, {"code_hours", "много"}},  // no number: left out
                    "not a product"})},
      {"mappings", Json::array({{{"pattern", "ключ"}, {"product_slug", "local:51ock001"}},    // a stored pattern
                                {{"pattern", "Код"}, {"product_slug", "local:bbbb0002"}},     // a product from the file
                                {{"pattern", "Пропал"}, {"product_slug", "local:ffff9999"}},  // known nowhere
                                {{"pattern", "Хаб"}, {"product_slug", "hub:42"}},
                                {{"pattern", " "}, {"product_slug", "hub:1"}}})},
      {"blacklist", Json::array({{{"name", " вредный "}},
                                 {{"name", "Новый"}, {"reason", "r"}, {"at", 7}},
                                 {{"name", ""}},
                                 {{"name", std::string(130, 'x')}}})},
      {"templates", Json::array({{{"title", "Т2"}, {"text", "шаблон"}},
                                 {{"title", std::string(70, 't')}, {"text", "новый"}},
                                 {{"text", ""}}})},
      {"packs_installed", Json::array({{{"slug", "p1"}, {"product_slug", "local:bbbb0002"}},
                                       {{"slug", "p2"}, {"product_slug", "local:ffff9999"}}})}};
  Json r = backup_restore(*combine, backup_of(file));
  EXPECT_EQ(
      r, Json({{"keys", 0}, {"autoreplies", 0}, {"products", 1}, {"mappings", 2}, {"blacklist", 2}, {"templates", 1}}));
  auto code = store->local_product("bbbb0002");
  ASSERT_TRUE(code);
  EXPECT_EQ((*code)["totp_secret"], "");  // a flag is never taken for a secret
  EXPECT_EQ((*code)["imap"]["password"], "");
  EXPECT_EQ(json::str(*store->local_product("51ock001"), "title"), "Ключи");
  Json maps = store->get("mappings");
  ASSERT_EQ(maps.size(), 3u);
  EXPECT_EQ(maps[1]["pattern"], "Код");
  EXPECT_EQ(maps[2]["pattern"], "Хаб");
  Json bl = store->get("blacklist");
  ASSERT_EQ(bl.size(), 3u);
  EXPECT_EQ(bl[1], Json({{"name", "Новый"}, {"reason", "r"}, {"at", 7}}));
  EXPECT_EQ(bl[2]["name"].get<std::string>().size(), 64u);  // cut as the blacklist route cuts it
  EXPECT_TRUE(bl[2]["at"].get<double>() > 1e9);
  Json tpl = store->get("templates");
  ASSERT_EQ(tpl.size(), 2u);
  EXPECT_EQ(tpl[1]["title"].get<std::string>().size(), 60u);
  EXPECT_EQ(store->get("packs_installed"), Json::array({{{"slug", "p1"}, {"product_slug", "local:bbbb0002"}}}));
  // The stored code product kept its own sealed secrets.
  EXPECT_EQ(combine->settings_public()["products_local"][0]["totp_secret"], true);
}

TEST_F(Backup, ReplaceSwapsTheListsTheFileHolds) {
  Json file = {{"autoreplies", Json::array({rule({"один"})})},
               {"products_local", Json::array({code_product("c0de0001", "Коды Steam")})},
               {"mappings", "not a list"},
               {"greeting_text", "Новое"},
               {"session_token", "stolen"}};
  file["products_local"][0]["totp_secret"] = true;
  Json r = backup_restore(*combine, backup_of(file), /*merge=*/false);
  EXPECT_EQ(
      r, Json({{"keys", 1}, {"autoreplies", 1}, {"products", 1}, {"mappings", 0}, {"blacklist", 0}, {"templates", 0}}));
  EXPECT_EQ(store->get("autoreplies"), Json::array({rule({"один"})}));
  EXPECT_EQ(store->get("templates").size(), 1u);  // not in the file: as it was
  EXPECT_EQ(store->get("mappings").size(), 1u);   // not a list in the file: as it was
  EXPECT_EQ(store->get("greeting_text"), "Новое");
  Json products = store->local_products();
  ASSERT_EQ(products.size(), 1u);
  EXPECT_EQ(products[0]["totp_secret"], "");
  EXPECT_EQ(products[0]["imap"]["password"], "");
  EXPECT_NE(store->get("session_token"), "stolen");
  EXPECT_EQ(store->accounts().size(), 1u);
}

TEST_F(Backup, ARestoreIsCleanedAsTheEndpointsCleanInBothModes) {
  Json rules = Json::array(), stock = Json::array();
  for (int i = 0; i < 5000; ++i) rules.push_back(rule({"правило " + std::to_string(i)}));
  rules[0]["foreign"] = Json{{"deep", Json::array({1})}};
  for (int i = 0; i < 20000; ++i) stock.push_back("K" + std::to_string(i));
  Json file = {{"autoreplies", rules},
               {"products_local", Json::array({{{"id", "big00001"}, {"title", "Много"}, {"kind", "stock"},
                                                {"stock", stock}, {"foreign", 1}}})},
               {"mappings", Json::array({{{"pattern", "много"}, {"product_slug", "local:big00001"}, {"x", 1}}})},
               {"poll_seconds", 0},
               {"sound", Json::array({Json::array()})},
               {"notify_events", Json{{"any", "thing"}}}};
  for (bool merge : {false, true}) {
    SCOPED_TRACE(merge ? "merge" : "replace");
    store->update({{"autoreplies", Json::array()}, {"products_local", Json::array()}, {"mappings", Json::array()}});
    backup_restore(*combine, backup_of(file), merge);
    Json stored = store->get("autoreplies");
    EXPECT_EQ(stored.size(), api::RULES_KEEP);
    EXPECT_EQ(stored[0], rule({"правило 0"}));  // no member of its own
    auto big = store->local_product("big00001");
    ASSERT_TRUE(big);
    EXPECT_EQ((*big)["stock"].size(), Store::STOCK_MAX);
    EXPECT_FALSE(big->contains("foreign"));
    EXPECT_EQ(store->get("mappings"), Json::array({{{"pattern", "много"}, {"product_slug", "local:big00001"},
                                                    {"auto", true}, {"stock_lots", false}}}));
    EXPECT_EQ(store->get("poll_seconds"), 3);
    EXPECT_EQ(store->get("sound"), true);
    EXPECT_TRUE(store->get("notify_events").is_null());  // no setting the endpoints take
  }

  // A value the endpoints refuse refuses the whole file.
  std::string before = config();
  EXPECT_THROW(backup_restore(*combine, backup_of({{"poll_seconds", "часто"}, {"autoreplies", rules}}), false),
               http::HttpError);
  EXPECT_EQ(config(), before);
}

TEST_F(Backup, ReplaceRoundTripGivesBackTheSettingsWithoutSecrets) {
  auto comparable = [](Json view) {
    Json out = Json::object();
    for (auto& k : tools::backup_keys())
      if (view.contains(k)) out[k] = view[k];
    for (auto& p : out["products_local"]) {
      p.erase("totp_secret");
      if (p["imap"].is_object()) p["imap"].erase("password");
    }
    return out;
  };
  Json before = comparable(combine->settings_public());
  std::string bytes = json::dump_pretty(backup_make(*combine));
  store->update({{"autoreplies", Json::array()},
                 {"greeting_text", "другое"},
                 {"products_local", Json::array()},
                 {"mappings", Json::array()},
                 {"templates", Json::array()},
                 {"blacklist", Json::array()}});
  backup_restore(*combine, bytes, /*merge=*/false);
  EXPECT_EQ(comparable(combine->settings_public()), before);
  EXPECT_EQ(combine->settings_public()["products_local"][0]["totp_secret"], false);  // entered again by the seller
}

TEST_F(Backup, ARestoreOnAnotherComputerHasNoSecretsAndNoAccounts) {
  std::string bytes = json::dump(backup_make(*combine));
  TmpDir other;  // another computer: its own data directory and its own sealing key
  Store store2(other / "config.json");
  Journal journal2(other / "journal.jsonl");
  State state2(other / "state.json");
  Combine combine2(store2, nullptr, journal2, state2, Notifier{}, "", fast_options());
  for (bool merge : {true, false}) {
    Json r = backup_restore(combine2, bytes, merge);
    EXPECT_EQ(r["products"], 2);
    auto code = store2.local_product("c0de0001");
    ASSERT_TRUE(code);
    EXPECT_EQ((*code)["totp_secret"], "");
    EXPECT_EQ((*code)["imap"]["password"], "");
    EXPECT_EQ((*code)["imap"]["host"], "imap.example.com");
    EXPECT_EQ(store2.accounts(), Json::array());
  }
  std::string text = *files::read(other / "config.json");
  for (auto* secret : {"golden-key-secret-value", "JBSWY3DPEHPK3PXP", "mail-password-1", "True"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace zf::testing
