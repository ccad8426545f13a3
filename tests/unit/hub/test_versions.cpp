#include <gtest/gtest.h>

#include "base/version.h"
#include "hub/hub_client.h"

using zf::HubClient;
using zf::Json;

TEST(HubVersions, OrderFollowsPaddedNumericPieces) {
  struct Case {
    const char* a;
    const char* b;
    int want;  // sign of compare(a, b)
  } cases[] = {
      {"2.1", "2.1.0", 0},        {"2.1.0", "2.1.0.1", -1}, {"2.1", "2.1.0.1", -1}, {"2.10", "2.9", 1},
      {"2.1.0", "2.1.1", -1},     {"2.1.0", "2.2", -1},     {"v2.1.0", "2.1.0", 0}, {"2.1b3", "2.13", 0},
      {"2.1.0", "2.1.0-beta", 0}, {"", "0.0.0", 0},         {"x.y", "0", 0},        {"2.1.0.0", "2.1.0", 1},
      {"1.2.3.4.5", "1.2.3.4", 0}, {"10", "9.99.99", 1},
      {"99999999999999999999999999.1", "99999999999999999999999998.1", 0},  // overlong pieces saturate
  };
  for (auto& c : cases) {
    int got = HubClient::compare_versions(c.a, c.b);
    EXPECT_EQ((got > 0) - (got < 0), c.want) << c.a << " vs " << c.b;
    int back = HubClient::compare_versions(c.b, c.a);
    EXPECT_EQ((back > 0) - (back < 0), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(HubVersions, ClientBlockFromManifest) {
  struct Case {
    const char* name;
    Json manifest;  // null = no manifest yet
    const char* current;
    Json want;  // members checked
  } cases[] = {
      {"no manifest", nullptr, "2.1.0",
       {{"current", "2.1.0"}, {"latest", ""}, {"min_supported", ""}, {"download_url", ""}, {"notes", ""},
        {"sha256", ""}, {"force_update", false}, {"update_available", false}}},
      {"manifest without client", {{"packs", Json::array()}}, "2.1.0",
       {{"latest", ""}, {"force_update", false}, {"update_available", false}}},
      {"newer patch offered", {{"client", {{"latest", "2.1.1"}, {"download_url", "https://h/z.zip"}, {"sha256", "AB"}}}},
       "2.1.0", {{"latest", "2.1.1"}, {"update_available", true}, {"force_update", false}, {"sha256", "ab"},
                 {"download_url", "https://h/z.zip"}}},
      {"same version written shorter", {{"client", {{"latest", "2.1"}}}}, "2.1.0", {{"update_available", false}}},
      {"old names", {{"client", {{"latest_version", "3.0"}, {"min_version", "2.2"}, {"notes", "н"}}}}, "2.1.0",
       {{"latest", "3.0"}, {"min_supported", "2.2"}, {"force_update", true}, {"update_available", true},
        {"notes", "н"}}},
      {"new names win", {{"client", {{"latest", "2.0"}, {"latest_version", "9.0"}}}}, "2.1.0",
       {{"latest", "2.0"}, {"update_available", false}}},
      {"empty new name falls back", {{"client", {{"latest", ""}, {"latest_version", "2.10"}}}}, "2.9",
       {{"latest", "2.10"}, {"update_available", true}}},
      {"client not a record", {{"client", "2.2"}}, "2.1.0", {{"latest", ""}, {"update_available", false}}},
  };
  for (auto& c : cases) {
    Json block = HubClient::client_block_of(c.manifest.is_null() ? nullptr : &c.manifest, c.current);
    for (auto it = c.want.begin(); it != c.want.end(); ++it)
      EXPECT_EQ(block[it.key()], it.value()) << c.name << ": " << it.key();
  }
}

TEST(HubClientLocal, BaseAndStatusWithoutNetwork) {
  ::setenv("ZF_HUB", "http://127.0.0.1:9/hub//", 1);
  EXPECT_EQ(HubClient::base_from_env(), "http://127.0.0.1:9/hub");
  ::setenv("ZF_HUB", "", 1);
  EXPECT_EQ(HubClient::base_from_env(), HubClient::DEFAULT_BASE);
  ::unsetenv("ZF_HUB");
  EXPECT_EQ(HubClient::base_from_env(), HubClient::DEFAULT_BASE);

  HubClient hub([] { return std::string(); }, "http://127.0.0.1:9/");
  EXPECT_EQ(hub.base(), "http://127.0.0.1:9");
  Json st = hub.status();
  EXPECT_EQ(st["hub"], "http://127.0.0.1:9");
  EXPECT_EQ(st["has_manifest"], false);
  EXPECT_GT(st["checked_at"].get<double>(), 1.6e9);
  EXPECT_EQ(hub.manifest(), nullptr);
  EXPECT_EQ(hub.manifest_rev(), 0);
  EXPECT_EQ(hub.client_block()["current"], zf::APP_VERSION);
  for (auto code : {"ai_day_limit", "ai_budget", "ai_chat_limit", "ai_paused"}) EXPECT_TRUE(HubClient::ai_paused(code));
  EXPECT_FALSE(HubClient::ai_paused("http_500"));
}
