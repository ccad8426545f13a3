// UpdateManager end to end against the sandbox's hub: refusals, one update at a time, cancelling, the digest, and
// the Linux replacement script on a throw-away installation, with the report of a failed copy at the next start.
#include <sys/wait.h>

#include "hub/hub_client.h"
#include "platform/process.h"
#include "tests/integration/update/update_fixture.h"
#include "update/install.h"
#include "update/manager.h"

using namespace zf;
using namespace zf::testing;

namespace {

// The manager works on a thread of its own after start() returns, and its callbacks write here
// while the test reads. The journal is therefore guarded by the fixture's mutex, and the counters
// are atomic. The tests create managers as locals, so these end before the hub client and the
// fields their callbacks use.
struct ManagerTest : UpdateFixture {
  std::unique_ptr<HubClient> hub;
  std::vector<std::pair<std::string, std::string>> journal;
  // The quit callback only counts, so the test process lives on and can check that a quit was
  // asked for exactly once or not at all.
  std::atomic<int> quits{0};
  std::atomic<int> script_pid{0};

  void SetUp() override {
    UpdateFixture::SetUp();
    http::ClientOptions ho;
    ho.timeout = 5;
    hub = std::make_unique<HubClient>([] { return std::string(sandbox::HubSim::DEFAULT_TOKEN); }, sb.base(), ho);
  }
  std::unique_ptr<update::UpdateManager> manager(bool frozen = true, update::UpdaterOptions o = {}) {
    // The manifest is read anew for each manager, so a test must set the hub's archive before
    // calling this, or the manager will not know of it.
    hub->load_manifest();
    update::ManagerOptions mo;
    mo.frozen = frozen;
    mo.data_dir = data_dir();
    mo.exe = install_dir() / EXE;
    mo.version = "2.1.0";
    mo.restart_pause = 0;
    mo.updater = std::move(o);
    // Replaces any start_process given in the options. The script is really started, and its pid
    // is kept so that the test can wait for its end.
    mo.updater.start_process = [this](const std::vector<std::string>& argv, const platform::EnvList& env) {
      int pid = platform::start_detached(argv, env);
      script_pid = pid;
      return pid;
    };
    return std::make_unique<update::UpdateManager>(
        hub.get(),
        [this](const std::string& kind, const std::string& text) {
          std::lock_guard lk(mu);
          journal.emplace_back(kind, text);
        },
        [this] { ++quits; }, std::move(mo));
  }
  std::vector<std::pair<std::string, std::string>> journal_lines() {
    // Returns a copy made under the lock, so the caller can compare it while the manager may still
    // be writing.
    std::lock_guard lk(mu);
    return journal;
  }
  // Call it only after start() has answered ok: a manager that has not started is idle already,
  // and this would return at once. It gives false when the time runs out.
  static bool wait_idle_or_error(update::UpdateManager& m) {
    return wait_for([&] {
      std::string p = json::str(m.state(), "phase");
      return p == "idle" || p == "error" || p == "done";
    });
  }
};

// Reaps a child process (so that it never lingers as a zombie that still answers kill -0); true when it ended.
bool reap(int pid, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  // With WNOHANG waitpid gives 0 while the child runs and its pid once it has ended. A child can
  // be reaped only once: a second call for the same pid gets -1 until the limit and returns false.
  return wait_for([pid] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, limit);
}

}  // namespace

TEST_F(ManagerTest, RefusalsLeaveTheStateSayingWhy) {
  struct Case {
    const char* name;
    bool frozen;
    std::string url;
    // When true, a bad address must be refused even though the manifest could supply a good one.
    // In the first case it leaves the frozen flag as the only reason to refuse.
    bool archive;  // the manifest names an archive
    std::string error;
    std::string text;
  } cases[] = {
      {"not the installed build", false, "", true, "not_frozen", "Обновление доступно только в установленном приложении"},
      {"plain http elsewhere", true, "http://example.com/u.zip", true, "no_url", "Не пришла ссылка на новую версию"},
      {"a host that merely starts with 127.0.0.1", true, "http://127.0.0.1.example.com/u.zip", true, "no_url",
       "Не пришла ссылка на новую версию"},
      {"another scheme", true, "ftp://127.0.0.1/u.zip", true, "no_url", "Не пришла ссылка на новую версию"},
      {"no address anywhere", true, "", false, "no_url", "Не пришла ссылка на новую версию"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the archive of the case before; otherwise the last case would still find an address in
    // the manifest.
    hub_sim.reset();
    if (c.archive) hub_sim.set_archive(ids::random_bytes(6 * MiB), "2.2.0");
    journal.clear();
    auto m = manager(c.frozen);
    Json answer = m->start(c.url);
    EXPECT_EQ(answer, (Json{{"ok", false}, {"error", c.error}}));
    // No waiting is needed here: a refusal is decided inside start(), and the state is set by the
    // time it returns.
    Json st = m->state();
    EXPECT_EQ(st["phase"], "error");
    EXPECT_EQ(st["error"], c.text);
    // The journal line carries a prefix, while the state holds the bare text.
    EXPECT_EQ(journal_lines(), (decltype(journal){{"error", "Обновление не удалось: " + c.text}}));
    EXPECT_TRUE(hub_sim.archive_ranges().empty());
    // A cancel without an update returns to idle and keeps the last error.
    EXPECT_EQ(m->cancel(), (Json{{"ok", true}}));
    st = m->state();
    EXPECT_EQ(st["phase"], "idle");
    EXPECT_EQ(st["error"], c.text);
  }
}

TEST_F(ManagerTest, OneUpdateAtATimeAndCancelKeepsThePartFile) {
  std::string archive = ids::random_bytes(12 * MiB);
  hub_sim.set_archive(archive, "2.2.0");
  write_file(work() / "update.zip.part", archive.substr(0, 6 * MiB));
  sandbox::HubSim::ArchiveFault slow;
  // Holds the answer back long enough for the second start, the state checks and the cancel to
  // happen while the first update is still at work.
  slow.delay_ms = 1500;
  hub_sim.push_archive_fault(slow);
  auto m = manager();
  EXPECT_EQ(m->start(), (Json{{"ok", true}}));
  EXPECT_EQ(m->start(), (Json{{"ok", false}, {"error", "already"}}));
  Json info = m->info();
  EXPECT_EQ(info["phase"], "work");
  EXPECT_EQ(info["text"], "Подключаюсь…");
  EXPECT_EQ(info["latest"], "2.2.0");
  // Without this wait the cancel could come before the request, and the list of ranges checked
  // below would be empty.
  ASSERT_TRUE(wait_for([&] { return hub_sim.archive_ranges().size() == 1; }));  // the request is on its way
  EXPECT_EQ(m->cancel(), (Json{{"ok", true}}));
  ASSERT_TRUE(wait_idle_or_error(*m));
  Json st = m->state();
  // The whole state is compared: a cancelled update leaves no error, text or percentage behind.
  EXPECT_EQ(st, (Json{{"phase", "idle"}, {"pct", 0}, {"text", ""}, {"final", false}, {"error", ""}}));
  // One entry proves two things: the refused second start sent no request, and the first asked to
  // continue after the 6 MiB (6291456 bytes) already there.
  EXPECT_EQ(hub_sim.archive_ranges(), std::vector<std::string>{"bytes=6291456-"});
  EXPECT_TRUE(read_file(work() / "update.zip.part") == archive.substr(0, 6 * MiB));
  EXPECT_FALSE(fs::exists(work() / "update.zip"));
  EXPECT_EQ(quits, 0);
}

TEST_F(ManagerTest, AnArchiveWithoutTheRightDigestIsNeverUnpacked) {
  struct Case {
    const char* name;
    std::string digest;  // as the hub publishes it: "-" none
    std::string text;
  } cases[] = {
      {"no digest", "-", "Обновление отклонено: хаб не прислал контрольную сумму архива"},
      {"other digest", std::string(64, 'a'),
       "Обновление отклонено: контрольная сумма архива не совпала — файл повреждён или подменён"},
  };
  // The program entry alone would make a tiny zip, refused for its size before the digest counts;
  // the padding lifts it over that bound.
  std::string zip = make_zip({{"app/zelvar-funpay", "#!/bin/sh\n", "file", 0755}, padding("app/pad.bin")}, dir.path);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    journal.clear();
    hub_sim.set_archive(zip, "2.2.0", c.digest);
    auto m = manager();
    // The start itself succeeds, since the digest can be compared only after the download; the
    // refusal shows up later in the state.
    ASSERT_EQ(m->start(), (Json{{"ok", true}}));
    ASSERT_TRUE(wait_idle_or_error(*m));
    EXPECT_EQ(m->state()["error"], c.text);
    EXPECT_FALSE(fs::exists(work() / "update.zip"));
    // Neither file may stay: a kept part would make the next attempt continue from bytes that were
    // already rejected.
    EXPECT_FALSE(fs::exists(work() / "update.zip.part"));
    EXPECT_FALSE(fs::exists(work() / "staged"));
    EXPECT_EQ(quits, 0);
  }
}

TEST_F(ManagerTest, ScriptReplacesTheInstallationOrLeavesTheMarkerReportedOnce) {
  struct Case {
    const char* name;
    bool conflict;  // the installation holds a file where the new version has a folder: the copy fails
  } cases[] = {{"copy works", false}, {"copy fails", true}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install_dir());
    fs::remove_all(data_dir());
    // This note lies beside the installation, so removing that folder does not remove it, and
    // lines from the case before would spoil the count of starts.
    fs::remove(dir.path / "started.txt");
    journal.clear();
    quits = 0;
    // A throw-away installation whose "executable" notes each start beside the installation.
    auto fake_exe = [](const std::string& v) { return "#!/bin/sh\necho " + v + " >> \"$(dirname \"$0\")/../started.txt\"\n"; };
    write_file(install_dir() / EXE, fake_exe("v1"));
    fs::permissions(install_dir() / EXE, fs::perms(0755));
    // The new archive lacks this file, so it must be gone after a good update.
    write_file(install_dir() / "old-only.txt", "gone after the update");
    write_file(install_dir() / "sub" / "keep.txt", "old");
    if (c.conflict) write_file(install_dir() / "sub2", "a file where a folder comes");
    // Written last, so that the list covers every file made above. A file missing from it would
    // count as a stranger, and the update would be refused before the script starts.
    write_file(install_dir() / update::INSTALL_MARKER, update::manifest_text(update::list_files(install_dir())));
    std::vector<ZipEntry> entries = {{"ZelvarFunPay/zelvar-funpay", fake_exe("v2"), "file", 0755},
                                     {"ZelvarFunPay/sub/keep.txt", "new"},
                                     {"ZelvarFunPay/new.txt", "new file"},
                                     padding("ZelvarFunPay/pad.bin")};
    // The copy needs a folder sub2 where the installation has a plain file of that name, and so it
    // fails.
    if (c.conflict) entries.push_back({"ZelvarFunPay/sub2/inner.txt", "x"});
    hub_sim.set_archive(make_zip(entries, dir.path), "2.2.0");

    // The program the script waits for: it ends a moment after the script has started.
    int program = platform::start_detached({"/bin/sleep", "0.5"});
    auto o = fast_options();
    // The script waits until this process is gone. With the test's own pid it would wait for as
    // long as the test runs.
    o.pid = program;
    auto m = manager(true, o);
    ASSERT_EQ(m->start(), (Json{{"ok", true}}));
    // Wait for the quit call rather than the phase: the script has been started by then, so its
    // pid is set for the reaping below.
    ASSERT_TRUE(wait_for([&] { return quits == 1; })) << m->state().dump();
    Json st = m->state();
    EXPECT_EQ(st["phase"], "done");
    EXPECT_EQ(st["text"], "Готово — запускаю новую версию");
    EXPECT_EQ(st["final"], true);
    EXPECT_EQ(journal_lines().back(), (std::pair<std::string, std::string>{"info", "Обновление скачано, перезапускаемся"}));
    EXPECT_EQ(m->start(), (Json{{"ok", false}, {"error", "already"}}));  // on its way out
    // The order matters: an ended but unreaped program still answers kill -0, so the script would
    // go on waiting and reaping it first would run into the limit.
    ASSERT_TRUE(reap(program));
    // Once the script has ended its copying is over, so the files below can be checked without
    // waiting.
    ASSERT_TRUE(reap(script_pid));
    // The script starts the program in the background; its note follows shortly.
    EXPECT_TRUE(wait_for([&] { return fs::exists(dir.path / "started.txt"); }));

    fs::path marker = work() / "apply-failed.txt";
    if (!c.conflict) {
      EXPECT_EQ(read_file(install_dir() / EXE), fake_exe("v2"));
      EXPECT_FALSE(fs::exists(install_dir() / "old-only.txt"));
      EXPECT_EQ(read_file(install_dir() / "sub" / "keep.txt"), "new");
      EXPECT_EQ(read_file(install_dir() / "new.txt"), "new file");
      // The archive has no such file; the updater adds it while staging, so the new version counts
      // as installed at the next update.
      EXPECT_TRUE(fs::exists(install_dir() / update::INSTALL_MARKER));
      // The exact text shows that the new version was started, and only once.
      EXPECT_TRUE(wait_for([&] { return read_file(dir.path / "started.txt") == "v2\n"; }));
      EXPECT_FALSE(fs::exists(work() / "staged"));
      EXPECT_FALSE(fs::exists(work() / "apply.sh"));
      EXPECT_FALSE(fs::exists(marker));
      EXPECT_EQ(m->report_failed_apply(), "");
      continue;
    }
    // The code written here is the one the next start quotes in its message as "(код 1)".
    EXPECT_EQ(read_file(marker), "1\n");
    // Three bytes are one line, "v1\n" or "v2\n". Either will do, because a copy that failed
    // midway may or may not have replaced the executable already.
    EXPECT_TRUE(wait_for([&] { return read_file(dir.path / "started.txt").size() == 3; }));  // started again
    // The old manager still answers "already" to a start, so it is ended here as the program's
    // exit would end it, before a new one opens the same data folder.
    m.reset();
    // The next start: reported once, in the journal, and the marker is gone.
    journal.clear();
    auto next = manager();
    std::string want =
        "Обновление не установилось: не удалось заменить файлы программы (код 1). Скачайте новую версию с сайта и "
        "распакуйте поверх.";
    EXPECT_EQ(next->report_failed_apply(), want);
    EXPECT_EQ(journal_lines(), (decltype(journal){{"error", want}}));
    EXPECT_FALSE(fs::exists(marker));
    // The first call removed the marker, so the second has nothing to report and adds no line to
    // the journal.
    EXPECT_EQ(next->report_failed_apply(), "");
    EXPECT_EQ(journal_lines().size(), 1u);
  }
}
