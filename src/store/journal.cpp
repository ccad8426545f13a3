#include "store/journal.h"

#include <fstream>

#include "base/files.h"
#include "base/text.h"
#include "platform/env.h"
#include "store/paths.h"

namespace zf {

Journal::Journal(std::filesystem::path file, std::shared_ptr<const Clock> clock)
    : file_(file.empty() ? paths::journal_file() : std::move(file)), clock_(std::move(clock)) {
  size_t lines = 0;
  {
    // Closed before compacting: Windows refuses to replace a file that is still open for reading.
    std::ifstream in(file_, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      ++lines;
      auto j = json::parse(line);
      if (!j || !j->is_object()) continue;
      // recent() walks the buffer by seq and stops at the first number already sent: a line edited by hand without a
      // whole-number seq would stop it there, or throw, so such a line is not loaded.
      auto it = j->find("seq");
      if (it == j->end() || !it->is_number_integer()) continue;
      seq_ = std::max(seq_, it->get<int64_t>());
      buf_.push_back(std::move(*j));
      if (buf_.size() > MAX_LINES) buf_.pop_front();
    }
  }
  // The file only grows through add; a program that runs for weeks keeps it bounded here.
  if (lines > 10 * MAX_LINES) _compact_locked();
  // The journal tells what was sold to whom: the file is made readable by the user only before its first line.
  std::error_code ec;
  if (file_.has_parent_path()) std::filesystem::create_directories(file_.parent_path(), ec);
  platform::env().create_private_file(file_);
}

Json Journal::add(std::string_view kind, std::string_view text, std::string_view account, const Json& extra) {
  Json e = Json::object();
  std::lock_guard lk(mu_);
  e["seq"] = ++seq_;
  e["at"] = clock_->now();
  e["kind"] = utf8::sanitize(kind);
  e["text"] = utf8::cut(text, TEXT_LIMIT);
  e["account"] = utf8::sanitize(account);
  if (extra.is_object())
    for (auto& [k, v] : extra.items())
      if (!e.contains(k)) e[k] = v;
  buf_.push_back(e);
  if (buf_.size() > MAX_LINES) buf_.pop_front();
  files::append(file_, json::dump(e) + "\n");  // a lost line is tolerated: memory keeps the entry
  return e;
}

std::vector<Json> Journal::recent(size_t limit, int64_t since_seq, const std::set<std::string>& kinds) const {
  std::vector<Json> out;
  std::lock_guard lk(mu_);
  for (auto it = buf_.rbegin(); it != buf_.rend() && out.size() < limit; ++it) {
    auto seq = it->value("seq", int64_t{0});
    if (seq <= since_seq) break;  // entries are in seq order
    if (!kinds.empty() && !kinds.count(json::str(*it, "kind"))) continue;
    out.push_back(*it);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

void Journal::compact() {
  std::lock_guard lk(mu_);
  _compact_locked();
}

void Journal::_compact_locked() {
  std::string text;
  for (auto& e : buf_) text += json::dump(e) + "\n";
  try {
    files::atomic_write(file_, text, /*private_mode=*/true);
  } catch (const std::exception&) {
    // Disk trouble: the file keeps its old lines, nothing is lost.
  }
}

int64_t Journal::last_seq() const {
  std::lock_guard lk(mu_);
  return seq_;
}

}  // namespace zf
