// The program's memory across restarts: one JSON object in state.json, rewritten atomically at every change.
#pragma once
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "store/unreadable.h"

namespace zf {

class State {
 public:
  // A file that is there but does not read starts an empty state and is kept as "state.json.unreadable-<time>".
  explicit State(std::filesystem::path file = {});

  // A copy of the stored value, or def when the key is absent.
  Json get(std::string_view key, const Json& def = nullptr) const;
  bool has(std::string_view key) const;
  // Changes at every write of the key (0 while it is absent): a reader may keep what it derived from a value until
  // the value is written again.
  uint64_t version(std::string_view key) const;
  void set(std::string_view key, Json value);
  // Stores every key of the map and writes the file once.
  void update(const Json& values);
  // The whole state as one object (a copy).
  Json snapshot() const;

  const std::filesystem::path& file() const { return file_; }
  // For the start-up's journal: what became of a state.json that did not read; nullopt when it read.
  std::optional<std::string> load_problem() const;

 private:
  struct Entry {
    Json value;
    std::string text;  // the value serialised once, reused by every later write
    uint64_t version = 0;
  };
  void _put(const std::string& key, Json value);
  void _write();

  std::filesystem::path file_;
  mutable std::recursive_mutex mu_;
  std::vector<std::string> order_;
  std::unordered_map<std::string, Entry> entries_;
  uint64_t versions_ = 0;
  UnreadableFile unreadable_;
};

}  // namespace zf
