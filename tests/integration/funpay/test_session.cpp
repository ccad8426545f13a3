// The session against the sandbox: how every kind of answer is classified, logging in, the shape of requests,
// cookies and charsets.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <set>

#include "base/text.h"

#include "funpay/decode.h"
#include "funpay/session.h"
#include "tests/integration/funpay/fixture.h"

namespace zf::funpay {
namespace {

using testing::SandboxTest;
using testing::fast;

// What a request came with, as the server saw it.
Json _echo(const http::Request& q) {
  // Header names are lowercased so tests can look them up by one spelling. A header sent twice
  // keeps its last value, because each assignment overwrites the one before.
  Json headers = Json::object();
  for (auto& [k, v] : q.headers.items()) headers[utf8::lower(k)] = v;
  // An array of pairs rather than an object, so that repeated names and their order survive:
  // node_ids[] sent twice gives two entries. It stays empty for a GET or a body of another media
  // type.
  Json form = Json::array();
  if (q.method == "POST" && q.media_type() == "application/x-www-form-urlencoded") {
    // The parsed form is kept in a variable of its own so that it lives for the whole loop over
    // its items.
    http::Params fields = q.form();
    for (auto& [k, v] : fields.items()) form.push_back({k, v});
  }
  return {{"method", q.method}, {"target", q.target}, {"headers", headers}, {"body", q.body}, {"form", form}};
}

// Adds routes under /t/ whose answers the tests control exactly, next to the sandbox's own pages.
// The tests for faults use the sandbox pages, and those for headers, redirects, cookies and
// charsets use these.
class SessionTest : public SandboxTest {
 protected:
  void mount(http::Router& r) override {
    r.get("/t/echo", [](http::Request& q) -> http::Reply { return http::Response::json(_echo(q)); });
    r.post("/t/echo", [](http::Request& q) -> http::Reply { return http::Response::json(_echo(q)); });
    // A target starting with "/" is made absolute with the sandbox's base, and the status is 302
    // unless the query names another. The body "moved" shows up in a test when the client hands
    // back the redirect's own answer instead of following it.
    r.get("/t/redirect", [this](http::Request& q) -> http::Reply {
      std::string to = q.query_value("to");
      if (to.starts_with("/")) to = base() + to;
      http::Response resp = http::Response::redirect(to, std::stoi(q.query_value("status", "302")));
      resp.body = "moved";
      return resp;
    });
    r.get("/t/cookie", [](http::Request&) -> http::Reply {
      return http::Response::text("ok").set_cookie("PHPSESSID=abc123; Path=/; HttpOnly");
    });
    r.get("/t/cp1251", [](http::Request&) -> http::Reply {
      http::Response resp = http::Response::text("\xCF\xF0\xE8\xE2\xE5\xF2 \xB8\xEB\xEA\xE0");  // "Привет ёлка"
      // The quotes and the mixed case are deliberate: the client has to strip the first and ignore
      // the second to pick the right decoder.
      resp.headers.set("Content-Type", "text/html; charset=\"Windows-1251\"");
      return resp;
    });
    r.get("/t/badutf8", [](http::Request&) -> http::Reply { return http::Response::text("ok\xFF\xFEok"); });
    // Valid JSON that is not an object. The same answer counts as a challenge for the runner, but
    // post_json turns it into an empty object.
    r.get("/t/array", [](http::Request&) -> http::Reply { return http::Response::json(Json::array({1, 2})); });
    r.post("/t/array", [](http::Request&) -> http::Reply { return http::Response::json(Json::array({1, 2})); });
  }
};

// Every row of the classification table: which error (or none) each kind of answer gives.
TEST_F(SessionTest, ClassifiesEveryKindOfAnswer) {
  // BODY means the call returns normally; each of the others stands for one exception class,
  // caught separately below.
  enum Want { BODY, EXPIRED, CHALLENGE, NETWORK };
  struct Case {
    const char* name;
    Json fault;  // null: none
    std::string verb;  // get, post_form, post_json, runner
    std::string path;
    Want want;
    // Compared only for CHALLENGE rows; the other rows leave it unchecked, whatever they hold.
    int status = 0;
    std::string text;  // body for BODY, hint for CHALLENGE, message otherwise
    // Compared only for NETWORK rows, where it tells failures of the same class apart, such as
    // "http" and "timeout".
    std::string kind = "";
  };
  // The path in a fault selects the requests it hits, so it can be shorter than the path called:
  // "/api/" covers /api/orders/get. Redirect targets are encoded once more than they appear:
  // %3Fnext%3D%252Fchat%252F reaches the route as ?next=%2Fchat%2F, so the login address is tested
  // with a query of its own. A 303 to the login page is a plain body, unlike a 301 or 302.
  std::vector<Case> cases = {
      {"403 plain", {{"kind", "status"}, {"status", 403}, {"path", "/chat/"}}, "get", "/chat/", CHALLENGE, 403, ""},
      {"403 cloudflare", {{"kind", "status"}, {"status", 403}, {"cf", true}, {"path", "/chat/"}}, "get", "/chat/",
       CHALLENGE, 403, "cloudflare"},
      {"429 plain", {{"kind", "status"}, {"status", 429}, {"path", "/chat/"}}, "post_form", "/chat/", CHALLENGE, 429,
       ""},
      {"429 cloudflare", {{"kind", "status"}, {"status", 429}, {"cf", true}, {"path", "/chat/"}}, "get", "/chat/",
       CHALLENGE, 429, "cloudflare"},
      {"503 plain", {{"kind", "status"}, {"status", 503}, {"path", "/"}}, "get", "/", CHALLENGE, 503, ""},
      {"503 cloudflare", {{"kind", "status"}, {"status", 503}, {"cf", true}, {"path", "/"}}, "get", "/", CHALLENGE,
       503, "cloudflare"},
      {"503 on json", {{"kind", "status"}, {"status", 503}, {"path", "/api/"}}, "post_json", "/api/orders/get",
       CHALLENGE, 503, ""},
      {"html for json", {{"kind", "html"}, {"path", "/api/"}}, "post_json", "/api/orders/get", CHALLENGE, 200,
       "/api/orders/get вернул не JSON"},
      {"html for runner", {{"kind", "html"}, {"path", "/runner/"}}, "runner", "/runner/", CHALLENGE, 200,
       "runner вернул не JSON"},
      {"runner array", nullptr, "runner", "/t/array", CHALLENGE, 200, "runner: неожиданный ответ"},
      {"json array", nullptr, "post_json", "/t/array", BODY, 200, "{}"},
      {"302 to login with query", nullptr, "get", "/t/redirect?to=/account/login%3Fnext%3D%252Fchat%252F", EXPIRED,
       0, "редирект на вход"},
      {"301 to login", nullptr, "get", "/t/redirect?status=301&to=/account/login", EXPIRED, 0, "редирект на вход"},
      {"login fault", {{"kind", "login"}, {"path", "/chat/"}}, "get", "/chat/", EXPIRED, 0, "редирект на вход"},
      {"302 elsewhere", nullptr, "get", "/t/redirect?to=/lots/", BODY, 0, "moved"},
      {"303 to login", nullptr, "get", "/t/redirect?status=303&to=/account/login", BODY, 0, "moved"},
      {"404 with query", nullptr, "get", "/t/missing?x=1&y=%D0%B0", NETWORK, 0,
       "HTTP 404 на /t/missing?x=1&y=%D0%B0", "http"},
      {"500", {{"kind", "status"}, {"status", 500}, {"path", "/chat/"}}, "get", "/chat/", NETWORK, 0,
       "HTTP 500 на /chat/", "http"},
      {"502 on form", {{"kind", "status"}, {"status", 502}, {"path", "/orders/"}}, "post_form", "/orders/refund",
       NETWORK, 0, "HTTP 502 на /orders/refund", "http"},
      {"time-out", {{"kind", "delay"}, {"delay_ms", 4000}, {"path", "/chat/"}}, "get", "/chat/", NETWORK, 0,
       "таймаут", "timeout"},
      // libcurl retries once on a reused connection that dies unanswered: the second drop is the failure.
      {"reset", {{"kind", "reset"}, {"count", 2}, {"path", "/chat/"}}, "get", "/chat/", NETWORK, 0, "соединение разорвано",
       "reset"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionOptions o = fast(base());
    // Shorter than the 4000 ms of the delay fault, so that row ends in the client's time-out and
    // not in a late answer.
    o.timeout = 1.5;
    auto s = session(o);
    // Must come before the fault is set. Bootstrap reads the main page, so a fault on "/" (the 503
    // rows) would otherwise strike here, outside the try block, and not in the call under test.
    s->bootstrap();
    if (!c.fault.is_null()) fault(c.fault);
    // Every verb is wrapped into a call that returns text, with JSON results dumped, so one
    // comparison serves all rows. For the JSON array row that text is "{}".
    std::function<std::string()> call;
    if (c.verb == "get") call = [&] { return s->get(c.path); };
    if (c.verb == "post_form") call = [&] { return s->post_form(c.path, {{"a", "1"}}); };
    if (c.verb == "post_json") call = [&] { return json::dump(s->post_json(c.path, {{"a", 1}})); };
    if (c.verb == "runner") {
      // The runner's path is fixed; the array case goes through post_form's reading of /t/array instead.
      if (c.path == "/runner/")
        call = [&] { return json::dump(s->runner(Json::array())); };
      else
        call = [&] {
          // A base ending in "?" turns the runner's fixed path into a query of the test route.
          FunPaySession t(key_, fast(base() + c.path + "?"));
          // The address becomes base + "/t/array?/runner/": the server routes on /t/array and
          // takes the rest as the query. The array then comes back through runner itself, with its
          // own check of the answer.
          return json::dump(t.runner(Json::array()));
        };
    }
    // A wrong exception class trips an ASSERT, which leaves the whole test and skips the remaining
    // rows. Wrong texts or statuses are only EXPECTs, so the loop goes on to the next row.
    try {
      std::string body = call();
      // Reached only when nothing was thrown, so a row that wants an error fails here.
      EXPECT_EQ(c.want, BODY) << "no error for " << c.name;
      if (c.want == BODY) EXPECT_EQ(body, c.text);
    } catch (const Challenge& e) {
      ASSERT_EQ(c.want, CHALLENGE) << e.what();
      EXPECT_EQ(e.status(), c.status);
      EXPECT_EQ(e.hint(), c.text);
      // The hint is joined with a space only when there is one: "challenge 403" or "challenge 403
      // cloudflare".
      std::string msg = "challenge " + std::to_string(c.status) + (c.text.empty() ? "" : " " + c.text);
      EXPECT_EQ(std::string(e.what()), msg);
    } catch (const SessionExpired& e) {
      ASSERT_EQ(c.want, EXPIRED) << e.what();
      EXPECT_EQ(std::string(e.what()), c.text);
    } catch (const NetworkError& e) {
      ASSERT_EQ(c.want, NETWORK) << e.what();
      EXPECT_EQ(std::string(e.what()), c.text);
      EXPECT_EQ(e.kind(), c.kind);
    }
    // Faults and the expired flag belong to the account, not to the session, so leftovers would
    // reach the next row's bootstrap although its session is new. The lock covers both changes and
    // is released at the end of each turn, before the next request.
    auto l = market().lock();
    market().account(uid_)->faults.clear();
    market().account(uid_)->expired = false;
  }
}

// Relies on nothing listening on port 1 of loopback, so the connection is refused at once and no
// time-out is involved.
TEST_F(SessionTest, RefusedConnectionIsANetworkError) {
  SessionOptions o = fast("http://127.0.0.1:1");
  FunPaySession s(key_, o);
  try {
    s.get("/");
    FAIL() << "no error";
  } catch (const NetworkError& e) {
    EXPECT_EQ(e.kind(), "connect");
    EXPECT_EQ(std::string(e.what()), "нет соединения");
  }
}

TEST_F(SessionTest, BootstrapReadsUserAndToken) {
  auto s = session(fast(base()));
  // Zero means that no user is known yet; building a session does not fill it in.
  EXPECT_EQ(s->user_id(), 0);
  parse::AppData ad = s->bootstrap();
  EXPECT_EQ(ad.userId, uid_);
  EXPECT_EQ(s->user_id(), uid_);
  // Taken once bootstrap has returned, and held while the token is compared with the market's own
  // copy.
  auto l = market().lock();
  EXPECT_EQ(s->csrf(), market().account(uid_)->csrf);
  EXPECT_FALSE(s->csrf().empty());
  EXPECT_EQ(s->username(), "Продавец");  // from the page header
}

// Both kinds of missing login end in SessionExpired by different ways: an empty key gets a page
// without a user, an unknown key gets a redirect. The failed bootstrap must leave the id at zero.
TEST_F(SessionTest, BootstrapWithoutUserRaisesExpiredAndKeepsIdZero) {
  // An anonymous session reads the public main page: no user id on it.
  FunPaySession anon("", fast(base()));
  try {
    anon.bootstrap();
    FAIL() << "no error";
  } catch (const SessionExpired& e) {
    EXPECT_EQ(std::string(e.what()), "страница без userId");
  }
  EXPECT_EQ(anon.user_id(), 0);
  // It still sends the cookie, with an empty value.
  Json echo = *json::parse(anon.get("/t/echo"));
  // The fallback "" turns a missing cookie header into a failed expectation instead of an
  // exception from the JSON lookup.
  EXPECT_NE(echo["headers"].value("cookie", "").find("golden_key="), std::string::npos);

  // An unknown key is sent to the login page.
  FunPaySession stranger("0123456789abcdef0123456789abcdef", fast(base()));
  EXPECT_THROW(stranger.bootstrap(), SessionExpired);
}

TEST_F(SessionTest, SendsBrowserHeadersAndTheKey) {
  auto s = session(fast(base() + "/"));  // a trailing "/" of the base is dropped
  EXPECT_EQ(s->base(), base());
  Json g = *json::parse(s->get("/t/echo?x=1"));
  EXPECT_EQ(g["target"], "/t/echo?x=1");
  EXPECT_EQ(g["headers"]["user-agent"], std::string(UA));
  EXPECT_EQ(g["headers"]["accept-language"], "ru-RU,ru;q=0.9,en;q=0.7");
  EXPECT_EQ(g["headers"]["accept"], "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
  // An exact match, so a new session sends the key and no other cookie. The cookie test below uses
  // a search instead, as a second cookie is present there.
  EXPECT_EQ(g["headers"]["cookie"], "golden_key=" + key_);
  EXPECT_FALSE(g["headers"].contains("x-requested-with"));

  // The repeated name is split by another field on purpose: grouping or sorting the fields would
  // change the order and fail the check.
  Json f = *json::parse(s->post_form("/t/echo", {{"node_ids[]", "7"}, {"text", "Привет & пока"}, {"node_ids[]", "3"}}));
  EXPECT_EQ(f["headers"]["x-requested-with"], "XMLHttpRequest");
  EXPECT_EQ(f["headers"]["accept"], "*/*");
  EXPECT_EQ(f["headers"]["referer"], base() + "/");
  EXPECT_EQ(f["headers"]["origin"], base());
  // Parsed from text because a braced list of string pairs would become a JSON object, which
  // cannot hold node_ids[] twice.
  EXPECT_EQ(f["form"], Json::parse(R"([["node_ids[]","7"],["text","Привет & пока"],["node_ids[]","3"]])"));

  Json j = s->post_json("/t/echo", {{"order_uids", {"A"}}});
  EXPECT_EQ(j["headers"]["accept"], "application/json");
  EXPECT_EQ(j["headers"]["content-type"], "application/json");
  EXPECT_EQ(j["headers"]["x-requested-with"], "XMLHttpRequest");
  // The echo carries the body as a string, so it is parsed a second time. Comparing values keeps
  // spacing out of the check.
  EXPECT_EQ(*json::parse(j["body"].get<std::string>()), Json({{"order_uids", {"A"}}}));
}

TEST_F(SessionTest, RunnerAndRaiseSendTheirFields) {
  auto s = login();
  // Empties the log of the requests that login made, so the next read holds the runner's request
  // alone.
  log();
  s->runner(Json::array({{{"type", "c-p-u"}, {"id", "5"}, {"tag", "00000000"}, {"data", false}}}));
  Json items = log();
  ASSERT_EQ(items.size(), 1u);
  std::string body = items[0]["body"];
  // objects, request "false", csrf_token, in this order.
  EXPECT_EQ(body.find("objects="), 0u);
  // Searching for both fields as one piece proves that they are adjacent and ordered; the check
  // before it pins objects to the start.
  EXPECT_NE(body.find("&request=false&csrf_token=" + s->csrf()), std::string::npos);

  // Raising with node ids sends node_ids[] once per id, in order.
  market().add_game({{"id", "41"}, {"name", "Игра"}});
  // The category's own node is 900, with 901 and 902 below it. The raise then passes 902 before
  // 900, so sorted ids would be noticed.
  market().add_category({{"node_id", "900"}, {"game_id", "41"}, {"title", "Аккаунты"}, {"sub_nodes", {"901", "902"}}});
  parse::RaiseResult r = s->raise_lots("41", "900", {"902", "900"});
  EXPECT_TRUE(r.ok) << r.msg;
  items = log();
  ASSERT_EQ(items.size(), 1u);
  // The brackets of node_ids[] travel percent-encoded as %5B%5D. The size check before this also
  // shows that the raise took a single request.
  EXPECT_EQ(items[0]["body"], "game_id=41&node_id=900&node_ids%5B%5D=902&node_ids%5B%5D=900");

  // Set after the successful raise, so only the next one gets HTML. Its status is 200, so the
  // challenge is recognised by the body alone.
  fault({{"kind", "html"}, {"path", "/lots/raise"}});
  try {
    s->raise_lots("41", "900");
    FAIL() << "no error";
  } catch (const Challenge& e) {
    EXPECT_EQ(e.status(), 200);
    EXPECT_EQ(e.hint(), "raise вернул не JSON");
  }
}

TEST_F(SessionTest, KeepsCookiesTheMarketplaceSets) {
  auto s = session(fast(base()));
  s->get("/t/cookie");
  // The cookie is read from the session first and then from the wire, which separates a cookie
  // that was not stored from one that was not sent.
  EXPECT_EQ(s->cookie("PHPSESSID").value_or(""), "abc123");
  Json echo = *json::parse(s->get("/t/echo"));
  std::string cookie = echo["headers"]["cookie"];
  EXPECT_NE(cookie.find("PHPSESSID=abc123"), std::string::npos);
  EXPECT_NE(cookie.find("golden_key=" + key_), std::string::npos);
}

TEST_F(SessionTest, DecodesTheDeclaredCharset) {
  auto s = session(fast(base()));
  EXPECT_EQ(s->get("/t/cp1251"), "Привет ёлка");
  // Each bad byte gets a replacement character of its own: FF FE gives two, and the text around
  // them stays.
  EXPECT_EQ(s->get("/t/badutf8"), "ok\uFFFD\uFFFDok");
}

// The charset name comes back lowercase, without quotes and cut at the next ";", and is empty when
// no parameter is given. An unknown name falls back to UTF-8, where the lone lead byte C3 becomes
// one replacement character.
TEST(Charset, ReadsTheParameterAndReplacesBadBytes) {
  EXPECT_EQ(content_charset("text/html; charset=UTF-8"), "utf-8");
  EXPECT_EQ(content_charset("text/html;charset=\"KOI8-R\"; q=1"), "koi8-r");
  EXPECT_EQ(content_charset("application/json"), "");
  EXPECT_EQ(decode_body("\xF0\xD2\xC9", "koi8-r"), "При");
  EXPECT_EQ(decode_body("a\x98z", "windows-1251"), "a\uFFFDz");  // 0x98 is unassigned in cp1251
  EXPECT_EQ(decode_body("ok\xC3", "no-such-charset"), "ok\uFFFD");
}

TEST_F(SessionTest, BaseComesFromTheEnvironment) {
  const char* old = std::getenv("ZF_FUNPAY");
  // Copied before the variable is changed, since the pointer from getenv may no longer be valid
  // afterwards. Later, old is only tested for null, which tells an unset variable from an empty
  // one.
  std::string saved = old ? old : "";
  unsetenv("ZF_FUNPAY");
  EXPECT_EQ(default_base(), "https://funpay.com");
  setenv("ZF_FUNPAY", (base() + "//").c_str(), 1);
  EXPECT_EQ(default_base(), base());
  // No base is set in these options, so the session has to take it from the variable. Finding the
  // sandbox's user id proves that it did. The zero gap and jitter only keep the test quick.
  FunPaySession s(key_, [] {
    SessionOptions o;
    o.min_gap = 0;
    o.jitter = {0, 0};
    return o;
  }());
  EXPECT_EQ(s.bootstrap().userId, uid_);
  if (old)
    setenv("ZF_FUNPAY", saved.c_str(), 1);
  else
    unsetenv("ZF_FUNPAY");
}

TEST_F(SessionTest, ClosedSessionSendsNothing) {
  auto s = login();
  s->close();
  // The second close checks that closing again does no harm.
  s->close();
  log();
  EXPECT_THROW(s->get("/"), NetworkError);
  EXPECT_TRUE(log().empty());
}

// A ";" ends a cookie's value, so this key would be cut short on the wire. The constructor refuses
// it before any request, with a message that does not repeat the key.
TEST_F(SessionTest, KeyThatCannotTravelInACookieIsRefused) {
  try {
    FunPaySession s("abc;def", fast(base()));
    FAIL() << "no error";
  } catch (const SessionExpired& e) {
    EXPECT_EQ(std::string(e.what()).find("abc"), std::string::npos);
  }
}

TEST(SessionTag, EightCharactersOfTheAlphabet) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string t = FunPaySession::tag();
    ASSERT_EQ(t.size(), 8u);
    for (char c : t) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << t;
    seen.insert(t);
  }
  // With 36 characters in 8 places there are about 2.8 trillion tags. Among 200 evenly drawn ones
  // there are 19,900 pairs, so a chance repeat has odds of roughly 7 in a billion; a failure
  // points to a poor generator.
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace zf::funpay
