// What makes a build the installed one: the packaging step writes an install marker beside the executable, and a
// build that runs from its source or build tree never counts, marker or not. Only the installed build updates itself
// (a developer's build must never be overwritten by a downloaded release).
//
// The marker is also the installation's manifest: its first line says what it is, then a line "files:" and one file
// the installation put there per line (relative, "/" between folders). An update replaces only those files, so that
// a program unpacked among the seller's own files (Downloads, the Desktop) never takes them along.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace zf::update {

inline constexpr const char* INSTALL_MARKER = "zelvar-funpay.installed";

// True when exe has the marker beside it and lies inside none of the trees (whole path components compared).
bool is_installed(const std::filesystem::path& exe, const std::vector<std::filesystem::path>& trees);

// The files below dir, relative with "/" (UTF-8), sorted; links count as files, folders do not.
std::vector<std::string> list_files(const std::filesystem::path& dir);

// The marker's text listing files.
std::string manifest_text(const std::vector<std::string>& files);

// The files the marker lists; `listed` is false for an earlier version's marker, which has no list.
struct Manifest {
  bool listed = false;
  std::vector<std::string> files;
};
Manifest read_manifest(const std::filesystem::path& marker);

// An installation about to receive new_files (the new version's list): the files in it that no version of the
// program put there, and the program's files that the new version no longer has (to remove after the copy).
// Without a list in the marker (an earlier version's) the program's files are taken to be the marker, the new
// version's files and everything below ui/ and assets/, the folders those versions had.
struct InstallCheck {
  std::vector<std::string> strangers;
  std::vector<std::string> stale;
};
InstallCheck check_install(const std::filesystem::path& install, const std::vector<std::string>& new_files);

}  // namespace zf::update
