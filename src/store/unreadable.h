// A settings or state file that is there but did not read (damaged, edited by hand) still holds the seller's accounts,
// products and stock: before anything is written over it, it is kept as "<name>.unreadable-<time>".
#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace zf {

class UnreadableFile {
 public:
  // After a load. A file that is there but did not read is kept aside at once and the program log says so;
  // `consequence` tells the seller what the program does meanwhile.
  void check(const std::filesystem::path& file, bool read_ok, std::string consequence);
  // Before a write over the file: keeps the copy if that failed at load. Throws std::system_error while it cannot,
  // so the only copy of the seller's data is never replaced.
  void before_write();
  // From a load that did not read until the first write over the file.
  bool untouched() const { return unread_ && !written_; }
  // For the journal: what became of the file; nullopt when it read.
  std::optional<std::string> note() const;

 private:
  std::filesystem::path file_;
  std::string consequence_;
  bool unread_ = false, written_ = false;
  std::optional<std::filesystem::path> copy_;
};

}  // namespace zf
