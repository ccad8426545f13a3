#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "base/files.h"
#include "base/log.h"
#include "store/secrets.h"
#include "store/store.h"
#include "tmpdir.h"

using namespace zf;

TEST(Secrets, StoredForms) {
  TmpDir dir;
  auto sealed = secrets::protect("секрет");
  EXPECT_TRUE(sealed.starts_with("zfk1:"));
  EXPECT_EQ(sealed.find("секрет"), std::string::npos);
  EXPECT_NE(secrets::protect("секрет"), sealed);  // fresh nonce each time
  struct Case { std::string stored, plain; } cases[] = {
      {sealed, "секрет"},
      {"b64:YWJj", "abc"},
      {"typed by hand", "typed by hand"},
      {"", ""},
      {"dpapi:AAAA", ""},                 // cannot be opened off Windows
      {"zfk1:bm90IGEgYmxvYg==", ""},      // damaged
      {sealed.substr(0, sealed.size() - 4) + "AAA=", ""},  // tampered: the tag check fails
  };
  for (auto& c : cases) EXPECT_EQ(secrets::unprotect(c.stored), c.plain) << c.stored;
  EXPECT_EQ(secrets::protect(""), "");

  struct stat st{};
  ASSERT_EQ(::stat((dir / "keys/master.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Another user's key cannot open our values.
  secrets::set_box(platform::make_secret_box(dir / "other.key", false));
  EXPECT_EQ(secrets::unprotect(sealed), "");
}

TEST(Secrets, CodeProductSealing) {
  TmpDir dir;
  Store s(dir / "config.json");
  Json p = {{"id", "c1"}, {"kind", "code"}, {"totp_secret", "  JBSWY3DPEHPK3PXP "},
            {"imap", {{"host", "imap.example"}, {"user", "u"}, {"password", " pw "}}}};
  auto saved = s.save_local_product(p);
  std::string totp = saved["totp_secret"], pw = saved["imap"]["password"];
  EXPECT_EQ(secrets::unprotect(totp), "JBSWY3DPEHPK3PXP");
  EXPECT_EQ(secrets::unprotect(pw), " pw ");  // the password is not trimmed

  // Saving again without the secrets keeps the sealed ones; sealed values pass unchanged.
  auto again = s.save_local_product({{"id", "c1"}, {"kind", "code"}, {"title", "T"}, {"imap", {{"host", "h"}}}});
  EXPECT_EQ(again["totp_secret"], totp);
  EXPECT_EQ(again["imap"]["password"], pw);
  // The settings view's flags in place of the secrets, echoed back, keep them.
  auto echoed = s.save_local_product({{"id", "c1"}, {"kind", "code"}, {"totp_secret", true},
                                      {"imap", {{"host", "h"}, {"password", true}}}});
  EXPECT_EQ(echoed["totp_secret"], totp);
  EXPECT_EQ(echoed["imap"]["password"], pw);
  auto third = s.save_local_product({{"id", "c1"}, {"kind", "code"}, {"totp_secret", totp}});
  EXPECT_EQ(third["totp_secret"], totp);

  // Other kinds seal theirs too: the seller may type a secret and then switch the kind.
  auto text = s.save_local_product({{"id", "t1"}, {"totp_secret", "x-secret"}, {"imap", {{"password", "y-secret"}}}});
  EXPECT_EQ(secrets::unprotect(text["totp_secret"].get<std::string>()), "x-secret");
  EXPECT_EQ(secrets::unprotect(text["imap"]["password"].get<std::string>()), "y-secret");
  auto file = files::read(dir / "config.json").value(), view = json::dump(s.public_view());
  for (auto* secret : {"x-secret", "y-secret"}) {
    EXPECT_EQ(file.find(secret), std::string::npos) << secret;
    EXPECT_EQ(view.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(s.public_view()["products_local"][1]["totp_secret"], true);
}

TEST(Secrets, NeverInClear) {
  TmpDir dir;
  const std::string key = "goldenkey0123456789abcdefghijklm", proxy_pw = "Pr0xyPassw0rd", totp = "TOTPSECRETBASE32",
                    mail_pw = "MailPassw0rd!", token = "hub-session-token-xyz";
  log::init(dir / "zf.log", false, false);
  {
    Store s(dir / "config.json");
    auto a = s.add_account("main", key);
    s.update_account(a["id"].get<std::string>(), {{"proxy", "socks5://user:" + proxy_pw + "@127.0.0.1:1080"}});
    s.save_local_product({{"id", "c1"}, {"kind", "code"}, {"code_kind", "mail"}, {"totp_secret", totp},
                          {"imap", {{"host", "h"}, {"user", "u"}, {"password", mail_pw}}}});
    s.set("session_token", token);
    EXPECT_EQ(s.get("session_token"), token);

    auto view = json::dump(s.public_view());
    auto file = files::read(dir / "config.json").value();
    log::get("zf.app")->info("settings saved");
    auto logged = files::read(dir / "zf.log").value_or("");
    for (auto& secret : {key, proxy_pw, totp, mail_pw, token}) {
      EXPECT_EQ(view.find(secret), std::string::npos) << secret;
      EXPECT_EQ(file.find(secret), std::string::npos) << secret;
      EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
    }
    auto pub = s.public_view();
    EXPECT_EQ(pub["session_token"], true);
    EXPECT_EQ(pub["accounts"][0]["has_key"], true);
    EXPECT_EQ(pub["accounts"][0]["has_proxy"], true);
    EXPECT_EQ(pub["accounts"][0]["proxy_host"], "127.0.0.1:1080");
    EXPECT_FALSE(pub["accounts"][0].contains("golden_key"));
    EXPECT_EQ(pub["products_local"][0]["totp_secret"], true);
    EXPECT_EQ(pub["products_local"][0]["imap"]["password"], true);
  }
  log::init({}, false, false);
  // A token stored in the clear by an earlier build is read unchanged.
  files::atomic_write(dir / "config.json", R"({"session_token": "plain-old"})");
  Store old(dir / "config.json");
  EXPECT_EQ(old.get("session_token"), "plain-old");
  EXPECT_EQ(old.public_view()["session_token"], true);
}

namespace {

// Reads the same whatever the key store says: "out of reach" must never look like an empty secret.
void expect_unreachable(platform::SecretBox& box, const std::string& sealed, const std::string& what) {
  for (auto attempt : {std::function<void()>([&] { box.open(sealed); }), std::function<void()>([&] { box.seal("x"); }),
                       std::function<void()>([&] { box.check(); })}) {
    try {
      attempt();
      ADD_FAILURE() << what << ": no KeyStoreUnavailable";
    } catch (const platform::KeyStoreUnavailable& e) {
      EXPECT_TRUE(std::string_view(e.what()).starts_with("Хранилище ключей недоступно — ")) << e.what();
    }
  }
}

}  // namespace

TEST(Secrets, KeyOutOfReachIsNeverReplaced) {
  TmpDir dir;
  const auto good = dir / "good.key";
  const std::string sealed = platform::make_secret_box(good, false)->seal("секрет");
  const std::string good_key = files::read(good).value();
  const auto key = dir / "keys" / "master.key";
  auto note = key;
  note += ".in-keyring";

  struct Case {
    const char* name;
    std::function<void()> spoil;  // leaves the key out of reach
    bool use_service;
  } cases[] = {
      {"damaged key file", [&] { files::atomic_write(key, "not a key\n", true); }, false},
      {"key file that is a directory", [&] { std::filesystem::create_directories(key); }, false},
      {"key kept in the keyring, no session bus", [&] { files::atomic_write(note, "", true); }, true},
  };
  ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  for (auto& c : cases) {
    std::filesystem::remove_all(dir / "keys");
    c.spoil();
    auto before = files::read(key);
    auto box = platform::make_secret_box(key, c.use_service);
    expect_unreachable(*box, sealed, c.name);
    EXPECT_EQ(files::read(key), before) << c.name;  // no new key made, none written over the old one

    secrets::set_box(box);
    auto error = secrets::key_store_error();
    ASSERT_TRUE(error) << c.name;
    EXPECT_TRUE(error->starts_with("Хранилище ключей недоступно")) << *error;
    EXPECT_THROW(secrets::unprotect(sealed), secrets::KeyStoreUnavailable) << c.name;

    // The key store answers again: the same box opens the value, a failure is not remembered.
    std::filesystem::remove_all(key);
    files::atomic_write(key, good_key, true);
    EXPECT_EQ(secrets::unprotect(sealed), "секрет") << c.name;
    EXPECT_EQ(secrets::key_store_error(), std::nullopt) << c.name;
  }
}

TEST(Secrets, StoreKeepsSealedValuesItCannotOpen) {
  TmpDir dir;
  const auto cfg = dir / "config.json";
  std::string aid, sealed_key, sealed_totp;
  {
    Store s(cfg);
    aid = s.add_account("main", "golden")["id"];
    s.update_account(aid, {{"proxy", "socks5://u:p@127.0.0.1:1080"}});
    s.save_local_product({{"id", "c1"}, {"kind", "code"}, {"totp_secret", "JBSWY3DP"}});
    sealed_key = s.accounts()[0]["golden_key"];
    sealed_totp = s.local_product("c1").value()["totp_secret"];
  }
  platform::make_secret_box(dir / "other.key", false)->check();
  struct Case {
    const char* name;
    std::string key_text;  // what the key file holds now
    bool unreachable;
  } cases[] = {
      {"sealed under another key", files::read(dir / "other.key").value(), false},
      {"key file damaged", "damaged\n", true},
  };
  for (auto& c : cases) {
    files::atomic_write(dir / "keys" / "master.key", c.key_text, true);
    secrets::set_box(platform::make_secret_box(dir / "keys" / "master.key", false));
    Store s(cfg);
    if (c.unreachable) {
      EXPECT_THROW(s.account_key(aid), secrets::KeyStoreUnavailable) << c.name;
      EXPECT_THROW(s.account_proxy(aid), secrets::KeyStoreUnavailable) << c.name;
      EXPECT_THROW(s.add_account("second", "key2"), secrets::KeyStoreUnavailable) << c.name;
      EXPECT_EQ(s.accounts().size(), 1u) << c.name;
    } else {
      EXPECT_EQ(s.account_key(aid), "") << c.name;
    }
    auto view = s.public_view()["accounts"][0];
    EXPECT_EQ(view["has_key"], c.unreachable) << c.name;  // out of reach is not "no key"
    EXPECT_EQ(view["has_proxy"], c.unreachable) << c.name;

    // Changes around the sealed values leave them as they were stored.
    s.update_account(aid, {{"name", "renamed"}, {"golden_key", ""}});
    s.save_local_product({{"id", "c1"}, {"kind", "code"}, {"title", "T"}});
    auto on_disk = json::parse(files::read(cfg).value()).value();
    EXPECT_EQ(on_disk["accounts"][0]["golden_key"], sealed_key) << c.name;
    EXPECT_EQ(on_disk["accounts"][0]["name"], "renamed") << c.name;
    EXPECT_EQ(on_disk["products_local"][0]["totp_secret"], sealed_totp) << c.name;
  }
}

// The key file went missing while the settings hold values sealed under it: no new key is made (it could never open
// them), the seller is told what happened and how to bring the key back, and the key put back opens them again.
// Settings without sealed values (a first start) still get a key made.
TEST(Secrets, LostKeyIsNotReplacedWhileSealedValuesExist) {
  TmpDir dir;
  ScopedEnv data("ZF_DATA_DIR", (dir / "data").string());
  ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").string());
  ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  const auto key = platform::default_key_file();
  std::filesystem::create_directories(dir / "data");
  secrets::set_box(nullptr);  // the program's own box
  std::string aid;
  {
    Store s(dir / "data" / "config.json");
    aid = s.add_account("main", "golden")["id"];
  }
  ASSERT_TRUE(std::filesystem::exists(key));
  const std::string good_key = files::read(key).value();
  std::filesystem::remove(key);

  secrets::set_box(nullptr);  // a new start: nothing of the old key in memory
  Store s(dir / "data" / "config.json");
  auto error = secrets::key_store_error();
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->starts_with("Хранилище ключей недоступно")) << *error;
  EXPECT_NE(error->find(key.string()), std::string::npos) << *error;
  EXPECT_NE(error->find("резервной копии"), std::string::npos) << *error;
  EXPECT_FALSE(std::filesystem::exists(key)) << "a new key was made";
  EXPECT_THROW(s.account_key(aid), secrets::KeyStoreUnavailable);
  EXPECT_THROW(s.add_account("second", "key2"), secrets::KeyStoreUnavailable);
  EXPECT_EQ(s.public_view()["accounts"][0]["has_key"], true);  // out of reach, not "no key"

  files::atomic_write(key, good_key, true);
  EXPECT_EQ(secrets::key_store_error(), std::nullopt);
  EXPECT_EQ(s.account_key(aid), "golden");

  // No sealed value anywhere: a missing key is simply made.
  std::filesystem::remove(key);
  s.remove_account(aid);
  secrets::set_box(nullptr);
  EXPECT_EQ(secrets::key_store_error(), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(key));
}
