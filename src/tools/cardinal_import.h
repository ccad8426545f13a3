// Import from FunPay Cardinal: reads a Cardinal folder or a zip of its backup (configs/_main.cfg,
// configs/auto_response.cfg, configs/auto_delivery.cfg, storage/products/*, storage/cache/blacklist.json), shows what
// it found, and carries the chosen parts into this program's settings. Nothing is deleted: rules, products, mappings
// and blacklist entries are added, what exists already is skipped.
#pragma once
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/json.h"

namespace zf {

class Combine;

namespace tools {

namespace fs = std::filesystem;

// A source that cannot be used: not recognised, missing, or a damaged or oversized archive. Its text is for the
// seller.
class CardinalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Limits of unpacking an archive: only the members the import reads are unpacked, each and all together within
// these sizes, so a crafted archive cannot fill the disk. total_max also bounds the stock lines one reading keeps
// (a folder's too), however many sections name the same file.
struct UnzipLimits {
  uint64_t member_max = 64ull << 20;
  uint64_t total_max = 256ull << 20;
  uint64_t members_max = 20000;
};

// An opened source: a folder as it is, or a zip unpacked into a temporary folder "zf-fpc-*" that close() (or the
// destructor) removes.
class CardinalSource {
 public:
  static constexpr const char* NOT_FOUND =
      "Не нашли файлы настроек: нужны configs/_main.cfg, auto_response.cfg или auto_delivery.cfg";

  // Throws CardinalError for an archive that cannot be unpacked.
  explicit CardinalSource(std::string_view path, UnzipLimits limits = {});
  ~CardinalSource();
  CardinalSource(const CardinalSource&) = delete;
  CardinalSource& operator=(const CardinalSource&) = delete;

  // True when the root holds "configs" with at least one of the three configuration files.
  bool ok() const;
  const fs::path& root() const { return root_; }
  fs::path file(std::initializer_list<std::string_view> parts) const;
  // The temporary folder of an unpacked zip; empty for a folder.
  const fs::path& unpacked() const { return temp_; }
  void close();

 private:
  fs::path root_, temp_;
};

// Where an uploaded backup archive is kept: "import/cardinal.zip" in the data directory.
fs::path cardinal_upload_path();
// Stores an uploaded archive there (an older one replaced); returns the path.
fs::path store_cardinal_upload(std::string_view data);

// What the import would take: {settings, autoreplies, products, blacklist, golden_key, notes[, flags]}. Writes
// nothing. Throws CardinalError when the source is not recognised or cannot be opened.
Json cardinal_read(std::string_view path, UnzipLimits limits = {});

// Reads the source again and writes the chosen parts (options: settings, autoreplies, products, blacklist — on unless
// false —, account — off unless true —, account_name). The report: {settings, autoreplies, products, mappings,
// blacklist, account, skipped, notes}.
Json cardinal_apply(Combine& combine, std::string_view path, const Json& options, UnzipLimits limits = {});

// The preview as the interface may see it: the key replaced by whether there is one, each product's stock cut to its
// first PREVIEW_STOCK_LINES lines with the whole count as `stock_count`.
inline constexpr size_t PREVIEW_STOCK_LINES = 20;
Json cardinal_public(Json preview);

}  // namespace tools
}  // namespace zf
