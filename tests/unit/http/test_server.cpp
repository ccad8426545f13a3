#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "base/http/server.h"
#include "tests/support/sockets.h"

using namespace zf::http;
using namespace std::chrono_literals;

namespace {

struct Got {
  long status = 0;
  std::string body;
  std::string headers;
  CURLcode code = CURLE_OK;
};

size_t _sink(char* p, size_t s, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, s * n);
  return s * n;
}

Got fetch(const std::string& method, const std::string& url, const std::string& body = "",
          std::vector<std::string> headers = {}, long timeout_ms = 10000) {
  Got g;
  CURL* c = curl_easy_init();
  curl_slist* hl = nullptr;
  for (auto& h : headers) hl = curl_slist_append(hl, h.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method != "GET") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hl);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, _sink);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &g.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, _sink);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &g.headers);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  g.code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &g.status);
  curl_slist_free_all(hl);
  curl_easy_cleanup(c);
  return g;
}

// A raw connection for what curl will not do: requests sent in pieces, bodies never finished.
struct Raw {
  zf::testing::sock_fd fd = zf::testing::SOCK_NONE;
  explicit Raw(uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    zf::testing::sock_recv_timeout(fd, 5);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~Raw() { zf::testing::sock_close(fd); }
  void send(std::string_view s) { ASSERT_EQ(zf::testing::sock_send(fd, s.data(), s.size()), long(s.size())); }
  // Reads until the peer closes or `until` appears.
  std::string read(std::string_view until = {}) {
    std::string out;
    char buf[4096];
    for (;;) {
      long n = zf::testing::sock_recv(fd, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, n);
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
      zf::Json parts = zf::Json::array();
      for (auto& p : q.multipart()) parts.push_back({{"name", p.name}, {"filename", p.filename}, {"size", p.data.size()}});
      return Response::json(parts);
    }, {.max_body = 4 << 20});
    router.post("/small", [](Request&) { return Response::text("taken"); },
                {.max_body = 2048, .too_large_code = "too_big", .too_large_message = "не больше 2 КБ"});
    router.get("/cookies", [](Request&) {
      return Response::text("c").set_cookie("a=1; Path=/").set_cookie("b=2; Path=/");
    });
    router.get("/wait", [this](Request& q) {
      Poll p;
      p.interval = 20ms;
      p.checks = static_cast<int>(q.query_int("checks", 5));
      p.check = [this]() -> std::optional<Response> {
        ++checks;
        if (ready) return Response::text("ready");
        return std::nullopt;
      };
      p.timeout = [] { return Response::text("timeout"); };
      return p;
    });
    router.get("/block", [this](Request&) {
      std::unique_lock l(m);
      blocked_thread = std::this_thread::get_id();
      cv.wait_for(l, 5s, [this] { return released; });
      return Response::text("unblocked");
    }, {.run = Run::worker});
    router.get("/quick", [this](Request&) {
      std::lock_guard l(m);  // free while /block waits: its wait releases the lock
      loop_thread = std::this_thread::get_id();
      return Response::text("quick");
    });
    router.get("/drop", [](Request&) { return Response::dropped(); });
    server = std::make_unique<Server>(router, ServerOptions{.workers = 2, .max_body = 1024});
    port = server->start();
    base = "http://127.0.0.1:" + std::to_string(port);
  }
  void TearDown() override { server->stop(); }

  Router router;
  std::unique_ptr<Server> server;
  uint16_t port = 0;
  std::string base;
  std::atomic<int> checks{0};
  std::atomic<bool> ready{false};
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  std::thread::id blocked_thread, loop_thread;
};

}  // namespace

TEST_F(ServerTest, RoutesQueryAndBody) {
  EXPECT_NE(port, 0);
  Got g = fetch("POST", base + "/echo?q=%D0%BF%D1%80+1", "x=1", {"Content-Type: application/x-www-form-urlencoded"});
  ASSERT_EQ(g.status, 200);
  auto j = zf::json::parse(g.body).value();
  EXPECT_EQ(j["q"], "\xD0\xBF\xD1\x80 1");
  EXPECT_EQ(j["body"], "x=1");
  EXPECT_EQ(j["ct"], "application/x-www-form-urlencoded");
  EXPECT_EQ(fetch("GET", base + "/items/%D0%B6").body, "item \xD0\xB6");  // path decoded
  EXPECT_EQ(fetch("GET", base + "/nothing").status, 404);
  EXPECT_EQ(fetch("GET", base + "/echo").status, 405);
  Got c = fetch("GET", base + "/cookies");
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
  std::string blob(2 << 20, '\0');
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
  for (size_t i = 0; i < req.size(); i += 7) {
    r.send(req.substr(i, 7));
    std::this_thread::sleep_for(2ms);
  }
  std::string got = r.read();
  EXPECT_NE(got.find("200 OK"), std::string::npos);
  EXPECT_NE(got.find("\"body\":\"hello world\""), std::string::npos);
}

TEST_F(ServerTest, KeepAliveServesSeveralRequests) {
  Raw r(port);
  r.send("GET /items/1 HTTP/1.1\r\nHost: x\r\n\r\nGET /items/2 HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got = r.read("item 2");
  EXPECT_NE(got.find("item 1"), std::string::npos);
  EXPECT_NE(got.find("item 2"), std::string::npos);
}

TEST_F(ServerTest, OversizeBodyIsRefusedBeforeItIsRead) {
  // Declared length over the limit: 413 at once, although the body never comes.
  Raw r(port);
  r.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n\r\npartial");
  EXPECT_NE(r.read("too_large").find("413"), std::string::npos);
  // Chunked body growing past the limit.
  Raw c(port);
  c.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  std::string chunk = "400\r\n" + std::string(1024, 'a') + "\r\n";
  c.send(chunk);
  c.send(chunk);
  EXPECT_NE(c.read("too_large").find("413"), std::string::npos);
  // curl with a real oversize body gets the 413 too; a route's own larger limit lets it pass.
  EXPECT_EQ(fetch("POST", base + "/echo", std::string(4096, 'x')).status, 413);
  EXPECT_EQ(fetch("POST", base + "/echo", std::string(1000, 'x')).status, 200);
  EXPECT_EQ(fetch("POST", base + "/upload", std::string(4096, 'x'), {"Content-Type: text/plain"}).status, 400);
}

TEST_F(ServerTest, ARouteRefusesAnOversizeBodyInItsOwnWords) {
  struct Case {
    std::string what, head, first_piece;
  } cases[] = {
      {"declared", "Content-Length: 4096\r\n", ""},
      {"chunked", "Transfer-Encoding: chunked\r\n", "900\r\n" + std::string(0x900, 'a') + "\r\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Raw r(port);
    r.send("POST /small HTTP/1.1\r\nHost: x\r\n" + c.head + "\r\n" + c.first_piece);
    std::string got = r.read("}}");
    EXPECT_NE(got.find("413"), std::string::npos) << got;
    EXPECT_NE(got.find("\"code\":\"too_big\""), std::string::npos);
    EXPECT_NE(got.find("не больше 2 КБ"), std::string::npos);
  }
  EXPECT_EQ(fetch("POST", base + "/small", std::string(2048, 'x')).body, "taken");
}

TEST_F(ServerTest, LongPollAnswersEarlyOrOnTimeout) {
  Got t = fetch("GET", base + "/wait?checks=3");
  EXPECT_EQ(t.body, "timeout");
  EXPECT_EQ(checks.load(), 3);

  checks = 0;
  auto early = std::async(std::launch::async, [&] { return fetch("GET", base + "/wait?checks=100000"); });
  while (checks.load() < 2) std::this_thread::sleep_for(5ms);
  ready = true;
  EXPECT_EQ(early.get().body, "ready");
  EXPECT_LT(checks.load(), 100000);
}

TEST_F(ServerTest, WorkerHandlersDoNotHoldTheLoop) {
  auto slow = std::async(std::launch::async, [&] { return fetch("GET", base + "/block"); });
  for (;;) {
    std::lock_guard l(m);
    if (blocked_thread != std::thread::id()) break;
  }
  // The loop keeps answering while the worker is blocked.
  EXPECT_EQ(fetch("GET", base + "/quick").body, "quick");
  {
    std::lock_guard l(m);
    EXPECT_NE(blocked_thread, loop_thread);
    released = true;
  }
  cv.notify_all();
  EXPECT_EQ(slow.get().body, "unblocked");
}

TEST_F(ServerTest, DropResetsTheConnectionAndStopEndsHeldPolls) {
  Got d = fetch("GET", base + "/drop");
  EXPECT_NE(d.code, CURLE_OK);
  EXPECT_EQ(d.status, 0);

  auto held = std::async(std::launch::async, [&] { return fetch("GET", base + "/wait?checks=100000"); });
  while (checks.load() < 1) std::this_thread::sleep_for(5ms);
  server->stop();
  EXPECT_EQ(held.wait_for(5s), std::future_status::ready);
  EXPECT_NE(held.get().code, CURLE_OK);
  EXPECT_FALSE(server->running());
}
