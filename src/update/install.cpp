/*
 * Tells whether an executable belongs to an installation and sorts an installation's files into
 * the program's own and foreign ones. manifest_text and read_manifest are the two ends of one
 * format, and check_install compares that list and the new version's with what list_files finds on
 * disk. Nothing here writes or deletes files.
 */
#include "update/install.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <system_error>

#include "base/text.h"

namespace zf::update {

namespace fs = std::filesystem;

namespace {

// Both paths must have gone through _real. Whole components are compared, so /opt/app2 is not
// inside /opt/app; a path equal to dir counts as inside.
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

std::vector<std::string> list_files(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // An error ends the loop and is thrown below, so a partial list, in which check_install would
  // miss strangers, is never returned.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code sec;
    if (it->is_directory(sec) && !it->is_symlink(sec)) continue;
    std::u8string rel = it->path().lexically_relative(dir).generic_u8string();
    out.emplace_back(rel.begin(), rel.end());
  }
  if (ec) throw std::system_error(ec, "cannot list " + utf8::of_path(dir));
  std::sort(out.begin(), out.end());
  return out;
}

std::string manifest_text(const std::vector<std::string>& files) {
  std::string out = "Zelvar FunPay: installed build\nfiles:\n";
  for (auto& f : files) out += f + "\n";
  return out;
}

Manifest read_manifest(const fs::path& marker) {
  Manifest m;
  std::ifstream in(marker, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!m.listed) {
      // A marker that cannot be opened never gets here and gives the same result as one without a
      // list.
      m.listed = line == "files:";
      continue;
    }
    if (!line.empty()) m.files.push_back(line);
  }
  return m;
}

namespace {
// Windows names one file in any case.
std::string _key(const std::string& name) {
#ifdef _WIN32
  return utf8::lower(name);
#else
  return name;
#endif
}
}  // namespace

InstallCheck check_install(const fs::path& install, const std::vector<std::string>& new_files) {
  Manifest m = read_manifest(install / INSTALL_MARKER);
  std::set<std::string> incoming, ours;
  for (auto& f : new_files) incoming.insert(_key(f));
  for (auto& f : m.files) ours.insert(_key(f));
  ours.insert(_key(INSTALL_MARKER));
  InstallCheck out;
  for (auto& f : list_files(install)) {
    std::string k = _key(f);
    // Without a list, a ui/old.js that the new version lacks is known and so becomes stale, while
    // notes.txt is a stranger; with a list, ui/old.js must be named in it.
    bool known = ours.count(k) ||
                 (!m.listed && (incoming.count(k) || k.starts_with("ui/") || k.starts_with("assets/")));
    if (!known) out.strangers.push_back(f);
    else if (!incoming.count(k) && k != _key(INSTALL_MARKER)) out.stale.push_back(f);
  }
  return out;
}

}  // namespace zf::update
