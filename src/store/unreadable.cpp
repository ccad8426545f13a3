#include "store/unreadable.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>
#include <system_error>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"

namespace zf {

namespace fs = std::filesystem;

namespace {

// A hard link keeps the bytes without reading them (the file may not even read) and costs no space; a copy where the
// file system has no links. A copy with the same bytes from an earlier start is reused.
fs::path _keep(const fs::path& file) {
  fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
  std::string prefix = utf8::of_path(file.filename()) + ".unreadable-";
  std::error_code ec;
  if (auto bytes = files::read(file)) {
    for (auto& e : fs::directory_iterator(dir, ec)) {
      if (!utf8::of_path(e.path().filename()).starts_with(prefix) || !e.is_regular_file(ec)) continue;
      if (e.file_size(ec) == bytes->size() && files::read(e.path()) == bytes) return e.path();
    }
  }
  std::string stamp = fmt::format("{:%Y%m%d-%H%M%S}", fmt::localtime(std::time(nullptr)));
  for (int n = 1; n < 100; ++n) {
    fs::path copy = dir / (prefix + stamp + (n > 1 ? fmt::format("-{}", n) : ""));
    if (fs::exists(copy, ec)) continue;
    fs::create_hard_link(file, copy, ec);
    if (ec) fs::copy_file(file, copy, fs::copy_options::none, ec);
    if (ec == std::errc::file_exists) continue;
    if (ec) throw std::system_error(ec, "cannot keep " + utf8::of_path(file));
    fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write, ec);
    return copy;
  }
  throw std::system_error(std::make_error_code(std::errc::file_exists), "cannot keep " + utf8::of_path(file));
}

}  // namespace

void UnreadableFile::check(const fs::path& file, bool read_ok, std::string consequence) {
  file_ = file;
  consequence_ = std::move(consequence);
  copy_.reset();
  written_ = false;
  std::error_code ec;
  unread_ = !read_ok && fs::status(file, ec).type() != fs::file_type::not_found;
  if (!unread_) return;
  auto lg = log::get("zf.store");
  try {
    copy_ = _keep(file);
    lg->warn("Файл {} не прочитан — сохранён как {}; {}", utf8::of_path(file), utf8::of_path(*copy_), consequence_);
  } catch (const std::exception& e) {
    lg->error("Файл {} не прочитан, и сохранить его копию не удалось ({}) — он не будет перезаписан", utf8::of_path(file),
              e.what());
  }
}

void UnreadableFile::before_write() {
  if (unread_ && !copy_) copy_ = _keep(file_);
  written_ = true;
}

std::optional<std::string> UnreadableFile::note() const {
  if (!unread_) return std::nullopt;
  if (copy_) return fmt::format("Файл {} не прочитан — сохранён как {}; {}", utf8::of_path(file_), utf8::of_path(*copy_), consequence_);
  return fmt::format("Файл {} не прочитан, и сохранить его копию не удалось — он не будет перезаписан, пока его не "
                     "исправят или не уберут",
                     utf8::of_path(file_));
}

}  // namespace zf
