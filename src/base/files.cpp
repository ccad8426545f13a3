/*
 * Replaces, appends and reads whole files, sorts disk-full failures from other errors, and turns
 * untrusted names into paths one level below a folder. Writes go through platform::env(), whose
 * faults _fail converts into exceptions for atomic_write. The set g_full_reported, guarded by
 * g_full_mu, ties the reporting together: claim_disk_full_report adds a path, and _written removes
 * it after the next successful replacement.
 */
#include "base/files.h"

#include <cctype>
#include <cerrno>
#include <iterator>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>

#include "base/text.h"
#include "platform/env.h"

namespace zf::files {
namespace {

std::mutex g_full_mu;
std::set<fs::path> g_full_reported;  // paths whose current disk-full episode has been told

// target: the file being replaced, the key of its disk-full episode.
[[noreturn]] void _fail(const platform::FileFault& f, const fs::path& target) {
  std::string text = std::string(f.step) + " " + utf8::of_path(f.at);
  // DiskFull carries a generic-category code: a generic value such as EDQUOT is kept, and a value
  // from another category is replaced by ENOSPC.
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

namespace {

// Windows opens a device for these names, whatever the folder and the extension.
bool _device_name(std::string_view name) {
  // Only the part before the first dot counts: "nul.tar.gz" gives "NUL", and "con .txt" gives
  // "CON" once the trailing space is gone.
  std::string stem(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (auto& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" || stem == "CONIN$" || stem == "CONOUT$")
    return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9';
}

}  // namespace

std::optional<fs::path> child(const fs::path& dir, std::string_view name) {
  // The explicit length 4 keeps the NUL in the search set; a plain literal would end before it.
  if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\\:\0", 4)) != name.npos ||
      _device_name(name))
    return std::nullopt;
  // Going through u8string makes the path read the bytes as UTF-8, not in the system's narrow
  // encoding.
  fs::path leaf = fs::path(std::u8string(name.begin(), name.end()));
  if (leaf.has_root_name() || leaf.has_root_directory() || std::distance(leaf.begin(), leaf.end()) != 1)
    return std::nullopt;
  fs::path out = dir / leaf;
  // Whatever the system makes of the name, the joined path must still be one step below the folder.
  if (out.lexically_relative(dir) != leaf) return std::nullopt;
  return out;
}

bool is_disk_full(const std::error_code& ec) {
#ifdef _WIN32
  // ERROR_HANDLE_DISK_FULL, ERROR_DISK_FULL, ERROR_DISK_QUOTA_EXCEEDED from the OS's own calls.
  if (ec.category() == std::system_category() && (ec.value() == 39 || ec.value() == 112 || ec.value() == 1295))
    return true;
  // System-category values are Windows error numbers here, so only generic ones may be compared
  // with the errno constants below.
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
  // An empty file sets the fail bit on ss, not on in, so it is returned as an empty string and not
  // as nullopt.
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
