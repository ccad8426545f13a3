// File helpers. Settings and state are replaced atomically: a crash leaves the old or the new file, never a torn one.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zf::files {

namespace fs = std::filesystem;

// Writes <path>.tmp, fsyncs it, renames it over path and fsyncs the directory.
// private_mode creates the file readable by the user only. Throws std::system_error on failure.
void atomic_write(const fs::path& path, std::string_view data, bool private_mode = false);

// Whole file, or nullopt when it cannot be read.
std::optional<std::string> read(const fs::path& path);

// Appends bytes in one write (O_APPEND), creating the file and its directory. Returns false on failure.
bool append(const fs::path& path, std::string_view data);

}  // namespace zf::files
