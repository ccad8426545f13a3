#include "store/paths.h"

#include <cstdlib>
#include <fstream>

#include "base/text.h"
#include "platform/env.h"

namespace zf::paths {
namespace {

// Through the Env: on Windows it reads the wide environment, so a Cyrillic user name in %LOCALAPPDATA% arrives intact.
std::string _env(const char* name) { return platform::env().get_env(name).value_or(std::string()); }

}  // namespace

fs::path data_dir() {
  if (auto d = _env("ZF_DATA_DIR"); !d.empty()) return utf8::to_path(d);
  if (auto d = _env("LOCALAPPDATA"); !d.empty()) return utf8::to_path(d) / "ZelvarFunPay";
  if (auto d = _env("XDG_DATA_HOME"); !d.empty()) return utf8::to_path(d) / "ZelvarFunPay";
  auto home = _env("HOME");
  return utf8::to_path(home.empty() ? "." : home) / ".local" / "share" / "ZelvarFunPay";
}

fs::path config_file() { return data_dir() / "config.json"; }
fs::path state_file() { return data_dir() / "state.json"; }
fs::path journal_file() { return data_dir() / "journal.jsonl"; }
fs::path instance_file() { return data_dir() / "instance.json"; }
fs::path log_file() { return data_dir() / "zf.log"; }
fs::path images_dir() { return data_dir() / "images"; }

#ifndef _WIN32
// The desktop's download folder as xdg-user-dir names it: XDG_DOWNLOAD_DIR in user-dirs.dirs (in $XDG_CONFIG_HOME,
// default ~/.config), else the variable of that name; "$HOME/" inside it stands for the home folder. Empty when
// neither names a folder other than the home folder itself (which is how the desktop turns it off).
fs::path _xdg_download_dir(const std::string& home) {
  std::string value;
  auto config = _env("XDG_CONFIG_HOME");
  fs::path file = utf8::to_path(config.empty() ? home + "/.config" : config) / "user-dirs.dirs";
  if (std::ifstream in(file); in) {
    for (std::string line; std::getline(in, line);) {
      size_t i = line.find_first_not_of(" \t");
      if (i == std::string::npos || line.compare(i, 17, "XDG_DOWNLOAD_DIR=") != 0) continue;
      std::string raw = line.substr(i + 17), unquoted;
      while (!raw.empty() && (raw.back() == '\r' || raw.back() == ' ' || raw.back() == '\t')) raw.pop_back();
      if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') raw = raw.substr(1, raw.size() - 2);
      for (size_t k = 0; k < raw.size(); ++k) {
        if (raw[k] == '\\' && k + 1 < raw.size()) ++k;  // the file is shell syntax: \" \$ \\ stand for themselves
        unquoted += raw[k];
      }
      value = unquoted;
    }
  }
  if (value.empty()) value = _env("XDG_DOWNLOAD_DIR");
  if (value.starts_with("$HOME")) value = home + value.substr(5);
  fs::path p = utf8::to_path(value);
  if (value.empty() || !p.is_absolute()) return {};
  std::error_code ec;
  if (fs::equivalent(p, utf8::to_path(home), ec)) return {};
  return p;
}
#endif

fs::path backup_dir() {
  std::error_code ec;
#ifdef _WIN32
  auto home = _env("USERPROFILE");
  if (home.empty()) home = _env("HOME");
#else
  auto home = _env("HOME");
  if (!home.empty())
    if (auto xdg = _xdg_download_dir(home); !xdg.empty() && fs::is_directory(xdg, ec)) return xdg;
#endif
  fs::path downloads = utf8::to_path(home) / "Downloads";
  if (!home.empty() && fs::is_directory(downloads, ec)) return downloads;
  return data_dir();
}

std::string hub_url() {
  const char* v = std::getenv("ZF_HUB");
  std::string url = v ? v : DEFAULT_HUB_URL;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

void ensure_dirs() {
  if (fs::create_directories(data_dir())) fs::permissions(data_dir(), fs::perms::owner_all);
}

std::vector<fs::path> restrict_access(const fs::path& dir) {
  std::vector<fs::path> changed;
  auto tighten = [&](const fs::path& p, fs::file_status st) {
    if (!fs::exists(st) || fs::is_symlink(st)) return;
    if ((st.permissions() & (fs::perms::group_all | fs::perms::others_all)) == fs::perms::none) return;
    std::error_code ec;
    fs::permissions(p, st.permissions() & fs::perms::owner_all, ec);
    if (!ec) changed.push_back(p);
  };
  std::error_code ec, entry_ec;
  tighten(dir, fs::symlink_status(dir, entry_ec));
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    tighten(it->path(), it->symlink_status(entry_ec));
  return changed;
}

}  // namespace zf::paths
