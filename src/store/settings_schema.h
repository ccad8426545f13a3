// Every key of config.json in one table: its type, default, how the settings route cleans it, and where it may go.
// The store's defaults, the engine's typed readers, the route's cleaning, the backup's keys and the interface's key
// list (a generated module) all come from here, so a default or a limit is written once.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace zf::settings {

enum class Type { flag, number, integer, text, list, object };

// When a key's default applies.
enum class Applies {
  written,  // written into config.json at first start
  absent,   // read while the key is absent, never written by itself
  none,     // no default: an absent key reads as the caller's fallback
};

// How the settings route cleans a value before it is stored.
enum class Clean {
  none,        // not taken from the route's body: the program and its other routes keep it
  flag,        // its truth, as true or false
  integer,     // integer part clamped to min..max, empty gives `empty`; no number is refused, or left out when lenient
  number,      // a number not below min; no number is left out
  text,        // text of at most `chars` code points, trimmed first when `trim`
  word,        // one of `words`; anything else is left out
  star_texts,  // only the keys "1" to "5", each a text of at most `chars`; anything but a record gives an empty one
  switches,    // every key, each value as true or false; anything but a record gives an empty one
};

// How the interface's view of the settings shows a key.
enum class Shown {
  as_is,
  whether_set,      // a sealed secret: only true or false
  without_secrets,  // records whose secrets the store replaces by flags (accounts, local products)
};

struct Setting {
  std::string key;
  Type type;
  Json value = nullptr;  // the default
  Applies applies = Applies::written;
  Clean clean = Clean::none;
  double min = 0, max = 0, empty = 0;
  bool lenient = false;
  size_t chars = 0;
  bool trim = false;
  std::vector<std::string> words = {};
  bool sealed = false;  // stored sealed, never shown in the clear
  Shown shown = Shown::as_is;
  int backup = 0;  // place among a backup's settings (1 first); 0: never in a backup
};

// Every row, in the order a new config.json holds them.
const std::vector<Setting>& all();
const Setting* find(std::string_view key);
bool sealed(std::string_view key);

// Key → default of the rows whose default applies as given, in table order.
Json defaults(Applies applies);
// Key → default of every row that has one.
Json every_default();
// The keys a backup carries, in a backup's order.
std::vector<std::string> backup_keys();

// The interface's module (ui/src/generated/settings.ts): the keys the settings route takes, their types, defaults
// and limits.
std::string typescript_module();

}  // namespace zf::settings
