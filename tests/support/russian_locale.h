// Switches the whole process to a Russian locale for one test, as a Linux desktop start-up does (GTK's init calls
// setlocale(LC_ALL, "")): there the C library writes and reads numbers with a decimal comma. When the machine lacks
// the locale it is generated once with localedef into a folder of our own (LOCPATH), which needs no root.
#pragma once
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#ifndef _WIN32
#include <unistd.h>
#endif

namespace zf::testing {

class RussianLocale : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* was = std::setlocale(LC_ALL, nullptr);
    saved_ = was ? was : "C";
    if (!_switch()) GTEST_SKIP() << "no Russian locale here, and localedef could not generate one (" << why_ << ")";
    // The proof that the switch matters: the C library itself now writes a decimal comma.
    char buf[16];
    std::snprintf(buf, sizeof buf, "%g", 99.5);
#ifdef _WIN32
    if (std::string(buf) != "99,5") GTEST_SKIP() << "the C runtime ignores the Russian locale here";
#else
    ASSERT_STREQ(buf, "99,5");
#endif
  }
  void TearDown() override { std::setlocale(LC_ALL, saved_.c_str()); }

 private:
  bool _switch() {
#ifdef _WIN32
    if (std::setlocale(LC_ALL, "Russian_Russia.1251")) return true;
    why_ = "Windows has no Russian_Russia.1251";
    return false;
#else
    if (std::setlocale(LC_ALL, "ru_RU.UTF-8")) return true;
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path dir = fs::temp_directory_path(ec) / "zf-test-locales";
    fs::create_directories(dir, ec);
    if (!fs::exists(dir / "ru_RU.UTF-8" / "LC_NUMERIC")) {
      // Written aside and moved into place, so a test binary running beside never reads half a locale.
      fs::path part = dir / ("part-" + std::to_string(::getpid()));
      std::string cmd = "localedef -i ru_RU -f UTF-8 '" + part.string() + "' >/dev/null 2>&1";
      int rc = std::system(cmd.c_str());
      // localedef warns (status 1) on harmless notes and still writes the locale.
      if (fs::exists(part / "LC_NUMERIC")) fs::rename(part, dir / "ru_RU.UTF-8", ec);
      fs::remove_all(part, ec);
      if (!fs::exists(dir / "ru_RU.UTF-8" / "LC_NUMERIC")) {
        why_ = "localedef -i ru_RU -f UTF-8 gave status " + std::to_string(rc) + "; scripts/setup installs locales";
        return false;
      }
    }
    ::setenv("LOCPATH", dir.c_str(), 1);
    if (std::setlocale(LC_ALL, "ru_RU.UTF-8")) return true;
    why_ = "setlocale refused the generated " + (dir / "ru_RU.UTF-8").string();
    return false;
#endif
  }

  std::string saved_;
  std::string why_;
};

}  // namespace zf::testing
