// The seller-facing journal: numbered entries, the newest 2000 in memory, every entry appended to journal.jsonl.
#pragma once
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"

namespace zf {

class Journal {
 public:
  static constexpr size_t MAX_LINES = 2000;
  static constexpr size_t TEXT_LIMIT = 500;

  // Loads the file; compacts it when it has grown past ten times MAX_LINES lines.
  explicit Journal(std::filesystem::path file = {}, std::shared_ptr<const Clock> clock = system_clock());

  // Adds an entry (text cut to 500 characters; `extra` members follow the five fixed ones). Returns it.
  Json add(std::string_view kind, std::string_view text, std::string_view account = "",
           const Json& extra = Json::object());
  // Entries with seq > since_seq (and a kind in `kinds` when not empty), the last `limit` of them, oldest first.
  std::vector<Json> recent(size_t limit = 200, int64_t since_seq = 0, const std::set<std::string>& kinds = {}) const;
  // Rewrites the file with exactly the entries in memory.
  void compact();

  int64_t last_seq() const;
  const std::filesystem::path& file() const { return file_; }

 private:
  void _compact_locked();

  std::filesystem::path file_;
  std::shared_ptr<const Clock> clock_;
  mutable std::mutex mu_;
  std::deque<Json> buf_;
  int64_t seq_ = 0;
};

}  // namespace zf
