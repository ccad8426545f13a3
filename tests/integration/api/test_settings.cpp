// Settings, blacklist and templates over HTTP: the cleaning of each key, the keys left out, the refusals that store
// nothing, the list caps, and the autostart hook.
#include "api/clean.h"
#include "base/files.h"
#include "engine/ports.h"
#include "store/settings_schema.h"
#include "tests/integration/api/fixture.h"

namespace zf::testing {
namespace {

using Settings = ApiFixture;

// Each row posts one key alone and expects the cleaned value in two places, the store and the
// settings in the answer. The rows share one store and run in order, so a key that is left out
// reads back what an earlier row stored: "bogus" for deliver_mode still gives "link" because the
// row before it saved that. Keep such rows behind the one they rest on.
TEST_F(Settings, EachKeyIsCleanedAsStored) {
  // Numbers are cut to whole ones where the key is an integer and then held to the key's range:
  // for poll_seconds 7.9 gives 7, 1 gives 3 and 100 gives 60. Null takes a value of the key's own,
  // such as 4 for poll_seconds but 0 for confirm_remind_hours.
  struct Case {
    std::string key;
    Json in;
    // Text caps count characters, not bytes: "ё" with 2100 x keeps "ё" and 1999 x, which is 2000
    // characters in 2001 bytes. In review_reply_texts the entries "0" and "6" fall away while "3"
    // and "5" stay.
    Json stored;
  } cases[] = {
      {"poll_seconds", 1, 3},
      {"poll_seconds", 100, 60},
      {"poll_seconds", nullptr, 4},
      {"poll_seconds", "", 4},
      {"poll_seconds", 7.9, 7},
      {"poll_seconds", " 12 ", 12},
      {"greeting_cooldown_days", -3, 0},
      {"greeting_cooldown_days", 99999, 3650},
      {"greeting_cooldown_days", "2.5", 2},
      {"confirm_remind_hours", 200, 168},
      {"confirm_remind_hours", nullptr, 0},
      {"review_chat_min_stars", 0, 1},
      {"review_chat_min_stars", nullptr, 4},
      {"review_guard_stars", 9, 5},
      {"review_guard_stars", nullptr, 2},
      {"pult_quiet_from", 25, 23},
      {"pult_quiet_to", -1, 0},
      {"pult_quiet_to", nullptr, 0},
      {"wake_min_price", -5, 0.0},
      {"wake_min_price", "150.5", 150.5},
      {"review_guard_max_price", 99.5, 99.5},
      {"signature", std::string(250, 'a'), std::string(200, 'a')},
      {"signature", nullptr, ""},
      {"status_text", "статус", "статус"},
      {"wake_keyword", "  позови продавца  ", "позови продавца"},
      {"ai_notes", Json(std::string(5000, 'n')), std::string(4000, 'n')},
      {"greeting_text", "ё" + std::string(2100, 'x'), "ё" + std::string(1999, 'x')},
      {"ai_reply", 1, true},
      {"ai_reply", "", false},
      {"ai_reply", nullptr, false},
      {"review_reply_texts", Json{{"0", "a"}, {"3", "три"}, {"6", "b"}}, Json{{"3", "три"}}},
      {"review_reply_texts", Json{{"5", std::string(1200, 'z')}}, Json{{"5", std::string(999, 'z')}}},
      {"review_reply_texts", "не запись", Json::object()},
      {"pult_kinds", Json{{"order", 1}, {"review", ""}, {"chat", true}},
       Json{{"order", true}, {"review", false}, {"chat", true}}},
      {"pult_kinds", Json::array({1}), Json::object()},
      {"deliver_mode", "link", "link"},
      {"deliver_mode", "bogus", "link"},  // left out: the stored mode stays
      {"deliver_mode", Json::array({"code"}), "link"},
      {"raise_interval_min", 10, 10},
      {"raise_interval_min", "0", 1},
      {"raise_interval_min", nullptr, 5},
      {"sound", "yes", true},
      {"notify", Json::array({Json::array({Json::array()})}), true},
      {"service_msgs", 0, false},
      {"dumping_on", Json{{"deep", Json{{"er", 1}}}}, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.key + " = " + json::dump(c.in));
    Answer a = post("/api/settings", {{c.key, c.in}});
    // A refusal ends the test here, because later rows may rely on what this one stores.
    ASSERT_EQ(a.status, 200) << json::dump(a.body);
    EXPECT_EQ(store->get(c.key), c.stored);
    EXPECT_EQ(a.body["settings"][c.key], c.stored);
  }
}

TEST_F(Settings, UnknownKeysAreIgnoredAndOneRequestIsOneSave) {
  // The revision before the request is the base for counting saves.
  auto rev = store->rev();
  Answer a = post("/api/settings", {{"sound", false}, {"poll_seconds", 10}, {"session_token", "stolen"},
                                    {"accounts", Json::array()}, {"whatever", 1}});
  EXPECT_EQ(a.status, 200);
  // Two keys were stored, yet the revision moves by one, so the route must gather its changes into
  // a single save.
  EXPECT_EQ(store->rev(), rev + 1);
  EXPECT_EQ(store->get("sound"), false);
  EXPECT_EQ(store->get("session_token"), sandbox::HubSim::DEFAULT_TOKEN);
  EXPECT_EQ(store->accounts().size(), 1u);
  // The posted value was the number 1, so a number here would mean the unknown key had been
  // stored.
  EXPECT_FALSE(store->get("whatever").is_number());
  EXPECT_EQ(a.body["settings"]["session_token"], true);  // the public view: no secret
}

// For these five keys one unreadable value refuses the whole request. Null and the empty string
// are not among the bad values: the table above shows them taking a fallback for poll_seconds.
TEST_F(Settings, TextWhereANumberIsRequiredIsRefusedNamingTheKey) {
  // Known values go in first, so that the check after the loops can tell a kept 10 from a fallback
  // of 4.
  post("/api/settings", {{"poll_seconds", 10}, {"greeting_cooldown_days", 5}});
  for (const char* key : {"poll_seconds", "review_chat_min_stars", "greeting_cooldown_days", "confirm_remind_hours",
                          "raise_interval_min"}) {
    // "nan", "inf" and "1e999" are here because common number parsers accept them or overflow on
    // them; they must be refused like plain text.
    for (Json bad : {Json("x"), Json("nan"), Json("inf"), Json::array(), Json::object(), Json("1e999")}) {
      SCOPED_TRACE(std::string(key) + " = " + json::dump(bad));
      auto rev = store->rev();
      // Two good keys travel with the bad one, to show that cleaning finishes for the whole body
      // before anything is saved.
      Answer a = post("/api/settings", {{"sound", false}, {key, bad}, {"signature", "новая"}});
      EXPECT_EQ(a.status, 400);
      EXPECT_EQ(a.body["error"]["code"], "bad_request");
      EXPECT_NE(json::str(a.body["error"], "message").find(key), std::string::npos);
      EXPECT_EQ(store->rev(), rev);  // nothing stored, not even the good keys
      EXPECT_NE(store->get("signature"), "новая");
    }
  }
  // The 10 from the start outlives thirty refused requests, five keys with six bad values each.
  EXPECT_EQ(store->get("poll_seconds"), 10);
}

TEST_F(Settings, ABodyNestedTooDeepIsRefusedAndTheFileStaysSmall) {
  // Builds raw text, for example "[[[]]]" for depth 3, so that the server's own parser meets the
  // nesting.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto rev = store->rev();
  for (int depth : {100, 10000}) {
    Answer a = call("POST", "/api/settings", "{\"sound\": " + nested(depth) + "}");
    // Excess depth answers 422, unlike the 400 given for a bad value of a key.
    EXPECT_EQ(a.status, 422) << depth;
  }
  EXPECT_EQ(store->rev(), rev);
  // Within the limit the body is read, and the switch is stored as a switch.
  ASSERT_EQ(call("POST", "/api/settings", "{\"sound\": " + nested(40) + "}").status, 200);
  // Forty nested arrays are a non-empty value, which a switch reads as true; the arrays themselves
  // do not reach the store.
  EXPECT_EQ(store->get("sound"), true);
  // The deepest body carried 20000 brackets, so a file below that size cannot hold them.
  EXPECT_LT(files::read(store->file()).value().size(), 20000u);
}

// The counterpart of the refusing keys: here the five unreadable values are skipped one by one and
// the rest of the request is still saved.
TEST_F(Settings, TextWhereANumberIsOptionalLeavesOnlyThatKeyOut) {
  // The seeds differ from the fallbacks: null would turn review_guard_stars into 2, so reading 3
  // later proves that the key was left alone and not reset.
  post("/api/settings", {{"pult_quiet_from", 7}, {"review_guard_stars", 3}, {"wake_min_price", 10}});
  Answer a = post("/api/settings", {{"pult_quiet_from", "x"}, {"pult_quiet_to", "y"}, {"review_guard_stars", "z"},
                                    {"wake_min_price", "дорого"}, {"review_guard_max_price", Json::array()},
                                    {"signature", "подпись"}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(store->get("pult_quiet_from"), 7);
  EXPECT_EQ(store->get("review_guard_stars"), 3);
  EXPECT_EQ(store->get("wake_min_price"), 10);
  EXPECT_EQ(store->get("signature"), "подпись");
}

TEST_F(Settings, AutostartIsAppliedAfterSavingAndItsFailureOnlyLogged) {
  // The capture has to exist before the first request, since the check below compares the complete
  // log text of both saves.
  LogLines logged("zf.local");
  Answer on = post("/api/settings", {{"autostart", true}});
  EXPECT_EQ(on.status, 200);
  EXPECT_EQ(logged.text().find("autostart"), std::string::npos);
  // From here on the hook throws, as it would when the autostart entry cannot be written.
  autostart_impl = [](bool) -> bool { throw std::runtime_error("read-only"); };
  Answer off = post("/api/settings", {{"autostart", false}});
  EXPECT_EQ(off.status, 200);
  // The new value is kept although the hook failed, so the stored setting can differ from the
  // state of the system.
  EXPECT_EQ(store->get("autostart"), false);
  EXPECT_EQ(logged.text(), "warning zf.local: autostart: read-only\n");
  post("/api/settings", {{"sound", true}});  // no autostart key: no call
  // The lock covers the list of calls, which the hook fills while requests are being served.
  std::lock_guard lk(auto_mu);
  // The throwing call is counted as well, and the third request, without the key, adds nothing.
  EXPECT_EQ(autostart_calls, (std::vector<bool>{true, false}));
}

// Seven entries shrink to three. "  @Buyer " loses its spaces and its @, "buyer" and "ПЁТР" repeat
// earlier names in another case, a lone "@" leaves no name, and the plain string is not a record.
// The first of two equal names wins, with its own reason.
TEST_F(Settings, BlacklistCleansDeduplicatesAndStoresFirstFiveThousand) {
  // Taken from the clock the combine itself uses, so the times it fills in can be compared with
  // it.
  double t0 = combine->options().clock->now();
  Answer a = post("/api/blacklist", {{"items", Json::array({
                                                   {{"name", "  @Buyer "}, {"reason", std::string(300, 'r')}},
                                                   {{"name", "buyer"}, {"reason", "дубль"}},
                                                   {{"name", "@"}},
                                                   {{"name", "Пётр"}, {"at", 1700000000}},
                                                   {{"name", "ПЁТР"}},
                                                   {{"name", std::string(70, 'n')}, {"at", 0}},
                                                   "не запись",
                                               })}});
  ASSERT_EQ(a.status, 200);
  Json items = a.body["items"];
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["name"], "Buyer");
  EXPECT_EQ(items[0]["reason"], std::string(200, 'r'));
  // An entry without a time gets the current one.
  EXPECT_GE(items[0]["at"].get<double>(), t0);
  EXPECT_EQ(items[1]["name"], "Пётр");
  EXPECT_EQ(items[1]["at"], 1700000000);
  EXPECT_EQ(items[2]["name"], std::string(64, 'n'));
  // A time of 0 counts as no time and is replaced too.
  EXPECT_GE(items[2]["at"].get<double>(), t0);
  EXPECT_EQ(store->get("blacklist"), items);

  // The names b0 to b5002 are distinct, so only the cap can shorten this list.
  Json many = Json::array();
  for (int i = 0; i < 5003; ++i) many.push_back({{"name", "b" + std::to_string(i)}});
  Answer big = post("/api/blacklist", {{"items", many}});
  // The cap applies to what is stored: the answer still carries the 5003 cleaned entries, while
  // the store holds 5000.
  EXPECT_EQ(big.body["items"].size(), 5003u);
  EXPECT_EQ(store->get("blacklist").size(), 5000u);
}

// A single unreadable time refuses the entire list, including the good entry "a" before it; a
// missing or non-array items is refused as well.
TEST_F(Settings, BlacklistRefusesBadInputAndKeepsTheStoredList) {
  post("/api/blacklist", {{"items", Json::array({{{"name", "keep"}}})}});
  auto rev = store->rev();
  struct Case {
    Json body;
    // A word the error message must contain, so the user learns which part was wrong.
    std::string part;
  } cases[] = {
      {{{"items", Json::array({{{"name", "a"}}, {{"name", "b"}, {"at", "вчера"}}})}}, "at"},
      {{{"items", "a,b"}}, "items"},
      {Json::object(), "items"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(json::dump(c.body));
    Answer a = post("/api/blacklist", c.body);
    EXPECT_EQ(a.status, 400);
    EXPECT_NE(json::str(a.body["error"], "message").find(c.part), std::string::npos);
  }
  EXPECT_EQ(store->rev(), rev);
  EXPECT_EQ(store->get("blacklist")[0]["name"], "keep");
}

// Trimming only decides whether a text is blank and is not applied to what is kept. A null title
// becomes an empty one and does not cost the template its place.
TEST_F(Settings, TemplatesDropBlankTextsAndCutTheRest) {
  Json items = Json::array({
      {{"title", std::string(90, 't')}, {"text", "  текст  "}},
      {{"title", "пусто"}, {"text", "   \n "}},
      {{"title", nullptr}, {"text", std::string(2100, 'x')}},
  });
  Answer a = post("/api/templates", {{"items", items}});
  ASSERT_EQ(a.status, 200);
  Json out = a.body["items"];
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]["title"], std::string(80, 't'));
  EXPECT_EQ(out[0]["text"], "  текст  ");  // the text itself is not trimmed
  EXPECT_EQ(out[1]["title"], "");
  EXPECT_EQ(out[1]["text"], std::string(2000, 'x'));
  EXPECT_EQ(store->get("templates"), out);

  Json many = Json::array();
  for (int i = 0; i < 205; ++i) many.push_back({{"title", "t"}, {"text", std::to_string(i)}});
  // As with the blacklist, the answer has the 205 cleaned templates and only the store is cut, to
  // 200.
  EXPECT_EQ(post("/api/templates", {{"items", many}}).body["items"].size(), 205u);
  EXPECT_EQ(store->get("templates").size(), 200u);
}

// The store, the engine's typed readers and the settings route all take a key's default from the settings table; a
// row whose type does not fit its default, or whose default its own cleaning would change, shows here.
TEST(SettingsTable, EachDefaultReadsAlikeEverywhereAndSurvivesItsCleaning) {
  // A fresh folder means nothing has been saved, so the store can only answer with defaults.
  TmpDir dir;
  Store store(dir / "config.json");
  zf::Settings over_store([&store](std::string_view k) { return store.get(k); });
  // This reader gets null for any key and has to fall back on its own default, which must equal
  // the store's.
  zf::Settings over_nothing([](std::string_view) { return Json(nullptr); });
  auto read = [](const zf::Settings& s, const settings::Setting& row) -> Json {
    switch (row.type) {
      case settings::Type::flag: return s.flag(row.key);
      case settings::Type::number:
      case settings::Type::integer: return s.number(row.key);
      case settings::Type::text: return s.text(row.key);
      case settings::Type::list: return s.list(row.key);
      case settings::Type::object: return s.object(row.key);
    }
    // Reached only by a type without a case above; the null then fails the comparison with the
    // row's default.
    return nullptr;
  };
  size_t accepted = 0;
  for (auto& row : settings::all()) {
    SCOPED_TRACE(row.key);
    // Rows of this kind have no value in the store. They skip the count too, so the final
    // comparison also fails if the route starts to accept one.
    if (row.applies == settings::Applies::none) {
      EXPECT_TRUE(store.get(row.key).is_null());
      continue;
    }
    EXPECT_EQ(store.get(row.key), row.value);
    EXPECT_EQ(read(over_store, row), row.value);
    EXPECT_EQ(read(over_nothing, row), row.value);
    // Such a row can be read but is not set through the route, so it is not counted as accepted.
    if (row.clean == settings::Clean::none) continue;
    ++accepted;
    EXPECT_EQ(api::clean_settings({{row.key, row.value}}), Json({{row.key, row.value}}));
  }
  // Every key the route takes is a row of the table: nothing else is cleaned into the store.
  Json body = Json::object();
  // With each row at its own default no key can be dropped for a bad value, so the size of the
  // result counts exactly the accepted keys.
  for (auto& row : settings::all()) body[row.key] = row.value;
  body["not_a_setting"] = 1;
  EXPECT_EQ(api::clean_settings(body).size(), accepted);
}

// Only a complete, finite decimal number counts: " -2.5 " reads as -2.5 and true as 1, while
// "0x10", "5 5" and "1e400" give nothing.
TEST(CleanValues, NumbersFromBodies) {
  struct Case {
    Json in;
    std::optional<double> out;
  } cases[] = {{5, 5.0},       {"5", 5.0},        {" -2.5 ", -2.5}, {true, 1.0},          {"", std::nullopt},
               {"0x10", std::nullopt}, {"inf", std::nullopt}, {"nan", std::nullopt}, {"1e400", std::nullopt},
               {nullptr, std::nullopt}, {Json::array(), std::nullopt}, {"5 5", std::nullopt}};
  for (auto& c : cases) {
    SCOPED_TRACE(json::dump(c.in));
    EXPECT_EQ(api::number_of(c.in), c.out);
  }
  // The fraction is cut toward zero, giving -7 and not -8.
  EXPECT_EQ(api::int_clamp(-7.9, -100, 100), -7);
  // A double this large does not fit an int and converting it would be undefined, so the limits
  // must be applied before the conversion.
  EXPECT_EQ(api::int_clamp(1e300, 0, 60), 60);
  EXPECT_EQ(api::int_clamp(-1e300, 3, 60), 3);
}

}  // namespace
}  // namespace zf::testing
