// The lot routes over HTTP: the category map, snapshots, the form, saving, copying, deleting, bulk jobs and their
// refusals, the preview and AI lot texts.
#include "engine/bulk.h"
#include "fixture.h"

namespace zf::testing {
namespace {

// The fixture leaves the account stopped. Tests that need a live worker call run() first, and the
// refusal and dumping tests use the stopped state as part of what they check.
struct LotsApi : ApiFixture {
  void run() {
    // Starting returns before the worker is up, so the status is polled. A lot route called too
    // early would answer 409 like a stopped account.
    combine->start(aid);
    ASSERT_TRUE(eventually([&] { return worker_status(aid) == "running"; }));
  }
  std::string lots_path(const std::string& tail = "") { return "/api/accounts/" + aid + "/lots" + tail; }
  // Finds the lot by its title in the simulated market, so it works without a running account. The
  // market lock is held during the scan, the id is returned by value, and an empty string means no
  // such lot.
  std::string hades() {
    auto l = sb.market().lock();
    for (auto& [id, lot] : sb.market().lots)
      if (lot.title() == "Ключ Hades II") return id;
    return {};
  }
};

// The bodies carry what each route asks for, so the account's state is what gets refused. An
// account id that does not exist is answered exactly like a stopped one.
TEST_F(LotsApi, AStoppedOrUnknownAccountAnswersAccountDown) {
  struct Case {
    const char* method;
    std::string path;
    Json body;
  } cases[] = {
      {"GET", lots_path(), nullptr},
      {"GET", lots_path("?node=1086"), nullptr},
      {"GET", lots_path("/form?node=1086"), nullptr},
      {"POST", lots_path("/save"), {{"node", "1086"}, {"values", Json::object()}}},
      {"POST", lots_path("/delete"), {{"node", "1086"}, {"offer", "1"}}},
      {"POST", lots_path("/active"), {{"node", "1086"}, {"offer", "1"}, {"active", true}}},
      {"POST", lots_path("/copy"), {{"node", "1086"}, {"offer", "1"}, {"to", "other"}}},
      {"POST", lots_path("/bulk"), {{"kind", "off"}, {"items", {{{"node", "1086"}, {"offer", "1"}}}}}},
      {"GET", "/api/accounts/nobody/lots", nullptr},
  };
  for (auto& c : cases) {
    // A null body marks a request sent without one; the others go out as dumped JSON.
    Answer a = c.body.is_null() ? call(c.method, c.path) : call(c.method, c.path, json::dump(c.body));
    EXPECT_EQ(a.status, 409) << c.path;
    EXPECT_EQ(a.body["error"]["code"], "account_down") << c.path;
    EXPECT_EQ(a.body["error"]["message"], "Аккаунт не запущен — запустите его во вкладке «Аккаунты».") << c.path;
  }
}

// The account runs here; otherwise the 409 for a stopped account would hide these validation
// answers.
TEST_F(LotsApi, RefusalsOfMalformedRequests) {
  run();
  // Copying to the same account and naming no target share one message. In the bulk row with mixed
  // items, one lacks the offer, one has it empty, and 5 and null are no objects: nothing usable
  // remains, which counts as no selection at all.
  struct Case {
    std::string path;
    Json body;
    int status;
    const char* message;
  } cases[] = {
      {lots_path("/save"), {{"values", Json::object()}}, 400, "Нет категории или полей"},
      {lots_path("/save"), {{"node", "1086"}, {"values", "x"}}, 400, "Нет категории или полей"},
      {lots_path("/copy"), {{"node", "1086"}, {"offer", "1"}, {"to", aid}}, 400, "Выберите другой аккаунт"},
      {lots_path("/copy"), {{"node", "1086"}, {"offer", "1"}}, 400, "Выберите другой аккаунт"},
      {lots_path("/delete"), {{"node", "1086"}}, 400, "Не выбран лот"},
      {lots_path("/bulk"), {{"kind", "sell"}, {"items", {{{"offer", "1"}}}}}, 400, "Неизвестное действие"},
      {lots_path("/bulk"), {{"kind", "off"}, {"items", {{{"node", "1"}}, {{"offer", ""}}, 5, nullptr}}}, 400,
       "Не выбраны лоты"},
      {lots_path("/bulk"), {{"kind", "off"}}, 400, "Не выбраны лоты"},
  };
  for (auto& c : cases) {
    Answer a = post(c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.body.dump();
    EXPECT_EQ(a.body["error"]["message"], c.message) << c.body.dump();
  }
  // A missing query parameter, or a body that is valid JSON but no object, gets 422. The table
  // above covers requests of the right shape with unusable contents, which get 400.
  EXPECT_EQ(get(lots_path("/form")).status, 422);  // the category is required
  EXPECT_EQ(call("POST", lots_path("/save"), "[1]").status, 422);
}

TEST_F(LotsApi, SnapshotFormSaveAndSwitch) {
  run();
  Answer games = get("/api/games");
  ASSERT_EQ(games.status, 200);
  // Ids are compared as strings: node "1086" has to lead to game "9" in the flat list.
  EXPECT_TRUE(std::any_of(games.body["items"].begin(), games.body["items"].end(), [](const Json& g) {
    return g["node_id"] == "1086" && g["game"] == "Steam" && g["game_id"] == "9";
  }));

  Answer snap = get(lots_path());
  ASSERT_EQ(snap.status, 200);
  EXPECT_GT(snap.body["total"].get<int>(), 0);
  EXPECT_FALSE(snap.body["groups"].empty());

  std::string offer = hades();
  Answer form = get(lots_path("/form?node=1086&offer=" + offer));
  ASSERT_EQ(form.status, 200);
  EXPECT_EQ(form.body["ok"], true);
  EXPECT_EQ(form.body["hidden"]["offer_id"], offer);

  Json values = Json::object();
  // The save posts the whole form back, so the values start from what the form returned: the
  // checked flag for a checkbox, the value for the rest. Only the price then differs from the
  // stored lot.
  for (auto& f : form.body["fields"]) values[f["name"].get<std::string>()] = f["type"] == "checkbox" ? Json(f["checked"]) : f["value"];
  values["price"] = "777";
  Answer saved = post(lots_path("/save"), {{"node", "1086"}, {"offer", offer}, {"values", values}});
  ASSERT_EQ(saved.status, 200);
  EXPECT_EQ(saved.body["ok"], true);
  {
    // The inner block limits the market lock to this one read, so it is released before the next
    // request goes out.
    auto l = sb.market().lock();
    EXPECT_EQ(sb.market().lots.at(offer).get("price"), "777");
  }
  // The same form with its price emptied: the refusal names the field as a key of errors, which
  // lets the interface mark the right input.
  values["price"] = "";
  Answer refused = post(lots_path("/save"), {{"node", "1086"}, {"offer", offer}, {"values", values}});
  EXPECT_EQ(refused.status, 200);  // a refusal is a result, not an error
  EXPECT_EQ(refused.body["ok"], false);
  EXPECT_TRUE(refused.body["errors"].contains("price"));

  Answer off = post(lots_path("/active"), {{"node", "1086"}, {"offer", offer}, {"active", false}});
  EXPECT_EQ(off.body["ok"], true);
  // The switch is read back through the snapshot of the one category, not taken from the answer to
  // the switch itself.
  Answer one = get(lots_path("?node=1086"));
  for (auto& g : one.body["groups"])
    for (auto& i : g["items"])
      if (i["offer_id"] == offer) EXPECT_EQ(i["active"], false);

  // An offer the marketplace does not have is a failure of the remote side, so it is 502 with its
  // own code, unlike the refused save above.
  Answer gone = get(lots_path("/form?node=1086&offer=999999"));
  EXPECT_EQ(gone.status, 502);
  EXPECT_EQ(gone.body["error"]["code"], "funpay");
}

TEST_F(LotsApi, BulkJobsCapPollCancelAndRefuseASecondStart) {
  run();
  // A whole selection with titles, well over a megabyte.
  Json many = Json::array();
  // 6000 items are 1000 more than a job takes. The offers run from 900000 to 905999 without
  // repeats, so the total below can only come from the cap.
  for (int i = 0; i < 6000; ++i)
    many.push_back({{"node", "1086"},
                    {"offer", std::to_string(900000 + i)},
                    {"title", "Ключ Hades II для Steam — мгновенная выдача 24/7, любой регион, гарантия и поддержка №" + std::to_string(i)}});
  // Guards the premise of the test: 1048576 bytes over 6000 items is about 175 bytes each. With
  // much shorter titles the request would no longer show that the route takes a large body.
  ASSERT_GT(json::dump(many).size(), 1u << 20);
  // Each offer edit of this account is held for a second, which keeps the job running while the
  // second start and the cancel arrive.
  sb.market().add_fault({{"account", uid}, {"kind", "delay"}, {"delay_ms", 1000}, {"path", "/lots/offerEdit"}});
  Answer started = post(lots_path("/bulk"), {{"kind", "off"}, {"items", many}});
  ASSERT_EQ(started.status, 200);
  EXPECT_EQ(started.body["total"], 5000);
  EXPECT_EQ(started.body["running"], true);

  // Another kind with a single different lot is still refused: one running job blocks the account,
  // whatever the new one would touch.
  Answer busy = post(lots_path("/bulk"), {{"kind", "on"}, {"items", {{{"node", "1086"}, {"offer", "1"}}}}});
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body["error"]["code"], "busy");
  EXPECT_EQ(busy.body["error"]["message"], BulkRunner::BUSY);

  // Cancelling only asks the job to stop. The wait lets it finish, since a status read straight
  // away could still say it is running.
  EXPECT_EQ(post(lots_path("/bulk/cancel")).body["ok"], true);
  combine->bulk().wait(aid);
  Answer st = get(lots_path("/bulk"));
  EXPECT_EQ(st.body["running"], false);
  // The total stays at the capped 5000 after a cancel, and the last result carries the stop mark
  // in its error.
  EXPECT_EQ(st.body["total"], 5000);
  EXPECT_EQ(st.body["results"].back()["error"], "остановлено");
  EXPECT_EQ(st.body["mass_off"], Json::array());

  // The preview takes the same oversized list. An empty search text matches nothing, so the answer
  // is an empty list and not a refusal.
  Answer preview = post(lots_path("/replace/preview"), {{"items", many}, {"find", ""}});
  EXPECT_EQ(preview.status, 200);
  EXPECT_EQ(preview.body["items"], Json::array());
}

TEST_F(LotsApi, AssistSendsTheHubCutTexts) {
  Json fields = Json::array();
  for (int i = 0; i < 20; ++i) fields.push_back("f" + std::to_string(i));
  // Each input is longer than what may be sent on: the brief goes from 5000 to 2000, the game from
  // 300 to 120, the fields from 20 to 12. The letters are ASCII, so bytes and characters agree.
  // The category is left out and must reach the hub as an empty string.
  Answer a = post("/api/lots/assist", {{"brief", std::string(5000, 'b')}, {"game", std::string(300, 'g')}, {"fields", fields}});
  ASSERT_EQ(a.status, 200) << a.raw.body;
  auto sent = hub_sim.ai_requests();
  ASSERT_FALSE(sent.empty());
  Json body = sent.back()["body"];
  EXPECT_EQ(sent.back()["endpoint"], "assist");
  EXPECT_EQ(body["kind"], "lot");
  EXPECT_EQ(body["brief"].get<std::string>().size(), 2000u);
  EXPECT_EQ(body["game"].get<std::string>().size(), 120u);
  EXPECT_EQ(body["category"], "");
  EXPECT_EQ(body["fields"].size(), 12u);
}

TEST_F(LotsApi, DumpingRulesSaveRunPreviewAndDelete) {
  // The offer is missing here. The next request has all three keys, so it gets as far as the check
  // of the step.
  Answer bad = post("/api/dumping", {{"account", aid}, {"node", "1086"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["error"]["message"], "нужны аккаунт, категория и лот");
  EXPECT_EQ(post("/api/dumping", {{"account", aid}, {"node", "1086"}, {"offer", "1"}, {"step", "x"}}).body["error"]["message"],
            "Поле «step» должно быть числом");

  Answer saved = post("/api/dumping", {{"account", aid}, {"node", "1086"}, {"offer", hades()}, {"min_price", 100}});
  ASSERT_EQ(saved.status, 200);
  std::string id = saved.body["rule"]["id"];
  Answer list = get("/api/dumping");
  EXPECT_EQ(list.body["on"], false);
  ASSERT_EQ(list.body["items"].size(), 1u);

  Answer preview = post("/api/dumping/preview", saved.body["rule"]);
  EXPECT_EQ(preview.status, 409);  // the account is not running
  EXPECT_EQ(preview.body["error"]["code"], "offline");
  // Unlike the preview, running a rule on a stopped account is no error: nothing changes and the
  // rule comes back as it was saved.
  Answer idle = post("/api/dumping/" + id + "/run");
  EXPECT_EQ(idle.body["changed"], 0);
  EXPECT_EQ(idle.body["rule"], saved.body["rule"]);

  run();
  // The same rule as before, now with a worker: the minimum of 100 becomes the price and is
  // recorded in the rule.
  Answer ran = post("/api/dumping/" + id + "/run");
  EXPECT_EQ(ran.body["changed"], 1);  // a minimum without a maximum holds the price there
  EXPECT_EQ(ran.body["rule"]["last_price"], 100);
  EXPECT_EQ(post("/api/dumping/nope/run").body["rule"], nullptr);

  EXPECT_EQ(del("/api/dumping/" + id).body["ok"], true);
  EXPECT_EQ(get("/api/dumping").body["items"], Json::array());
}

}  // namespace
}  // namespace zf::testing
