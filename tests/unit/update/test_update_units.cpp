/*
 * Pins three decisions of the updater without downloading or installing: which URLs it accepts,
 * how a byte count is shown, and when an executable counts as installed. Only the last touches the
 * disk.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "update/install.h"
#include "update/updater.h"

namespace fs = std::filesystem;
using namespace zf::update;

TEST(UpdateUnits, OnlyHttpsOrThisMachinesAddressIsAllowed) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://hub.zelvar.app/files/update.zip", true},
      {"http://127.0.0.1:8080/files/update.zip", true},
      {"http://127.0.0.1/u.zip", true},
      {"http://hub.zelvar.app/files/update.zip", false},
      {"http://127.0.0.1.example.com/u.zip", false},
      {"http://127.0.0.10/u.zip", false},
      {"http://localhost/u.zip", false},
      {"ftp://127.0.0.1/u.zip", false},
      {"file:///tmp/u.zip", false},
      {"https://", false},
      {"", false},
  };
  for (auto& c : cases) EXPECT_EQ(url_allowed(c.url), c.ok) << c.url;
}

TEST(UpdateUnits, SizesInMebibytesWithOneDecimal) {
  EXPECT_EQ(mib(0), "0.0 МБ");
  // 12897485 / 1048576 is just over 12.3; dividing by a million would give 12.9.
  EXPECT_EQ(mib(12897485), "12.3 МБ");
  EXPECT_EQ(mib(MIN_ZIP), "5.0 МБ");
  EXPECT_EQ(mib(MAX_ZIP), "400.0 МБ");
}

TEST(UpdateUnits, InstalledMeansMarkerBesideTheExecutableOutsideTheTrees) {
  // The process id keeps simultaneous runs apart, and clearing first drops leftovers under a
  // reused id.
  fs::path root = fs::temp_directory_path() / ("zf-install-" + std::to_string(::getpid()));
  fs::remove_all(root);
  for (auto d : {"inst", "bare", "src/build/bin", "srcx"}) fs::create_directories(root / d);
  for (auto d : {"inst", "bare", "src/build/bin", "srcx"}) std::ofstream(root / d / "zelvar-funpay") << "x";
  // The bare folder differs from inst only in lacking the marker.
  for (auto d : {"inst", "src/build/bin", "srcx"}) std::ofstream(root / d / INSTALL_MARKER) << "";
  std::vector<fs::path> trees = {root / "src", root / "src/build"};
  struct Case {
    const char* exe;
    bool want;
  } cases[] = {
      {"inst/zelvar-funpay", true},
      {"bare/zelvar-funpay", false},           // no marker
      {"src/build/bin/zelvar-funpay", false},  // inside the build tree, marker or not
      {"srcx/zelvar-funpay", true},            // a folder that merely begins with the tree's name
  };
  for (auto& c : cases) EXPECT_EQ(is_installed(root / c.exe, trees), c.want) << c.exe;
  // An empty executable path counts as not installed.
  EXPECT_FALSE(is_installed({}, trees));
  fs::remove_all(root);
}
