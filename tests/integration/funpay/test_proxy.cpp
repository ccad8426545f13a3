// The account's proxy with real proxy servers on loopback: a SOCKS5 proxy with a login (microsocks) and an HTTP
// proxy with a login (tinyproxy). The proxy password never shows in an error message or a log line, and the
// environment's proxy settings are never used.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "tests/integration/api/proc.h"
#include "tests/integration/funpay/fixture.h"

extern char** environ;

namespace zf::funpay {
namespace {

using testing::SandboxTest;
using testing::fast;
using zf::testing::any_free_port;
using zf::testing::Proc;
using zf::testing::wait_port;
using zf::testing::which;

constexpr const char* SECRET = "s3cr3tPw0rd";

std::string _read(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sets environment variables for one test and puts the old values back.
class EnvGuard {
 public:
  void set(const char* name, const std::string& value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(name, value.c_str(), 1);
  }
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class ProxyTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    dir_ = std::filesystem::temp_directory_path() / ("zf-proxy-" + std::to_string(getpid()) + "-" +
                                                     std::to_string(reinterpret_cast<uintptr_t>(this)));
    std::filesystem::create_directories(dir_);
    // Every line the session's loggers write, at every level, is kept to look for the password.
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(logged_);
    for (const char* name : {"zf.funpay", "zf.funpay.api"}) {
      auto l = zf::log::get(name);
      l->sinks().push_back(sink_);
      old_levels_.push_back(l->level());
      l->set_level(spdlog::level::trace);
    }
  }
  void TearDown() override {
    int i = 0;
    for (const char* name : {"zf.funpay", "zf.funpay.api"}) {
      auto l = zf::log::get(name);
      std::erase(l->sinks(), sink_);
      l->set_level(old_levels_[i++]);
    }
    std::filesystem::remove_all(dir_);
  }

  std::unique_ptr<FunPaySession> via(const std::string& proxy) {
    SessionOptions o = fast(base());
    o.proxy = proxy;
    o.timeout = 5;
    o.connect_timeout = 3;
    return session(o);
  }

  // The error text of a bootstrap through the proxy; empty when it worked.
  std::string failure(const std::string& proxy) {
    try {
      via(proxy)->bootstrap();
      return {};
    } catch (const FunPayError& e) {
      EXPECT_NE(dynamic_cast<const NetworkError*>(&e), nullptr) << e.what();
      return e.what();
    }
  }

  void expect_no_secret() {
    EXPECT_EQ(logged_.str().find(SECRET), std::string::npos) << logged_.str();
  }

  std::filesystem::path dir_;
  std::ostringstream logged_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  std::vector<spdlog::level::level_enum> old_levels_;
};

TEST_F(ProxyTest, Socks5WithLogin) {
  std::string bin = which("microsocks");
  if (bin.empty()) GTEST_SKIP() << "microsocks is not installed (apt-get install microsocks)";
  uint16_t port = any_free_port();
  Proc proxy({bin, "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "user", "-P", SECRET}, dir_ / "socks.log");
  ASSERT_TRUE(wait_port(port)) << "microsocks did not start";
  std::string hostport = "127.0.0.1:" + std::to_string(port);

  for (std::string scheme : {"socks5", "socks5h"}) {
    SCOPED_TRACE(scheme);
    auto s = via("  " + scheme + "://user:" + std::string(SECRET) + "@" + hostport + " ");
    EXPECT_TRUE(s->has_proxy());
    EXPECT_EQ(s->bootstrap().userId, uid_);
  }
  // The sandbox was reached through the proxy: it logged the connection to the sandbox's port.
  EXPECT_NE(_read(dir_ / "socks.log").find(std::to_string(sb_.port())), std::string::npos);

  // A wrong password and a dead proxy both fail as network errors; neither message holds the password.
  for (std::string url : {"socks5://user:wrong" + std::string(SECRET) + "@" + hostport,
                          "socks5://user:" + std::string(SECRET) + "@127.0.0.1:" + std::to_string(any_free_port())}) {
    std::string msg = failure(url);
    EXPECT_FALSE(msg.empty());
    EXPECT_EQ(msg.find(SECRET), std::string::npos) << msg;
  }
  expect_no_secret();
}

TEST_F(ProxyTest, HttpProxyWithLogin) {
  std::string bin = which("tinyproxy");
  if (bin.empty()) GTEST_SKIP() << "tinyproxy is not installed (apt-get install tinyproxy)";
  uint16_t port = any_free_port();
  std::ofstream(dir_ / "tinyproxy.conf") << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                                          << "MaxClients 20\nLogLevel Info\nLogFile \"" << (dir_ / "tiny.log").string()
                                          << "\"\nBasicAuth user " << SECRET << "\n";
  Proc proxy({bin, "-d", "-c", (dir_ / "tinyproxy.conf").string()}, dir_ / "tiny.out");
  ASSERT_TRUE(wait_port(port)) << "tinyproxy did not start: " << _read(dir_ / "tiny.out");
  std::string hostport = "127.0.0.1:" + std::to_string(port);

  auto s = via("http://user:" + std::string(SECRET) + "@" + hostport);
  EXPECT_EQ(s->bootstrap().userId, uid_);
  EXPECT_NE(_read(dir_ / "tiny.log").find("127.0.0.1:" + std::to_string(sb_.port())), std::string::npos)
      << _read(dir_ / "tiny.log");

  // Without the right login the proxy refuses (tinyproxy answers 401 rather than 407): an error, no password in it.
  std::string msg = failure("http://user:bad" + std::string(SECRET) + "@" + hostport);
  EXPECT_TRUE(msg == "HTTP 401 на /" || msg == "HTTP 407 на /") << msg;
  msg = failure("http://user:" + std::string(SECRET) + "@127.0.0.1:" + std::to_string(any_free_port()));
  EXPECT_EQ(msg, "ошибка прокси");
  expect_no_secret();
}

TEST_F(ProxyTest, EnvironmentProxiesAreIgnored) {
  EnvGuard env;
  std::string dead = "http://127.0.0.1:" + std::to_string(any_free_port());
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) env.set(name, dead);
  // A direct session goes directly, whatever the environment says.
  auto direct = session(fast(base()));
  EXPECT_EQ(direct->bootstrap().userId, uid_);

  // And a session with a proxy never goes around it, not even for NO_PROXY hosts.
  env.set("NO_PROXY", "127.0.0.1,localhost");
  env.set("no_proxy", "127.0.0.1,localhost");
  std::string msg = failure("socks5://user:" + std::string(SECRET) + "@127.0.0.1:" + std::to_string(any_free_port()));
  EXPECT_EQ(msg, "ошибка прокси");
  expect_no_secret();
}

TEST_F(ProxyTest, BadProxyUrlIsRefusedWithoutShowingIt) {
  for (std::string url : {"ftp://user:" + std::string(SECRET) + "@127.0.0.1:21", std::string("user:") + SECRET}) {
    try {
      via(url);
      ADD_FAILURE() << "no error for a bad proxy";
    } catch (const FunPayError& e) {
      EXPECT_EQ(std::string(e.what()).find(SECRET), std::string::npos) << e.what();
    }
  }
  expect_no_secret();
}

}  // namespace
}  // namespace zf::funpay
