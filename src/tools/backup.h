// Settings backup: one JSON file that carries the seller's settings (rules, mappings, products, texts, blacklist,
// templates, installed packs and the plain settings) to another computer or back to an earlier state. It carries no
// secrets: account keys and proxies are left out, code products' secrets appear only as flags, and a restore never
// takes a flag for a secret.
#pragma once
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace zf {

class Combine;

namespace tools {

// A file that is not a backup of this program.
class BackupError : public std::runtime_error {
 public:
  BackupError() : std::runtime_error("Файл не похож на копию настроек комбайна") {}
};

inline constexpr const char* BACKUP_APP = "zelvar-funpay";
inline constexpr int BACKUP_VERSION = 1;
inline constexpr size_t BACKUP_MAX = 20971520;  // the largest backup file a restore reads: 20 MiB

// The settings a backup holds, in this order; of these, the lists are merged item by item.
const std::vector<std::string>& backup_keys();
const std::vector<std::string>& backup_list_keys();

// The folder backups are written to: the user's download folder when it exists, else the data directory.
std::filesystem::path backup_folder();
// {app, version, at, settings}: the settings above from the public view, plus `accounts` (name and switches only).
Json backup_make(Combine& combine);
// Writes the backup as "zelvar-funpay-YYYYMMDD-HHMM.json" (local time) in the backup folder, readable by the user
// only (it holds the stock lines for sale); returns the file's path. Write errors pass to the caller.
std::filesystem::path backup_write(Combine& combine);
// How the settings endpoints clean what they store (the local API supplies it): a restored file is cleaned the same
// way, so it can bring nothing the seller could not have saved by hand. Each list comes back as its endpoint stores
// it, capped; a cleaner may throw for a value it refuses.
struct SettingsCleaning {
  std::function<Json(const Json& settings)> settings;  // the plain settings: the patch the settings route stores
  std::function<Json(const Json& rules)> autoreplies;
  std::function<Json(const Json& mappings)> mappings;
  std::function<Json(const Json& entries, double now)> blacklist;
  std::function<Json(const Json& templates)> templates;
};

// Restores a backup file's bytes by merging (lists added to, repeats skipped) or replacing (lists replaced whole),
// everything cleaned first as the endpoints clean it; products as the product save normalises them.
// Report: {keys, autoreplies, products, mappings, blacklist, templates}. Throws BackupError before anything changes
// for a file that is not a backup, and a cleaner's error before anything changes for a value it refuses.
Json backup_restore(Combine& combine, std::string_view bytes, bool merge, const SettingsCleaning& clean);

}  // namespace tools
}  // namespace zf
