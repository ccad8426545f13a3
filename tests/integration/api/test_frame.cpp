// The frame of the local API over HTTP: the token guard before routing, the pages without a token, the state
// document in its two forms, the journal limits, the event stream and the control commands; the one-time codes that
// open the interface; the error translation, a full disk included.
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "base/hub_error.h"
#include "base/files.h"
#include "funpay/errors.h"
#include "platform/secret.h"
#include "tests/integration/api/fixture.h"

namespace zf::testing {
namespace {

using Frame = ApiFixture;

TEST_F(Frame, TokenIsThirtyTwoUrlSafeCharactersAndNewForEveryApp) {
  EXPECT_EQ(token().size(), 32u);
  EXPECT_EQ(token().find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  LocalApp other(*combine);
  EXPECT_NE(other.token(), token());
}

TEST_F(Frame, GuardStandsBeforeRouting) {
  std::string t = token();
  std::string wrong = t;
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  struct Case {
    std::string method, path;
    std::optional<std::string> header;
    int status;
    std::string code;
  } cases[] = {
      {"GET", "/api/state", std::nullopt, 403, "forbidden"},
      {"GET", "/api/state", wrong, 403, "forbidden"},
      {"GET", "/api/state", t.substr(0, 31), 403, "forbidden"},
      {"GET", "/api/state?t=" + t, std::nullopt, 200, ""},
      {"GET", "/api/state?t=" + t, wrong, 200, ""},       // a wrong header, the right query
      {"GET", "/api/state?t=" + wrong, t, 200, ""},       // the right header, a wrong query
      {"GET", "/api/state", t, 200, ""},
      {"GET", "/api/nothing/here", std::nullopt, 403, "forbidden"},  // not looked up without the token
      {"GET", "/api/nothing/here", t, 404, ""},
      {"POST", "/api/quit", std::nullopt, 403, "forbidden"},
      {"GET", "//api/state", std::nullopt, 403, "forbidden"},   // the same route by another spelling
      {"GET", "/%61pi/state", std::nullopt, 403, "forbidden"},  // percent-encoded
      {"GET", "/", std::nullopt, 200, ""},
      {"GET", "/apix", std::nullopt, 404, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + (c.header ? " with header" : ""));
    Answer a = call(c.method, c.path, c.method == "POST" ? std::optional<std::string>("{}") : std::nullopt, c.header);
    EXPECT_EQ(a.status, c.status);
    if (!c.code.empty()) {
      EXPECT_EQ(a.body["error"]["code"], c.code);
      EXPECT_EQ(a.body["error"]["message"], "нет токена");
    }
  }
  EXPECT_EQ(quits.load(), 0);
}

TEST_F(Frame, HeaderNameIsCaseInsensitive) {
  Answer a = call("GET", "/api/ping", std::nullopt, std::nullopt);
  EXPECT_EQ(a.status, 403);
  http::ClientRequest req = http::ClientRequest::get(url("/api/ping"), {{"x-zf-token", token()}});
  EXPECT_EQ(client->send(req).status, 200);
}

TEST_F(Frame, OnlyRequestsAddressedToThisServerAreAnswered) {
  std::string port = std::to_string(server->port()), other = std::to_string(server->port() + 1);
  struct Case {
    std::string host_lines;  // the Host field(s) as sent
    int status;
  } cases[] = {
      {"Host: 127.0.0.1:" + port + "\r\n", 200},
      {"Host: localhost:" + port + "\r\n", 200},
      {"Host: LocalHost:" + port + "\r\n", 200},
      {"Host: evil.example:" + port + "\r\n", 421},  // a page of another site through a name resolving here
      {"Host: evil.example\r\n", 421},
      {"Host: 127.0.0.1.evil.example:" + port + "\r\n", 421},
      {"Host: 127.0.0.1:" + other + "\r\n", 421},
      {"Host: 127.0.0.1\r\n", 421},
      {"", 421},
      {"Host: evil.example:" + port + "\r\nHost: 127.0.0.1:" + port + "\r\n", 0},  // refused, whoever refuses
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.host_lines);
    for (std::string target : {"/api/ping", "/", "/api/quit"}) {
      SCOPED_TRACE(target);
      std::string method = target == "/api/quit" ? "POST" : "GET";
      std::string got = raw(method + " " + target + " HTTP/1.1\r\n" + c.host_lines + "X-ZF-Token: " + token() +
                            "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      if (c.status) {
        EXPECT_EQ(got.rfind("HTTP/1.1 " + std::to_string(c.status), 0), 0u) << got;
      } else {
        EXPECT_NE(got.rfind("HTTP/1.1 200", 0), 0u) << got;
      }
      if (c.status == 421) EXPECT_NE(got.find("\"code\":\"wrong_host\""), std::string::npos);
    }
  }
  EXPECT_EQ(quits.load(), 3);  // only the three requests addressed to this server
}

TEST_F(Frame, TheTokenIsCheckedBeforeTheBodyIsRead) {
  // The head of a 150 MB upload, its body never sent: the refusal must come on the head alone.
  std::string upload = "POST /api/backup/restore HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                       "Content-Length: 157286400\r\n";
  struct Case {
    std::string what, head;
    std::string status;
  } cases[] = {
      {"no token", upload + "Host: " + host() + "\r\n\r\n", "403"},
      {"no token, asking to continue", upload + "Host: " + host() + "\r\nExpect: 100-continue\r\n\r\n", "403"},
      {"wrong token", upload + "Host: " + host() + "\r\nX-ZF-Token: x\r\n\r\n", "403"},
      {"foreign host", upload + "Host: evil.example\r\nX-ZF-Token: " + token() + "\r\n\r\n", "421"},
      {"token, over the route's limit", upload + "Host: " + host() + "\r\nX-ZF-Token: " + token() + "\r\n\r\n", "413"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string got = raw(c.head);
    EXPECT_EQ(got.rfind("HTTP/1.1 " + c.status, 0), 0u) << got;
  }
}

TEST_F(Frame, PingAndStateDocuments) {
  Answer ping = get("/api/ping");
  EXPECT_EQ(ping.body["ok"], true);
  EXPECT_EQ(ping.body["version"], "2.1.0");

  hub_sim.set_manifest({{"client", {{"latest", "9.0.0"}, {"min_supported", "1.0"}}}, {"packs", Json::array()}});
  hub->load_manifest();
  store->update_account(aid, {{"proxy", "socks5://user:pw-secret@127.0.0.1:1080"}});
  journal->add("info", "запись");

  Json s = get("/api/state").body;
  for (const char* k : {"update", "app", "settings", "settings_rev", "hub", "manifest", "manifest_rev", "combine",
                        "stats", "journal_seq"})
    EXPECT_TRUE(s.contains(k)) << k;
  EXPECT_EQ(s["app"]["name"], "Zelvar FunPay");
  EXPECT_EQ(s["app"]["frozen"], false);
  EXPECT_EQ(s["update"]["latest"], "9.0.0");
  EXPECT_EQ(s["update"]["update_available"], true);
  EXPECT_EQ(s["update"]["phase"], "idle");
  EXPECT_EQ(s["update"]["pct"], 0);
  EXPECT_EQ(s["manifest"]["client"]["latest"], "9.0.0");
  EXPECT_EQ(s["manifest_rev"], 1);
  EXPECT_EQ(s["hub"]["has_manifest"], true);
  EXPECT_EQ(s["journal_seq"], journal->last_seq());
  EXPECT_TRUE(s["combine"]["pending"].is_array());
  // The settings are the public view: no key, no proxy, no hub token.
  std::string text = json::dump(s);
  EXPECT_EQ(text.find(seller["golden_key"].get<std::string>()), std::string::npos);
  EXPECT_EQ(text.find("pw-secret"), std::string::npos);
  EXPECT_EQ(text.find(sandbox::HubSim::DEFAULT_TOKEN), std::string::npos);
  EXPECT_EQ(s["settings"]["accounts"][0]["has_key"], true);

  Json light = app->full_state(true);
  EXPECT_TRUE(light["settings"].is_null());
  EXPECT_TRUE(light["manifest"].is_null());
  EXPECT_TRUE(light["combine"]["pending"].is_null());
  EXPECT_EQ(light["manifest_rev"], 1);
  EXPECT_EQ(light["settings_rev"], store->rev());
}

// The large parts of the state are kept serialized between answers: every move of their revision shows at once.
TEST_F(Frame, StateFollowsEveryRevision) {
  Json before = get("/api/state").body;
  EXPECT_EQ(before["combine"]["pending"].size(), 0u);
  EXPECT_TRUE(before["manifest"].is_null());

  store->update_account(aid, {{"name", "Другое имя"}});
  combine->add_pending(aid, {{"id", "ORDX"}, {"title", "Ключ"}}, std::nullopt, "нет товара", true);
  hub_sim.set_manifest({{"client", {{"latest", "9.1.0"}}}, {"packs", Json::array()}});
  hub->load_manifest();

  Json after = get("/api/state").body;
  EXPECT_EQ(after["settings"]["accounts"][0]["name"], "Другое имя");
  EXPECT_GT(after["settings_rev"], before["settings_rev"]);
  ASSERT_EQ(after["combine"]["pending"].size(), 1u);
  EXPECT_EQ(after["combine"]["pending"][0]["order"]["id"], "ORDX");
  EXPECT_EQ(after["combine"]["pending_count"], 1);
  EXPECT_EQ(after["manifest"]["client"]["latest"], "9.1.0");
  // The answer is the document the interface reads in full: the same keys, in the same order, as the light one.
  std::vector<std::string> keys, light_keys;
  for (auto& [k, v] : after.items()) keys.push_back(k);
  Json light = app->full_state(true);
  for (auto& [k, v] : light.items()) light_keys.push_back(k);
  EXPECT_EQ(keys, light_keys);
}

TEST_F(Frame, JournalLimitIsClampedToOneAndTwoThousand) {
  for (int i = 0; i < 2100; ++i) journal->add("info", "запись " + std::to_string(i));
  struct Case {
    std::string query;
    int status;
    size_t count;
  } cases[] = {{"", 200, 400}, {"?limit=0", 200, 1}, {"?limit=-5", 200, 1}, {"?limit=7", 200, 7},
               {"?limit=5000", 200, 2000}, {"?limit=abc", 422, 0}, {"?limit=1.5", 422, 0}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.query);
    Answer a = get("/api/journal" + c.query);
    EXPECT_EQ(a.status, c.status);
    if (c.status != 200) continue;
    ASSERT_EQ(a.body["items"].size(), c.count);
    EXPECT_EQ(a.body["items"].back()["text"], "запись 2099");  // the newest, oldest first
  }
}

TEST_F(Frame, EventsAnswerAtOnceWithTheNewestHundred) {
  int64_t before = journal->last_seq();
  for (int i = 0; i < 150; ++i) journal->add("info", "событие " + std::to_string(i));
  auto t0 = std::chrono::steady_clock::now();
  Answer a = get("/api/events?since=" + std::to_string(before));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  ASSERT_EQ(a.body["items"].size(), 100u);
  EXPECT_EQ(a.body["items"].front()["text"], "событие 50");
  EXPECT_EQ(a.body["items"].back()["text"], "событие 149");
  EXPECT_TRUE(a.body["state"]["settings"].is_null());
  EXPECT_EQ(a.raw.header("content-type").value_or("").rfind("application/json", 0), 0u);

  EXPECT_EQ(get("/api/events?since=x").status, 422);
}

TEST_F(Frame, EventsWakeOnANewEntryAndOtherRequestsGoOnMeanwhile) {
  int64_t last = journal->last_seq();
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    journal->add("warn", "новое");
  });
  http::Client other;
  auto t0 = std::chrono::steady_clock::now();
  std::thread poller([&, last] {
    Answer a = get("/api/events?since=" + std::to_string(last));
    ASSERT_EQ(a.body["items"].size(), 1u);
    EXPECT_EQ(a.body["items"][0]["text"], "новое");
  });
  // While the poll is held, the server answers others.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(other.send(http::ClientRequest::get(url("/api/ping"), {{"X-ZF-Token", token()}})).status, 200);
  poller.join();
  writer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

// The poll is a subscriber of the engine's events: what a worker publishes reaches the held poll with its line.
TEST_F(Frame, EventsAnswerAnEventPublishedWhileHeld) {
  int64_t last = journal->last_seq();
  std::thread publisher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    combine->events().publish(Event::line("order", "Заказ #A1 оплачен"));
  });
  auto t0 = std::chrono::steady_clock::now();
  Answer a = get("/api/events?since=" + std::to_string(last));
  publisher.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));  // well before the poll's time-out
  ASSERT_EQ(a.body["items"].size(), 1u);
  EXPECT_EQ(a.body["items"][0]["text"], "Заказ #A1 оплачен");
  EXPECT_TRUE(a.body["state"]["settings"].is_null());
}

// A setting saved elsewhere (another tab, the review guard's blacklist) writes no journal line: the held poll must
// still answer at once with the new revision, or the interface shows the old settings until the poll's time-out.
TEST_F(Frame, EventsWakeOnASettingsChangeWithoutAJournalEntry) {
  int64_t last = journal->last_seq();
  uint64_t rev = combine->settings_rev();
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(post("/api/settings", {{"poll_seconds", 12}}).status, 200);
  });
  auto t0 = std::chrono::steady_clock::now();
  Answer a = get("/api/events?since=" + std::to_string(last));
  writer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_GT(a.body["state"]["settings_rev"].get<uint64_t>(), rev);
}

TEST_F(Frame, EventsWithNothingNewAnswerAfterTheLastCheck) {
  auto t0 = std::chrono::steady_clock::now();
  Answer a = get("/api/events?since=" + std::to_string(journal->last_seq()));
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(took, 24);
  EXPECT_LT(took, 35);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body["items"], Json::array());
  EXPECT_TRUE(a.body["state"]["settings"].is_null());
  EXPECT_TRUE(a.body["state"]["manifest"].is_null());
  EXPECT_TRUE(a.body["state"]["combine"]["pending"].is_null());
  EXPECT_TRUE(a.body["state"].contains("settings_rev"));
}

TEST_F(Frame, ControlCommands) {
  EXPECT_EQ(post("/api/start").body["ok"], true);
  EXPECT_TRUE(running_worker(aid));
  EXPECT_EQ(post("/api/stop").body["ok"], true);
  EXPECT_FALSE(running_worker(aid));
  EXPECT_EQ(post("/api/show").body["ok"], true);
  EXPECT_EQ(shows.load(), 1);
  EXPECT_EQ(post("/api/quit").body["ok"], true);
  EXPECT_EQ(quits.load(), 1);
  EXPECT_EQ(call("GET", "/api/quit").status, 405);
}

TEST_F(Frame, NonObjectBodyIsRefusedBeforeTheHandler) {
  for (std::string body : {"[1,2]", "\"x\"", "not json", ""}) {
    SCOPED_TRACE(body);
    auto rev = store->rev();
    EXPECT_EQ(call("POST", "/api/settings", body).status, 422);
    EXPECT_EQ(store->rev(), rev);
  }
}

TEST(FrameErrors, EveryFamilyIsTranslatedCentrally) {
  http::Request req;
  req.path = "/api/x";
  struct Case {
    std::exception_ptr error;
    int status;
    std::string code, message;
  } cases[] = {
      {std::make_exception_ptr(HubError("offline", "Нет связи с сервером (connect).", 0)), 502, "offline",
       "Нет связи с сервером (connect)."},
      {std::make_exception_ptr(HubError("ai_budget", "Лимит", 429, Json{{"retry", 30}})), 429, "ai_budget", "Лимит"},
      {std::make_exception_ptr(HubError("no_product", "Товар не найден", 404)), 404, "no_product", "Товар не найден"},
      {std::make_exception_ptr(funpay::Challenge(403, "cf")), 502, "funpay",
       "FunPay попросил подтвердить, что вы человек. Пройдите проверку в браузере и повторите."},
      {std::make_exception_ptr(funpay::SessionExpired("страница без userId")), 502, "funpay",
       "golden_key протух — обновите его во вкладке «Аккаунты»."},
      {std::make_exception_ptr(funpay::NetworkError("timeout", "timeout")), 502, "funpay", "FunPay не ответил: timeout"},
      {std::make_exception_ptr(funpay::FunPayError("отказ")), 502, "funpay", "FunPay не ответил: отказ"},
      {std::make_exception_ptr(http::HttpError(422, "bad_request", "нет")), 422, "bad_request", "нет"},
      {std::make_exception_ptr(platform::KeyStoreUnavailable("keyring locked")), 503, "key_store",
       std::string(platform::KEY_STORE_UNAVAILABLE) + " — keyring locked"},
      {std::make_exception_ptr(std::runtime_error(std::string(300, 'x'))), 500, "internal", std::string(200, 'x')},
      {std::make_exception_ptr(files::DiskFull(ENOSPC, "cannot write config.json.tmp", "config.json")), 507,
       "disk_full", LocalApp::DISK_FULL_MESSAGE},
      {std::make_exception_ptr(std::system_error(ENOSPC, std::generic_category(), "write")), 507, "disk_full",
       LocalApp::DISK_FULL_MESSAGE},
      {std::make_exception_ptr(std::system_error(EDQUOT, std::system_category(), "write")), 507, "disk_full",
       LocalApp::DISK_FULL_MESSAGE},
      {std::make_exception_ptr(std::filesystem::filesystem_error(
           "copy", "/a", "/b", std::make_error_code(std::errc::no_space_on_device))),
       507, "disk_full", LocalApp::DISK_FULL_MESSAGE},
      {std::make_exception_ptr(std::system_error(EACCES, std::generic_category(), "denied")), 500, "internal",
       "denied: " + std::generic_category().message(EACCES)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.code + " " + std::to_string(c.status));
    http::Response r = LocalApp::translate(req, c.error);
    EXPECT_EQ(r.status, c.status);
    Json body = json::parse(r.body).value_or(Json());
    EXPECT_EQ(body["error"]["code"], c.code);
    EXPECT_EQ(body["error"]["message"], c.message);
  }
  Json extra = json::parse(LocalApp::translate(req, cases[1].error).body).value_or(Json());
  EXPECT_EQ(extra["error"]["retry"], 30);
}

// The data directory on a small tmpfs of its own, filled to the last byte when the test says so.
struct FullDisk : ApiFixture {
  bool mounted = false;
  void SetUp() override {
    if (::mount("tmpfs", dir.path.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0)
      GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(errno);
    mounted = true;
    ApiFixture::SetUp();
  }
  void TearDown() override {
    if (!mounted) return;
    ApiFixture::TearDown();
    ::umount2(dir.path.c_str(), MNT_DETACH);
  }
  void fill() {
    std::ofstream filler(dir / "filler", std::ios::binary | std::ios::app);
    for (size_t chunk = 64 * 1024; chunk > 0; chunk /= 2) {
      std::string bytes(chunk, 'f');
      while (filler.write(bytes.data(), static_cast<std::streamsize>(bytes.size())) && filler.flush()) {
      }
      filler.clear();
    }
  }
  void free_space() { std::filesystem::remove(dir / "filler"); }
  size_t disk_full_entries() {
    size_t n = 0;
    for (auto& e : journal->recent(2000))
      if (json::str(e, "text").starts_with(LocalApp::DISK_FULL_MESSAGE)) ++n;
    return n;
  }
};

TEST_F(FullDisk, ASettingsChangeIsRefusedWith507AndJournalledOncePerEpisode) {
  ASSERT_EQ(post("/api/settings", {{"signature", "до"}}).status, 200);
  std::string before = files::read(dir / "config.json").value_or("");
  ASSERT_NE(before.find("\"signature\": \"до\""), std::string::npos);
  fill();
  for (std::string signature : {"первая попытка", "вторая попытка"}) {
    SCOPED_TRACE(signature);
    Answer a = post("/api/settings", {{"signature", signature}});
    EXPECT_EQ(a.status, 507);
    EXPECT_EQ(a.body["error"]["code"], "disk_full");
    EXPECT_EQ(a.body["error"]["message"], "Диск заполнен — изменения не сохранены");
    EXPECT_EQ(files::read(dir / "config.json"), before);  // whole, byte for byte
    EXPECT_FALSE(std::filesystem::exists(dir / "config.json.tmp"));
  }
  EXPECT_EQ(disk_full_entries(), 1u);

  // A save that works ends the episode; the next full disk is told again.
  free_space();
  ASSERT_EQ(post("/api/settings", {{"signature", "после"}}).status, 200);
  EXPECT_NE(files::read(dir / "config.json").value_or("").find("\"signature\": \"после\""), std::string::npos);
  fill();
  EXPECT_EQ(post("/api/settings", {{"signature", "снова"}}).status, 507);
  EXPECT_EQ(disk_full_entries(), 2u);
}

// The interface opens through one-time codes; the clock is the test's.
struct ManualClock : Clock {
  std::atomic<double> t{1'800'000'000};
  double now() const override { return t; }
};

struct Codes : ApiFixture {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  void adjust(LocalApp::Hooks& h) override { h.clock = clock; }
};

TEST_F(Codes, EachCodeOpensTheInterfaceOnceWithinItsLifetime) {
  std::string first = app->open_code(), second = app->open_code(), third = app->open_code();
  EXPECT_NE(first, second);
  EXPECT_GE(first.size(), 22u);
  struct Case {
    std::string what, code;
    double later;  // seconds the clock moves on before the request
    int status;
  } cases[] = {
      {"fresh", first, 0, 303},
      {"used", first, 0, 403},
      {"unknown", "AAAAAAAAAAAAAAAAAAAAAA", 0, 403},
      {"empty", "", 0, 403},
      {"just in time", second, 59, 303},
      {"expired", third, 2, 403},
      {"expired, again", third, 0, 403},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    clock->t = clock->t + c.later;
    Answer a = call("GET", "/?c=" + c.code, std::nullopt, std::nullopt);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.raw.header("cache-control").value_or(""), "no-store");
    if (c.status == 303) {
      EXPECT_EQ(a.raw.header("location").value_or(""), "/?t=" + token());
    } else {
      EXPECT_EQ(a.raw.body.find(token()), std::string::npos);
    }
  }
  // The token itself still opens the interface and the API.
  EXPECT_EQ(call("GET", "/?t=" + token(), std::nullopt, std::nullopt).status, 200);
  EXPECT_EQ(call("GET", "/api/ping?t=" + token(), std::nullopt, std::nullopt).status, 200);
  // A code is no token.
  std::string code = app->open_code();
  EXPECT_EQ(call("GET", "/api/ping?t=" + code, std::nullopt, std::nullopt).status, 403);
}

TEST_F(Codes, OnlyTheNewestCodesAreKept) {
  std::vector<std::string> codes;
  for (size_t i = 0; i < LocalApp::CODES_MAX + 1; ++i) {
    codes.push_back(app->open_code());
    clock->t = clock->t + 1;
  }
  EXPECT_FALSE(app->redeem_code(codes.front()));
  EXPECT_EQ(app->redeem_code(codes.back()), token());
}

// The pages and static files of the ui folder answer without a token.
struct Pages : ApiFixture {
  std::filesystem::path ui;
  void adjust(LocalApp::Hooks& h) override {
    ui = dir / "ui";
    std::filesystem::create_directories(ui / "fonts");
    std::ofstream(ui / "index.html") << "<html>index</html>";
    std::ofstream(ui / "logo.png") << "PNG";
    std::ofstream(ui / "app.js") << "js";
    std::ofstream(ui / "fonts" / "a.woff2") << "font";
    std::ofstream(dir / "config.secret") << "outside";
    h.ui_dir = ui;
  }
};

TEST_F(Pages, ServedWithoutToken) {
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {{"/", 200, "<html>index</html>"},   {"/logo.png", 200, "PNG"},
               {"/ui/app.js", 200, "js"},          {"/fonts/a.woff2", 200, "font"},
               {"/ui/missing.js", 404, ""},        {"/ui/../config.secret", 404, ""},
               {"/ui/%2e%2e/config.secret", 404, ""}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    Answer a = call("GET", c.path, std::nullopt, std::nullopt);
    EXPECT_EQ(a.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(a.raw.body, c.body);
    }
  }
  EXPECT_EQ(call("GET", "/", std::nullopt, std::nullopt).raw.header("cache-control").value_or(""), "no-store");
}

TEST_F(Frame, WithoutUiFolderTheStartPageCarriesNoToken) {
  Answer a = call("GET", "/", std::nullopt, std::nullopt);
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.raw.body.find("Zelvar FunPay"), std::string::npos);
  EXPECT_EQ(a.raw.body.find(token()), std::string::npos);
  EXPECT_EQ(a.raw.header("cache-control").value_or(""), "no-store");
  EXPECT_EQ(call("GET", "/logo.png", std::nullopt, std::nullopt).status, 404);
}

}  // namespace
}  // namespace zf::testing
