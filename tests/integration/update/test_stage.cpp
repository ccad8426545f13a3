// Staging: every member is checked before anything is unpacked; the staged root is found; the scripts' texts.
#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "base/text.h"
#include "platform/env.h"

#include "tests/integration/update/update_fixture.h"
#include "update/install.h"

using namespace zf;
using namespace zf::testing;

namespace {

struct StageTest : UpdateFixture {
  // Puts the archive where a finished download leaves it and stages it.
  bool stage(const std::string& zip, std::unique_ptr<update::Updater>& u,
             std::optional<update::UpdaterOptions> o = std::nullopt) {
    u = make_updater(o ? *o : fast_options());
    write_file(u->zip_file(), zip);
    return u->stage();
  }
};

const std::string BAD_PATH = "Архив содержит недопустимый путь";
const ZipEntry GOOD_EXE{"app/zelvar-funpay", "#!/bin/sh\n", "file", 0755};

}  // namespace

TEST_F(StageTest, BadArchivesAreRefusedBeforeAnythingIsUnpacked) {
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    std::string text;
  } cases[] = {
      {"absolute path", {GOOD_EXE, {"/abs/x", "x"}}, BAD_PATH},
      {"absolute Windows path", {GOOD_EXE, {"\\abs\\x", "x"}}, BAD_PATH},
      {"climbs out", {GOOD_EXE, {"../x", "x"}}, BAD_PATH},
      {"climbs out later", {GOOD_EXE, {"app/../../x", "x"}}, BAD_PATH},
      {"climbs out with backslashes", {GOOD_EXE, {"app\\..\\..\\x", "x"}}, BAD_PATH},
      {"drive letter", {GOOD_EXE, {"C:/Windows/x", "x"}}, BAD_PATH},
      {"link out", {GOOD_EXE, {"app/evil", "../../outside", "link", 0777}}, BAD_PATH},
      {"absolute link", {GOOD_EXE, {"app/evil", "/etc", "link", 0777}}, BAD_PATH},
      // Each text alone stays inside; through the first link the second climbs out.
      {"links chained out",
       {GOOD_EXE, {"app/a/b/c/l2", "../../..", "link", 0777}, {"app/a/b/c/l1", "l2/../../../x", "link", 0777}},
       BAD_PATH},
      {"a link placed through a link", {GOOD_EXE, {"app/d", "..", "link", 0777}, {"app/d/evil", "x", "link", 0777}},
       BAD_PATH},
      {"a file placed through a link", {GOOD_EXE, {"app/d", "..", "link", 0777}, {"app/d/f.txt", "x"}}, BAD_PATH},
      {"links in a circle", {GOOD_EXE, {"app/l1", "l2", "link", 0777}, {"app/l2", "l1", "link", 0777}}, BAD_PATH},
      {"no executable", {{"app/readme.txt", "x"}}, "В архиве нет zelvar-funpay — обновление не подходит"},
      {"only a longer name", {{"app/old-zelvar-funpay", "x"}}, "В архиве нет zelvar-funpay — обновление не подходит"},
      {"executable only as a link", {{"app/zelvar-funpay", "other", "link", 0777}, {"app/other", "x"}},
       "В архиве нет zelvar-funpay — обновление не подходит"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    std::unique_ptr<update::Updater> u;
    EXPECT_FALSE(stage(make_zip(c.entries, dir.path), u));
    EXPECT_EQ(texts("failed"), std::vector<std::string>{c.text});
    EXPECT_TRUE(texts("status").empty());  // "Распаковываю…" never came
    EXPECT_FALSE(fs::exists(u->staged_dir()));
    EXPECT_FALSE(fs::exists(dir.path / "outside"));
    EXPECT_FALSE(u->staged_root());
  }
}

TEST_F(StageTest, NotAZipOrADamagedMemberIsRefused) {
  std::string payload = "payload-" + std::string(4000, 'z');
  std::string zip = make_zip({GOOD_EXE, {"app/data.bin", payload}}, dir.path);
  std::string damaged = zip;
  auto at = damaged.find(payload);
  ASSERT_NE(at, std::string::npos);
  damaged[at + 100] = 'Y';  // stored data no longer matches its CRC
  struct Case {
    const char* name;
    std::string zip;
    std::string text;
  } cases[] = {
      {"not a zip", ids::random_bytes(6 * MiB), "Это не архив — скачивание не завершилось"},
      {"cut short", zip.substr(0, zip.size() / 2), "Это не архив — скачивание не завершилось"},
      {"damaged member", damaged, "Архив повреждён (app/data.bin)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    std::unique_ptr<update::Updater> u;
    EXPECT_FALSE(stage(c.zip, u));
    EXPECT_EQ(texts("failed"), std::vector<std::string>{c.text});
    EXPECT_FALSE(fs::exists(u->staged_dir()));
  }
}

TEST_F(StageTest, GoodArchiveIsUnpackedWithItsRootLinksAndModes) {
  // An older staged folder is replaced, not merged into.
  write_file(work() / "staged" / "stale.txt", "old");
  std::string zip = make_zip({{"ZelvarFunPay/", "", "dir", 0755},
                              {"ZelvarFunPay/zelvar-funpay", "#!/bin/sh\necho v2\n", "file", 0755},
                              {"ZelvarFunPay/lib/libx.so", "lib", "file", 0644},
                              {"ZelvarFunPay/libx-link.so", "lib/libx.so", "link", 0777},
                              {"ZelvarFunPay/tools/zelvar-funpay", "not the root", "file", 0755}},
                             dir.path);
  std::unique_ptr<update::Updater> u;
  ASSERT_TRUE(stage(zip, u)) << ::testing::PrintToString(texts("failed"));
  fs::path root = u->staged_dir() / "ZelvarFunPay";
  ASSERT_TRUE(u->staged_root());
  EXPECT_EQ(*u->staged_root(), root);
  EXPECT_EQ(texts("status"), std::vector<std::string>{"Распаковываю…"});
  EXPECT_FALSE(fs::exists(u->staged_dir() / "stale.txt"));
  EXPECT_EQ(read_file(root / "zelvar-funpay"), "#!/bin/sh\necho v2\n");
#ifdef _WIN32
  EXPECT_FALSE(fs::exists(root / "libx-link.so"));  // Windows makes no links out of an archive
#else
  EXPECT_NE(fs::status(root / "zelvar-funpay").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(fs::read_symlink(root / "libx-link.so"), "lib/libx.so");
  EXPECT_EQ(read_file(root / "libx-link.so"), "lib");
#endif
  EXPECT_TRUE(fs::exists(root / update::INSTALL_MARKER));  // the new version stays an installed build
  {
    std::lock_guard lk(mu);
    for (auto& [k, d] : events) {
      if (k == "status") {
        EXPECT_TRUE(json::flag(d, "final", false));
      }
    }
  }
  // Nothing to install without a staged root.
  auto fresh = make_updater(fast_options());
  events.clear();
  EXPECT_FALSE(fresh->apply_and_restart());
  EXPECT_EQ(texts("failed"), std::vector<std::string>{"Нечего устанавливать"});
}

TEST(UpdateScripts, WindowsScriptIsTheDocumentedOne) {
  std::string want;
  for (const char* line :
       {"@echo off", "setlocal", ":wait", "tasklist /FI \"PID eq 4242\" 2>nul | find \"4242\" >nul",
        "if not errorlevel 1 (", "ping -n 2 127.0.0.1 >nul", "goto wait", ")",
        "robocopy \"%ZF_SRC%\" \"%ZF_DST%\" /E /R:3 /W:2 /NFL /NDL /nc /ns /np /LOG:\"%ZF_LOG%\"",
        "if errorlevel 8 goto failed",
        "for /f \"usebackq eol=| delims=\" %%f in (\"%ZF_REMOVE%\") do del /f /q \"%ZF_DST%\\%%f\" >nul 2>&1",
        "start \"\" \"%ZF_EXE%\"", "ping -n 3 127.0.0.1 >nul",
        "rmdir /s /q \"%ZF_STAGED%\" >nul 2>&1", "del \"%~f0\" >nul 2>&1", "exit /b 0", ":failed",
        "echo %ERRORLEVEL% > \"%ZF_FAILED%\"", "start \"\" \"%ZF_EXE%\"", "exit /b 1"})
    want += std::string(line) + "\r\n";
  EXPECT_EQ(update::apply_cmd_text(4242), want);
  std::string sh = update::apply_sh_text(4242);
  EXPECT_NE(sh.find("kill -0 4242"), std::string::npos);
  for (char c : sh) EXPECT_TRUE(static_cast<unsigned char>(c) < 0x80) << "the scripts are ASCII";
}

// The update replaces only what the program installed: a folder that also holds the seller's files (the archive
// unpacked into Downloads) is refused before anything starts, and the old files the new version lacks are listed
// for removal only when the program put them there.
TEST_F(StageTest, OnlyTheProgramsOwnFilesAreReplaced) {
  const std::string listed = update::manifest_text({EXE, "old-only.txt", "ui/index.html"});
  const std::string earlier = "Zelvar FunPay 1.0.0: installed build\n";  // a marker without a list
  struct Case {
    const char* name;
    std::string marker;
    std::vector<std::string> files;  // in the installation besides the marker
    std::string stranger;            // "" = the update goes ahead
    std::vector<std::string> removed;
  } cases[] = {
      {"a stranger beside a listed installation", listed, {EXE, "old-only.txt", "ui/index.html", "notes.txt"},
       "notes.txt", {}},
      {"a stranger in a folder of the program", listed, {EXE, "ui/index.html", "ui/photo.jpg"}, "ui/photo.jpg", {}},
      {"a stranger beside an earlier installation", earlier, {EXE, "ui/index.html", "Фото.jpg"}, "Фото.jpg", {}},
      {"a listed installation", listed, {EXE, "old-only.txt", "ui/index.html"}, "", {"old-only.txt", "ui/index.html"}},
      {"an earlier installation", earlier, {EXE, "ui/index-old.js", "assets/icon.png"}, "",
       {"assets/icon.png", "ui/index-old.js"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install_dir());
    write_file(install_dir() / update::INSTALL_MARKER, c.marker);
    for (auto& f : c.files) write_file(install_dir() / utf8::to_path(f), "old " + f);
    events.clear();
    std::unique_ptr<update::Updater> u;
    int started = 0;
    platform::EnvList script_env;
    auto o = fast_options();
    o.start_process = [&](const std::vector<std::string>&, const platform::EnvList& env) {
      ++started;
      script_env = env;
      return 4242;
    };
    ASSERT_TRUE(stage(make_zip({GOOD_EXE, {"app/new.txt", "new"}}, dir.path), u, o));
    events.clear();
    bool ok = u->apply_and_restart();
    // Whatever the answer, the installation is as it was.
    for (auto& f : c.files) EXPECT_EQ(read_file(install_dir() / utf8::to_path(f)), "old " + f) << f;
    EXPECT_EQ(read_file(install_dir() / update::INSTALL_MARKER), c.marker);
    if (!c.stranger.empty()) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(started, 0);
      EXPECT_EQ(texts("failed"),
                std::vector<std::string>{
                    "Обновление не установлено: в папке программы есть посторонние файлы (например, «" + c.stranger +
                    "»). Чтобы они не пропали, перенесите программу в отдельную папку или скачайте новую версию с "
                    "сайта и распакуйте её в пустую папку"});
      continue;
    }
    ASSERT_TRUE(ok) << ::testing::PrintToString(texts("failed"));
    EXPECT_EQ(started, 1);
    // The new version's manifest goes over with it; the removal list names the old files in the script's form.
    auto manifest = update::read_manifest(*u->staged_root() / update::INSTALL_MARKER);
    EXPECT_TRUE(manifest.listed);
    EXPECT_EQ(manifest.files, (std::vector<std::string>{"new.txt", EXE}));
    std::string want;
    for (auto f : c.removed) {
#ifdef _WIN32
      std::replace(f.begin(), f.end(), '/', '\\');
      want += f + "\r\n";
#else
      want += f + "\n";
#endif
    }
    EXPECT_EQ(read_file(u->remove_list()), want);
    EXPECT_NE(std::find(script_env.begin(), script_env.end(),
                        std::pair<std::string, std::string>{"ZF_REMOVE", utf8::of_path(u->remove_list())}),
              script_env.end());
  }
}

#ifdef _WIN32
// The replacement script is started as the updater starts it, through the system's cmd, from a data folder whose
// name cmd would take apart unless the command line is quoted for cmd itself (&, parentheses, Cyrillic): the batch
// file runs and sees the paths it is given. (Wine's robocopy is a stub, so the copy itself is left to Windows.)
TEST_F(StageTest, WindowsScriptStartsFromFoldersWithCmdsSpecialCharacters) {
  const fs::path folder = dir.path / utf8::to_path("данные & (копия)") / "update";
  const fs::path script = folder / "probe.cmd";
  const fs::path out = dir.path / "inst & (1)" / "ran.txt";
  fs::create_directories(out.parent_path());
  write_file(script, "@echo off\r\necho %ZF_PROBE%> \"%ZF_OUT%\"\r\n");
  auto comspec = platform::env().get_env("ComSpec");
  ASSERT_TRUE(comspec);
  update::default_start({*comspec, update::cmd_line_tail(utf8::of_path(script))},
                        {{"ZF_PROBE", "ran"}, {"ZF_OUT", utf8::of_path(out)}});
  EXPECT_TRUE(wait_for([&] { return read_file(out) == "ran\r\n"; }, std::chrono::seconds(30))) << read_file(out);
}
#endif
