#include "store/paths.h"

#include <cstdlib>

namespace zf::paths {
namespace {

std::string _env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

fs::path data_dir() {
  if (auto d = _env("ZF_DATA_DIR"); !d.empty()) return d;
  if (auto d = _env("LOCALAPPDATA"); !d.empty()) return fs::path(d) / "ZelvarFunPay";
  if (auto d = _env("XDG_DATA_HOME"); !d.empty()) return fs::path(d) / "ZelvarFunPay";
  auto home = _env("HOME");
  return fs::path(home.empty() ? "." : home) / ".local" / "share" / "ZelvarFunPay";
}

fs::path config_file() { return data_dir() / "config.json"; }
fs::path state_file() { return data_dir() / "state.json"; }
fs::path journal_file() { return data_dir() / "journal.jsonl"; }
fs::path instance_file() { return data_dir() / "instance.json"; }
fs::path log_file() { return data_dir() / "zf.log"; }

std::string hub_url() {
  const char* v = std::getenv("ZF_HUB");
  std::string url = v ? v : DEFAULT_HUB_URL;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

void ensure_dirs() { fs::create_directories(data_dir()); }

}  // namespace zf::paths
