#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>

namespace zf::files {
namespace {

std::mutex g_full_mu;
std::set<fs::path> g_full_reported;  // paths whose current disk-full episode has been told

// target: the file being replaced, the key of its disk-full episode.
[[noreturn]] void _fail(const std::string& what, const fs::path& p, const fs::path& target) {
  int err = errno;
  std::string text = what + " " + p.string();
  if (is_disk_full(std::error_code(err, std::generic_category()))) throw DiskFull(err, text, target);
  throw std::system_error(err, std::generic_category(), text);
}

void _written(const fs::path& path) {
  std::lock_guard lk(g_full_mu);
  if (g_full_reported.empty()) return;
  g_full_reported.erase(path);
  g_full_reported.erase(fs::path());
}

bool _write_all(int fd, std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool is_disk_full(const std::error_code& ec) {
  if (ec.category() != std::generic_category() && ec.category() != std::system_category()) return false;
  return ec.value() == ENOSPC || ec.value() == EDQUOT;
}

bool claim_disk_full_report(const fs::path& path) {
  std::lock_guard lk(g_full_mu);
  return g_full_reported.insert(path).second;
}

void atomic_write(const fs::path& path, std::string_view data, bool private_mode) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  fs::path tmp = path;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, private_mode ? 0600 : 0644);
  if (fd < 0) _fail("cannot create", tmp, path);
  if (private_mode) ::fchmod(fd, 0600);
  if (!_write_all(fd, data) || ::fsync(fd) != 0) {
    int saved = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    errno = saved;
    _fail("cannot write", tmp, path);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int saved = errno;
    ::unlink(tmp.c_str());
    errno = saved;
    _fail("cannot replace", path, path);
  }
  fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  _written(path);
}

std::optional<std::string> read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(ss).str();
}

bool append(const fs::path& path, std::string_view data) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = _write_all(fd, data);
  ::close(fd);
  return ok;
}

}  // namespace zf::files
