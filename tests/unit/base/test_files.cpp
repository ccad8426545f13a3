#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "platform/env.h"

using namespace zf;
namespace fs = std::filesystem;

TEST(Files, AtomicWriteReplacesAndLeavesNoTemp) {
  fs::path dir = fs::temp_directory_path() / ("zf-files-" + std::to_string(platform::env().pid()));
  fs::remove_all(dir);
  fs::path p = dir / "sub" / "x.json";
  files::atomic_write(p, "one");
  files::atomic_write(p, "two");
  EXPECT_EQ(files::read(p).value(), "two");
  EXPECT_FALSE(fs::exists(p.string() + ".tmp"));
  files::atomic_write(dir / "secret", "s", true);
#ifndef _WIN32  // Windows has no mode bits (the owner-only ACL is the platform tests' matter)
  EXPECT_EQ(fs::status(dir / "secret").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
  EXPECT_TRUE(files::append(dir / "j.jsonl", "a\n"));
  EXPECT_TRUE(files::append(dir / "j.jsonl", "b\n"));
  EXPECT_EQ(files::read(dir / "j.jsonl").value(), "a\nb\n");
  EXPECT_FALSE(files::read(dir / "missing").has_value());
  EXPECT_THROW(files::atomic_write(dir / "secret" / "below", "x"), std::system_error);
  fs::remove_all(dir);
}

TEST(Files, ChildTakesOnlyPlainNamesInsideTheFolder) {
  fs::path dir = fs::path("data") / "images";
  struct Case {
    std::string name;
    bool taken;
  } cases[] = {
      {"a.png", true},
      {"картинка 1.jpg", true},
      {"..%2Fx.png", true},  // no separator once it is a name
      {"x..png", true},
      {"console.png", true},  // a device name only as the whole stem
      {"", false},
      {".", false},
      {"..", false},
      {"../config.json", false},
      {"..\\config.json", false},
      {"sub/a.png", false},
      {"/etc/passwd", false},
      {"\\\\server\\share\\x.png", false},
      {"D:x.png", false},  // drive-relative: another drive's current folder on Windows
      {"C:\\x.png", false},
      {"C:", false},
      {"x.png:stream", false},
      {std::string("a\0b.png", 7), false},
      {"CON", false},
      {"nul.png", false},
      {"Com1.gif", false},
      {"lpt9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = files::child(dir, c.name);
    ASSERT_EQ(p.has_value(), c.taken);
    if (p) {
      EXPECT_EQ(p->parent_path(), dir);
      EXPECT_EQ(p->filename(), fs::path(std::u8string(c.name.begin(), c.name.end())));
    }
  }
  // A folder given with a trailing separator holds the same names.
  EXPECT_TRUE(files::child(fs::path("data") / "images" / "", "a.png").has_value());
}
