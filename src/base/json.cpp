/*
 * Writes JSON as text, parses it back under a nesting limit, and reads loosely typed members,
 * falling back to the caller's default when one is absent or null.
 */
#include "base/json.h"

namespace zf::json {

std::string dump_pretty(const Json& j) { return j.dump(1, ' ', false, Json::error_handler_t::replace); }

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

namespace {
// Leaves the parser from inside its callback; parse turns it into nullopt.
struct TooDeep {};
}  // namespace

std::optional<Json> parse(std::string_view text) {
  // The callback sees each container as it opens, at the depth of its parent: stopping there keeps the parse from
  // ever building the deep value.
  auto guard = [](int depth, Json::parse_event_t event, Json&) {
    // The outermost container arrives at depth 0, so 64 levels pass (0 to 63) and the 65th throws.
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= DEPTH_MAX)
      throw TooDeep{};
    return true;
  };
  try {
    // The last argument turns syntax errors into a discarded value; what the callback throws still
    // passes through.
    Json j = Json::parse(text.begin(), text.end(), guard, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
  } catch (const TooDeep&) {
    return std::nullopt;
  }
}

std::string str(const Json& j, std::string_view key, std::string_view def) {
  if (!j.is_object()) return std::string(def);
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::string(def);
  // Strings come back unquoted, other types as JSON text: true gives "true".
  if (it->is_string()) return it->get<std::string>();
  return dump(*it);
}

bool truthy(const Json& j) {
  if (j.is_null()) return false;
  if (j.is_boolean()) return j.get<bool>();
  if (j.is_number_integer()) return j.get<int64_t>() != 0;
  if (j.is_number_unsigned()) return j.get<uint64_t>() != 0;
  if (j.is_number_float()) return j.get<double>() != 0;
  if (j.is_string()) return !j.get_ref<const std::string&>().empty();
  return !j.empty();
}

bool flag(const Json& j, std::string_view key, bool def) {
  if (!j.is_object()) return def;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return def;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  // Any non-empty text is true, even "0" or "false".
  if (it->is_string()) return !it->get<std::string>().empty();
  return !it->empty();
}

double num(const Json& j, std::string_view key, double def) {
  if (!j.is_object()) return def;
  auto it = j.find(key);
  // Text is not converted: "12" gives def.
  if (it == j.end() || !it->is_number()) return def;
  return it->get<double>();
}

}  // namespace zf::json
