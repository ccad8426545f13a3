#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/opener.h"

extern char** environ;

namespace zf::platform {
namespace {

std::string _find_in_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view p = path ? path : "";
  while (!p.empty()) {
    size_t colon = p.find(':');
    std::string_view dir = p.substr(0, colon);
    if (!dir.empty()) {
      std::filesystem::path f = std::filesystem::path(std::string(dir)) / std::string(name);
      if (::access(f.c_str(), X_OK) == 0) return f.string();
    }
    if (colon == std::string_view::npos) break;
    p.remove_prefix(colon + 1);
  }
  return {};
}

// xdg-open with one argument, which is never read by a shell: the address or path travels as "$1".
bool _xdg_open(const std::string& target) {
  std::string opener = _find_in_path("xdg-open");
  if (opener.empty()) return false;
  // A shell in between puts the opener in the background and ends at once, so the program reaps it here and the
  // opener (which may keep running as long as the browser) is never a zombie of ours.
  std::vector<std::string> argv = {"/bin/sh", "-c", "\"$0\" \"$1\" </dev/null >/dev/null 2>&1 &", opener, target};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  // The program blocks its quit signals for its own threads; the opener must not inherit that.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, "/bin/sh", &fa, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool open_address(const std::string& url) { return _xdg_open(url); }

bool reveal_file(const std::filesystem::path& file) {
  // The desktop openers of Linux cannot select a file: its folder is opened instead. The folder is absolute, so it
  // can never be taken for an option of the opener.
  std::filesystem::path folder = file.parent_path();
  if (!folder.is_absolute()) return false;
  return _xdg_open(folder.string());
}

}  // namespace zf::platform
