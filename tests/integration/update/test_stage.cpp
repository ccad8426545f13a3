// Staging: every member is checked before anything is unpacked; the staged root is found; the scripts' texts.
#include <fmt/format.h>

#include "tests/integration/update/update_fixture.h"
#include "update/install.h"

using namespace zf;
using namespace zf::testing;

namespace {

struct StageTest : UpdateFixture {
  // Puts the archive where a finished download leaves it and stages it.
  bool stage(const std::string& zip, std::unique_ptr<update::Updater>& u) {
    u = make_updater(fast_options());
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
        "robocopy \"%ZF_SRC%\" \"%ZF_DST%\" /MIR /R:3 /W:2 /NFL /NDL /nc /ns /np /LOG:\"%ZF_LOG%\"",
        "if errorlevel 8 goto failed", "start \"\" \"%ZF_EXE%\"", "ping -n 3 127.0.0.1 >nul",
        "rmdir /s /q \"%ZF_STAGED%\" >nul 2>&1", "del \"%~f0\" >nul 2>&1", "exit /b 0", ":failed",
        "echo %ERRORLEVEL% > \"%ZF_FAILED%\"", "start \"\" \"%ZF_EXE%\"", "exit /b 1"})
    want += std::string(line) + "\r\n";
  EXPECT_EQ(update::apply_cmd_text(4242), want);
  std::string sh = update::apply_sh_text(4242);
  EXPECT_NE(sh.find("kill -0 4242"), std::string::npos);
  for (char c : sh) EXPECT_TRUE(static_cast<unsigned char>(c) < 0x80) << "the scripts are ASCII";
}
