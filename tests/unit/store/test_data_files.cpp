// The seller's files on disk: one that did not read is kept before anything is written over it, and everything in
// the data directory is the user's alone.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <functional>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "store/journal.h"
#include "store/paths.h"
#include "store/state.h"
#include "store/store.h"
#include "tmpdir.h"

using namespace zf;
namespace fs = std::filesystem;

namespace {

#ifndef _WIN32  // mode bits; Windows keeps the user's files private through the profile's ACL
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}
#endif

std::vector<fs::path> copies_of(const fs::path& file) {
  std::vector<fs::path> out;
  for (auto& e : fs::directory_iterator(file.parent_path()))
    if (e.path().filename().string().starts_with(file.filename().string() + ".unreadable-")) out.push_back(e.path());
  return out;
}

// One start of the program's owner of the file: load, the start-up's own writes, then one change.
struct Owner {
  const char* file;
  std::function<void(const fs::path&, const std::function<void(std::optional<std::string>)>& at_start)> run;
};

}  // namespace

TEST(UnreadableFiles, KeptByteForByteBeforeTheFirstWrite) {
  const Owner owners[] = {
      {"config.json",
       [](const fs::path& p, auto at_start) {
         Store s(p);
         s.seed_autoreplies();  // the start-up's own save
         at_start(s.load_problem());
         EXPECT_EQ(s.get("poll_seconds"), 4);  // the defaults, in memory
         s.set("signature", "подпись");
       }},
      {"state.json",
       [](const fs::path& p, auto at_start) {
         State s(p);
         at_start(s.load_problem());
         s.set("baseline:a1", 1.5);
       }},
  };
  const std::string damaged[] = {
      R"({"poll_seconds": 10, "accounts": [{"id": "a1", "golden_key": "zfk1:AAAA"}], "products_local": [])",
      "[\"a list\"]\n",
  };
  for (auto& o : owners) {
    for (auto& text : damaged) {
      TmpDir dir;
      const fs::path file = dir / o.file;
      files::atomic_write(file, text);
      o.run(file, [&](std::optional<std::string> problem) {
        EXPECT_EQ(files::read(file), text) << o.file << ": written over at start";
        ASSERT_TRUE(problem) << o.file;
        EXPECT_NE(problem->find(o.file), std::string::npos) << *problem;
      });
      auto copies = copies_of(file);
      ASSERT_EQ(copies.size(), 1u) << o.file << " " << text;
      EXPECT_EQ(files::read(copies[0]), text) << o.file;
#ifndef _WIN32
      EXPECT_EQ(mode_of(copies[0]), 0600u) << o.file;
#endif
      auto now = json::parse(files::read(file).value());
      EXPECT_TRUE(now && now->is_object()) << o.file << ": the change was not saved";

      // The same damage found again at a later start keeps no second copy; a file that reads keeps none.
      files::atomic_write(file, text);
      o.run(file, [](auto) {});
      o.run(file, [](auto problem) { EXPECT_FALSE(problem); });
      EXPECT_EQ(copies_of(file).size(), 1u) << o.file;
    }
  }
  TmpDir fresh;  // a first start has nothing to keep
  Store s(fresh / "config.json");
  s.set("signature", "x");
  EXPECT_FALSE(s.load_problem());
  EXPECT_TRUE(copies_of(fresh / "config.json").empty());
}

// A user folder with a Cyrillic name (LOCALAPPDATA=C:\\users\\Иван\\AppData\\Local): the data directory, the settings
// and the log land exactly there, and nowhere else.
TEST(DataDir, CyrillicUserFolderIsUsedAsItIs) {
  TmpDir dir;
  const fs::path local = dir.path / utf8::to_path("Иван") / "AppData" / "Local";
  const fs::path data = local / "ZelvarFunPay";
  fs::create_directories(local);
  ScopedEnv no_override("ZF_DATA_DIR", std::nullopt);
  ScopedEnv windows("LOCALAPPDATA", utf8::of_path(local));
  ScopedEnv xdg("XDG_DATA_HOME", utf8::of_path(local));
  ASSERT_EQ(paths::data_dir(), data);
  paths::ensure_dirs();
  {
    Store store(paths::config_file());
    store.set("signature", "Иван");
    log::init(paths::log_file(), false, false);
    log::get("zf.test")->info("строка журнала");
  }
  log::init({}, false, false);
  EXPECT_TRUE(fs::is_regular_file(data / "config.json"));
  EXPECT_NE(files::read(data / "zf.log").value_or("").find("строка журнала"), std::string::npos);
  std::vector<fs::path> top;
  for (auto& e : fs::directory_iterator(dir.path))
    if (e.path().filename() != "keys") top.push_back(e.path().filename());
  EXPECT_EQ(top, std::vector<fs::path>{utf8::to_path("Иван")});  // no stray folder beside it
}

#ifndef _WIN32
TEST(FileModes, NewFilesAreTheUsersOnly) {
  TmpDir dir;
  const fs::path data = dir / "data";
  ScopedEnv env("ZF_DATA_DIR", data.string());
  mode_t old_mask = ::umask(022);
  paths::ensure_dirs();
  {
    Store store(paths::config_file());
    store.set("signature", "x");
    State state(paths::state_file());
    state.set("stock_issued", {{"p:1", "LINE-1"}});
    Journal journal(paths::journal_file());
    journal.add("deliver", "выдано");
    log::init(paths::log_file(), false, false);
    log::get("zf.test")->info("line");
  }
  log::init({}, false, false);
  ::umask(old_mask);
  struct Case {
    fs::path path;
    unsigned mode;
  } cases[] = {{data, 0700},
               {paths::config_file(), 0600},
               {paths::state_file(), 0600},
               {paths::journal_file(), 0600},
               {paths::log_file(), 0600}};
  for (auto& c : cases) EXPECT_EQ(mode_of(c.path), c.mode) << c.path;
}

TEST(FileModes, LooserModesAreTightenedOnce) {
  TmpDir dir;
  const fs::path data = dir / "data", outside = dir / "outside.txt";
  fs::create_directories(data / "images");
  struct Case {
    fs::path path;
    unsigned before, after;  // before 0 marks a directory
  } cases[] = {
      {data, 0755, 0700},
      {data / "state.json", 0644, 0600},
      {data / "journal.jsonl", 0666, 0600},
      {data / "config.json", 0600, 0600},
      {data / "images", 0775, 0700},
      {data / "images" / "pic.png", 0644, 0600},
      {data / "helper", 0755, 0700},  // the owner keeps what it had
  };
  for (auto& c : cases) {
    if (!fs::is_directory(c.path)) files::atomic_write(c.path, "x");
    ::chmod(c.path.c_str(), c.before);
  }
  files::atomic_write(outside, "not ours");
  ::chmod(outside.c_str(), 0644);
  fs::create_symlink(outside, data / "link");

  auto changed = paths::restrict_access(data);
  for (auto& c : cases) EXPECT_EQ(mode_of(c.path), c.after) << c.path;
  EXPECT_EQ(mode_of(outside), 0644u);  // a link is not followed out of the directory
  EXPECT_EQ(changed.size(), std::size(cases) - 1);
  EXPECT_TRUE(paths::restrict_access(data).empty());  // said once: nothing is left to change
}
#endif
