// File helpers. Settings and state are replaced atomically: a crash leaves the old or the new file, never a torn one.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace zf::files {

namespace fs = std::filesystem;

// A write refused because the disk or the user's quota is full; path is the file that was being replaced.
class DiskFull : public std::system_error {
 public:
  DiskFull(int err, const std::string& what, fs::path path)
      : std::system_error(err, std::generic_category(), what), path_(std::move(path)) {}
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// ENOSPC or EDQUOT, whichever category carries it.
bool is_disk_full(const std::error_code& ec);

// True for the first caller after a full disk refused a write of path: whoever tells the seller does it once per
// episode. The episode ends at the next successful atomic_write of that path (for an empty path: of any file).
bool claim_disk_full_report(const fs::path& path);

// Writes <path>.tmp, fsyncs it, renames it over path and fsyncs the directory.
// private_mode creates the file readable by the user only. Throws std::system_error on failure, DiskFull when the
// disk or the quota is full; path keeps its old content either way.
void atomic_write(const fs::path& path, std::string_view data, bool private_mode = false);

// Whole file, or nullopt when it cannot be read.
std::optional<std::string> read(const fs::path& path);

// The file `name` directly inside `dir`, or nullopt when the name is no plain file name there: empty, "." or "..",
// holding a separator ("/" or "\\"), a colon (a drive-relative "D:x" joins to another drive on Windows; "x:y" names
// a stream), a NUL, or a device name of Windows ("CON", "nul.png"). Every file served from or stored into a folder
// under a name from outside goes through here.
std::optional<fs::path> child(const fs::path& dir, std::string_view name);

// Appends bytes in one write (O_APPEND), creating the file and its directory. Returns false on failure.
bool append(const fs::path& path, std::string_view data);

}  // namespace zf::files
