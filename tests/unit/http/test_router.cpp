/*
 * Drives the router and the request parser directly, with hand-built requests and no sockets. Each
 * router test registers handlers, filters or a static folder, passes requests through make() and
 * run(), and compares status, body or file path with the expected ones. The cases pin down which
 * route wins, where filters stand before routing, how exceptions become error replies, and which
 * paths a static folder refuses. The last test skips the router and checks how a request splits up
 * cookies, forms and multipart bodies.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/http/router.h"

using namespace zf::http;

namespace {

// Query, headers and body stay empty, so a test adds just what its case needs. The target equals
// the path because no query string is parsed here.
Request make(std::string method, std::string path) {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.target = r.path;
  return r;
}

// The request is taken by value, so whatever a handler or filter changes in it stays out of the
// caller's copy. A held poll counts as a failure and yields a default Response, so the test goes
// on without calling response() on a poll.
Response run(const Router& router, Request req) {
  Reply reply = router.handle(req);
  EXPECT_FALSE(reply.is_poll());
  return reply.is_poll() ? Response{} : reply.response();
}

}  // namespace

TEST(Router, MatchesMethodPathAndParams) {
  Router r;
  r.get("/lots/{node}", [](Request& q) { return Response::text("node " + q.param("node")); });
  r.get("/lots/{id}/trade", [](Request& q) { return Response::text("trade " + q.param("id")); });
  r.get("/lots/offerEdit", [](Request&) { return Response::text("edit"); });
  r.post("/lots/offerSave", [](Request&) { return Response::text("save"); });
  r.get("/users/{uid}/", [](Request& q) { return Response::text("user " + q.param("uid")); });
  r.get("/", [](Request&) { return Response::text("root"); });

  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/lots/123/trade", 200, "trade 123"},
      {"GET", "/lots/offerEdit", 200, "edit"},  // literal segments win over "{node}", whatever the order
      {"GET", "/lots/offerEdit/", 200, "edit"},  // trailing slash not significant
      {"GET", "/users/77/", 200, "user 77"},
      {"GET", "/users/77", 200, "user 77"},
      {"GET", "/", 200, "root"},
      {"HEAD", "/lots/offerEdit", 200, "edit"},
      {"GET", "/lots/123", 200, "node 123"},
      {"GET", "/lots/1/2/trade", 404, nullptr},
      {"GET", "/lots/offerSave", 200, "node offerSave"},  // a GET route with a parameter takes it
      {"POST", "/lots/offerEdit", 405, nullptr},
      {"DELETE", "/lots/offerEdit", 405, nullptr},
  };
  for (const auto& c : cases) {
    Response res = run(r, make(c.method, c.path));
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
    // Error rows carry a null body: their text is not compared, just the status.
    if (c.body) { EXPECT_EQ(res.body, c.body) << c.path; }
  }
}

TEST(Router, FiltersRunFirstInOrderAndCanStopTheRequest) {
  Router r;
  std::vector<std::string> seen;
  // Returning nullopt hands the request on to the next filter. This one is registered before the
  // guard, so it also records requests the guard then refuses.
  r.filter([&](Request& q) -> std::optional<Reply> {
    seen.push_back("log " + q.path);
    return std::nullopt;
  });
  r.filter([](Request& q) -> std::optional<Reply> {
    if (q.path.starts_with("/api/") && q.header("X-ZF-Token") != "tok")
      return Response::error(403, "forbidden", "нет токена");
    return std::nullopt;
  });
  r.get("/api/ping", [](Request&) { return Response::json({{"ok", true}}); });

  Request anon = make("GET", "/api/ping");
  EXPECT_EQ(run(r, anon).status, 403);
  Request unknown = make("GET", "/api/nothing");  // the guard answers before routing
  EXPECT_EQ(run(r, unknown).status, 403);
  Request ok = make("GET", "/api/ping");
  ok.headers.add("x-zf-token", "tok");  // header names without case
  EXPECT_EQ(run(r, ok).status, 200);
  // With the token the guard lets it pass, so the same unknown path that gave 403 above now shows
  // the router's own 404.
  Request ok_missing = make("GET", "/api/nothing");
  ok_missing.headers.add("X-ZF-Token", "tok");
  EXPECT_EQ(run(r, ok_missing).status, 404);
  // Four calls of run() give four entries, the two refused with 403 and the one without a route
  // included.
  EXPECT_EQ(seen.size(), 4u);
}

TEST(Router, ErrorTranslation) {
  Router r;
  // The text is 300 characters long, so the check below can show that the reply's message is cut
  // to 200.
  r.get("/boom", [](Request&) -> Reply { throw std::runtime_error(std::string(300, 'x')); });
  r.get("/refuse", [](Request&) -> Reply { throw HttpError(409, "busy", "занято"); });
  r.get("/int", [](Request& q) { return Response::text(std::to_string(q.query_int("limit", 400))); });
  r.post("/obj", [](Request& q) { return Response::json(q.json_object()); });

  Response boom = run(r, make("GET", "/boom"));
  EXPECT_EQ(boom.status, 500);
  auto j = zf::json::parse(boom.body);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["error"]["code"], "internal");
  EXPECT_EQ((*j)["error"]["message"].get<std::string>().size(), 200u);

  Response refuse = run(r, make("GET", "/refuse"));
  EXPECT_EQ(refuse.status, 409);
  EXPECT_EQ(zf::json::parse(refuse.body).value()["error"]["code"], "busy");

  struct Case {
    const char* query;
    int status;
    const char* body;
  } ints[] = {{"", 200, "400"}, {"7", 200, "7"}, {"-3", 200, "-3"}, {"x", 422, nullptr}, {"1.5", 422, nullptr}};
  for (const auto& c : ints) {
    Request q = make("GET", "/int");
    // The empty row adds no parameter at all, which is how it reaches the default of 400. Adding
    // an empty value would be another case.
    if (*c.query) q.query.add("limit", c.query);
    Response res = run(r, q);
    EXPECT_EQ(res.status, c.status) << c.query;
    if (c.body) { EXPECT_EQ(res.body, c.body); }
  }
  // An array, broken JSON and an empty body: none of them is an object, so json_object() has to
  // end in 422 for each.
  for (const char* body : {"[1]", "{bad", ""}) {
    Request q = make("POST", "/obj");
    q.body = body;
    EXPECT_EQ(run(r, q).status, 422) << body;
  }

  // A custom hook sees the exception; a hook that throws itself falls back to the default.
  r.on_error([](const Request&, std::exception_ptr e) -> Response {
    // An exception_ptr can't be inspected, so the hook throws it again to sort it by type.
    try {
      std::rethrow_exception(e);
    } catch (const HttpError&) {
      // This leaves the hook itself by an exception, which is the fallback case: /refuse must
      // still give its own 409.
      throw;
    } catch (const std::exception& ex) {
      return Response::error(502, "funpay", ex.what());
    }
  });
  EXPECT_EQ(run(r, make("GET", "/boom")).status, 502);
  EXPECT_EQ(run(r, make("GET", "/refuse")).status, 409);
}

TEST(Router, StaticFolderStaysInside) {
  // The process id keeps test runs going on at the same time out of each other's folder.
  auto dir = std::filesystem::temp_directory_path() / ("zf_static_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "ui" / "sub");
  std::ofstream(dir / "ui" / "app.js") << "js";
  std::ofstream(dir / "ui" / "sub" / "x.css") << "css";
  // This lies beside the served folder and really exists, so a 404 for the "../" paths can't come
  // from a missing file.
  std::ofstream(dir / "secret.txt") << "secret";
#ifndef _WIN32
  // Linux takes these as plain names; they must be refused here too, as Windows would join them to another drive.
  std::ofstream(dir / "ui" / "D:file") << "drive";
  std::ofstream(dir / "ui" / "C:\\x") << "drive";
#endif
  Router r;
  r.static_dir("/ui", dir / "ui");
  r.get("/ui/special", [](Request&) { return Response::text("route"); });

  // A null file means that the file path is not compared; /ui/special is answered by a handler and
  // has none.
  struct Case {
    const char* path;
    int status;
    const char* file;
  } cases[] = {
      {"/ui/app.js", 200, "app.js"},
      {"/ui/sub/x.css", 200, "sub/x.css"},
      {"/ui/special", 200, nullptr},  // exact routes win
      {"/ui/../secret.txt", 404, nullptr},
      {"/ui/sub/../../secret.txt", 404, nullptr},
      {"/ui/.hidden", 404, nullptr},
      {"/ui/missing.js", 404, nullptr},
      {"/ui", 404, nullptr},
      {"/ui/sub", 404, nullptr},  // a folder is no file
      {"/ui/D:file", 404, nullptr},
      {"/ui/C:\\x", 404, nullptr},
      {"/ui/sub/D:x.css", 404, nullptr},
      {"/ui/app.js:stream", 404, nullptr},
      {"/ui/nul", 404, nullptr},
  };
  for (const auto& c : cases) {
    Response res = run(r, make("GET", c.path));
    EXPECT_EQ(res.status, c.status) << c.path;
    // The response names the file to send instead of holding its contents, so the path is what
    // gets compared.
    if (c.file) { EXPECT_EQ(res.file, dir / "ui" / c.file); }
  }
  EXPECT_EQ(run(r, make("GET", "/ui/app.js")).headers.get("Content-Type"), "text/javascript; charset=utf-8");
  std::filesystem::remove_all(dir);
}

TEST(Request, CookiesHeadersAndBodies) {
  Request q = make("POST", "/x");
  // The space after abc123 and the quotes around s must both be gone from the parsed values.
  q.headers.add("Cookie", "a=1; golden_key=abc123 ; PHPSESSID=\"s\"");
  // A second header in other letter case must be searched as well, not just the first one found.
  q.headers.add("cookie", "late=2");
  q.headers.add("Content-Type", "Application/X-WWW-Form-Urlencoded; charset=UTF-8");
  q.body = "node_ids%5B%5D=1&node_ids%5B%5D=2&game_id=5";
  EXPECT_EQ(q.cookie("golden_key"), "abc123");
  EXPECT_EQ(q.cookie("PHPSESSID"), "s");
  EXPECT_EQ(q.cookie("late"), "2");
  // A mere prefix of golden_key must not match.
  EXPECT_EQ(q.cookie("golden"), "");
  EXPECT_EQ(q.media_type(), "application/x-www-form-urlencoded");
  // %5B%5D decodes to [], and both values stay under the one repeated name.
  EXPECT_EQ(q.form().all("node_ids[]").size(), 2u);
  EXPECT_THROW(q.multipart(), HttpError);
  q.headers.set("Content-Type", "multipart/form-data; boundary=\"q\"");
  q.body = "--q\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--q--";
  EXPECT_EQ(q.multipart().at(0).data, "v");
  // Cuts the closing "--q--" and the line feed before it. The body now ends in "v" and a carriage
  // return, with no final boundary.
  q.body.resize(q.body.size() - 6);  // truncated upload
  try {
    q.multipart();
    ADD_FAILURE() << "truncated multipart accepted";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.status(), 400);
  }
}
