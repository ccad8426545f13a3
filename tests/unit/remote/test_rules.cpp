// The remote's filter and data rules without a hub: quiet hours, the switches, the cleaning of event data, the
// settings block and the reading of a price sent from the bot.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/ports.h"
#include "remote/commands.h"
#include "remote/rules.h"

namespace zf::pult {
namespace {

// Builds Settings over a plain Json object. The lambda owns the moved values, so the caller's
// object may go away, and a key that is not there reads as null, which lets the tests exercise the
// defaults.
Settings settings_of(Json values) {
  return Settings([values = std::move(values)](std::string_view key) {
    auto it = values.find(key);
    return it == values.end() ? Json(nullptr) : *it;
  });
}

// The start hour is quiet and the end hour is not: in 22→7 the hours 22, 23, 0 and 6 are quiet,
// while 7 and 21 are not. A range within one day follows the same rule, so 9→18 covers 17 but not
// 18. Equal ends give an empty range, not a full day.
TEST(PultRules, QuietHoursWrapMidnightAndEqualEndsMeanNone) {
  struct Case {
    int from, to, hour;
    bool quiet;
  } cases[] = {
      {22, 7, 23, true}, {22, 7, 6, true},  {22, 7, 7, false}, {22, 7, 22, true}, {22, 7, 21, false},
      {22, 7, 0, true},  {5, 5, 5, false},  {5, 5, 0, false},  {5, 5, 23, false}, {0, 0, 12, false},
      {9, 18, 9, true},  {9, 18, 17, true}, {9, 18, 18, false}, {9, 18, 8, false},
  };
  for (auto& c : cases) EXPECT_EQ(quiet_at(c.hour, c.from, c.to), c.quiet) << c.from << "→" << c.to << " at " << c.hour;
}

TEST(PultRules, WakePassesEverySwitchButItsOwnOthersNeedTheRemoteOnAndNoQuiet) {
  struct Case {
    const char* name;
    Json settings;
    const char* kind;
    int hour;
    bool wanted;
  } cases[] = {
      {"remote off: wake still goes", {{"pult_on", false}}, "wake", 12, true},
      {"remote off: order dropped", {{"pult_on", false}}, "order", 12, false},
      {"wake in quiet hours", {{"pult_on", true}, {"pult_quiet_from", 22}, {"pult_quiet_to", 7}}, "wake", 23, true},
      {"wake switched off", {{"pult_on", true}, {"pult_kinds", {{"wake", false}}}}, "wake", 12, false},
      {"order at 23 in 22→7", {{"pult_on", true}, {"pult_quiet_from", 22}, {"pult_quiet_to", 7}}, "order", 23, false},
      {"order at 6 in 22→7", {{"pult_on", true}, {"pult_quiet_from", 22}, {"pult_quiet_to", 7}}, "order", 6, false},
      {"order at 7 in 22→7", {{"pult_on", true}, {"pult_quiet_from", 22}, {"pult_quiet_to", 7}}, "order", 7, true},
      {"order in 5→5", {{"pult_on", true}, {"pult_quiet_from", 5}, {"pult_quiet_to", 5}}, "order", 5, true},
      {"message off by default", {{"pult_on", true}}, "message", 12, false},
      {"delivered off by default", {{"pult_on", true}}, "delivered", 12, false},
      {"confirmed off by default", {{"pult_on", true}}, "confirmed", 12, false},
      {"message switched on", {{"pult_on", true}, {"pult_kinds", {{"message", true}}}}, "message", 12, true},
      {"switch written as 1", {{"pult_on", true}, {"pult_kinds", {{"delivered", 1}}}}, "delivered", 12, true},
      {"order switched off", {{"pult_on", true}, {"pult_kinds", {{"order", false}}}}, "order", 12, false},
      {"a kind the remote does not know", {{"pult_on", true}, {"pult_kinds", {{"chat", true}}}}, "chat", 12, false},
      {"note is no remote kind", {{"pult_on", true}}, "note", 12, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The settings go through config() first, so a row that leaves out a switch tests the default
    // for that kind: order is on, while message, delivered and confirmed are off.
    EXPECT_EQ(wants(config(settings_of(c.settings)), c.kind, c.hour), c.wanted);
  }
}

// Switch values are read loosely: the text "yes" counts as on and 0 as off. Both go against the
// defaults of their kinds, message being off and order on, so the results can only come from the
// settings. The review kind is not in the settings and shows a default.
TEST(PultRules, ConfigKeepsOnlyKnownKindsInTheirOrderWithDefaults) {
  Config c = config(settings_of(
      {{"pult_kinds", {{"chat", true}, {"message", "yes"}, {"order", 0}}}, {"pult_quiet_from", 30}, {"pult_summary", false}}));
  Json j = c.to_json();
  // This has to be an ASSERT: the loop below indexes KINDS by position and would run past its end
  // if more kinds came out.
  ASSERT_EQ(j["kinds"].size(), KINDS.size());
  EXPECT_FALSE(j["kinds"].contains("chat"));
  size_t i = 0;
  for (auto& [k, v] : j["kinds"].items()) EXPECT_EQ(k, KINDS[i++].name);
  EXPECT_EQ(j["kinds"]["message"], true);
  EXPECT_EQ(j["kinds"]["order"], false);
  EXPECT_EQ(j["kinds"]["review"], true);
  EXPECT_EQ(j["quiet_from"], 23);  // an hour outside the day is held to its last hour
  EXPECT_EQ(j["enabled"], false);
  EXPECT_EQ(j["summary"], false);
  // An absent summary means on, so the false above was read from the setting.
  EXPECT_EQ(config(settings_of(Json::object())).summary, true);
}

TEST(PultRules, CleaningKeepsScalarsAndCutsTextByDepth) {
  // 700 characters in 701 bytes once the first is replaced, longer than both limits tested below.
  std::string long_ru(700, 'x');
  long_ru.replace(0, 1, "ж");  // a two-byte character at the front: cuts count characters
  Json data = {{"n", 5},
               {"b", true},
               {"z", nullptr},
               {"text", long_ru},
               {"list", {1, 2}},
               {"order", {{"id", "A1"}, {"price", 99.5}, {"paid", false}, {"title", long_ru}, {"tags", {"a"}}}}};
  Json out = clean_data(data);
  EXPECT_EQ(out["n"], 5);
  EXPECT_EQ(out["b"], true);
  EXPECT_TRUE(out["z"].is_null());
  EXPECT_EQ(out["text"].get<std::string>().size(), 600u + 1);  // 600 characters, one of them two bytes
  // A list is not kept as a list even at the top level; it becomes its compact JSON text.
  EXPECT_EQ(out["list"], "[1,2]");
  EXPECT_EQ(out["order"]["id"], "A1");
  EXPECT_EQ(out["order"]["price"], 99.5);
  EXPECT_EQ(out["order"]["paid"], false);
  // Text one level down has the tighter limit of 300 characters: one of two bytes and 299 of one
  // byte make 301 bytes.
  EXPECT_EQ(out["order"]["title"].get<std::string>().size(), 300u + 1);
  EXPECT_EQ(out["order"]["tags"], "[\"a\"]");
  // Data that is not an object has no fields to keep and gives an empty object.
  EXPECT_EQ(clean_data(Json::array({1})), Json::object());
}

TEST(PultRules, SettingsBlockCarriesTheFirstEightTemplates) {
  Json templates = Json::array();
  // Ten templates exceed the limit, and the extra field must be dropped from those that are sent.
  for (int i = 0; i < 10; ++i) templates.push_back({{"title", "t" + std::to_string(i)}, {"text", "x"}, {"extra", 1}});
  Json block = settings_block(settings_of({{"pult_on", true}, {"templates", templates}}));
  // Stops the test before index 7, the last of the eight, is read from a shorter list.
  ASSERT_EQ(block["templates"].size(), TEMPLATES_SENT);
  EXPECT_EQ(block["templates"][7], (Json{{"title", "t7"}, {"text", "x"}}));
  EXPECT_EQ(block["enabled"], true);
  for (auto* key : {"kinds", "quiet_from", "quiet_to", "summary"}) EXPECT_TRUE(block.contains(key)) << key;
}

// A decimal comma works like a point, and spaces around or between the digits are ignored, so " 1
// 000 " gives 1000. Zero is a real price and differs from no value. 1e999 is too large for a
// double and is refused along with inf and nan, and true is not taken as 1.
TEST(PultRules, APriceFromTheBotIsAFiniteNumber) {
  struct Case {
    Json in;
    std::optional<double> out;
  } cases[] = {{150, 150.0}, {"99.5", 99.5}, {"99,5", 99.5}, {" 1 000 ", 1000.0}, {"0", 0.0},
               {"abc", std::nullopt}, {"", std::nullopt}, {nullptr, std::nullopt}, {true, std::nullopt},
               {"inf", std::nullopt}, {"nan", std::nullopt}, {"1e999", std::nullopt}};
  for (auto& c : cases) EXPECT_EQ(read_price(c.in), c.out) << c.in.dump();
  // JSON text has no way to write NaN, so this value is built directly to reach the check on
  // numbers that are not text.
  EXPECT_EQ(read_price(Json(std::nan(""))), std::nullopt);
}

}  // namespace
}  // namespace zf::pult
