// The program binary as a user runs it: one copy per data directory, the instance file readable by the user only,
// the interface opened through one-time codes that keep the token out of the process list, the wake request of a
// second start, a stale instance file, a busy first port, the quit through the API and by signal. The marketplace and
// the hub are an in-process sandbox.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/files.h"
#include "base/http/client.h"
#include "sandbox/hub_sim.h"
#include "sandbox/sandbox.h"
#include "shell/instance.h"
#include "tests/integration/api/proc.h"
#include "tests/unit/store/tmpdir.h"

namespace zf::testing {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) { return files::read(p).value_or(""); }

struct Program : ::testing::Test {
  TmpDir dir;
  sandbox::HubSim hub_sim;
  sandbox::Sandbox sb;
  fs::path data, binary;
  std::map<std::string, std::string> env;

  void SetUp() override {
    const char* build = std::getenv("ZF_BUILD_DIR");
    if (!build) GTEST_SKIP() << "ZF_BUILD_DIR is not set (run through ctest)";
    binary = fs::path(build) / "src" / "shell" / "zelvar-funpay";
    if (!fs::exists(binary)) GTEST_SKIP() << binary << " is not built";
    sb.mount([this](http::Router& r) { hub_sim.mount(r); });
    sb.start();
    data = dir / "data";
    // A browser opener that only notes the arguments it was given, one a line.
    fake_opener(dir.path);
    env = {{"ZF_DATA_DIR", data.string()},
           {"ZF_FUNPAY", sb.base()},
           {"ZF_HUB", sb.base()},
           {"HOME", dir.path.string()},
           {"XDG_CONFIG_HOME", (dir / "config").string()},
           {"PATH", (dir / "bin").string() + ":/usr/bin:/bin"}};
    for (const char* k : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* v = std::getenv(k)) env[k] = v;
  }

  std::unique_ptr<Proc> start(const std::string& log_name, std::vector<std::string> args = {}) {
    std::vector<std::string> argv = {binary.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Proc>(argv, dir / log_name, env);
  }

  int ping(uint16_t port, const std::string& token) {
    try {
      http::ClientOptions o;
      o.timeout = 3;
      http::Client c(o);
      return c.send(http::ClientRequest::get("http://127.0.0.1:" + std::to_string(port) + "/api/ping",
                                             {{"X-ZF-Token", token}}))
          .status;
    } catch (const std::exception&) {
      return 0;
    }
  }

  // The instance file of a copy that answers its API, waited for.
  std::optional<shell::Instance> serving(pid_t pid, double seconds = 30) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
      auto inst = shell::read_instance(data / "instance.json");
      if (inst && inst->pid == pid && ping(inst->port, inst->token) == 200) return inst;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
  }

  // The one-time code of the address the opener was given, waited for (the opener runs in the background).
  std::string opened_code(const shell::Instance& inst) {
    for (int i = 0; i < 100 && slurp(dir / "opened.txt").empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string opened = slurp(dir / "opened.txt");
    std::string prefix = "http://127.0.0.1:" + std::to_string(inst.port) + "/?c=";
    EXPECT_EQ(opened.find(inst.token), std::string::npos) << "the token is in the opener's arguments";
    if (!opened.starts_with(prefix) || !opened.ends_with("\n") || opened.find('\n') != opened.size() - 1) {
      ADD_FAILURE() << "the opener was not given one address with a code: " << opened;
      return {};
    }
    return opened.substr(prefix.size(), opened.size() - prefix.size() - 1);
  }

  // The browser's first request: the code is swapped for the address with the token, once.
  void expect_code_opens_once(const shell::Instance& inst, const std::string& code) {
    http::Client c;
    std::string url = "http://127.0.0.1:" + std::to_string(inst.port) + "/?c=" + code;
    auto first = c.send(http::ClientRequest::get(url));
    EXPECT_EQ(first.status, 303);
    EXPECT_EQ(first.location(), "/?t=" + inst.token);
    EXPECT_EQ(c.send(http::ClientRequest::get(url)).status, 403);
  }

  bool journal_has(const std::string& text, double seconds = 30) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
      if (slurp(data / "journal.jsonl").find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
};

TEST_F(Program, ServesWithAPrivateInstanceFileAndQuitsThroughTheApi) {
  auto p = start("first.out");
  auto inst = serving(p->pid());
  ASSERT_TRUE(inst) << slurp(dir / "first.out");
  EXPECT_GE(inst->port, shell::PORT_FIRST);
  EXPECT_LE(inst->port, shell::PORT_LAST);
  EXPECT_EQ(inst->token.size(), 32u);
  struct stat st {};
  ASSERT_EQ(::stat((data / "instance.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // The interface was opened through a one-time code; neither the opener, the console nor the log saw the token,
  // and the console says how to open the interface by hand.
  EXPECT_TRUE(journal_has("Комбайн v2.1.0 запущен"));
  std::string code = opened_code(*inst);
  EXPECT_EQ(slurp(dir / "first.out").find(inst->token), std::string::npos);
  EXPECT_EQ(slurp(data / "zf.log").find(inst->token), std::string::npos);
  EXPECT_NE(slurp(dir / "first.out").find("Интерфейс: http://127.0.0.1:" + std::to_string(inst->port) + "/\n"),
            std::string::npos);
  EXPECT_NE(slurp(dir / "first.out").find("с токеном из " + (data / "instance.json").string()), std::string::npos);
  // No display in this environment: the program says it runs without a window and tray.
  EXPECT_NE(slurp(dir / "first.out").find("Без окна и трея: нет дисплея"), std::string::npos);
  expect_code_opens_once(*inst, code);

  http::Client c;
  http::ClientRequest quit;
  quit.method = "POST";
  quit.url = "http://127.0.0.1:" + std::to_string(inst->port) + "/api/quit";
  quit.headers = {{"X-ZF-Token", inst->token}};
  auto answer = c.send(quit);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(json::parse(answer.body).value_or(Json())["ok"], true);
  EXPECT_EQ(p->wait_exit(30), 0) << slurp(dir / "first.out");
  EXPECT_FALSE(fs::exists(data / "instance.json"));
}

TEST_F(Program, SecondStartWakesTheFirstAndChangesNothingOnDisk) {
  auto first = start("first.out", {"--autostart"});
  auto inst = serving(first->pid());
  ASSERT_TRUE(inst) << slurp(dir / "first.out");
  ASSERT_TRUE(journal_has("Комбайн v2.1.0 запущен"));
  EXPECT_FALSE(fs::exists(dir / "opened.txt"));  // --autostart opens nothing
  std::map<std::string, std::pair<std::string, fs::file_time_type>> before;
  for (const char* f : {"instance.json", "config.json", "state.json", "journal.jsonl"})
    if (fs::exists(data / f)) before[f] = {slurp(data / f), fs::last_write_time(data / f)};

  auto second = start("second.out");
  EXPECT_EQ(second->wait_exit(30), 0) << slurp(dir / "second.out");
  EXPECT_NE(slurp(dir / "second.out").find("Уже запущен — разбудили первую копию"), std::string::npos);
  for (auto& [f, seen] : before) {
    SCOPED_TRACE(f);
    EXPECT_EQ(slurp(data / f), seen.first);
    EXPECT_EQ(fs::last_write_time(data / f), seen.second);
  }
  // The running copy has no window to show: it opens the interface in the browser, through a fresh code.
  EXPECT_NE(slurp(dir / "first.out").find("Просьба показать окно"), std::string::npos);
  std::string code = opened_code(*inst);
  expect_code_opens_once(*inst, code);
  EXPECT_EQ(slurp(dir / "second.out").find(inst->token), std::string::npos);

  first->signal(SIGTERM);
  EXPECT_EQ(first->wait_exit(30), 0);
  EXPECT_FALSE(fs::exists(data / "instance.json"));
}

TEST_F(Program, StaleInstanceFileIsOverwrittenAndCtrlCQuits) {
  fs::create_directories(data);
  shell::write_instance(data / "instance.json", {any_free_port(), "stale-token", 999999});
  auto p = start("out.txt", {"--autostart"});
  auto inst = serving(p->pid());
  ASSERT_TRUE(inst) << slurp(dir / "out.txt");
  EXPECT_NE(inst->token, "stale-token");
  p->signal(SIGINT);
  EXPECT_EQ(p->wait_exit(30), 0);
  EXPECT_FALSE(fs::exists(data / "instance.json"));
}

TEST_F(Program, BusyFirstPortMovesToTheNextFreeOne) {
  PortHolder hold(shell::PORT_FIRST);  // when it cannot be bound, someone else holds it: busy all the same
  bool next_free = shell::port_free(shell::PORT_FIRST + 1);
  auto p = start("out.txt", {"--autostart"});
  auto inst = serving(p->pid());
  ASSERT_TRUE(inst) << slurp(dir / "out.txt");
  EXPECT_GT(inst->port, shell::PORT_FIRST);
  EXPECT_LE(inst->port, shell::PORT_LAST);
  if (next_free) {
    EXPECT_EQ(inst->port, shell::PORT_FIRST + 1);
  }
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait_exit(30), 0);
}

}  // namespace
}  // namespace zf::testing
