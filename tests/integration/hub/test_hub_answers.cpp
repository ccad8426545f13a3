// HubClient against a real loopback HTTP peer that answers whatever each case needs, including answers a sound hub
// would never give (non-JSON errors, stalls).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/version.h"
#include "hub/hub_client.h"
#include "tests/unit/http_client/mini_server.h"

using zf::HubCall;
using zf::HubClient;
using zf::HubError;
using zf::Json;
using zf::testing::MiniReply;
using zf::testing::MiniRequest;
using zf::testing::MiniServer;

namespace {

// The content type says JSON even when the body is not, so the client can find a bad body only by
// parsing it.
MiniReply answer(int status, std::string body, double delay = 0) {
  MiniReply r;
  r.status = status;
  r.body = std::move(body);
  r.delay = delay;
  r.headers = {{"Content-Type", "application/json"}};
  return r;
}

// The token is captured by value because the client keeps calling the lambda after this function
// has returned.
std::unique_ptr<HubClient> client_for(const std::string& base, std::string token = "tok-1", double timeout = 5) {
  zf::http::ClientOptions o;
  o.timeout = timeout;
  return std::make_unique<HubClient>([token] { return token; }, base, o);
}

}  // namespace

TEST(HubAnswers, FailuresBecomeOneErrorForm) {
  // Matches full targets while the cases pass only the last part, so each case also checks that
  // the client puts /api/v1 in front. An unlisted target gets the good answer.
  MiniServer srv([](const MiniRequest& q) {
    if (q.target == "/api/v1/plain500") return answer(500, "<html>Internal error</html>");
    if (q.target == "/api/v1/json404") return answer(404, R"({"detail":"nope"})");
    if (q.target == "/api/v1/coded") return answer(409, R"({"error":{"code":"stock_empty","message":"Нет товара"},"left":0})");
    if (q.target == "/api/v1/unauth") return answer(401, R"({"error":{"code":"bad_token","message":"Токен устарел"}})");
    if (q.target == "/api/v1/oddlist") return answer(502, R"([1,2])");
    if (q.target == "/api/v1/slow") return answer(200, "{}", 3);
    if (q.target == "/api/v1/nonjson200") return answer(200, "OK");
    return answer(200, R"({"ok":true})");
  });
  // The short time-out is what makes /slow fail, since its answer is held back for longer than
  // this.
  auto hub = client_for(srv.url(""), "tok-1", 0.5);
  struct Case {
    std::string path, code, message;
    int status;
    // What is left of the answer's object once "error" is taken out: /coded keeps {"left":0}.
    // Without an "error" block the whole object stays, as in /json404, and the code is built from
    // the status. The array of /oddlist is valid JSON, so it gives http_502 with nothing extra and
    // not bad_response.
    Json extra;
  } cases[] = {
      {"/plain500", "bad_response", "Сервер вернул не JSON (HTTP 500).", 500, Json::object()},
      {"/nonjson200", "bad_response", "Сервер вернул не JSON (HTTP 200).", 200, Json::object()},
      {"/json404", "http_404", "Ошибка сервера", 404, {{"detail", "nope"}}},
      {"/coded", "stock_empty", "Нет товара", 409, {{"left", 0}}},
      {"/unauth", "bad_token", "Токен устарел", 401, Json::object()},
      {"/oddlist", "http_502", "Ошибка сервера", 502, Json::object()},
      {"/slow", "offline", "Сервер не ответил вовремя.", 0, Json::object()},
  };
  for (auto& c : cases) {
    try {
      hub->_call("GET", c.path);
      ADD_FAILURE() << c.path << ": no error";
    } catch (const HubError& e) {
      EXPECT_EQ(e.code(), c.code) << c.path;
      EXPECT_EQ(e.message(), c.message) << c.path;
      EXPECT_STREQ(e.what(), c.message.c_str()) << c.path;
      EXPECT_EQ(e.status(), c.status) << c.path;
      EXPECT_EQ(e.extra(), c.extra) << c.path;
    }
  }
  // The same client still works after all the failures, the time-out included.
  EXPECT_EQ(hub->_call("GET", "/fine"), Json({{"ok", true}}));
  auto seen = srv.last();
  EXPECT_EQ(seen.header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(seen.header("User-Agent"), std::string("ZelvarFunPay/") + zf::APP_VERSION);
}

// An empty token and a token reader that throws must look the same to the caller: no_session with
// status 401. That status is made by the client itself, as the request count of zero shows.
TEST(HubAnswers, NoTokenMeansNoTraffic) {
  MiniServer srv([](const MiniRequest&) { return answer(200, "{}"); });
  std::atomic<int> reads{0};
  HubClient hub([&] { ++reads; return std::string(); }, srv.url(""));
  HubClient throwing([]() -> std::string { throw std::runtime_error("cannot unseal"); }, srv.url(""));
  for (HubClient* h : {&hub, &throwing}) {
    try {
      h->load_manifest();
      ADD_FAILURE() << "no error";
    } catch (const HubError& e) {
      EXPECT_EQ(e.code(), "no_session");
      EXPECT_EQ(e.status(), 401);
      EXPECT_FALSE(e.message().empty());
    }
  }
  // Checked before the heartbeat below, which may ask for the token again. One operation reads it
  // once.
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(srv.request_count(), 0u);
  EXPECT_EQ(hub.manifest_rev(), 0);
  EXPECT_FALSE(hub.heartbeat(Json::object()));  // swallowed
}

// The port has no listener, so the connection fails before any HTTP. Status 0 marks that no answer
// came, and the kind of failure appears in brackets in the message.
TEST(HubAnswers, UnreachableHubIsOfflineWithTheFailureKind) {
  auto hub = client_for("http://127.0.0.1:" + std::to_string(zf::testing::closed_port()));
  try {
    hub->recent();
    ADD_FAILURE() << "no error";
  } catch (const HubError& e) {
    EXPECT_EQ(e.code(), "offline");
    EXPECT_EQ(e.message(), "Нет связи с сервером (connect).");
    EXPECT_EQ(e.status(), 0);
  }
  // A heartbeat reports failure by its result and does not throw, unlike the other operations.
  EXPECT_FALSE(hub->heartbeat(Json{{"orders", 1}}));
}

TEST(HubAnswers, OperationsSendWhatTheHubExpects) {
  Json recent_answer = Json::object();
  // The handler reads recent_answer by reference, so the test can change the answer between calls.
  // This works because each call waits for its answer before the variable is touched again.
  MiniServer srv([&](const MiniRequest& q) {
    if (q.target == "/api/v1/fulfillment/recent") return answer(200, zf::json::dump(recent_answer));
    return answer(200, R"({"ok":true,"asset":{"id":7,"name":"a.txt"}})");
  });
  auto hub = client_for(srv.url("/"));  // a trailing "/" of the base is dropped

  // An answer without "items" gives an empty list, just like one whose list is empty.
  EXPECT_EQ(hub->recent(), Json::array());
  recent_answer = {{"items", Json::array()}};
  EXPECT_EQ(hub->recent(), Json::array());
  recent_answer = {{"items", {{{"id", 1}}}}};
  EXPECT_EQ(hub->recent(), Json::parse(R"([{"id":1}])"));
  EXPECT_EQ(srv.last().target, "/api/v1/fulfillment/recent");

  // The text is cut, not refused: 4100 characters go in and 4000 are sent.
  hub->issue_asset(12, "ABCD1234", std::string(4100, 'x'));
  auto q = srv.last();
  EXPECT_EQ(q.method, "POST");
  EXPECT_EQ(q.target, "/api/v1/fulfillment/issue");
  Json body = Json::parse(q.body);
  EXPECT_EQ(body["asset_id"], 12);
  EXPECT_EQ(body["order_id"], "ABCD1234");
  EXPECT_EQ(body["text"].get<std::string>().size(), 4000u);

  hub->reissue(33);
  EXPECT_EQ(Json::parse(srv.last().body), Json({{"fulfillment_id", 33}}));

  hub->delete_asset(7);
  EXPECT_EQ(srv.last().method, "DELETE");
  EXPECT_EQ(srv.last().target, "/api/v1/fulfillment/assets/7");

  // With an empty name, the file name is sent in the "name" field too. It stands in both places as
  // plain UTF-8, without escapes.
  Json up = hub->upload("ключ.txt", "DATA", "");
  EXPECT_EQ(up["asset"]["id"], 7);
  q = srv.last();
  EXPECT_EQ(q.target, "/api/v1/fulfillment/upload");
  EXPECT_NE(q.body.find("name=\"file\"; filename=\"ключ.txt\"\r\nContent-Type: application/octet-stream\r\n\r\nDATA"),
            std::string::npos);
  EXPECT_NE(q.body.find("name=\"name\"\r\n\r\nключ.txt"), std::string::npos);

  // Ten entries, of which the last eight are sent. The first one left is therefore i = 2: its
  // author "someone" becomes "buyer", and its 350 letters 'c' are cut to 300. The last is i = 9,
  // which is odd and so stays "seller".
  Json history = Json::array();
  for (int i = 0; i < 10; ++i)
    history.push_back({{"author", i % 2 ? "seller" : "someone"}, {"text", std::string(350, 'a' + i)}});
  // The message and the notes have separate limits, 2000 and 4000. A lot given as a plain string
  // does not get through: the body carries an empty one.
  hub->ai_reply({{"message", std::string(2100, 'm')}, {"buyer", "Покупатель"}, {"chat_key", "555"},
                 {"notes", std::string(5000, 'n')}, {"lot", "ignored"}, {"history", history}});
  body = Json::parse(srv.last().body);
  EXPECT_EQ(body["message"].get<std::string>().size(), 2000u);
  EXPECT_EQ(body["notes"].get<std::string>().size(), 4000u);
  EXPECT_EQ(body["lot"], "");
  ASSERT_EQ(body["history"].size(), 8u);
  EXPECT_EQ(body["history"][0], Json({{"author", "buyer"}, {"text", std::string(300, 'c')}}));
  EXPECT_EQ(body["history"][7]["author"], "seller");

  // Nine stars are lowered to 5 and the lot is cut from 250 to 200. Notes were not given, yet the
  // field is still sent, as an empty string.
  hub->ai_review({{"stars", 9}, {"review", "Ок"}, {"buyer", "b"}, {"lot", std::string(250, 'l')}});
  body = Json::parse(srv.last().body);
  EXPECT_EQ(body["stars"], 5);
  EXPECT_EQ(body["lot"].get<std::string>().size(), 200u);
  EXPECT_EQ(body["notes"], "");

  // Fifteen fields go in and 12 are sent. The kind defaults to "lot" and a missing category is
  // sent empty.
  Json fields = Json::array();
  for (int i = 0; i < 15; ++i) fields.push_back("f" + std::to_string(i));
  hub->assist({{"brief", "Аккаунт"}, {"game", "Dota 2"}, {"fields", fields}});
  body = Json::parse(srv.last().body);
  EXPECT_EQ(body["kind"], "lot");
  EXPECT_EQ(body["fields"].size(), 12u);
  EXPECT_EQ(body["category"], "");

  // The caller's numbers are placed under "stats" and the client adds the version. The ASSERT
  // stops the test if nothing was delivered, since the last request would then be an older one.
  ASSERT_TRUE(hub->heartbeat({{"delivered", 3}}));
  EXPECT_EQ(Json::parse(srv.last().body), Json({{"version", zf::APP_VERSION}, {"stats", {{"delivered", 3}}}}));
}

// Readers on other threads take the manifest as a whole: never a mixture of two loads.
TEST(HubAnswers, ManifestReplacementIsSeenWhole) {
  std::atomic<int> served{0};
  MiniServer srv([&](const MiniRequest&) {
    // Each answer carries its own number in three places: the top, every pack and the client
    // block. A reader that saw parts of two loads would find them unequal, and 200 packs give such
    // a mix plenty of room to show.
    int n = ++served;
    Json packs = Json::array();
    for (int i = 0; i < 200; ++i) packs.push_back({{"rev", n}, {"title", "пак " + std::to_string(i)}});
    return answer(200, zf::json::dump(Json{{"rev", n}, {"packs", packs}, {"client", {{"latest", "2.1." + std::to_string(n)}}}}));
  });
  auto hub = client_for(srv.url(""));
  constexpr int LOADS = 40;
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0}, reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&] {
      while (!done) {
        // Taken once per turn, and all checks use this one value. Asking the client again for each
        // part could return a newer load and count a false mixture.
        auto m = hub->manifest();
        // Nothing is there until the first load has finished, so early turns are skipped and not
        // counted as reads.
        if (!m) continue;
        ++reads;
        int rev = (*m)["rev"];
        for (auto& p : (*m)["packs"])
          if (p["rev"] != rev) ++mixed;
        if ((*m)["client"]["latest"] != "2.1." + std::to_string(rev)) ++mixed;
      }
    });
  for (int i = 0; i < LOADS; ++i) hub->load_manifest();
  done = true;
  // The readers use the client and the counters by reference, so they must end before the results
  // are judged and before those variables go away.
  for (auto& t : readers) t.join();
  EXPECT_EQ(mixed, 0);
  // Guards against an empty success: without a single read, zero mixtures would prove nothing.
  EXPECT_GT(reads, 0);
  // Numbering starts at 1 and each load makes one request, so the last of 40 loads carries 40 and
  // the version is "2.1.40".
  EXPECT_EQ(hub->manifest_rev(), LOADS);
  EXPECT_EQ((*hub->manifest())["rev"], LOADS);
  EXPECT_EQ(hub->client_block()["latest"], "2.1." + std::to_string(LOADS));
  EXPECT_TRUE(hub->status()["has_manifest"]);
}
