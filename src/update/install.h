// What makes a build the installed one: the packaging step writes an install marker beside the executable, and a
// build that runs from its source or build tree never counts, marker or not. Only the installed build updates itself
// (a developer's build must never be overwritten by a downloaded release).
#pragma once
#include <filesystem>
#include <vector>

namespace zf::update {

inline constexpr const char* INSTALL_MARKER = "zelvar-funpay.installed";

// True when exe has the marker beside it and lies inside none of the trees (whole path components compared).
bool is_installed(const std::filesystem::path& exe, const std::vector<std::filesystem::path>& trees);

}  // namespace zf::update
