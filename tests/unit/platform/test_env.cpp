// The OS seam: the durable replace under injected faults, the special folders, the autostart entry, quit requests.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include "base/files.h"
#include "base/text.h"
#include "platform/autostart.h"
#include "platform/env.h"

using namespace zf;
using namespace zf::platform;
namespace fs = std::filesystem;

namespace {

struct TmpDir {
  fs::path path;
  TmpDir() {
    path = fs::temp_directory_path() / ("zf-env-" + std::to_string(env().pid()) + "-" +
                                        std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(path);
  }
  ~TmpDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void set_var(const char* name, const std::optional<std::string>& value) {
#ifdef _WIN32
  _putenv_s(name, value ? value->c_str() : "");
  SetEnvironmentVariableA(name, value ? value->c_str() : nullptr);
#else
  if (value) ::setenv(name, value->c_str(), 1);
  else ::unsetenv(name);
#endif
}

// Sets variables for one scope and puts the old values back.
struct ScopedVars {
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  void set(const char* name, const std::optional<std::string>& value) {
    saved.emplace_back(name, env().get_env(name));
    set_var(name, value);
  }
  ~ScopedVars() {
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) set_var(it->first.c_str(), it->second);
  }
};

std::error_code io_error() { return std::make_error_code(std::errc::io_error); }

enum class Fault { none, write, sync, rename, sync_full };

// Fails one step of the durable replace; everything else reaches the OS.
class FaultyEnv : public EnvWrapper {
 public:
  FaultyEnv(Env& target, Fault fault) : EnvWrapper(target), fault_(fault) {}

  std::error_code new_writable_file(const fs::path& path, WriteMode mode, bool owner_only,
                                    std::unique_ptr<WritableFile>* out) override {
    std::unique_ptr<WritableFile> real;
    if (auto ec = EnvWrapper::new_writable_file(path, mode, owner_only, &real)) return ec;
    *out = std::make_unique<File>(std::move(real), fault_);
    return {};
  }
  std::error_code rename_file(const fs::path& from, const fs::path& to) override {
    if (fault_ == Fault::rename) return io_error();
    return EnvWrapper::rename_file(from, to);
  }

 private:
  class File : public WritableFile {
   public:
    File(std::unique_ptr<WritableFile> real, Fault fault) : real_(std::move(real)), fault_(fault) {}
    std::error_code append(std::string_view data) override {
      if (fault_ == Fault::write) {
        real_->append(data.substr(0, data.size() / 2));  // a torn write, then the error
        return io_error();
      }
      return real_->append(data);
    }
    std::error_code sync() override {
      if (fault_ == Fault::sync) return io_error();
      if (fault_ == Fault::sync_full) return std::make_error_code(std::errc::no_space_on_device);
      return real_->sync();
    }
    std::error_code close() override { return real_->close(); }

   private:
    std::unique_ptr<WritableFile> real_;
    Fault fault_;
  };
  Fault fault_;
};

}  // namespace

// The data directory's lock: one holder at a time (a second lock of the same process is refused like another
// process's), free again once the holder goes; the file is the user's alone.
TEST(Env, FileLockHasOneHolder) {
  TmpDir d;
  const fs::path file = d.path / "instance.lock";
  std::error_code ec;
  auto first = env().lock_file(file, &ec);
  ASSERT_TRUE(first) << ec.message();
  EXPECT_FALSE(ec);
  auto second = env().lock_file(file, &ec);
  EXPECT_FALSE(second);
  EXPECT_EQ(ec, std::errc::resource_unavailable_try_again) << ec.message();
#ifndef _WIN32
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
  first.reset();
  auto third = env().lock_file(file, &ec);
  EXPECT_TRUE(third) << ec.message();
  // A folder that is not there is an error of its own, not "busy".
  EXPECT_FALSE(env().lock_file(d.path / "missing" / "instance.lock", &ec));
  EXPECT_TRUE(ec);
  EXPECT_NE(ec, std::errc::resource_unavailable_try_again);
}

TEST(Env, ReplaceKeepsTheOldFileWhenAStepFails) {
  struct Case {
    const char* name;
    Fault fault;
    const char* step;  // the message's start; empty when the write succeeds
    bool disk_full;
  } cases[] = {
      {"no fault", Fault::none, "", false},
      {"torn write", Fault::write, "cannot write", false},
      {"flush fails", Fault::sync, "cannot write", false},
      {"rename fails", Fault::rename, "cannot replace", false},
      {"disk full on flush", Fault::sync_full, "cannot write", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TmpDir d;
    fs::path file = d.path / "config.json";
    files::atomic_write(file, "old");
    FaultyEnv faulty(os_env(), c.fault);
    ScopedEnv scope(faulty);
    std::string what;
    bool full = false;
    try {
      files::atomic_write(file, "new content");
    } catch (const files::DiskFull& e) {
      full = true;
      what = e.what();
    } catch (const std::system_error& e) {
      what = e.what();
    }
    EXPECT_EQ(what.rfind(c.step, 0), 0u) << what;
    EXPECT_EQ(full, c.disk_full);
    EXPECT_EQ(files::read(file).value(), *c.step ? "old" : "new content");
    EXPECT_FALSE(fs::exists(d.path / "config.json.tmp"));
  }
}

TEST(Env, WrapperOverrideEndsWithItsScope) {
  struct Pid : EnvWrapper {
    using EnvWrapper::EnvWrapper;
    int64_t pid() override { return -7; }
  } fake(os_env());
  int64_t real = env().pid();
  {
    ScopedEnv scope(fake);
    EXPECT_EQ(env().pid(), -7);
    EXPECT_EQ(env().exe_path(), os_env().exe_path());  // everything else still reaches the OS
  }
  EXPECT_EQ(env().pid(), real);
  EXPECT_GT(real, 0);
}

TEST(Env, SpecialFoldersFollowTheVariables) {
#ifdef _WIN32
  ScopedVars vars;
  vars.set("APPDATA", "C:\\zf\\roaming");
  vars.set("LOCALAPPDATA", "C:\\zf\\local");
  EXPECT_EQ(env().config_dir(), fs::path("C:\\zf\\roaming"));
  EXPECT_EQ(env().local_data_dir(), fs::path("C:\\zf\\local"));
#else
  struct Case {
    const char* name;
    std::optional<std::string> xdg_config, xdg_data;
    fs::path config, data;
  } cases[] = {
      {"defaults under HOME", std::nullopt, std::nullopt, "/home/zf/.config", "/home/zf/.local/share"},
      {"empty means unset", "", "", "/home/zf/.config", "/home/zf/.local/share"},
      {"XDG variables win", "/cfg", "/data", "/cfg", "/data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedVars vars;
    vars.set("HOME", "/home/zf");
    vars.set("XDG_CONFIG_HOME", c.xdg_config);
    vars.set("XDG_DATA_HOME", c.xdg_data);
    EXPECT_EQ(env().home_dir(), fs::path("/home/zf"));
    EXPECT_EQ(env().config_dir(), c.config);
    EXPECT_EQ(env().local_data_dir(), c.data);
  }
#endif
  std::error_code ec;
  EXPECT_TRUE(fs::is_directory(env().temp_dir(), ec));
  EXPECT_TRUE(fs::is_regular_file(env().exe_path(), ec)) << env().exe_path();
}

TEST(Env, EnvironmentDefaultNeverOverwrites) {
  ScopedVars vars;
  vars.set("ZF_ENV_TEST_SET", "kept");
  vars.set("ZF_ENV_TEST_UNSET", std::nullopt);
  env().set_env_default("ZF_ENV_TEST_SET", "other");
  env().set_env_default("ZF_ENV_TEST_UNSET", "given");
  EXPECT_EQ(env().get_env("ZF_ENV_TEST_SET"), "kept");
  EXPECT_EQ(env().get_env("ZF_ENV_TEST_UNSET"), "given");
  EXPECT_EQ(std::getenv("ZF_ENV_TEST_UNSET"), std::string("given"));  // the C runtime sees it too
}

// On Linux the entry is a file under a temporary XDG_CONFIG_HOME; on Windows a Run value of a test-only name.
TEST(Autostart, OnAndOffTwice) {
  const std::string name = "zelvar-funpay-test";
  TmpDir d;
  ScopedVars vars;
#ifndef _WIN32
  vars.set("XDG_CONFIG_HOME", d.path.string());
  fs::path exe = "/opt/zf dir/zelvar-funpay", other = "/opt/other/zelvar-funpay";
  fs::path file = d.path / "autostart" / (name + ".desktop");
#else
  fs::path exe = "C:\\Program Files\\Zelvar FunPay\\zelvar-funpay.exe", other = "C:\\other\\zelvar-funpay.exe";
#endif
  for (int i = 0; i < 2; ++i) {
    ASSERT_NO_THROW(autostart::set(name, exe, true));
    EXPECT_TRUE(autostart::starts(name, exe));
    EXPECT_FALSE(autostart::starts(name, other));
#ifndef _WIN32
    EXPECT_EQ(autostart::entry_file(name), file);
    auto text = files::read(file);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("Exec=\"/opt/zf dir/zelvar-funpay\" --autostart\n"), std::string::npos);
#else
    EXPECT_TRUE(autostart::starts(name, "c:\\program files\\zelvar funpay\\ZELVAR-FUNPAY.EXE"));  // any case
#endif
  }
  for (int i = 0; i < 2; ++i) {
    ASSERT_NO_THROW(autostart::set(name, exe, false));  // the second time there is nothing to remove
    EXPECT_FALSE(autostart::starts(name, exe));
#ifndef _WIN32
    EXPECT_FALSE(fs::exists(file));
#endif
  }
}

#ifdef _WIN32
// The Run value goes by the documented name; a value of the earlier name is moved over once and removed, and one
// that starts another program is only removed.
TEST(Autostart, EarlierNameIsMovedToTheDocumentedOne) {
  EXPECT_STREQ(autostart::APP_ENTRY, "ZelvarFunPay");
  EXPECT_STREQ(autostart::OLD_APP_ENTRY, "zelvar-funpay");
  const std::string old_name = "zelvar-funpay-test-old", name = "ZelvarFunPayTest";
  fs::path exe = utf8::to_path("C:\\Программы\\Zelvar FunPay\\zelvar-funpay.exe");
  fs::path other = "C:\\other\\zelvar-funpay.exe";
  struct Case {
    const char* name;
    fs::path old_starts;
    bool adopted;
  } cases[] = {{"this program", exe, true}, {"another program", other, false}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_THROW(autostart::set(name, exe, false));
    ASSERT_NO_THROW(autostart::set(old_name, c.old_starts, true));
    ASSERT_NO_THROW(autostart::adopt(old_name, name, exe));
    EXPECT_EQ(autostart::starts(name, exe), c.adopted);
    EXPECT_FALSE(autostart::starts(old_name, c.old_starts));
    ASSERT_NO_THROW(autostart::adopt(old_name, name, exe));  // nothing left to move: the entry stays as it is
    EXPECT_EQ(autostart::starts(name, exe), c.adopted);
  }
  ASSERT_NO_THROW(autostart::set(name, exe, false));
}
#endif

TEST(Env, QuitWaitReturnsOnTerminate) {
#ifdef _WIN32
  GTEST_SKIP() << "console control events need a console of the test's own";
#else
  auto quit = env().hold_quit_requests();
  EXPECT_EQ(quit->wait(std::chrono::milliseconds(20)), std::nullopt);
  // Sent to the process, not the thread: only the blocked set in every thread keeps it for the waiter.
  std::thread sender([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::kill(::getpid(), SIGTERM);
  });
  auto t0 = std::chrono::steady_clock::now();
  auto why = quit->wait(std::chrono::seconds(10));
  sender.join();
  ASSERT_TRUE(why.has_value());
  EXPECT_EQ(*why, strsignal(SIGTERM));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
#endif
}
