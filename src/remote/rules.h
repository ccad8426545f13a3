// What the seller's Telegram bot is told and when: the event kinds with their default switches, the remote's
// configuration as the settings give it, the quiet hours, and the cleaning of event data before it leaves.
#pragma once
#include <array>
#include <string>
#include <string_view>

#include "base/json.h"

namespace zf {
class Settings;
}

namespace zf::pult {

struct KindSwitch {
  const char* name;
  bool on;  // the default
};

// Every kind the remote knows, with its default switch (KINDS and DEFAULT_KINDS in one table).
inline constexpr std::array<KindSwitch, 11> KINDS = {{{"order", true},
                                                      {"message", false},
                                                      {"question", true},
                                                      {"pending", true},
                                                      {"delivered", false},
                                                      {"review", true},
                                                      {"confirmed", false},
                                                      {"wake", true},
                                                      {"trouble", true},
                                                      {"sras", true},
                                                      {"stock_empty", true}}};
inline constexpr size_t TEMPLATES_SENT = 8;

bool known_kind(std::string_view kind);

// The remote configuration, read from the settings at each use.
struct Config {
  bool enabled = false;
  Json kinds;  // every kind of KINDS -> bool, in that order
  int quiet_from = 0, quiet_to = 0;
  bool summary = true;

  bool kind_on(std::string_view kind) const;
  Json to_json() const;  // {enabled, kinds, quiet_from, quiet_to, summary}
};
Config config(const Settings& settings);

// Whether the hour (0-23) lies in the quiet hours; from == to means none, from > to wraps midnight.
bool quiet_at(int hour, int from, int to);
// The filter of emitted events at a local hour: a wake call passes whenever its switch is on (remote off and quiet
// hours included); any other kind needs the remote on, its switch on and no quiet hours.
bool wants(const Config& cfg, std::string_view kind, int hour);

// Numbers, booleans and null stay; a record keeps its keys with scalar values kept and the rest as text of at most
// 300 characters; anything else becomes its text of at most 600 characters. Not a record: an empty one.
Json clean_data(const Json& data);

// The configuration plus the first TEMPLATES_SENT reply templates ({title, text}), as the hub is told it.
Json settings_block(const Settings& settings);

// The hour of the machine's local time at t (seconds since the Unix epoch).
int local_hour(double t);

}  // namespace zf::pult
