#pragma once
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/secret.h"
#include "store/secrets.h"

// A fresh folder per test, with secrets sealed under a key file inside it.
struct TmpDir {
  std::filesystem::path path;
  TmpDir() {
    static std::atomic<int> n{0};
    path = std::filesystem::temp_directory_path() /
           ("zf-test-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
    zf::secrets::set_box(zf::platform::make_secret_box(path / "keys" / "master.key", false));
  }
  ~TmpDir() { std::filesystem::remove_all(path); }
  std::filesystem::path operator/(const std::string& name) const { return path / name; }
};

// Sets (or, with nullopt, removes) an environment variable for one scope.
struct ScopedEnv {
  std::string name;
  std::optional<std::string> old;
  ScopedEnv(std::string n, const std::optional<std::string>& value) : name(std::move(n)) {
    if (const char* v = std::getenv(name.c_str())) old = v;
    put(value);
  }
  ~ScopedEnv() { put(old); }
  void put(const std::optional<std::string>& value) const {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
};
