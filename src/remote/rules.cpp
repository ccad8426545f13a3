/*
 * Decides what may leave for the bot, without keeping any state: config() turns the settings into
 * a Config with every switch filled in and the hours in range, and wants() judges a kind and an
 * hour against it. clean_data() flattens an event's data to a bounded depth and text length, and
 * settings_block() builds the configuration the hub receives.
 */
#include "remote/rules.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include "base/clock.h"
#include "base/text.h"
#include "engine/ports.h"

namespace zf::pult {
namespace {

// Strings are not counted as scalars here, because they have to pass through _text to be cut.
bool _scalar(const Json& v) { return v.is_number() || v.is_boolean() || v.is_null(); }

std::string _text(const Json& v, size_t limit) { return utf8::cut(v.is_string() ? v.get_ref<const std::string&>() : json::dump(v), limit); }

int _hour(double v) {
  // Converting NaN or infinity to int is undefined, so they become 0 first. Other values lose
  // their fraction and are clamped: 7.9 gives 7, 25 gives 23, -3 gives 0.
  if (!std::isfinite(v)) return 0;
  return std::clamp(static_cast<int>(v), 0, 23);
}

}  // namespace

bool known_kind(std::string_view kind) {
  return std::any_of(KINDS.begin(), KINDS.end(), [&](const KindSwitch& k) { return kind == k.name; });
}

bool Config::kind_on(std::string_view kind) const { return json::flag(kinds, kind, false); }

Json Config::to_json() const {
  return {{"enabled", enabled}, {"kinds", kinds}, {"quiet_from", quiet_from}, {"quiet_to", quiet_to}, {"summary", summary}};
}

Config config(const Settings& s) {
  Config c;
  c.enabled = s.flag("pult_on");
  Json stored = s.object("pult_kinds");
  c.kinds = Json::object();
  // Only known kinds: a switch left by an older or foreign settings file must not invent a kind.
  for (auto& k : KINDS) c.kinds[k.name] = json::flag(stored, k.name, k.on);
  c.quiet_from = _hour(s.number("pult_quiet_from"));
  c.quiet_to = _hour(s.number("pult_quiet_to"));
  c.summary = s.flag("pult_summary");
  return c;
}

bool quiet_at(int hour, int from, int to) {
  if (from == to) return false;
  // The end hour is outside: 1 to 7 covers hours 1 to 6. Across midnight, 23 to 7 makes 23 and 3
  // quiet, but not 7 or 12.
  if (from < to) return hour >= from && hour < to;
  return hour >= from || hour < to;
}

bool wants(const Config& cfg, std::string_view kind, int hour) {
  if (!known_kind(kind) || !cfg.kind_on(kind)) return false;
  if (kind == "wake") return true;  // a buyer calling the seller reaches Telegram whatever the other switches say
  return cfg.enabled && !quiet_at(hour, cfg.quiet_from, cfg.quiet_to);
}

Json clean_data(const Json& data) {
  Json out = Json::object();
  if (!data.is_object()) return out;
  for (auto& [k, v] : data.items()) {
    if (_scalar(v)) {
      out[k] = v;
    } else if (v.is_object()) {
      Json rec = Json::object();
      // Only one level of nesting survives: an array or object inside a record becomes its JSON
      // text, cut to 300 characters.
      for (auto& [rk, rv] : v.items()) rec[rk] = _scalar(rv) ? rv : Json(_text(rv, 300));
      out[k] = std::move(rec);
    } else {
      out[k] = _text(v, 600);
    }
  }
  return out;
}

Json settings_block(const Settings& s) {
  Json block = config(s).to_json();
  Json templates = Json::array();
  for (auto& t : s.list("templates")) {
    if (templates.size() >= TEMPLATES_SENT) break;
    templates.push_back({{"title", json::str(t, "title")}, {"text", json::str(t, "text")}});
  }
  block["templates"] = std::move(templates);
  return block;
}

int local_hour(double t) {
  // Floor rather than a plain cast, which would round times before the epoch up: -0.5 belongs to
  // second -1, not 0.
  std::time_t secs = static_cast<std::time_t>(std::floor(t));
  return local_tm(secs).tm_hour;
}

}  // namespace zf::pult
