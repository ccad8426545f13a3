// The shell's parts in-process: the instance file, the port search, the tray's status record, the quit that runs
// once, the autostart entry, and the boot routine with its pulse against the hub simulation.
#include <sys/stat.h>

#include <fstream>

#include "base/files.h"
#include "base/version.h"
#include "platform/tray_bridge.h"
#include "shell/session_start.h"
#include "shell/boot.h"
#include "shell/instance.h"
#include "shell/quit.h"
#include "shell/shell.h"
#include "tests/integration/api/fixture.h"
#include "tests/integration/api/proc.h"

namespace zf::testing {
namespace {

namespace fs = std::filesystem;
using namespace zf::shell;

// The port must be a number that fits a port, so 70000 and the string "8765" fail, and the token
// is required. The pid may be missing. Any unreadable text gives an empty result instead of an
// exception.
TEST(Instance, ReadsOnlyWellFormedFiles) {
  TmpDir d;
  fs::path f = d / "instance.json";
  // No file has been written yet, and that reads the same as a malformed one.
  EXPECT_FALSE(read_instance(f));
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {{R"({"port": 8765, "token": "abc", "pid": 12})", true},
               {R"({"port": 8765, "token": "abc"})", true},
               {R"({"port": "8765", "token": "abc", "pid": 1})", false},
               {R"({"token": "abc", "pid": 1})", false},
               {R"({"port": 8765, "pid": 1})", false},
               {R"({"port": 70000, "token": "abc"})", false},
               {R"([8765, "abc"])", false},
               {"{not json", false},
               {"", false}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // read; truncation removes the previous case.
    std::ofstream(f, std::ios::trunc) << c.text;
    EXPECT_EQ(read_instance(f).has_value(), c.ok);
  }
}

// The token in the file is what lets another process wake this copy, hence the owner-only mode.
// The token also marks ownership: removal compares it with the one in the file, so a copy that is
// closing cannot delete its successor's file.
TEST(Instance, WrittenForTheUserOnlyAndRemovedOnlyWhileItIsOurs) {
  TmpDir d;
  fs::path f = d / "instance.json";
  write_instance(f, {8770, "tok-a", 42});
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  // The mask leaves out the file type bits that stat puts in the same field.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  auto back = read_instance(f);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->port, 8770);
  EXPECT_EQ(back->token, "tok-a");
  EXPECT_EQ(back->pid, 42);

  remove_instance(f, "tok-b");  // a newer copy's file stays
  EXPECT_TRUE(fs::exists(f));
  remove_instance(f, "tok-a");
  EXPECT_FALSE(fs::exists(f));
  remove_instance(f, "tok-a");  // missing: no error
}

// The wake request against a running API: only the copy's own token wakes it, and nothing else fails loudly.
using Wake = ApiFixture;

TEST_F(Wake, OnlyTheCopysOwnTokenWakesIt) {
  std::string wrong = token();
  // Swapping the first character keeps the length and guarantees a difference, whatever the real
  // token starts with.
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  struct Case {
    std::string what;
    // For the dead port nothing listens at the number, so the request must come back false and not
    // throw.
    uint16_t port;
    std::string token;
    bool woken;
  } cases[] = {
      {"dead port", any_free_port(), token(), false},
      {"wrong token", server->port(), wrong, false},
      {"no token", server->port(), "", false},
      {"own token", server->port(), token(), true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(wake_running({c.port, c.token, 1}, 2), c.woken);
  }
  // Counted over the four cases, so the three failed requests did not show the window either.
  EXPECT_EQ(shows.load(), 1);
}

TEST(Instance, PortSearchSkipsABusyPort) {
  // A range of our own, found free, whose first port is then taken.
  for (int attempt = 0; attempt < 20; ++attempt) {
    // The process id spreads parallel test runs over ports 20000 to 49999, and each attempt moves
    // on by 13: with pid 1000 the second attempt starts at 27013.
    uint16_t first = static_cast<uint16_t>(20000 + (::getpid() * 7 + attempt * 13) % 30000);
    // Both ports must be free, because the search below is expected to land on the second.
    if (!port_free(first) || !port_free(first + 1)) continue;
    PortHolder hold(first);
    ASSERT_GE(hold.fd, 0);
    EXPECT_FALSE(port_free(first));
    // The upper bound belongs to the range: with the first port held, the last one is the answer.
    EXPECT_EQ(free_port(first, first + 1), first + 1);
    // A range of one busy port has no answer, which is an empty result and not port 0.
    EXPECT_EQ(free_port(first, first), std::nullopt);
    return;
  }
  // A crowded machine says nothing about the search itself, so this is a skip and not a failure.
  GTEST_SKIP() << "no free pair of ports found";
}

// What the menu page gets for tray_status through the bridge: the accounts as a list it can show row by row (id,
// name, status), with the counts beside them; a combine with no workers is an empty list, never a number.
TEST(TrayStatus, TheBridgeAnswersTheAccountsAsAList) {
  // In the case with three workers, "running" adds one to running, "expired" adds one to errors
  // and "stopped" adds to neither. Pending comes from the stats, and raised_at is dropped from the
  // rows.
  struct Case {
    const char* name;
    Json snapshot, stats;
    Json accounts;
    int64_t running, errors, pending;
  } cases[] = {
      {"no workers", {{"accounts", Json::array()}}, Json::object(), Json::array(), 0, 0, 0},
      {"no combine yet", Json::object(), Json::object(), Json::array(), 0, 0, 0},
      {"three workers",
       {{"accounts",
         {{{"id", "a1"}, {"name", "Главный"}, {"status", "running"}, {"raised_at", 5}},
          {{"id", "a2"}, {"name", "Второй"}, {"status", "expired"}},
          {{"id", "a3"}, {"name", "Третий"}, {"status", "stopped"}}}}},
       {{"raised", 4}, {"replied", 2}, {"delivered", 1}, {"pending", 3}},
       {{{"id", "a1"}, {"name", "Главный"}, {"status", "running"}},
        {{"id", "a2"}, {"name", "Второй"}, {"status", "expired"}},
        {{"id", "a3"}, {"name", "Третий"}, {"status", "stopped"}}},
       1, 1, 3},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::TrayCallbacks cb;
    // The callback refers to this iteration's case and is called before the iteration ends.
    cb.status = [&] { return tray_status_record(c.snapshot, c.stats); };
    Json answer = platform::answer_slow_tray_call("tray_status", cb);
    // Checked first, since the menu walks this value row by row.
    ASSERT_TRUE(answer["accounts"].is_array()) << answer.dump();
    EXPECT_EQ(answer["accounts"], c.accounts);
    EXPECT_EQ(answer["running"], c.running);
    EXPECT_EQ(answer["errors"], c.errors);
    EXPECT_EQ(answer["pending"], c.pending);
    EXPECT_EQ(answer["version"], APP_VERSION);
  }
}

// Eight threads and one request race for the same quit. The steps run in the order they were
// added, on whichever thread wins, and do_quit returns true only to a caller that ran them.
TEST(Quit, RunsItsStepsOnceWhicheverThreadAsks) {
  QuitControl q;
  std::atomic<int> stops{0};
  std::vector<std::string> order;
  // Guards the order list, because the test cannot know which thread will run the steps.
  std::mutex mu;
  q.add_step("a", [&] {
    ++stops;
    std::lock_guard lk(mu);
    order.push_back("a");
  });
  // Placed between the two recording steps, so that "b" in the result proves the exception was
  // contained.
  q.add_step("failing", [] { throw std::runtime_error("boom"); });
  q.add_step("b", [&] {
    std::lock_guard lk(mu);
    order.push_back("b");
  });
  // Adding steps does not start the quit.
  EXPECT_FALSE(q.quitting());
  std::vector<std::thread> ts;
  std::atomic<int> ran{0};
  for (int i = 0; i < 8; ++i) ts.emplace_back([&] { ran += q.do_quit() ? 1 : 0; });
  q.request_quit();
  for (auto& t : ts) t.join();
  // Joining our threads is not enough: the request may be running the steps elsewhere, and the
  // checks below need them finished.
  EXPECT_TRUE(q.wait_done(std::chrono::seconds(5)));
  // The request's own thread may win the race, so at most one of ours ran the steps; they ran once.
  EXPECT_LE(ran.load(), 1);
  EXPECT_EQ(stops.load(), 1);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));  // a failing step does not stop the rest
  EXPECT_TRUE(q.quitting());
  // A zero wait succeeds because the quit has already begun.
  EXPECT_TRUE(q.wait_quitting(std::chrono::milliseconds(0)));
}

TEST(Quit, ForUpdateQuitsThenEndsTheProcess) {
  QuitControl q;
  std::atomic<int> stops{0};
  q.add_step("stop", [&] { ++stops; });
  // Starts empty, so an exit function that was not called cannot pass for exit code 0.
  std::optional<int> code;
  bool quitting_at_exit = false;
  // The exit function is passed in, which lets the test go on living. It reads done() at that
  // moment to show that the steps finished before the process would end.
  q.quit_for_update([&](int c) {
    code = c;
    quitting_at_exit = q.done();
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(quitting_at_exit);
  EXPECT_EQ(stops.load(), 1);
}

// The path is quoted because of spaces. Inside it a percent sign is doubled, as a single one
// starts a field code in a desktop entry, and $ and the quote get two backslashes, since the
// entry's string values have an escape level of their own.
TEST(Autostart, EntryStartsTheQuotedPathWithTheSwitch) {
  struct Case {
    std::string path, exec;
  } cases[] = {
      {"/opt/zf/zelvar-funpay", R"("/opt/zf/zelvar-funpay" --autostart)"},
      {"/home/a b/zelvar-funpay", R"("/home/a b/zelvar-funpay" --autostart)"},
      {"/x/$HOME/100%/q\"t", R"("/x/\\$HOME/100%%/q\\"t" --autostart)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(autostart::exec_line(c.path), c.exec);
  }
  TmpDir d;
  // The autostart folder does not exist yet, so write_entry has to create it.
  fs::path file = d / "autostart" / autostart::ENTRY_NAME;
  autostart::write_entry(file, "/opt/zf/zelvar-funpay", true);
  auto text = files::read(file);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("[Desktop Entry]"), std::string::npos);
  // The line break is part of the search, so nothing may follow the switch.
  EXPECT_NE(text->find("Exec=\"/opt/zf/zelvar-funpay\" --autostart\n"), std::string::npos);
  EXPECT_TRUE(autostart::entry_starts(file, "/opt/zf/zelvar-funpay"));
  // An entry counts only for the program it starts; one left by a copy in another folder does not.
  EXPECT_FALSE(autostart::entry_starts(file, "/opt/other/zelvar-funpay"));
  autostart::write_entry(file, "/opt/zf/zelvar-funpay", false);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_NO_THROW(autostart::write_entry(file, "/opt/zf/zelvar-funpay", false));  // twice: no error
  EXPECT_FALSE(autostart::entry_starts(file, "/opt/zf/zelvar-funpay"));
}

TEST(Autostart, NotSupportedFromTheBuildTree) {
  // The test binary runs from the build tree, like a program started from sources.
  EXPECT_FALSE(autostart::supported());
  EXPECT_FALSE(autostart::set_autostart(true));
  EXPECT_FALSE(autostart::get_autostart());
}

// The boot routine against the hub simulation.
struct Boot : ApiFixture {
  QuitControl quit;
  // Guards notes, which the callback may fill from a thread other than the test's.
  std::mutex mu;
  std::vector<std::string> notes;
  std::atomic<int> shown{0};
  std::unique_ptr<BootContext> ctx;
  void SetUp() override {
    // The base comes first: the context below dereferences combine, hub and journal, which the
    // base fixture sets up.
    ApiFixture::SetUp();
    ctx = std::make_unique<BootContext>(BootContext{
        *combine, *hub, *journal, quit,
        [this](const std::string& t, const std::string& x, bool sound) {
          std::lock_guard lk(mu);
          notes.push_back(t + "|" + x + (sound ? "|sound" : ""));
        },
        [this] { ++shown; }, BootHooks{}});
  }
  // Counts exact matches among the last 2000 entries, so tests can demand that a line was written
  // once.
  size_t journal_with(const std::string& kind, const std::string& text) {
    size_t n = 0;
    for (auto& e : journal->recent(2000))
      if (e["kind"] == kind && json::str(e, "text") == text) ++n;
    return n;
  }
};

TEST_F(Boot, StartsEnabledAccountsAndReportsANewerVersion) {
  std::string second = store->add_account("Off", std::string(20, 'z'))["id"];
  store->update_account(second, {{"enabled", false}});
  // The running version 2.1.0 lies between the two: older than the latest, which earns a journal
  // line, but above the minimum, so the accounts may start.
  hub_sim.set_manifest({{"client", {{"latest", "2.2.0"}, {"min_supported", "2.0"}}}});
  std::vector<std::string> steps;
  // A text returned from this hook becomes a note with sound.
  ctx->hooks.report_failed_apply = [&] {
    steps.push_back("report");
    return std::string("Обновление не установилось");
  };
  ctx->hooks.start_remote = [&] { steps.push_back("remote"); };
  ctx->hooks.start_dumping = [&] { steps.push_back("dumping"); };
  run_boot(*ctx);
  EXPECT_EQ(steps, (std::vector<std::string>{"report", "remote", "dumping"}));
  EXPECT_EQ(notes, (std::vector<std::string>{"Обновление|Обновление не установилось|sound"}));
  EXPECT_EQ(hub->manifest_rev(), 1);
  EXPECT_TRUE(running_worker(aid));
  EXPECT_FALSE(running_worker(second));
  EXPECT_EQ(journal_with("info", "Доступна версия 2.2.0 — обновиться можно в настройках"), 1u);
  EXPECT_EQ(journal_with("info", "Комбайн v2.1.0 запущен"), 1u);
  EXPECT_EQ(shown.load(), 0);
}

// A minimum of 3.0 is above 2.1.0, so the update is forced: the window opens and the account stays
// off, yet the start is still entered in the journal.
TEST_F(Boot, ForcedUpdateShowsTheWindowAndStartsNoAccount) {
  hub_sim.set_manifest({{"client", {{"latest", "3.0"}, {"min_supported", "3.0"}}}});
  run_boot(*ctx);
  EXPECT_FALSE(running_worker(aid));
  EXPECT_EQ(shown.load(), 1);
  EXPECT_EQ(journal_with("error", "Версия 2.1.0 устарела, минимальная 3.0 — нужно обновление"), 1u);
  EXPECT_EQ(journal_with("info", "Комбайн v2.1.0 запущен"), 1u);
}

TEST_F(Boot, AManifestFailureStillStartsTheAccountsButAQuitDoesNot) {
  store->set("session_token", "");  // no hub session: the manifest cannot load
  run_boot(*ctx);
  EXPECT_EQ(hub->manifest_rev(), 0);
  EXPECT_TRUE(running_worker(aid));
  // Stops the worker of the first boot, so that a worker found after the second could only come
  // from it.
  combine->stop();

  quit.do_quit();
  run_boot(*ctx);
  EXPECT_FALSE(running_worker(aid));
}

TEST_F(Boot, PulseSendsHeartbeatsUntilTheQuit) {
  // A short period lets two heartbeats arrive within the time the test waits.
  ctx->pulse_period = 0.1;
  std::thread pulse([&] { run_pulse(*ctx); });
  EXPECT_TRUE(eventually([&] { return hub_sim.heartbeats().size() >= 2; }));
  quit.do_quit();
  // run_pulse returns only because of the quit; the join also means no heartbeat is still being
  // sent when they are counted.
  pulse.join();
  size_t sent = hub_sim.heartbeats().size();
  Json hb = hub_sim.heartbeats().front();
  EXPECT_EQ(hb["version"], "2.1.0");
  EXPECT_TRUE(hb["stats"].contains("raised"));
  // Several periods pass here, time enough for a pulse that had not stopped to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(hub_sim.heartbeats().size(), sent);
}

}  // namespace
}  // namespace zf::testing
