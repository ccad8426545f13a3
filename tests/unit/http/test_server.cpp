/*
 * Runs the HTTP server on a loopback port and talks to it over real connections, through curl for
 * ordinary requests and through raw sockets for split, unfinished or silent ones. The fixture
 * registers its routes, starts a server and shares flags, counters and a mutex with the handlers,
 * so that a test can see which thread ran a handler and when a held poll was checked. The tests on
 * limits start servers with options of their own, to check time-outs, connection pressure, refusal
 * on the head and hold of the port. Members that handlers touch must outlive the running server,
 * so it is stopped before they go.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "base/http/server.h"
#include "tests/support/sockets.h"

#ifndef _WIN32
#include <sys/resource.h>
#endif

using namespace zf::http;
using namespace std::chrono_literals;

namespace {

// Status stays 0 when no response arrived; code then tells the transport error, which the tests of
// dropped connections look at.
struct Got {
  long status = 0;
  std::string body;
  std::string headers;
  CURLcode code = CURLE_OK;
};

// curl takes a return value other than s * n as a write error and aborts the transfer. The same
// function collects bodies and header lines, each into its own string.
size_t _sink(char* p, size_t s, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, s * n);
  return s * n;
}

// Makes a fresh handle for each call, so no connection is reused between calls. Transport errors
// are returned in Got and not reported as test failures, because some tests expect them.
Got fetch(const std::string& method, const std::string& url, const std::string& body = "",
          std::vector<std::string> headers = {}, long timeout_ms = 10000) {
  Got g;
  CURL* c = curl_easy_init();
  curl_slist* hl = nullptr;
  for (auto& h : headers) hl = curl_slist_append(hl, h.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method != "GET") {
    // curl keeps this pointer without copying, so body must live until the transfer ends. The
    // explicit size lets the body hold zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hl);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, _sink);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &g.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, _sink);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &g.headers);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  // Turns off proxies for all hosts; a proxy set in the environment would otherwise get the
  // loopback requests.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  g.code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &g.status);
  // The list has to stay alive during the transfer, so it is freed after it.
  curl_slist_free_all(hl);
  curl_easy_cleanup(c);
  return g;
}

// A raw connection for what curl will not do: requests sent in pieces, bodies never finished.
struct Raw {
  zf::testing::sock_fd fd = zf::testing::SOCK_NONE;
  bool closed = false;  // the peer closed the connection (not merely fell silent)
  // The receive time-out bounds each read, so a server that stays silent can't hang a test. A
  // failed connect is recorded as a failure, but the object still exists and its fd may be
  // SOCK_NONE.
  explicit Raw(uint16_t port, int recv_timeout_s = 5) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    zf::testing::sock_recv_timeout(fd, recv_timeout_s);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~Raw() { zf::testing::sock_close(fd); }
  // ASSERT_EQ returns from this function alone; the calling test goes on after a failed send.
  void send(std::string_view s) { ASSERT_EQ(zf::testing::sock_send(fd, s.data(), s.size()), long(s.size())); }
  // Reads until the peer closes, falls silent for the receive time-out, or `until` appears.
  std::string read(std::string_view until = {}) {
    std::string out;
    char buf[4096];
    for (;;) {
      long n = zf::testing::sock_recv(fd, buf, sizeof buf);
      // A result of 0 is the peer's orderly close. A negative one, a time-out or an error, ends
      // the loop too but leaves closed as it was.
      closed = closed || n == 0;
      if (n <= 0) break;
      out.append(buf, n);
      // The search covers all text read so far, so a marker split over two receives is still
      // found. Bytes behind the marker may be returned with it.
      if (!until.empty() && out.find(until) != std::string::npos) break;
    }
    return out;
  }
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router.post("/echo", [](Request& q) {
      return Response::json({{"method", q.method},
                             {"path", q.path},
                             {"q", q.query.get("q")},
                             {"body", q.body},
                             {"ct", q.header("content-type")}});
    });
    router.get("/items/{id}", [](Request& q) { return Response::text("item " + q.param("id")); });
    router.post("/upload", [](Request& q) {
      // Answers with names and sizes instead of contents, which keeps the reply short for an
      // upload of megabytes.
      zf::Json parts = zf::Json::array();
      for (auto& p : q.multipart()) parts.push_back({{"name", p.name}, {"filename", p.filename}, {"size", p.data.size()}});
      return Response::json(parts);
    }, {.max_body = 4 << 20});
    // The route's limit of 2048 replaces the server's 1024, in both this route and the next.
    router.post("/small", [](Request&) { return Response::text("taken"); },
                {.max_body = 2048, .too_large_code = "too_big", .too_large_message = "не больше 2 КБ"});
    router.post("/small400", [](Request&) { return Response::text("taken"); },
                {.max_body = 2048, .too_large_code = "too_big", .too_large_message = "не больше 2 КБ",
                 .too_large_status = 400});
    router.get("/cookies", [](Request&) {
      return Response::text("c").set_cookie("a=1; Path=/").set_cookie("b=2; Path=/");
    });
    router.get("/wait", [this](Request& q) {
      Poll p;
      // The hold lasts about checks times 20 ms, so a test sets its length through the query: 3
      // checks end quickly, 100000 would take over half an hour.
      p.interval = 20ms;
      p.checks = static_cast<int>(q.query_int("checks", 5));
      p.check = [this]() -> std::optional<Response> {
        // Counts each check, so a test can tell that the poll is really held before it changes
        // anything.
        ++checks;
        if (ready) return Response::text("ready");
        return std::nullopt;
      };
      p.timeout = [] { return Response::text("timeout"); };
      return p;
    });
    // Held far longer than any test: only a wake answers it.
    router.get("/woken", [this](Request&) {
      Poll p;
      p.interval = 1h;
      p.checks = 1;
      p.check = [this]() -> std::optional<Response> {
        ++checks;
        if (ready) return Response::text("ready");
        return std::nullopt;
      };
      // Gets the wake function when the hold begins and returns its undo. The undo clears wake and
      // counts itself, which lets the test see that it ran exactly once per poll.
      p.watch = [this](std::function<void()> w) -> std::function<void()> {
        std::lock_guard l(m);
        wake = w;
        return [this] {
          std::lock_guard l(m);
          wake = nullptr;
          ++unwatched;
        };
      };
      return p;
    });
    router.get("/block", [this](Request&) {
      std::unique_lock l(m);
      // Set under m before the wait starts: a test that sees an id here knows that the handler is
      // running.
      blocked_thread = std::this_thread::get_id();
      // The limit of 5 s frees the worker even when a failing test never sets released.
      cv.wait_for(l, 5s, [this] { return released; });
      return Response::text("unblocked");
    }, {.run = Run::worker});
    router.get("/quick", [this](Request&) {
      std::lock_guard l(m);  // free while /block waits: its wait releases the lock
      loop_thread = std::this_thread::get_id();
      return Response::text("quick");
    });
    router.get("/drop", [](Request&) { return Response::dropped(); });
    // The small body limit lets tests go over it with a few kilobytes, and lets routes show that
    // their own limit takes its place.
    server = std::make_unique<Server>(router, ServerOptions{.workers = 2, .max_body = 1024});
    port = server->start();
    base = "http://127.0.0.1:" + std::to_string(port);
  }
  // Needed although the destructor follows: m, cv and the other members declared after server are
  // destroyed before it, and a handler still running would use them. Tests that stop the server
  // themselves make this a second call.
  void TearDown() override { server->stop(); }

  // Declared before server, so it is destroyed after it.
  Router router;
  std::unique_ptr<Server> server;
  uint16_t port = 0;
  std::string base;
  // Atomic because handlers change it while the test thread reads it without m.
  std::atomic<int> checks{0};
  std::atomic<bool> ready{false};
  std::mutex m;
  std::condition_variable cv;
  // This, the thread ids, wake and unwatched are guarded by m.
  bool released = false;
  std::thread::id blocked_thread, loop_thread;
  std::function<void()> wake;  // of the held /woken poll
  int unwatched = 0;
  // Returns a copy, so the test can still call it after the poll has cleared the original.
  std::function<void()> held_wake() {
    std::lock_guard l(m);
    return wake;
  }
};

}  // namespace

TEST_F(ServerTest, RoutesQueryAndBody) {
  EXPECT_NE(port, 0);
  // The escapes are two Cyrillic letters in UTF-8 and the plus is a space, so q must arrive as
  // those letters, a space and 1.
  Got g = fetch("POST", base + "/echo?q=%D0%BF%D1%80+1", "x=1", {"Content-Type: application/x-www-form-urlencoded"});
  ASSERT_EQ(g.status, 200);
  auto j = zf::json::parse(g.body).value();
  EXPECT_EQ(j["q"], "\xD0\xBF\xD1\x80 1");
  EXPECT_EQ(j["body"], "x=1");
  EXPECT_EQ(j["ct"], "application/x-www-form-urlencoded");
  EXPECT_EQ(fetch("GET", base + "/items/%D0%B6").body, "item \xD0\xB6");  // path decoded
  EXPECT_EQ(fetch("GET", base + "/nothing").status, 404);
  // The path is known, but just for POST, hence 405 and not 404.
  EXPECT_EQ(fetch("GET", base + "/echo").status, 405);
  Got c = fetch("GET", base + "/cookies");
  // Each cookie needs a header line of its own; the second must not replace the first or be joined
  // to it.
  EXPECT_NE(c.headers.find("Set-Cookie: a=1"), std::string::npos);
  EXPECT_NE(c.headers.find("Set-Cookie: b=2"), std::string::npos);
}

TEST_F(ServerTest, MultipartUploadThroughCurl) {
  CURL* c = curl_easy_init();
  curl_mime* mime = curl_mime_init(c);
  curl_mimepart* part = curl_mime_addpart(mime);
  curl_mime_name(part, "field");
  curl_mime_data(part, "value", CURL_ZERO_TERMINATED);
  part = curl_mime_addpart(mime);
  // 2 MiB: far above the server's 1024 bytes, but within the 4 MiB of /upload.
  std::string blob(2 << 20, '\0');
  // As 7 is odd, i * 7 runs through all 256 byte values. The file therefore holds zeros, line ends
  // and dashes, which the multipart parser must not take for structure.
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>(i * 7);
  curl_mime_name(part, "file");
  curl_mime_filename(part, "картинка.png");
  curl_mime_data(part, blob.data(), blob.size());
  std::string out;
  long status = 0;
  std::string url = base + "/upload";
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_MIMEPOST, mime);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, _sink);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  ASSERT_EQ(curl_easy_perform(c), CURLE_OK);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // The handle uses the mime tree during the transfer, so it is freed after that.
  curl_mime_free(mime);
  curl_easy_cleanup(c);
  ASSERT_EQ(status, 200) << out;
  auto j = zf::json::parse(out).value();
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0]["name"], "field");
  EXPECT_EQ(j[1]["filename"], "картинка.png");
  EXPECT_EQ(j[1]["size"], blob.size());
}

TEST_F(ServerTest, RequestArrivingInPiecesIsAssembled) {
  Raw r(port);
  std::string req = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\nConnection: close\r\n\r\nhello world";
  // Steps of 7 bytes cut through the head and the body. One cut falls at byte 70 of 82, between
  // the last carriage return and line feed of the head, so its end must be found across two
  // arrivals. The pauses make it likely that the pieces arrive apart.
  for (size_t i = 0; i < req.size(); i += 7) {
    r.send(req.substr(i, 7));
    std::this_thread::sleep_for(2ms);
  }
  // The request asks for Connection: close, so this read ends with the server's close and not with
  // the time-out.
  std::string got = r.read();
  EXPECT_NE(got.find("200 OK"), std::string::npos);
  EXPECT_NE(got.find("\"body\":\"hello world\""), std::string::npos);
}

TEST_F(ServerTest, KeepAliveServesSeveralRequests) {
  Raw r(port);
  // Both requests go out in one send. What follows the first must be kept and served as the
  // second.
  r.send("GET /items/1 HTTP/1.1\r\nHost: x\r\n\r\nGET /items/2 HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got = r.read("item 2");
  EXPECT_NE(got.find("item 1"), std::string::npos);
  EXPECT_NE(got.find("item 2"), std::string::npos);
}

TEST_F(ServerTest, OversizeBodyIsRefusedBeforeItIsRead) {
  // Declared length over the limit: 413 at once, although the body never comes.
  Raw r(port);
  // Seven bytes of the announced five million are sent, so an answer proves that the server didn't
  // wait for the rest.
  r.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n\r\npartial");
  EXPECT_NE(r.read("too_large").find("413"), std::string::npos);
  // Chunked body growing past the limit.
  Raw c(port);
  c.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  // 400 is hexadecimal for 1024: the first chunk just fills the limit and the second goes over it.
  // The closing zero chunk is never sent.
  std::string chunk = "400\r\n" + std::string(1024, 'a') + "\r\n";
  c.send(chunk);
  c.send(chunk);
  EXPECT_NE(c.read("too_large").find("413"), std::string::npos);
  // curl with a real oversize body gets the 413 too; a route's own larger limit lets it pass.
  EXPECT_EQ(fetch("POST", base + "/echo", std::string(4096, 'x')).status, 413);
  EXPECT_EQ(fetch("POST", base + "/echo", std::string(1000, 'x')).status, 200);
  // 4096 bytes are within this route's limit, so the handler runs. The 400 comes from multipart()
  // refusing text/plain, not from the size.
  EXPECT_EQ(fetch("POST", base + "/upload", std::string(4096, 'x'), {"Content-Type: text/plain"}).status, 400);
}

TEST_F(ServerTest, ARouteRefusesAnOversizeBodyInItsOwnWords) {
  // Declared rows send no body at all. Chunked rows send 0x900 = 2304 bytes, over the limit of
  // 2048, without the closing chunk.
  struct Case {
    std::string what, path, head, first_piece, status;
  } cases[] = {
      {"declared", "/small", "Content-Length: 4096\r\n", "", "413"},
      {"chunked", "/small", "Transfer-Encoding: chunked\r\n", "900\r\n" + std::string(0x900, 'a') + "\r\n", "413"},
      {"declared, own status", "/small400", "Content-Length: 4096\r\n", "", "400"},
      {"chunked, own status", "/small400", "Transfer-Encoding: chunked\r\n",
       "900\r\n" + std::string(0x900, 'a') + "\r\n", "400"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Raw r(port);
    r.send("POST " + c.path + " HTTP/1.1\r\nHost: x\r\n" + c.head + "\r\n" + c.first_piece);
    // The two braces close the inner error object and the JSON around it, so the read stops at the
    // end of the answer although the connection may stay open.
    std::string got = r.read("}}");
    EXPECT_EQ(got.rfind("HTTP/1.1 " + c.status, 0), 0u) << got;
    EXPECT_NE(got.find("\"code\":\"too_big\""), std::string::npos);
    EXPECT_NE(got.find("не больше 2 КБ"), std::string::npos);
  }
  // Exactly 2048 bytes must pass: the limit itself is still allowed.
  EXPECT_EQ(fetch("POST", base + "/small", std::string(2048, 'x')).body, "taken");
  EXPECT_EQ(fetch("POST", base + "/small400", std::string(2048, 'x')).body, "taken");
}

TEST_F(ServerTest, LongPollAnswersEarlyOrOnTimeout) {
  Got t = fetch("GET", base + "/wait?checks=3");
  EXPECT_EQ(t.body, "timeout");
  EXPECT_EQ(checks.load(), 3);

  // The counter is shared by all polls of the fixture, so it starts anew before the next one.
  checks = 0;
  // At 20 ms each, this many checks outlast the 10 s of fetch() many times over. The answer can
  // come just from ready.
  auto early = std::async(std::launch::async, [&] { return fetch("GET", base + "/wait?checks=100000"); });
  while (checks.load() < 2) std::this_thread::sleep_for(5ms);
  ready = true;
  EXPECT_EQ(early.get().body, "ready");
  EXPECT_LT(checks.load(), 100000);
}

TEST_F(ServerTest, AWokenPollChecksAtOnceAndAnEndedOneIgnoresWakes) {
  auto held = std::async(std::launch::async, [&] { return fetch("GET", base + "/woken"); });
  std::function<void()> w;
  // Waits until the server has called watch for this poll, with a deadline so that a missing call
  // fails the test instead of hanging it.
  for (auto until = std::chrono::steady_clock::now() + 20s; !w && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
    w = held_wake();
  }
  // Calling an empty std::function would throw, so the test ends here without one.
  ASSERT_TRUE(w);
  // A wake with nothing ready checks again and keeps holding; wakes from many threads at once are one check or more.
  std::vector<std::thread> wakers;
  for (int i = 0; i < 4; ++i) wakers.emplace_back([w] { for (int k = 0; k < 50; ++k) w(); });
  for (auto& t : wakers) t.join();
  for (auto until = std::chrono::steady_clock::now() + 20s; checks < 2 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  // Of the 200 wakes many may fall together into one check, so just a lower bound can be asserted.
  EXPECT_GE(checks.load(), 2);
  // A wait of zero merely asks for the state: the request must still be open after all these
  // wakes.
  EXPECT_EQ(held.wait_for(0s), std::future_status::timeout);
  ready = true;
  w();
  ASSERT_EQ(held.wait_for(20s), std::future_status::ready);  // the interval is an hour
  EXPECT_EQ(held.get().body, "ready");
  {
    std::lock_guard l(m);
    // The undo has to run when the poll is answered, and once only. Otherwise the fixture would
    // keep a wake for a poll that has ended.
    EXPECT_EQ(unwatched, 1);
    EXPECT_FALSE(wake);
  }
  w();  // the poll has gone: nothing happens

  // A poll still held when the server stops is forgotten too, and its wake stays harmless.
  ready = false;
  auto last = std::async(std::launch::async, [&] { return fetch("GET", base + "/woken"); });
  // Cleared so that the loop below waits for the new poll's wake and doesn't go on with the old
  // one.
  w = nullptr;
  for (auto until = std::chrono::steady_clock::now() + 20s; !w && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
    w = held_wake();
  }
  ASSERT_TRUE(w);
  server->stop();
  EXPECT_EQ(last.wait_for(20s), std::future_status::ready);
  {
    std::lock_guard l(m);
    EXPECT_EQ(unwatched, 2);
  }
  // Called after stop(), so the copied function must not depend on a loop that still runs.
  w();
}

TEST_F(ServerTest, WorkerHandlersDoNotHoldTheLoop) {
  auto slow = std::async(std::launch::async, [&] { return fetch("GET", base + "/block"); });
  // Spins until /block has stored its thread id. The guard is released on each round, which lets
  // the handler take m.
  for (;;) {
    std::lock_guard l(m);
    if (blocked_thread != std::thread::id()) break;
  }
  // The loop keeps answering while the worker is blocked.
  EXPECT_EQ(fetch("GET", base + "/quick").body, "quick");
  {
    std::lock_guard l(m);
    EXPECT_NE(blocked_thread, loop_thread);
    // Changed under m, so the waiting handler can't miss it between testing the flag and going to
    // sleep.
    released = true;
  }
  cv.notify_all();
  EXPECT_EQ(slow.get().body, "unblocked");
}

TEST_F(ServerTest, DropResetsTheConnectionAndStopEndsHeldPolls) {
  Got d = fetch("GET", base + "/drop");
  // A drop must look like a broken connection to the client: a curl error and no HTTP status.
  EXPECT_NE(d.code, CURLE_OK);
  EXPECT_EQ(d.status, 0);

  auto held = std::async(std::launch::async, [&] { return fetch("GET", base + "/wait?checks=100000"); });
  while (checks.load() < 1) std::this_thread::sleep_for(5ms);
  server->stop();
  EXPECT_EQ(held.wait_for(5s), std::future_status::ready);
  // A poll held at the stop gets no answer; its connection is simply ended.
  EXPECT_NE(held.get().code, CURLE_OK);
  EXPECT_FALSE(server->running());
}

namespace {

// A server of its own for the tests of connection limits and time-outs.
struct Served {
  Router router;
  std::unique_ptr<Server> server;
  uint16_t port = 0;
  std::string base;
  // A test fills router first and then calls this with its options. With server declared after
  // router, the server is also destroyed first.
  void start(ServerOptions o) {
    server = std::make_unique<Server>(router, o);
    port = server->start();
    base = "http://127.0.0.1:" + std::to_string(port);
  }
};

}  // namespace

TEST(ServerLimits, IdleConnectionsLeaveTheServerAnswering) {
  // Both ends of each connection live in this process. With 2048 descriptors, 1100 client sockets
  // leave under 948 for the server, so it can't keep all connections open and must still answer a
  // new one.
  constexpr int IDLE = 1100;
#ifndef _WIN32
  // The descriptor limit of a usual desktop, with room for the idle sockets of this side of the test as well.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // The soft limit can't be raised above the hard one, so the test is skipped where 2048 is out of
  // reach.
  if (old.rlim_max != RLIM_INFINITY && old.rlim_max < 2048) GTEST_SKIP() << "descriptor hard limit below 2048";
  rlimit low = old;
  low.rlim_cur = 2048;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Restores the limit on every way out of the test, a failed ASSERT included. It is declared
  // before the server and the sockets, so they are closed before the limit changes back.
  struct Restore {
    rlimit r;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &r); }
  } restore{old};
#endif
  Served s;
  s.router.get("/ping", [](Request&) { return Response::text("pong"); });
  s.start({.workers = 1});  // the cap follows the descriptor limit
  std::vector<std::unique_ptr<Raw>> idle;
  for (int i = 0; i < IDLE; ++i) {
    idle.push_back(std::make_unique<Raw>(s.port));
    if (idle.back()->fd == zf::testing::SOCK_NONE) {
      ADD_FAILURE() << "out of descriptors after " << i << " idle connections";
      // One failure says enough; each further try would fail the same way.
      break;
    }
  }
  Got g = fetch("GET", s.base + "/ping");
  EXPECT_EQ(g.status, 200) << curl_easy_strerror(g.code);
  EXPECT_EQ(g.body, "pong");
}

TEST(ServerLimits, AnUntrustedCallerHasAShortTimeForItsHead) {
  Served s;
  s.router.guard([](Request& q) -> std::optional<Response> {
    // The guard refuses no one; it only marks the caller, and the time allowed for the next head
    // depends on that mark.
    q.trusted = q.header("X-Key") == "k";
    return std::nullopt;
  });
  s.router.get("/x", [](Request&) { return Response::text("answer"); });
  // The reads below wait 1 s, which lies between the two limits. A close within that second
  // therefore comes from the 300 ms, and a connection still open has been given the 30 s.
  s.start({.workers = 1, .idle_timeout = 30s, .header_timeout = 300ms});
  struct Case {
    std::string what, first;  // first: sent at once; an unfinished head gets no answer
    bool answered, kept;      // kept: the connection still open 1 s later
  } cases[] = {
      {"a head never finished", "GET /x HTTP/1.1\r\nHost: x\r\n", false, false},
      {"nothing sent", "", false, false},
      {"an untrusted request", "GET /x HTTP/1.1\r\nHost: x\r\n\r\n", true, false},
      {"a trusted request", "GET /x HTTP/1.1\r\nHost: x\r\nX-Key: k\r\n\r\n", true, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Raw r(s.port, 1);
    if (!c.first.empty()) r.send(c.first);
    if (c.answered) {
      EXPECT_NE(r.read("answer").find("answer"), std::string::npos);
    }
    // Runs after any answer has been taken, so further text would be a reply nobody asked for.
    std::string more = r.read();  // the peer's close, or a second of silence
    EXPECT_EQ(more, "");
    EXPECT_EQ(r.closed, !c.kept);
    if (c.kept) {
      // Shows that the connection is usable and not just open. No key is needed, as untrusted
      // requests are answered too.
      r.send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_NE(r.read("answer").find("answer"), std::string::npos);
    }
  }
}

TEST(ServerLimits, ABodyIsTimedBySilenceNotByItsLength) {
  Served s;
  s.router.post("/echo", [](Request& q) { return Response::text("got " + q.body); });
  s.start({.workers = 1, .idle_timeout = 1s, .header_timeout = 1s});
  // Twelve bytes over three seconds, none of the pauses as long as the time-out.
  Raw slow(s.port);
  slow.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 12\r\nConnection: close\r\n\r\n");
  // Twelve pauses of 250 ms make 3 s, three times the limit for the whole body but a quarter of it
  // for each pause.
  for (int i = 0; i < 12; ++i) {
    std::this_thread::sleep_for(250ms);
    slow.send("a");
  }
  std::string got = slow.read();
  EXPECT_NE(got.find("got aaaaaaaaaaaa"), std::string::npos) << got;
  // A pause longer than the time-out ends the request without an answer.
  Raw stalled(s.port, 4);
  stalled.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 12\r\n\r\nabc");
  EXPECT_EQ(stalled.read(), "");
  EXPECT_TRUE(stalled.closed);
}

TEST(ServerLimits, AGuardRefusesOnTheHeadBeforeAnyBody) {
  Served s;
  std::atomic<int> bodies{0};
  s.router.guard([](Request& q) -> std::optional<Response> {
    if (q.header("X-Key") != "k") return Response::error(403, "forbidden", "нет ключа");
    return std::nullopt;
  });
  s.router.post("/up", [&bodies](Request& q) {
    // Counts runs of the handler; it must still be 0 after all the refused requests.
    ++bodies;
    return Response::text("size " + std::to_string(q.body.size()));
  }, {.max_body = 200u << 20});
  s.start({.workers = 1});
  // The announced 150000000 bytes are below the route's 200 MiB, so the size limit can't be what
  // refuses them.
  struct Case {
    std::string what, head, status;
  } cases[] = {
      {"no key, body announced", "Content-Length: 150000000\r\n", "403"},
      {"no key, asking to continue", "Content-Length: 150000000\r\nExpect: 100-continue\r\n", "403"},
      {"no key, chunked", "Transfer-Encoding: chunked\r\n", "403"},
      {"no key, no body", "Content-Length: 0\r\n", "403"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Raw r(s.port);
    // Just the head is sent, so an answer shows that the guard ran without waiting for the body.
    r.send("POST /up HTTP/1.1\r\nHost: x\r\n" + c.head + "\r\n");
    std::string got = r.read("}}");
    // The reply has to start with the 403. A "100 Continue" before it would invite the client to
    // send the body.
    EXPECT_EQ(got.rfind("HTTP/1.1 " + c.status, 0), 0u) << got;
  }
  EXPECT_EQ(bodies.load(), 0);
  Raw ok(s.port);
  ok.send("POST /up HTTP/1.1\r\nHost: x\r\nX-Key: k\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_NE(ok.read("size 5").find("size 5"), std::string::npos);
}

TEST(ServerLimits, NoOtherSocketBindsTheServersPort) {
  Router router;
  router.get("/x", [](Request&) { return Response::text("ours"); });
  Server first(router);
  uint16_t port = first.start();
  Server second(router, {.port = port});
  EXPECT_THROW(second.start(), std::system_error);
  // Another program asking to share the address, on the loopback or on every address.
  for (uint32_t addr : {uint32_t(INADDR_LOOPBACK), uint32_t(INADDR_ANY)}) {
    SCOPED_TRACE(addr);
    zf::testing::sock_fd fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(fd, zf::testing::SOCK_NONE);
    // On Windows this option can let a second socket bind a port already in use, so it is set here
    // to test the harder case.
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(addr);
    EXPECT_NE(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    zf::testing::sock_close(fd);
  }
  // After the refused attempts the first server must still be the one that answers.
  EXPECT_EQ(fetch("GET", "http://127.0.0.1:" + std::to_string(port) + "/x").body, "ours");
}
