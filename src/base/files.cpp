#include "base/files.h"

#include <cerrno>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>

#include "platform/env.h"

namespace zf::files {
namespace {

std::mutex g_full_mu;
std::set<fs::path> g_full_reported;  // paths whose current disk-full episode has been told

// target: the file being replaced, the key of its disk-full episode.
[[noreturn]] void _fail(const platform::FileFault& f, const fs::path& target) {
  std::string text = std::string(f.step) + " " + f.at.string();
  if (is_disk_full(f.ec)) throw DiskFull(f.ec.category() == std::generic_category() ? f.ec.value() : ENOSPC, text, target);
  throw std::system_error(f.ec, text);
}

void _written(const fs::path& path) {
  std::lock_guard lk(g_full_mu);
  if (g_full_reported.empty()) return;
  g_full_reported.erase(path);
  g_full_reported.erase(fs::path());
}

}  // namespace

bool is_disk_full(const std::error_code& ec) {
#ifdef _WIN32
  // ERROR_HANDLE_DISK_FULL, ERROR_DISK_FULL, ERROR_DISK_QUOTA_EXCEEDED from the OS's own calls.
  if (ec.category() == std::system_category() && (ec.value() == 39 || ec.value() == 112 || ec.value() == 1295))
    return true;
  if (ec.category() != std::generic_category()) return false;
#else
  if (ec.category() != std::generic_category() && ec.category() != std::system_category()) return false;
#endif
#ifdef EDQUOT
  if (ec.value() == EDQUOT) return true;
#endif
  return ec.value() == ENOSPC;
}

bool claim_disk_full_report(const fs::path& path) {
  std::lock_guard lk(g_full_mu);
  return g_full_reported.insert(path).second;
}

void atomic_write(const fs::path& path, std::string_view data, bool private_mode) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  if (auto fault = platform::env().replace_file(path, data, private_mode)) _fail(fault, path);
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
  return !platform::env().append_file(path, data);
}

}  // namespace zf::files
