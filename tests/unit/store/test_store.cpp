#include <gtest/gtest.h>

#include <cstdlib>

#include "base/files.h"
#include "store/settings_schema.h"
#include "store/store.h"
#include "tmpdir.h"

using namespace zf;

namespace {
Json read_json(const std::filesystem::path& p) { return json::parse(files::read(p).value()).value(); }
}  // namespace

TEST(Store, DefaultsAndLoad) {
  TmpDir dir;
  auto cfg = dir / "config.json";
  {
    Store s(cfg);
    EXPECT_EQ(s.get("poll_seconds"), 4);
    EXPECT_EQ(s.get("deliver_mode"), "code");
    EXPECT_EQ(s.get("service_msgs"), true);
    EXPECT_EQ(s.get("no_such_key", "x"), "x");
    EXPECT_EQ(s.get("fx_rates")["usd"], 90);
    EXPECT_FALSE(std::filesystem::exists(cfg));  // nothing written until a change
  }
  files::atomic_write(cfg, R"({"poll_seconds": 10})");
  {
    Store s(cfg);
    EXPECT_EQ(s.get("poll_seconds"), 10);
    EXPECT_EQ(s.get("greeting_cooldown_days"), 30);
    s.set("signature", "подпись");
    auto on_disk = read_json(cfg);
    EXPECT_EQ(on_disk["poll_seconds"], 10);
    EXPECT_EQ(on_disk["signature"], "подпись");
    EXPECT_FALSE(on_disk.contains("service_msgs"));  // not written at first start
    EXPECT_NE(files::read(cfg)->find("подпись"), std::string::npos);  // non-ASCII as is
    EXPECT_EQ(s.rev(), 1u);
  }
  files::atomic_write(cfg, "{not json");
  {
    Store s(cfg);
    EXPECT_EQ(s.get("poll_seconds"), 4);
    s.set("poll_seconds", 5);  // the corrupt file is overwritten
    EXPECT_EQ(read_json(cfg)["poll_seconds"], 5);
  }
  files::atomic_write(cfg, "[1,2]");
  {
    Store s(cfg);
    EXPECT_EQ(s.get("poll_seconds"), 4);  // not an object: the defaults stay
  }
}

TEST(Store, SeedingRunsOnce) {
  TmpDir dir;
  Store s(dir / "config.json");
  EXPECT_EQ(s.seed_autoreplies(), 8);
  auto rules = read_json(dir / "config.json")["autoreplies"];
  ASSERT_EQ(rules.size(), 8u);
  EXPECT_EQ(rules[0]["keywords"][0], "привет");
  EXPECT_TRUE(rules[2]["enabled"].get<bool>());
  EXPECT_FALSE(rules[3]["enabled"].get<bool>());
  s.set("autoreplies", Json::array());
  EXPECT_EQ(s.seed_autoreplies(), 0);  // a seller who deleted every rule does not get them back
  EXPECT_TRUE(s.get("autoreplies").empty());

  TmpDir other;
  Store t(other / "config.json");
  Json own = Json::array({{{"keywords", {"x"}}, {"reply", "y"}, {"enabled", true}}});
  t.set("autoreplies", own);
  EXPECT_EQ(t.seed_autoreplies(), 1);
  EXPECT_EQ(t.get("autoreplies"), own);
}

TEST(Store, ProductNormalisation) {
  Json many = Json::array();
  many.push_back("  first  ");
  many.push_back("   ");
  for (int i = 0; i < 6000; ++i) many.push_back("line" + std::to_string(i));
  struct Case {
    const char* name;
    Json in;
    std::string key;
    Json expected;
  } cases[] = {
      {"unknown kind", {{"kind", "bogus"}}, "kind", "text"},
      {"kept kind", {{"kind", "stock"}}, "kind", "stock"},
      {"default title", Json::object(), "title", "Товар"},
      {"title trimmed and cut", {{"title", "  " + std::string(130, 'x') + " "}}, "title", std::string(120, 'x')},
      {"code hours 0", {{"code_hours", 0}}, "code_hours", 24},
      {"code hours clamp", {{"code_hours", 1000}}, "code_hours", 720},
      {"code hours text", {{"code_hours", "5"}}, "code_hours", 5},
      {"blank command", {{"code_command", "   "}}, "code_command", "!код"},
      {"code kind", {{"code_kind", "sms"}}, "code_kind", "totp"},
      {"asset 0 is none", {{"asset_id", 0}}, "asset_id", nullptr},
      {"asset id", {{"asset_id", "17"}}, "asset_id", 17},
      {"pack version absent", Json::object(), "pack_version", 0},
      {"cost comma", {{"cost", "12,345"}}, "cost", 12.35},
      {"cost negative", {{"cost", -5}}, "cost", 0.0},
      {"cost junk", {{"cost", "abc"}}, "cost", 0.0},
      {"imap not a record", {{"imap", "x"}}, "imap", Json::object()},
      {"imap keys", {{"imap", {{"host", "h"}, {"junk", 1}}}}, "imap",
       {{"host", "h"}, {"port", ""}, {"ssl", ""}, {"user", ""}, {"password", ""}, {"folder", ""},
        {"from_filter", ""}, {"subject_filter", ""}}},
      {"form keeps keyed records", {{"form", {{{"key", "a"}}, {{"key", ""}}, 5, {{"label", "x"}}}}}, "form",
       Json::array({{{"key", "a"}}})},
  };
  for (auto& c : cases) EXPECT_EQ(Store::normalize_product(c.in)[c.key], c.expected) << c.name;

  auto p = Store::normalize_product({{"stock", many}});
  ASSERT_EQ(p["stock"].size(), 5000u);
  EXPECT_EQ(p["stock"][0], "first");
  EXPECT_EQ(p["stock"][1], "line0");
  EXPECT_EQ(p["id"].get<std::string>().size(), 8u);
  std::vector<std::string> keys;
  for (auto& [k, v] : p.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "kind", "text", "stock", "asset_id", "asset_name", "ack",
                                            "done", "eta", "form", "pack", "pack_version", "cost", "code_kind",
                                            "code_command", "code_hours", "totp_secret", "imap"}));
}

TEST(Store, ProductOperations) {
  TmpDir dir;
  Store s(dir / "config.json");
  s.save_local_product({{"id", "aaaa0001"}, {"kind", "stock"}, {"stock", {"a", "b"}}});
  s.save_local_product({{"id", "aaaa0002"}});
  s.save_local_product({{"id", "aaaa0001"}, {"kind", "stock"}, {"stock", {"a", "b"}}});
  auto list = s.local_products();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]["id"], "aaaa0001");  // a saved product moves to the end

  EXPECT_EQ(s.pop_stock("aaaa0001").value(), "a");
  EXPECT_EQ(s.local_product("aaaa0001").value()["stock"], Json::array({"b"}));
  EXPECT_EQ(s.pop_stock("aaaa0001").value(), "b");
  auto rev = s.rev();
  EXPECT_FALSE(s.pop_stock("aaaa0001").has_value());
  EXPECT_FALSE(s.pop_stock("missing").has_value());
  EXPECT_EQ(s.rev(), rev);  // nothing to take: no save

  EXPECT_THROW(s.save_local_product({{"id", "aaaa0003"}, {"asset_id", "abc"}}), std::invalid_argument);
  EXPECT_THROW(s.save_local_product({{"id", "aaaa0003"}, {"code_hours", "1.5"}}), std::invalid_argument);
  EXPECT_FALSE(s.local_product("aaaa0003").has_value());

  s.set("mappings", Json::array({{{"pattern", "x"}, {"product_slug", "local:aaaa0001"}},
                                 {{"pattern", "y"}, {"product_slug", "local:aaaa0002"}},
                                 {{"pattern", "z"}, {"product_slug", "hub:aaaa0001"}}}));
  s.remove_local_product("aaaa0001");
  EXPECT_FALSE(s.local_product("aaaa0001").has_value());
  auto maps = s.get("mappings");
  ASSERT_EQ(maps.size(), 2u);
  EXPECT_EQ(maps[0]["pattern"], "y");
  EXPECT_EQ(maps[1]["pattern"], "z");
  EXPECT_EQ(read_json(dir / "config.json")["mappings"].size(), 2u);
}

TEST(Store, PopStockIsAtomicAcrossThreads) {
  TmpDir dir;
  Store s(dir / "config.json");
  Json lines = Json::array();
  for (int i = 0; i < 200; ++i) lines.push_back("L" + std::to_string(i));
  s.save_local_product({{"id", "p1"}, {"kind", "stock"}, {"stock", lines}});
  std::vector<std::string> got[4];
  std::vector<std::thread> threads;
  for (auto& g : got)
    threads.emplace_back([&s, &g] {
      while (auto line = s.pop_stock("p1")) g.push_back(*line);
    });
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  size_t total = 0;
  for (auto& g : got) {
    total += g.size();
    all.insert(g.begin(), g.end());
  }
  EXPECT_EQ(total, 200u);
  EXPECT_EQ(all.size(), 200u);
}

TEST(Store, TakeStockRemovesIssuedLinesInOneSave) {
  TmpDir dir;
  auto cfg = dir / "config.json";
  Store s(cfg);
  s.save_local_product({{"id", "p1"}, {"kind", "stock"}, {"stock", {"a", "b", "a", "c", "b", "d"}}});

  // Each issued line takes its first occurrence; a line issued twice takes two.
  auto rev = s.rev();
  EXPECT_EQ(s.take_stock("p1", {"a", "b", "a"}), std::optional<size_t>(3));
  EXPECT_EQ(s.rev(), rev + 1);
  EXPECT_EQ(s.local_product("p1").value()["stock"], Json::array({"c", "b", "d"}));
  EXPECT_EQ(read_json(cfg)["products_local"][0]["stock"], Json::array({"c", "b", "d"}));
  EXPECT_EQ(Store(cfg).local_product("p1").value()["stock"], Json::array({"c", "b", "d"}));

  // A recorded size that no longer holds: the lines were taken already, nothing changes.
  rev = s.rev();
  EXPECT_EQ(s.take_stock("p1", {"c"}, 4), std::optional<size_t>(3));
  EXPECT_EQ(s.take_stock("p1", {"c"}, 2), std::optional<size_t>(3));
  EXPECT_EQ(s.rev(), rev);
  EXPECT_EQ(Store(cfg).local_product("p1").value()["stock"], Json::array({"c", "b", "d"}));

  // The size still holds: taken.
  EXPECT_EQ(s.take_stock("p1", {"b", "d"}, 3), std::optional<size_t>(1));
  EXPECT_EQ(Store(cfg).local_product("p1").value()["stock"], Json::array({"c"}));

  // A line the stock no longer has takes nothing else.
  EXPECT_EQ(s.take_stock("p1", {"zzz"}), std::optional<size_t>(1));
  EXPECT_EQ(s.local_product("p1").value()["stock"], Json::array({"c"}));

  // A removed product: nullopt, and the file stays as it was.
  auto before = read_json(cfg);
  rev = s.rev();
  EXPECT_EQ(s.take_stock("gone", {"c"}), std::nullopt);
  EXPECT_EQ(s.take_stock("gone", {"c"}, 1), std::nullopt);
  EXPECT_EQ(s.rev(), rev);
  EXPECT_EQ(read_json(cfg), before);
}

TEST(Store, Accounts) {
  TmpDir dir;
  Store s(dir / "config.json");
  auto a = s.add_account("", "  KEY123  ");
  EXPECT_EQ(a["name"], "Аккаунт");
  EXPECT_TRUE(a["has_key"].get<bool>());
  EXPECT_FALSE(a.contains("golden_key"));
  EXPECT_EQ(a["id"].get<std::string>().size(), 8u);
  auto b = s.add_account("   ", "k2");
  EXPECT_EQ(b["name"], "");  // a name of blanks ends empty
  EXPECT_EQ(s.add_account(std::string(70, 'n'), "k")["name"], std::string(60, 'n'));

  std::string aid = a["id"];
  EXPECT_EQ(s.account_key(aid), "KEY123");
  s.update_account(aid, {{"golden_key", ""}, {"name", "Main"}, {"enabled", false}, {"bogus", 1},
                         {"proxy", " socks5://u:p@10.0.0.1:1080 "}});
  EXPECT_EQ(s.account_key(aid), "KEY123");  // empty key leaves the stored one
  EXPECT_EQ(s.account_proxy(aid), "socks5://u:p@10.0.0.1:1080");
  auto rec = s.accounts()[0];
  EXPECT_EQ(rec["name"], "Main");
  EXPECT_EQ(rec["enabled"], false);
  EXPECT_FALSE(rec.contains("bogus"));
  s.update_account(aid, {{"proxy", ""}, {"golden_key", " NEW "}});
  EXPECT_EQ(s.account_proxy(aid), "");
  EXPECT_EQ(s.account_key(aid), "NEW");
  EXPECT_EQ(s.account_key("nope"), "");

  auto rev = s.rev();
  s.remove_account("nope");
  EXPECT_EQ(s.rev(), rev + 1);  // still saves
  s.remove_account(aid);
  EXPECT_EQ(s.accounts().size(), 2u);
}

TEST(Store, ProxyHost) {
  struct Case { const char* url; const char* host; } cases[] = {
      {"socks5://user:pass@1.2.3.4:1080", "1.2.3.4:1080"},
      {"http://1.2.3.4:3128", "1.2.3.4:3128"},
      {"  http://h:1  ", "h:1"},
      {"http://1.2.3.4:3128/", ""},
      {"HTTP://h:1", ""},
      {"h:1", ""},
      {"", ""},
      {"socks5h://a@b@c:9", "c:9"},
  };
  for (auto& c : cases) EXPECT_EQ(Store::proxy_host(c.url), c.host) << c.url;
}

// The interface reads its settings keys, defaults and limits from a module generated from the settings table; a table
// changed without running gen_settings_ts leaves the interface on the old keys.
TEST(SettingsTable, InterfaceModuleIsCurrent) {
  const char* src = std::getenv("ZF_SOURCE_DIR");
  if (!src) GTEST_SKIP() << "ZF_SOURCE_DIR not set: the source tree is not at hand";
  auto module = std::filesystem::path(src) / "ui" / "src" / "generated" / "settings.ts";
  auto text = files::read(module);
  ASSERT_TRUE(text) << module;
  EXPECT_TRUE(*text == settings::typescript_module())
      << module << " is stale: run build/asan/src/store/gen_settings_ts " << module;
}
