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
