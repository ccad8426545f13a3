// The program binary as a user runs it: one copy per data directory, the instance file readable by the user only,
// the interface opened through a private page that keeps the token out of the process list, the wake request of a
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

  // The page the opener was given (waited for: the opener runs in the background). Only its file:// address is in
  // the opener's arguments; the page itself is readable by the user alone and sends the browser on with the token.
  std::string opened_page(const shell::Instance& inst) {
    for (int i = 0; i < 100 && slurp(dir / "opened.txt").empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string opened = slurp(dir / "opened.txt");
    EXPECT_EQ(opened.find(inst.token), std::string::npos) << "the token is in the opener's arguments";
    EXPECT_EQ(opened.find("?c="), std::string::npos) << "a code is in the opener's arguments";
    EXPECT_EQ(opened, "file://" + (data / "open.html").string() + "\n");
    struct stat st {};
    EXPECT_EQ(::stat((data / "open.html").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    return slurp(data / "open.html");
  }

  // The page sends the browser on to the interface with this copy's token (as the window's address is).
  void expect_page_opens(const shell::Instance& inst, const std::string& page) {
    std::string url = "http://127.0.0.1:" + std::to_string(inst.port) + "/?t=" + inst.token;
    EXPECT_NE(page.find("url=" + url + "\""), std::string::npos) << page;
    EXPECT_NE(page.find("location.replace(\"" + url + "\")"), std::string::npos) << page;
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

  // The interface was opened through a private page; neither the opener, the console nor the log saw the token,
  // and the console says how to open the interface by hand.
  EXPECT_TRUE(journal_has("Комбайн v2.1.0 запущен"));
  std::string page = opened_page(*inst);
  EXPECT_EQ(slurp(dir / "first.out").find(inst->token), std::string::npos);
  EXPECT_EQ(slurp(data / "zf.log").find(inst->token), std::string::npos);
  EXPECT_NE(slurp(dir / "first.out").find("Интерфейс: http://127.0.0.1:" + std::to_string(inst->port) + "/\n"),
            std::string::npos);
  EXPECT_NE(slurp(dir / "first.out").find("с токеном из " + (data / "instance.json").string()), std::string::npos);
  // No display in this environment: the program says it runs without a window and tray.
  EXPECT_NE(slurp(dir / "first.out").find("Без окна и трея: нет дисплея"), std::string::npos);
  expect_page_opens(*inst, page);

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
  // The running copy has no window to show: it opens the interface in the browser, through its private page.
  EXPECT_NE(slurp(dir / "first.out").find("Просьба показать окно"), std::string::npos);
  expect_page_opens(*inst, opened_page(*inst));
  EXPECT_EQ(slurp(dir / "second.out").find(inst->token), std::string::npos);

  first->signal(SIGTERM);
  EXPECT_EQ(first->wait_exit(30), 0);
  EXPECT_FALSE(fs::exists(data / "instance.json"));
}

// Ten starts at the same moment on one data directory: one copy runs, the nine others wake it and end, and the
// copy's files are its own (one start entry in the journal).
TEST_F(Program, SimultaneousStartsLeaveOneRunningCopy) {
  std::vector<std::unique_ptr<Proc>> starts;
  for (int i = 0; i < 10; ++i) starts.push_back(start("start" + std::to_string(i) + ".out", {"--autostart"}));
  auto ended = [&] {
    size_t n = 0;
    for (auto& p : starts) n += p->wait_exit(0).has_value();
    return n;
  };
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (ended() < starts.size() - 1 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::this_thread::sleep_for(std::chrono::seconds(2));  // a last one that ended now would be one too many
  std::vector<size_t> running;
  for (size_t i = 0; i < starts.size(); ++i) {
    std::string out = slurp(dir / ("start" + std::to_string(i) + ".out"));
    if (auto code = starts[i]->wait_exit(0)) {
      EXPECT_EQ(*code, 0) << out;
      EXPECT_NE(out.find("Уже запущен — разбудили первую копию"), std::string::npos) << out;
    } else {
      running.push_back(i);
    }
  }
  ASSERT_EQ(running.size(), 1u) << "copies still running: " << running.size();
  Proc& copy = *starts[running[0]];
  auto inst = serving(copy.pid());
  ASSERT_TRUE(inst) << slurp(dir / ("start" + std::to_string(running[0]) + ".out"));
  ASSERT_TRUE(journal_has("Комбайн v2.1.0 запущен"));
  std::string journal = slurp(data / "journal.jsonl");
  size_t starts_logged = 0;
  for (size_t at = 0; (at = journal.find("Комбайн v2.1.0 запущен", at)) != std::string::npos; ++at) ++starts_logged;
  EXPECT_EQ(starts_logged, 1u) << journal;
  copy.signal(SIGTERM);
  EXPECT_EQ(copy.wait_exit(30), 0);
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
