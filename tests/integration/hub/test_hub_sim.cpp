// HubClient against the sandbox's hub simulation over real HTTP on loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/http/client.h"
#include "base/ids.h"
#include "hub/hub_client.h"
#include "sandbox/hub_sim.h"
#include "sandbox/sandbox.h"

using zf::HubCall;
using zf::HubClient;
using zf::HubError;
using zf::Json;
using zf::sandbox::HubSim;
using namespace std::chrono_literals;

namespace {

// Runs a HubClient against a simulated hub that the sandbox serves over HTTP on loopback. SetUp
// mounts the simulation's routes, starts the server and then builds a client with the default
// token. A test either scripts sim_ directly or posts to its /_control/hub routes, calls the
// client, and checks both the client's result and what the simulation recorded. Calls that should
// fail go through error_of, which turns the thrown HubError into a value to inspect.
class HubSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox_.mount([this](zf::http::Router& r) { sim_.mount(r); });
    sandbox_.start();
    hub_ = make_client(HubSim::DEFAULT_TOKEN);
  }
  std::unique_ptr<HubClient> make_client(std::string token, double timeout = 5) {
    zf::http::ClientOptions o;
    o.timeout = timeout;
    // The token callback keeps its own copy, so a client goes on sending the token it was made
    // with. The base ends in a slash while paths such as /client/pult begin with one, so joining
    // the two is exercised by these requests as well.
    return std::make_unique<HubClient>([token] { return token; }, sandbox_.base() + "/", o);
  }
  // Runs fn and returns the HubError it raised.
  static HubError error_of(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const HubError& e) {
      return e;
    }
    // The code "none" makes the caller's comparison fail when fn raised nothing. Exceptions of
    // other types are not caught here and reach gtest.
    return HubError("none", "no error");
  }

  // Declared before sandbox_ and therefore destroyed after it: the mounted routes reach this
  // object, so it has to outlive the server.
  HubSim sim_;
  zf::sandbox::Sandbox sandbox_;
  std::unique_ptr<HubClient> hub_;
};

}  // namespace

TEST_F(HubSimTest, WrongTokenIsRefusedInTheHubsErrorForm) {
  auto stranger = make_client("not-the-token");
  HubError e = error_of([&] { stranger->load_manifest(); });
  EXPECT_EQ(e.code(), "unauthorized");
  EXPECT_EQ(e.status(), 401);
  EXPECT_FALSE(e.message().empty());
  // A refused load leaves the revision at its starting 0.
  EXPECT_EQ(stranger->manifest_rev(), 0);

  EXPECT_FALSE(make_client("")->heartbeat(Json::object()));  // no_session, swallowed, nothing sent
  // Unlike load_manifest, heartbeat turns the refusal into false instead of throwing, and the
  // simulation records nothing for a refused token.
  EXPECT_FALSE(stranger->heartbeat(Json::object()));
  EXPECT_TRUE(sim_.heartbeats().empty());
}

TEST_F(HubSimTest, ManifestHeartbeatAndCrash) {
  Json m = hub_->load_manifest();
  EXPECT_GE(m["packs"].size(), 1u);
  EXPECT_EQ(hub_->manifest_rev(), 1);
  EXPECT_EQ(hub_->client_block()["latest"], "2.1.0");
  EXPECT_FALSE(hub_->client_block()["update_available"]);

  std::string archive = zf::ids::random_bytes(1000);
  // Publishing an archive raises the manifest revision from 1 to 2. The client is checked after
  // loading the manifest again, and 2.1.1 then counts as an update where 2.1.0 did not.
  sim_.set_archive(archive, "2.1.1");
  hub_->load_manifest();
  Json block = hub_->client_block();
  EXPECT_EQ(hub_->manifest_rev(), 2);
  EXPECT_TRUE(block["update_available"]);
  EXPECT_EQ(block["sha256"], zf::ids::sha256_hex(archive));
  EXPECT_EQ(block["download_url"], sandbox_.base() + HubSim::ARCHIVE_PATH);

  ASSERT_TRUE(hub_->heartbeat({{"orders", 2}}));
  // ASSERT rather than EXPECT, because the next line indexes element 0 and must not run on an
  // empty list.
  ASSERT_EQ(sim_.heartbeats().size(), 1u);
  EXPECT_EQ(sim_.heartbeats()[0]["stats"]["orders"], 2);

  hub_->crash({{"where", "main"}, {"message", "x: y"}});
  ASSERT_EQ(sim_.crashes().size(), 1u);
  EXPECT_EQ(sim_.crashes()[0]["where"], "main");
}

TEST_F(HubSimTest, FilesAreIssuedOncePerOrderAndRepeatsAreCached) {
  Json up = hub_->upload("ключи.txt", "AAAA-BBBB", "text/plain");
  int64_t asset = up["asset"]["id"];
  EXPECT_EQ(up["asset"]["name"], "ключи.txt");
  EXPECT_EQ(hub_->assets()["items"].size(), 1u);

  Json first = hub_->issue_asset(asset, "ORD12345", "Ваш файл");
  EXPECT_EQ(first["cached"], false);
  ASSERT_EQ(first["deliverable"]["files"].size(), 1u);
  Json file = first["deliverable"]["files"][0];
  EXPECT_EQ(file["name"], "ключи.txt");
  zf::http::Client plain;
  // The file link is opened by a plain client that was given no hub token, so the URL alone has to
  // be enough.
  EXPECT_EQ(plain.send(zf::http::ClientRequest::get(file["url"])).body, "AAAA-BBBB");

  // The same asset and order give back the first fulfillment, marked as cached; the next call,
  // with another order, issues anew.
  Json again = hub_->issue_asset(asset, "ORD12345", "Ваш файл");
  EXPECT_EQ(again["cached"], true);
  EXPECT_EQ(again["fulfillment_id"], first["fulfillment_id"]);
  EXPECT_EQ(hub_->issue_asset(asset, "ORD99999", "")["cached"], false);

  Json recent = hub_->recent();
  // Three issue calls leave two entries, since the cached repeat adds none.
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0]["order_id"], "ORD99999");  // newest first
  // value() falls back to false, so a reply without "ok" fails the check instead of throwing.
  EXPECT_EQ(hub_->reissue(first["fulfillment_id"]).value("ok", false), true);
  EXPECT_EQ(error_of([&] { hub_->reissue(999); }).code(), "not_found");

  hub_->delete_asset(asset);
  EXPECT_TRUE(hub_->assets()["items"].empty());
  // An order not used before, so no earlier issue can answer in place of the deleted asset.
  HubError gone = error_of([&] { hub_->issue_asset(asset, "ORD77777", ""); });
  EXPECT_EQ(gone.code(), "no_asset");
  EXPECT_EQ(gone.status(), 404);
  EXPECT_EQ(gone.extra(), Json({{"asset_id", asset}}));
  EXPECT_EQ(error_of([&] { hub_->delete_asset(asset); }).status(), 404);
}

TEST_F(HubSimTest, AiAnswersAndPauseCodes) {
  // Queued replies are used up in order, one per ai_reply call. With two queued, the third call
  // gets the simulation's default, confident answer.
  sim_.push_ai_reply({{"confident", false}, {"reply", ""}, {"reason", "не знаю цену"}});
  sim_.push_ai_reply({{"error", "ai_day_limit"}});
  Json a = hub_->ai_reply({{"message", "Сколько стоит?"}, {"buyer", "Петя"}});
  EXPECT_EQ(a["confident"], false);
  EXPECT_EQ(a["reason"], "не знаю цену");
  HubError paused = error_of([&] { hub_->ai_reply({{"message", "Ау"}}); });
  EXPECT_EQ(paused.code(), "ai_day_limit");
  EXPECT_TRUE(HubClient::ai_paused(paused.code()));
  EXPECT_EQ(hub_->ai_reply({{"message", "Привет"}})["confident"], true);

  sim_.set_ai_review_reply("Спасибо!");
  EXPECT_EQ(hub_->ai_review({{"stars", 5}, {"review", "Супер"}})["reply"], "Спасибо!");
  EXPECT_EQ(hub_->assist({{"brief", "Аккаунт"}})["ok"], true);
  auto asked = sim_.ai_requests();
  // Three ai_reply calls, one ai_review and one assist make five; the call answered with
  // ai_day_limit is recorded too.
  ASSERT_EQ(asked.size(), 5u);
  EXPECT_EQ(asked[0]["body"]["buyer"], "Петя");
  EXPECT_EQ(asked[4]["endpoint"], "assist");
}

// The edge cases of the answer rules, scripted on the simulated hub.
TEST_F(HubSimTest, ScriptedAnswersFollowTheAnswerRules) {
  // The four answers for /fulfillment/recent are consumed in this order, one per recent() call
  // below, so adding or moving a call shifts the expectations after it.
  sim_.push_answer("GET", "/fulfillment/recent", 500, "<h1>Internal Server Error</h1>");
  sim_.push_answer("GET", "/fulfillment/recent", 404, R"({"detail":"Not Found"})");
  sim_.push_answer("GET", "/fulfillment/recent", 402,
                   R"({"error":{"code":"no_money","message":"Пополните баланс"},"balance":-5})");
  sim_.push_answer("GET", "/fulfillment/recent", 200, R"({"note":"no items here"})");
  sim_.push_answer("GET", "/fulfillment/assets", 200, "{}", 1500);

  HubError e = error_of([&] { hub_->recent(); });
  EXPECT_EQ(e.code(), "bad_response");
  EXPECT_EQ(e.message(), "Сервер вернул не JSON (HTTP 500).");
  EXPECT_EQ(e.status(), 500);

  e = error_of([&] { hub_->recent(); });
  // Valid JSON without an "error" object: the code is built from the HTTP status and the message
  // is a general one.
  EXPECT_EQ(e.code(), "http_404");
  EXPECT_EQ(e.message(), "Ошибка сервера");
  EXPECT_EQ(e.status(), 404);

  e = error_of([&] { hub_->recent(); });
  EXPECT_EQ(e.code(), "no_money");
  EXPECT_EQ(e.message(), "Пополните баланс");
  EXPECT_EQ(e.status(), 402);
  // Fields that stand beside "error" in the body end up in extra().
  EXPECT_EQ(e.extra(), Json({{"balance", -5}}));

  // A successful answer without "items" reads as an empty list, not as an error.
  EXPECT_EQ(hub_->recent(), Json::array());

  // The 0.4 s timeout runs out well before the scripted 1500 ms delay. No HTTP answer arrives,
  // hence status 0.
  auto impatient = make_client(HubSim::DEFAULT_TOKEN, 0.4);
  e = error_of([&] { impatient->assets(); });
  EXPECT_EQ(e.code(), "offline");
  EXPECT_EQ(e.message(), "Сервер не ответил вовремя.");
  EXPECT_EQ(e.status(), 0);
}

TEST_F(HubSimTest, RemoteExchangeIsHeldUntilACommandArrives) {
  // Without commands a short wait ends empty.
  Json r = hub_->_call("POST", "/client/pult", HubCall::of({{"events", Json::array()}, {"wait", 0.3}}));
  EXPECT_EQ(r["commands"], Json::array());
  EXPECT_EQ(r["linked"], true);

  // The command is pushed about 300 ms later, while the exchange below may wait up to 10 s. The
  // jthread joins when the test's scope ends, so it cannot outlive the fixture it captures.
  std::jthread later([this] {
    std::this_thread::sleep_for(300ms);
    sim_.push_command({{"kind", "pause"}});
  });
  r = hub_->_call("POST", "/client/pult",
                  HubCall::of({{"events", {{{"kind", "order"}, {"data", {{"order", "A1"}}}}}}, {"wait", 10.0}}));
  ASSERT_EQ(r["commands"].size(), 1u);
  EXPECT_EQ(r["commands"][0]["kind"], "pause");
  int64_t id = r["commands"][0]["id"];
  EXPECT_GT(id, 0);
  hub_->_call("POST", "/client/pult/ack", HubCall::of({{"id", id}, {"ok", true}, {"result", "остановлено аккаунтов: 1"}}));
  ASSERT_EQ(sim_.pult_acks().size(), 1u);
  EXPECT_EQ(sim_.pult_acks()[0]["id"], id);
  // Index 1 is the second exchange; the first one carried no events.
  EXPECT_EQ(sim_.pult_requests()[1]["events"][0]["kind"], "order");
}

TEST_F(HubSimTest, UpdateArchiveResumesWithRange) {
  std::string archive = zf::ids::random_bytes(300000);
  sim_.set_archive(archive, "2.2.0");
  auto dir = std::filesystem::temp_directory_path() / ("zf-hubsim-" + zf::ids::random_hex(8));
  std::filesystem::create_directories(dir);
  auto part = dir / "update.zip.part";
  zf::http::Client c;
  std::string url = sandbox_.base() + HubSim::ARCHIVE_PATH;

  zf::files::atomic_write(part, archive.substr(0, 100000));
  // The last argument is the offset to resume from. With 100000 of 300000 bytes on disk the hub
  // sends bytes 100000 to 299999, and they are appended to the part.
  auto r = c.download(zf::http::ClientRequest::get(url), part, 100000);
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.header("content-range").value_or(""), "bytes 100000-299999/300000");
  EXPECT_EQ(zf::files::read(part), archive);

  // Starting at the full size leaves nothing to send. The 416 answer's body must not be written
  // into the finished file.
  r = c.download(zf::http::ClientRequest::get(url), part, 300000);
  EXPECT_EQ(r.status, 416);
  EXPECT_EQ(zf::files::read(part), archive);

  sim_.set_ignore_range(true);
  zf::files::atomic_write(part, "garbage");
  // The hub now ignores the range and sends everything with 200, so the 7 bytes of "garbage" must
  // be replaced, not appended to.
  r = c.download(zf::http::ClientRequest::get(url), part, 7);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(zf::files::read(part), archive);
  std::filesystem::remove_all(dir);
}

TEST_F(HubSimTest, ControlRoutesScriptTheHub) {
  zf::http::Client c;
  auto post = [&](const std::string& path, const Json& body) {
    auto r = c.send(zf::http::ClientRequest::json("POST", sandbox_.base() + "/_control/hub" + path, body));
    // EXPECT is needed here, as gtest's ASSERT macros work only in functions returning void.
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    return Json::parse(r.body);
  };
  post("/answer", {{"method", "POST"}, {"path", "/client/heartbeat"}, {"status", 503}, {"body", "down"}});
  EXPECT_FALSE(hub_->heartbeat(Json::object()));
  post("/command", {{"kind", "resume"}});
  Json r = hub_->_call("POST", "/client/pult", HubCall::of({{"events", Json::array()}, {"wait", 0.0}}));
  EXPECT_EQ(r["commands"][0]["kind"], "resume");
  post("/linked", {{"linked", false}});
  post("/token", {{"token", "new-token"}});
  // hub_ still sends the default token, which the hub has just stopped accepting.
  EXPECT_EQ(error_of([&] { hub_->assets(); }).status(), 401);
  EXPECT_EQ(make_client("new-token")->_call("POST", "/client/pult", HubCall::of({{"wait", 0}}))["linked"], false);
  Json st = Json::parse(c.send(zf::http::ClientRequest::get(sandbox_.base() + "/_control/hub/state")).body);
  // One exchange came from hub_ and one from the client with the new token.
  EXPECT_EQ(st["pult_requests"].size(), 2u);
  EXPECT_EQ(st["linked"], false);
  // Sent without the post helper, which expects 200.
  auto bad = c.send(zf::http::ClientRequest::json("POST", sandbox_.base() + "/_control/hub/answer", {{"path", "x"}}));
  EXPECT_EQ(bad.status, 400);
}
