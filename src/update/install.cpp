#include "update/install.h"

#include <system_error>

namespace zf::update {

namespace fs = std::filesystem;

namespace {

bool _inside(const fs::path& p, const fs::path& dir) {
  auto a = p.begin(), b = dir.begin();
  for (; b != dir.end(); ++a, ++b) {
    if (b->empty()) continue;  // a trailing separator
    if (a == p.end() || *a != *b) return false;
  }
  return true;
}

fs::path _real(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : r;
}

}  // namespace

bool is_installed(const fs::path& exe, const std::vector<fs::path>& trees) {
  if (exe.empty()) return false;
  fs::path e = _real(exe);
  for (auto& t : trees)
    if (!t.empty() && _inside(e, _real(t))) return false;
  std::error_code ec;
  return fs::is_regular_file(e.parent_path() / INSTALL_MARKER, ec);
}

}  // namespace zf::update
