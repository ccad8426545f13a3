#include "shell/session_start.h"

#include <mutex>
#include <system_error>
#include <vector>

#include "platform/env.h"
#include "update/install.h"

namespace zf::shell {

namespace fs = std::filesystem;

fs::path exe_path() { return platform::env().exe_path(); }

bool frozen() {
  // The install marker beside the executable, and never a build that runs from its source or build tree.
  std::vector<fs::path> trees;
#ifdef ZF_BUILD_TREE
  trees.emplace_back(ZF_BUILD_TREE);
#endif
#ifdef ZF_SOURCE_TREE
  trees.emplace_back(ZF_SOURCE_TREE);
#endif
  return update::is_installed(exe_path(), trees);
}

namespace autostart {

#ifndef _WIN32
fs::path entry_file() { return platform::autostart::entry_file(platform::autostart::APP_ENTRY); }
#endif

bool supported() { return frozen(); }

void adopt_old_entry() {
#ifdef _WIN32
  if (!supported()) return;
  static std::once_flag once;
  std::call_once(once, [] {
    try {
      platform::autostart::adopt(platform::autostart::OLD_APP_ENTRY, platform::autostart::APP_ENTRY, exe_path());
    } catch (const std::system_error&) {
      // Left for the next run; the entry of the earlier name still starts the program meanwhile.
    }
  });
#endif
}

bool set_autostart(bool on) {
  if (!supported()) return false;
  platform::autostart::set(platform::autostart::APP_ENTRY, exe_path(), on);
  return true;
}

bool get_autostart() {
  if (!supported()) return false;
  return platform::autostart::starts(platform::autostart::APP_ENTRY, exe_path());
}

}  // namespace autostart
}  // namespace zf::shell
