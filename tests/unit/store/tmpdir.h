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

// Sets (or, with nullopt, removes) an environment variable for one scope; values are UTF-8 on every system (on
// Windows through the wide environment, which is what the program reads).
struct ScopedEnv {
  std::string name;
  std::optional<std::string> old;
  ScopedEnv(std::string n, const std::optional<std::string>& value) : name(std::move(n)) {
#ifdef _WIN32
    if (const wchar_t* v = ::_wgetenv(_wide(name).c_str())) {
      std::u8string u = std::filesystem::path(v).u8string();
      old = std::string(u.begin(), u.end());
    }
#else
    if (const char* v = std::getenv(name.c_str())) old = v;
#endif
    put(value);
  }
  ~ScopedEnv() { put(old); }
  void put(const std::optional<std::string>& value) const {
#ifdef _WIN32
    ::_wputenv_s(_wide(name).c_str(), value ? _wide(*value).c_str() : L"");  // empty removes the variable
#else
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
#endif
  }
#ifdef _WIN32
  static std::wstring _wide(const std::string& s) {
    return std::filesystem::path(std::u8string(s.begin(), s.end())).wstring();
  }
#endif
};
