#pragma once
#include <unistd.h>

#include <atomic>
#include <filesystem>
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
