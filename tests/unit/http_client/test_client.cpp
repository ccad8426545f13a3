/*
 * Runs the HTTP client against small servers on the loopback address, so a test can compare what
 * the client returned with what went over the wire. A handler lambda turns the received request
 * into a reply, often choosing by target; the test then reads the client's response or its error,
 * and afterwards asks the server what it saw. The server's last() means the newest request, so it
 * has to be read before the next send. Failures are reduced to a short kind string by one helper,
 * while two fixtures prepare proxy variables and a temporary directory around their tests.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "base/http/client.h"
#include "base/http/message.h"  // both sides in one unit: any clash of names fails to compile
#include "base/ids.h"
#include "tests/unit/http_client/mini_server.h"

namespace fs = std::filesystem;
using zf::http::Client;
using zf::http::ClientOptions;
using zf::http::ClientRequest;
using zf::http::TransportError;
using zf::testing::MiniReply;
using zf::testing::MiniRequest;
using zf::testing::MiniServer;

namespace {

// Sets only the body. The status and the other fields keep the defaults of MiniReply, so a test
// that needs another status changes the returned object.
MiniReply ok_reply(std::string body = "ok") {
  MiniReply r;
  r.body = std::move(body);
  return r;
}

// Reduces a call to one comparable string: the kind of a TransportError, or "no error" when the
// call returns. Other exception types are not caught here, so they leave the helper and fail the
// test instead of passing for a transport failure.
std::string kind_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const TransportError& e) {
    return e.kind();
  }
  return "no error";
}

}  // namespace

TEST(HttpClient, DefaultAndRequestHeadersMergeAndRepeatedAnswerHeadersStay) {
  MiniServer srv([](const MiniRequest&) {
    MiniReply r = ok_reply("body");
    r.status = 201;
    // Two entries share one name on purpose: cookies cannot be joined into one header value, so
    // the client has to keep both, in order. The lookups below use lower case to show that the
    // case of a name does not matter.
    r.headers = {{"Set-Cookie", "a=1; Path=/"}, {"Set-Cookie", "b=2; Path=/"}, {"X-One", "v"}};
    return r;
  });
  ClientOptions o;
  o.default_headers = {{"User-Agent", "ZelvarFunPay/2.1.0"}, {"Accept", "text/html"}};
  Client c(o);
  // Accept is also among the defaults, so the request's value has to replace it; a count of 1
  // rules out both being sent. X-Empty is checked by count as well, because an empty value would
  // look the same as an absent header.
  auto r = c.send(ClientRequest::get(srv.url("/p?q=1"), {{"Accept", "application/json"}, {"X-Empty", ""}}));
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "body");
  EXPECT_EQ(r.header_all("set-cookie"), (std::vector<std::string>{"a=1; Path=/", "b=2; Path=/"}));
  EXPECT_EQ(r.header("x-one").value_or(""), "v");
  auto seen = srv.last();
  EXPECT_EQ(seen.target, "/p?q=1");
  EXPECT_EQ(seen.header("User-Agent"), "ZelvarFunPay/2.1.0");
  EXPECT_EQ(seen.count("Accept"), 1);
  EXPECT_EQ(seen.header("Accept"), "application/json");
  EXPECT_EQ(seen.count("X-Empty"), 1);

  // The name differs from the stored User-Agent only in case. It must replace that entry, not add
  // a second one, hence the count after the send.
  c.set_default_header("user-agent", "Other/1");
  c.send(ClientRequest::get(srv.url()));
  EXPECT_EQ(srv.last().header("User-Agent"), "Other/1");
  EXPECT_EQ(srv.last().count("User-Agent"), 1);
}

TEST(HttpClient, BodiesArriveAsSent) {
  MiniServer srv([](const MiniRequest&) { return ok_reply(); });
  Client c;

  // The repeated key must stay as two pairs in the given order. A space becomes %20 and a literal
  // plus %2B, so "a=b+c" arrives as a%3Db%2Bc and cannot be read as a separator or a space.
  c.send(ClientRequest::form(srv.url("/f"), {{"node_ids[]", "1"}, {"node_ids[]", "2"}, {"text", "Привет & a=b+c"}}));
  auto f = srv.last();
  EXPECT_EQ(f.method, "POST");
  EXPECT_EQ(f.body, "node_ids%5B%5D=1&node_ids%5B%5D=2&text=%D0%9F%D1%80%D0%B8%D0%B2%D0%B5%D1%82%20%26%20a%3Db%2Bc");
  EXPECT_EQ(f.header("Content-Type"), "application/x-www-form-urlencoded; charset=UTF-8");
  // With "Expect: 100-continue" a client may hold the body back until the server sends an interim
  // answer, so the header must be absent.
  EXPECT_TRUE(f.header("Expect").empty());

  c.send(ClientRequest::json("POST", srv.url("/j"), zf::Json{{"b", 1}, {"a", "ё"}}));
  // Key b stays before a, so members go out in insertion order, and the Cyrillic letter goes out
  // as plain UTF-8, not as an escape.
  EXPECT_EQ(srv.last().body, R"({"b":1,"a":"ё"})");
  EXPECT_EQ(srv.last().header("Content-Type"), "application/json");

  // The length is given because the first byte is zero: built from the pointer alone, the string
  // would be empty. The six bytes are 0, 1, the letters P, N, G and 255.
  std::string bin("\x00\x01PNG\xff", 6);
  // The first part has a file name and a type, the second has neither. The second therefore has to
  // arrive as an ordinary field, with its value right after the name line and the blank line,
  // though the value itself looks like a file name.
  c.send(ClientRequest::multipart(srv.url("/u"), {{"file", bin, "фото.png", "image/png"}, {"name", "фото.png", {}, ""}}));
  auto m = srv.last();
  EXPECT_NE(m.header("Content-Type").find("multipart/form-data; boundary="), std::string::npos);
  EXPECT_NE(m.body.find("name=\"file\"; filename=\"фото.png\"\r\nContent-Type: image/png\r\n\r\n" + bin),
            std::string::npos);
  EXPECT_NE(m.body.find("name=\"name\"\r\n\r\nфото.png"), std::string::npos);

  // A file part with an empty type falls back to application/octet-stream.
  c.send(ClientRequest::multipart(srv.url("/u"), {{"file", "x", "a.bin", ""}}));
  EXPECT_NE(srv.last().body.find("Content-Type: application/octet-stream"), std::string::npos);

  // Filled in by hand, without a factory function, to cover a method other than GET and POST and a
  // request with no body.
  ClientRequest del;
  del.method = "DELETE";
  del.url = srv.url("/assets/7");
  c.send(del);
  EXPECT_EQ(srv.last().method, "DELETE");
  EXPECT_EQ(srv.last().target, "/assets/7");
}

TEST(HttpClient, RedirectIsReturnedNotFollowed) {
  // Only /go redirects. A client that followed the Location would make a second request and come
  // back with the default reply, so the status and the request count both expose it.
  MiniServer srv([](const MiniRequest& q) {
    MiniReply r;
    if (q.target == "/go") {
      r.status = 302;
      r.headers = {{"Location", "/account/login?next=/"}};
    }
    return r;
  });
  Client c;
  auto r = c.send(ClientRequest::get(srv.url("/go")));
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.location(), "/account/login?next=/");
  EXPECT_EQ(srv.request_count(), 1u);
}

TEST(HttpClient, CookieStoreSendsSetAndReceivedCookies) {
  MiniServer srv([](const MiniRequest& q) {
    MiniReply r;
    if (q.target == "/login") r.headers = {{"Set-Cookie", "PHPSESSID=s1; path=/; HttpOnly"}};
    return r;
  });
  Client c;
  // The cookie is bound to the host that srv.url() uses. The same name asked for under a different
  // domain must give nothing, which is checked below.
  c.set_cookie("127.0.0.1", "golden_key", "abc123");
  c.send(ClientRequest::get(srv.url("/login")));
  // The session cookie is set by the answer to this very request, so the request itself can carry
  // only the cookie set by hand.
  EXPECT_EQ(srv.last().header("Cookie"), "golden_key=abc123");
  EXPECT_EQ(c.cookie("PHPSESSID").value_or(""), "s1");
  EXPECT_EQ(c.cookie("golden_key", "127.0.0.1").value_or(""), "abc123");
  EXPECT_FALSE(c.cookie("golden_key", "funpay.com"));

  // Every thread of the client shares the store.
  std::thread([&] { c.send(ClientRequest::get(srv.url("/next"))); }).join();
  // Both cookies are searched for separately, so the test does not depend on their order in the
  // header.
  auto cookie = srv.last().header("Cookie");
  EXPECT_NE(cookie.find("golden_key=abc123"), std::string::npos);
  EXPECT_NE(cookie.find("PHPSESSID=s1"), std::string::npos);

  // Another client has a store of its own.
  Client other;
  other.send(ClientRequest::get(srv.url("/x")));
  EXPECT_TRUE(srv.last().header("Cookie").empty());

  c.clear_cookies();
  EXPECT_TRUE(c.cookies().empty());

  // These characters would change the meaning of a Cookie header: "a;b=c" would read as two
  // cookies and a line break would end the header. An empty name and a name with a space are
  // refused too, with an exception from the setter itself.
  for (auto [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"k", "a\tb"}, {"k", "a;b=c"}, {"k", "line\nbreak"}, {"bad name", "v"}, {"", "v"}})
    EXPECT_THROW(c.set_cookie("127.0.0.1", name, value), std::invalid_argument) << name << "=" << value;
}

TEST(HttpClient, HeaderInjectionIsRefusedBeforeSending) {
  MiniServer srv([](const MiniRequest&) { return ok_reply(); });
  Client c;
  // The line break in the value would start a second header, X-Evil. A header given with a request
  // is refused at send as a TransportError, while a bad default header throws
  // std::invalid_argument as soon as it is set. The request count of 0 shows that nothing reached
  // the server.
  EXPECT_EQ(kind_of([&] { c.send(ClientRequest::get(srv.url(), {{"Authorization", "Bearer x\r\nX-Evil: 1"}})); }),
            "bad_request");
  EXPECT_EQ(kind_of([&] { c.send(ClientRequest::get(srv.url(), {{"Bad Name", "v"}})); }), "bad_request");
  EXPECT_THROW(c.set_default_header("User-Agent", "a\nb"), std::invalid_argument);
  EXPECT_EQ(srv.request_count(), 0u);
}

TEST(HttpClient, TransportFailuresHaveShortKinds) {
  MiniServer srv([](const MiniRequest& q) {
    MiniReply r;
    if (q.target == "/slow") r.delay = 3;
    if (q.target == "/drop") r.drop = true;
    if (q.target == "/garbage") r.raw = "NOT HTTP AT ALL\r\n\r\n";
    return r;
  });
  ClientOptions o;
  // The slow reply is held for 3 seconds, well past this 0.4 second limit, so that case ends on
  // the client's time-out and not on an answer.
  o.timeout = 0.4;
  o.connect_timeout = 2;
  Client c(o);
  const int closed = zf::testing::closed_port();
  zf::testing::MiniRaw plain("HTTP/1.1 400 Bad ClientRequest\r\nContent-Length: 0\r\n\r\n");
  // Pairs an address with the kind it must produce. The loop prints the address on a mismatch,
  // which tells the cases apart. The last two are refused for their scheme.
  struct Case {
    std::string url, kind;
  } cases[] = {
      {srv.url("/slow"), "timeout"},
      {"http://127.0.0.1:" + std::to_string(closed) + "/", "connect"},
      {srv.url("/drop"), "reset"},
      {srv.url("/garbage"), "protocol"},
      {"https://127.0.0.1:" + std::to_string(plain.port()) + "/", "tls"},  // a plain-text peer fails the handshake
      {"ftp://127.0.0.1/", "url"},
      {"file:///etc/passwd", "url"},
  };
  for (auto& k : cases) EXPECT_EQ(kind_of([&] { c.send(ClientRequest::get(k.url)); }), k.kind) << k.url;

  // A per-request total time-out overrides the client's: with the client's own 10 s the slow answer would arrive.
  ClientOptions patient;
  patient.timeout = 10;
  Client p(patient);
  ClientRequest slow = ClientRequest::get(srv.url("/slow"));
  // 0.2 seconds is below both the 3 second delay and the client's 10 seconds, so a time-out here
  // can come only from the request's own limit.
  slow.timeout = 0.2;
  EXPECT_EQ(kind_of([&] { p.send(slow); }), "timeout");
}

// Points the usual proxy variables, in both spellings, at a port where nothing listens. A client
// that obeyed them would fail to connect, so a successful answer proves that they were ignored.
class EnvProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    dead_ = "http://127.0.0.1:" + std::to_string(zf::testing::closed_port());
    for (auto* n : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      ::setenv(n, dead_.c_str(), 1);
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  }
  // Environment variables belong to the whole process, so they are removed before another test can
  // see them.
  void TearDown() override {
    for (auto* n : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
                    "NO_PROXY"})
      ::unsetenv(n);
  }
  std::string dead_;
};

TEST_F(EnvProxy, EnvironmentProxiesAreIgnoredBothWays) {
  MiniServer srv([](const MiniRequest&) { return ok_reply("direct"); });
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  // The exceptions for loopback were removed just before, otherwise a client that does read the
  // environment would also connect directly and the test would prove nothing.
  Client direct;
  EXPECT_EQ(direct.send(ClientRequest::get(srv.url())).body, "direct");

  // With a proxy of its own, NO_PROXY from the environment must not route around it.
  ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  zf::testing::MiniSocks5 socks;
  ClientOptions o;
  o.proxy = "socks5://127.0.0.1:" + std::to_string(socks.port());
  Client via(o);
  EXPECT_EQ(via.send(ClientRequest::get(srv.url())).body, "direct");
  // The body is "direct" on either route, so only the connection recorded by the proxy shows that
  // the request went through it.
  EXPECT_EQ(socks.seen().size(), 1u);
}

TEST(HttpClient, Socks5ProxyWithLoginResolvesRemotelyWithSocks5h) {
  MiniServer srv([](const MiniRequest&) { return ok_reply("через прокси"); });
  zf::testing::MiniSocks5 socks("user", "p@ss:w");
  // The two schemes differ in who resolves the host name. In the SOCKS5 protocol address type 3 is
  // a domain name, left to the proxy, and type 1 is an IPv4 address the client has already
  // resolved.
  for (std::string scheme : {"socks5h", "socks5"}) {
    ClientOptions o;
    // The password holds @ and :, which are separators in a URL, so it is written percent-encoded.
    // The proxy must see it decoded: p%40ss%3Aw becomes p@ss:w.
    o.proxy = scheme + "://user:p%40ss%3Aw@127.0.0.1:" + std::to_string(socks.port());
    Client c(o);
    EXPECT_TRUE(c.has_proxy());
    EXPECT_EQ(c.send(ClientRequest::get("http://localhost:" + std::to_string(srv.port()) + "/")).body, "через прокси");
    auto seen = socks.seen().back();
    EXPECT_EQ(seen.user, "user");
    EXPECT_EQ(seen.password, "p@ss:w");
    EXPECT_EQ(seen.atyp, scheme == "socks5h" ? 3 : 1) << scheme;
  }
}

TEST(HttpClient, ProxyFailuresNeverShowThePassword) {
  zf::testing::MiniSocks5 socks("user", "right");
  // The encoded and the decoded form both begin with S3cr, so one search for that prefix finds a
  // leak of either.
  const std::string secret = "S3cr%21etPw";  // decoded: S3cr!etPw
  std::vector<std::string> proxies = {
      "socks5h://user:" + secret + "@127.0.0.1:" + std::to_string(socks.port()),  // refused login
      "socks5://user:" + secret + "@127.0.0.1:" + std::to_string(zf::testing::closed_port()),
      "http://user:" + secret + "@127.0.0.1:" + std::to_string(zf::testing::closed_port()),
  };
  for (auto& p : proxies) {
    ClientOptions o;
    o.proxy = p;
    Client c(o);
    try {
      // The target does not need to exist: the proxy fails first, by refusing the login or the
      // connection, and the kind must then be "proxy", not "connect".
      c.send(ClientRequest::get("http://localhost:1/"));
      ADD_FAILURE() << "no error";
    } catch (const TransportError& e) {
      EXPECT_EQ(e.kind(), "proxy");
      std::string all = std::string(e.what()) + " " + e.detail();
      EXPECT_EQ(all.find("S3cr"), std::string::npos) << all;
    }
  }
  // An unsupported or missing scheme is refused when the client is built, before a request exists.
  // The text of that exception must not repeat the password either.
  for (std::string bad : {"ftp://user:S3cr@h:1", "user:S3cr@host:1080", "socks4://h:1"}) {
    ClientOptions o;
    o.proxy = bad;
    try {
      Client c(o);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()).find("S3cr"), std::string::npos);
    }
  }
}

TEST(HttpClient, HttpProxyGetsAbsoluteTargetAndItsOwnLogin) {
  // The mini server plays the proxy: a plain-HTTP request through a proxy arrives in absolute form.
  MiniServer proxy([](const MiniRequest&) { return ok_reply("proxied"); });
  ClientOptions o;
  o.proxy = "http://u:pw@127.0.0.1:" + std::to_string(proxy.port());
  Client c(o);
  // The host name need not resolve, because the client connects to the proxy and hands it the
  // whole address. The login goes into Proxy-Authorization as Base64 of "u:pw".
  EXPECT_EQ(c.send(ClientRequest::get("http://hub.example/api/v1/x")).body, "proxied");
  auto seen = proxy.last();
  EXPECT_EQ(seen.target, "http://hub.example/api/v1/x");
  EXPECT_EQ(seen.header("Proxy-Authorization"), "Basic " + zf::ids::base64("u:pw"));
}

// Gives a download test its own directory, with a random name so that runs at the same time do not
// share files, and deletes it afterwards.
class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zf-dl-" + zf::ids::random_hex(8));
    fs::create_directories(dir_);
    file_ = dir_ / "update.zip.part";
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string content() { return zf::files::read(file_).value_or("<none>"); }
  fs::path dir_, file_;
};

TEST_F(Download, ResumesRestartsAndKeepsFileOnErrors) {
  // Twenty bytes, which is where the 19/20 in Content-Range and the declared length of 20 below
  // come from.
  const std::string data = "0123456789abcdefghij";
  MiniServer srv([&](const MiniRequest& q) {
    MiniReply r;
    std::string range = q.header("Range");
    if (q.target == "/broken") {
      // Promises 20 bytes but delivers 5, so the connection ends in the middle of the body.
      r.raw = "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n01234";
    } else if (q.target == "/full" || range.empty()) {
      r.body = data;
    } else if (q.target == "/resume") {
      // Skips the six characters of "bytes=". For "bytes=10-" the number parser reads 10 and stops
      // at the dash, so the answer holds bytes 10 to 19.
      size_t from = std::stoul(range.substr(6));
      r.status = 206;
      r.headers = {{"Content-Range", "bytes " + std::to_string(from) + "-19/20"}};
      r.body = data.substr(from);
    } else if (q.target == "/gone") {
      r.status = 416;
      r.body = "range not satisfiable";
    }
    return r;
  });
  Client c;

  auto r = c.download(ClientRequest::get(srv.url("/full")), file_);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(content(), data);

  zf::files::atomic_write(file_, "0123456789");
  std::vector<std::pair<uint64_t, uint64_t>> progress;
  // The file already holds the first 10 bytes and the offset 10 is passed along. The server sends
  // only "abcdefghij", which has to be appended to give the full 20 bytes.
  r = c.download(ClientRequest::get(srv.url("/resume")), file_, 10, [&](uint64_t d, uint64_t t) {
    progress.emplace_back(d, t);
    return true;
  });
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(srv.last().header("Range"), "bytes=10-");
  EXPECT_EQ(content(), data);
  ASSERT_FALSE(progress.empty());
  // Progress counts the bytes of this answer and not of the whole file: after a resume at 10 of 20
  // the last report is 10 of 10.
  EXPECT_EQ(progress.back(), std::make_pair(uint64_t(10), uint64_t(10)));

  // A server that ignores the range answers 200: the file starts over.
  zf::files::atomic_write(file_, "0123456789");
  r = c.download(ClientRequest::get(srv.url("/full")), file_, 10);
  EXPECT_EQ(srv.last().header("Range"), "bytes=10-");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(content(), data);

  zf::files::atomic_write(file_, "01234");
  r = c.download(ClientRequest::get(srv.url("/gone")), file_, 5);
  EXPECT_EQ(r.status, 416);
  // The text of an error answer goes to the response body. Were it written to the file, it would
  // be appended to the five bytes kept for a later resume.
  EXPECT_EQ(r.body, "range not satisfiable");
  EXPECT_EQ(content(), "01234");

  // With the old file gone, the five bytes found afterwards can only come from the broken
  // transfer.
  fs::remove(file_);
  EXPECT_EQ(kind_of([&] { c.download(ClientRequest::get(srv.url("/broken")), file_); }), "reset");
  EXPECT_EQ(content(), "01234");  // what arrived stays for the next resume

  // Returning false from the progress callback stops the transfer, which is reported as
  // "cancelled".
  EXPECT_EQ(kind_of([&] { c.download(ClientRequest::get(srv.url("/full")), file_, 0, [](uint64_t, uint64_t) {
              return false;
            }); }),
            "cancelled");

  // The parent directories do not exist and are not created for the caller, so the failure is a
  // file error and not a network one.
  EXPECT_EQ(kind_of([&] { c.download(ClientRequest::get(srv.url("/full")), dir_ / "no" / "such" / "dir" / "f"); }), "io");
}

TEST(HttpClient, ManyThreadsShareOneClientAndReuseConnections) {
  // Echoes the target, so a thread can tell its own answer from one meant for another thread.
  MiniServer srv([](const MiniRequest& q) { return ok_reply(q.target); });
  Client c;
  constexpr int THREADS = 6, EACH = 15;
  std::atomic<int> good{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < THREADS; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < EACH; ++i) {
        std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        if (c.send(ClientRequest::get(srv.url(path))).body == path) ++good;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(good, THREADS * EACH);
  // 90 requests over at most 6 connections, one per thread, is possible only if connections are
  // kept open and used again.
  EXPECT_LE(srv.connections(), THREADS);
}

// Certificates are checked: a self-signed server is refused with the system's store and accepted once its
// certificate is trusted explicitly. The server is the openssl tool's own test server.
TEST(HttpClient, TlsPeerIsVerified) {
#ifdef _WIN32
  GTEST_SKIP() << "the server is the Linux openssl tool, which the Windows build under Wine cannot start";
#endif
  if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl tool not installed";
  fs::path dir = fs::temp_directory_path() / ("zf-tls-" + zf::ids::random_hex(8));
  fs::create_directories(dir);
  std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  // The address is an IP, so the certificate names it as an IP in subjectAltName; otherwise the
  // trusted client could refuse it for a name mismatch.
  std::string gen = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext "
                    "subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(gen.c_str()), 0);
  int port = zf::testing::closed_port();
  // The server runs in the background and the shell writes its process number to a file, which is
  // read at the end to stop it.
  std::string serve = "openssl s_server -quiet -accept 127.0.0.1:" + std::to_string(port) + " -cert " + cert +
                      " -key " + key + " -www >/dev/null 2>&1 & echo $! > " + (dir / "pid").string();
  ASSERT_EQ(std::system(serve.c_str()), 0);
  std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
  ClientOptions trusted;
  trusted.ca_file = cert;
  trusted.timeout = 5;
  Client ok(trusted);
  int status = 0;
  for (int i = 0; i < 100 && status == 0; ++i) {  // the server needs a moment to listen
    try {
      status = ok.send(ClientRequest::get(url)).status;
    } catch (const TransportError&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  EXPECT_EQ(status, 200);
  ClientOptions plain;
  plain.timeout = 5;
  Client strict(plain);
  // The working server has just answered the trusting client, so this failure is about trust in
  // the certificate and not about the connection.
  EXPECT_EQ(kind_of([&] { strict.send(ClientRequest::get(url)); }), "tls");
  // The process number is stored inside the directory, so the server is stopped before the
  // directory is deleted.
  std::system(("kill $(cat " + (dir / "pid").string() + ") 2>/dev/null").c_str());
  fs::remove_all(dir);
}

TEST(HttpClient, AStopRequestEndsAHeldAnswerAtOnceAndTheClientGoesOn) {
  MiniServer srv([](const MiniRequest& q) {
    MiniReply r = ok_reply();
    if (q.target == "/held") r.delay = 20;
    return r;
  });
  ClientOptions o;
  // Longer than the 20 second delay, so the request's early end can come only from the stop.
  o.timeout = 60;
  Client c(o);
  std::stop_source stop;
  ClientRequest held = ClientRequest::get(srv.url("/held"));
  held.stop = stop.get_token();
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(kind_of([&] { c.send(held); }), "cancelled");
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  stopper.join();
  EXPECT_LT(took, 5.0);  // a held answer would take 20 s; the stop must not wait for it (a bound, not a benchmark)

  // A stop requested before the request: nothing is sent.
  size_t before = srv.request_count();
  EXPECT_EQ(kind_of([&] { c.send(held); }), "cancelled");
  EXPECT_EQ(srv.request_count(), before);

  // A stoppable request that is not stopped is an ordinary one; and the client still works after a cancel.
  std::stop_source unused;
  ClientRequest plain = ClientRequest::get(srv.url("/x"));
  plain.stop = unused.get_token();
  EXPECT_EQ(c.send(plain).body, "ok");
  EXPECT_EQ(c.send(ClientRequest::get(srv.url("/y"))).status, 200);
}
