// Staging: the verified archive is checked member by member before anything is written, then unpacked into
// `staged`. Nothing of the archive may land outside that folder: no absolute names, no ".." components, no links
// that point out of it.
#include <fmt/format.h>
#include <zip.h>

#include <algorithm>
#include <deque>
#include <map>
#include <fstream>
#include <memory>
#include <system_error>

#include "base/text.h"
#include "platform/env.h"
#include "update/install.h"
#include "update/updater.h"

namespace zf::update {

namespace fs = std::filesystem;

namespace {

using Failed = detail::StepFailed;

const char* const BAD_PATH = "Архив содержит недопустимый путь";

struct Member {
  zip_uint64_t index = 0;
  std::string name;  // "\" read as "/"
  bool dir = false;
  bool link = false;
  uint32_t mode = 0;  // Unix permission bits when the archive carries them, else 0
};

// A relative name that stays below the folder it is unpacked into.
bool _name_ok(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    std::string_view part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // ".." climbs out; a colon is a drive ("C:") or an alternate stream on Windows.
    if (part == ".." || part.find(':') != std::string_view::npos) return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

bool _inside(const fs::path& p, const fs::path& dir) {
  auto rel = p.lexically_normal().lexically_relative(dir.lexically_normal());
  return !rel.empty() && *rel.begin() != ".." && !rel.is_absolute();
}

void _read_member(zip_t* za, const Member& m, std::string* keep) {
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> f(zip_fopen_index(za, m.index, 0), zip_fclose);
  if (!f) throw Failed{fmt::format("Архив повреждён ({})", utf8::cut(m.name, 60))};
  std::vector<char> buf(CHUNK);
  while (true) {
    zip_int64_t n = zip_fread(f.get(), buf.data(), buf.size());
    if (n < 0) throw Failed{fmt::format("Архив повреждён ({})", utf8::cut(m.name, 60))};  // CRC or data error
    if (n == 0) break;
    if (keep) keep->append(buf.data(), size_t(n));
  }
}

std::vector<std::string> _parts(std::string_view name) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    std::string_view part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!part.empty() && part != ".") out.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

std::string _join(const std::vector<std::string>& parts, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += (i ? "/" : "") + parts[i];
  return out;
}

// Walks a path below the staged folder the way the file system will once the archive's links exist, following
// every one of them (a link's text alone says nothing when it runs through another link). False when the walk leaves
// the folder or goes round in circles.
bool _resolves_inside(std::vector<std::string> path, const std::map<std::string, std::string>& links) {
  std::deque<std::string> rest(path.begin(), path.end());
  std::vector<std::string> at;
  int hops = 0;
  while (!rest.empty()) {
    std::string part = std::move(rest.front());
    rest.pop_front();
    if (part == "..") {
      if (at.empty()) return false;
      at.pop_back();
      continue;
    }
    at.push_back(std::move(part));
    auto link = links.find(_join(at, at.size()));
    if (link == links.end()) continue;
    if (++hops > 40) return false;
    at.pop_back();
    auto target = _parts(link->second);
    rest.insert(rest.begin(), target.begin(), target.end());
  }
  return true;
}

bool _is_exe_name(std::string_view member, const std::string& exe_name) {
  auto slash = member.rfind('/');
  std::string_view last = slash == std::string_view::npos ? member : member.substr(slash + 1);
#ifdef _WIN32
  return utf8::lower(last) == utf8::lower(exe_name);
#else
  return last == exe_name;
#endif
}

}  // namespace

void Updater::_stage() {
  staged_root_.reset();
  fs::path staged = staged_dir();
  std::error_code ec;
  fs::remove_all(staged, ec);
  if (ec) throw Failed{"Не удалось распаковать: " + utf8::cut(ec.message(), 120)};
  const std::string exe_name = utf8::of_path(exe_.filename());

  int err = 0;
  std::unique_ptr<zip_t, decltype(&zip_discard)> za(
      zip_open(utf8::of_path(zip_file()).c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err), zip_discard);
  if (!za) throw Failed{"Это не архив — скачивание не завершилось"};

  std::vector<Member> members;
  zip_int64_t count = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* raw = zip_get_name(za.get(), zip_uint64_t(i), ZIP_FL_ENC_GUESS);
    if (!raw) throw Failed{"Архив повреждён (#" + std::to_string(i) + ")"};
    Member m;
    m.index = zip_uint64_t(i);
    m.name = raw;
    for (char& c : m.name)
      if (c == '\\') c = '/';
    m.dir = !m.name.empty() && m.name.back() == '/';
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    if (zip_file_get_external_attributes(za.get(), m.index, 0, &opsys, &attr) == 0 && opsys == ZIP_OPSYS_UNIX) {
      uint32_t mode = attr >> 16;
      m.link = (mode & 0170000) == 0120000;  // the Unix file type in the archive, whatever the host
      m.mode = mode & 0777;  // never set-id bits from a download
    }
    members.push_back(std::move(m));
  }

  // Integrity of every member first: a damaged archive writes nothing.
  for (auto& m : members) _read_member(za.get(), m, nullptr);

  bool has_exe = false;
  for (auto& m : members) has_exe = has_exe || (!m.dir && !m.link && _is_exe_name(m.name, exe_name));
  if (!has_exe) throw Failed{fmt::format("В архиве нет {} — обновление не подходит", exe_name)};

  std::vector<std::pair<fs::path, std::string>> links;  // made last, so that no member is written through one
  std::map<std::string, std::string> link_targets;      // the links by their names below the staged folder
  for (auto& m : members) {
    if (!_name_ok(m.name) || !_inside(staged / utf8::to_path(m.name), staged)) throw Failed{BAD_PATH};
    if (m.link) {
      std::string target;
      _read_member(za.get(), m, &target);
      for (char& c : target)
        if (c == '\\') c = '/';
      fs::path at = staged / utf8::to_path(m.name);
      if (target.empty() || target.front() == '/' || target.find(':') != std::string::npos ||
          !_inside(at.parent_path() / utf8::to_path(target), staged))
        throw Failed{BAD_PATH};
      links.emplace_back(at, target);
      link_targets[_join(_parts(m.name), _parts(m.name).size())] = target;
    }
  }
  for (auto& m : members) {
    // Nothing is placed through a link of the archive, and every link ends inside the folder.
    auto parts = _parts(m.name);
    for (size_t n = 1; n < parts.size(); ++n)
      if (link_targets.count(_join(parts, n))) throw Failed{BAD_PATH};
    if (m.link) {
      auto from = parts;
      from.pop_back();
      for (auto& t : _parts(link_targets[_join(parts, parts.size())])) from.push_back(t);
      if (!_resolves_inside(from, link_targets)) throw Failed{BAD_PATH};
    }
  }

  _status("Распаковываю…", true);
  try {
    fs::create_directories(staged);
    for (auto& m : members) {
      if (m.link) continue;
      fs::path out = staged / utf8::to_path(m.name);
      if (m.dir) {
        fs::create_directories(out);
        continue;
      }
      fs::create_directories(out.parent_path());
      std::unique_ptr<zip_file_t, decltype(&zip_fclose)> f(zip_fopen_index(za.get(), m.index, 0), zip_fclose);
      if (!f) throw std::runtime_error(zip_strerror(za.get()));
      std::ofstream o(out, std::ios::binary | std::ios::trunc);
      if (!o) throw std::runtime_error("cannot write " + utf8::of_path(out));
      std::vector<char> buf(CHUNK);
      zip_int64_t n = 0;
      while ((n = zip_fread(f.get(), buf.data(), buf.size())) > 0) o.write(buf.data(), std::streamsize(n));
      o.close();
      if (n < 0 || !o) throw std::runtime_error("cannot write " + utf8::of_path(out));
      fs::permissions(out, fs::perms(m.mode ? m.mode : 0644), fs::perm_options::replace);
      if (_is_exe_name(m.name, exe_name)) {
        if (auto ec = platform::env().set_access(out, platform::Access::executable))
          throw std::system_error(ec, "cannot make " + utf8::of_path(out) + " executable");
      }
    }
#ifndef _WIN32
    for (auto& [at, target] : links) {
      fs::create_directories(at.parent_path());
      fs::create_symlink(target, at);
    }
#endif
  } catch (const Failed&) {
    throw;
  } catch (const std::exception& e) {
    throw Failed{"Не удалось распаковать: " + utf8::cut(e.what(), 120)};
  }

  // The staged root: the first folder from the top that holds the executable.
  fs::path root = staged;
  std::deque<fs::path> level{staged};
  bool found = false;
  while (!level.empty() && !found) {
    std::deque<fs::path> next;
    for (auto& d : level) {
      if (fs::is_regular_file(fs::symlink_status(d / utf8::to_path(exe_name), ec))) {
        root = d;
        found = true;
        break;
      }
      std::vector<fs::path> subs;
      for (auto& e : fs::directory_iterator(d, ec))
        if (e.is_directory(ec) && !e.is_symlink(ec)) subs.push_back(e.path());
      std::sort(subs.begin(), subs.end());
      next.insert(next.end(), subs.begin(), subs.end());
    }
    level.swap(next);
  }
  // The installed build stays the installed build, also when the archive was packed without the marker.
  if (!fs::exists(root / INSTALL_MARKER, ec)) std::ofstream(root / INSTALL_MARKER, std::ios::binary);
  staged_root_ = root;
}

}  // namespace zf::update
