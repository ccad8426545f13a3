// JSON on nlohmann::ordered_json: records keep the key order they were written in.
#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace zf {

using Json = nlohmann::ordered_json;

namespace json {

// Settings layout: indent of one blank, non-ASCII as is, invalid bytes replaced (never throws).
std::string dump_pretty(const Json& j);
// State/journal layout: no indentation, same text rules.
std::string dump(const Json& j);
// Deepest nesting of arrays and records that parse accepts. Our own files and bodies stay under ten; a deeper text
// is an attack on the memory (every later save rewrites it) or on the stack of the recursive dump.
inline constexpr int DEPTH_MAX = 64;
// Parses text; nullopt for anything that is not valid JSON or is nested deeper than DEPTH_MAX.
std::optional<Json> parse(std::string_view text);

// Typed reads that tolerate wrong types (marketplace data and hand-edited files).
std::string str(const Json& j, std::string_view key, std::string_view def = "");
bool flag(const Json& j, std::string_view key, bool def);
double num(const Json& j, std::string_view key, double def = 0);
// Truth as the marketplace's scripts and hand-edited settings read it: null, false, 0, "" and empty containers are
// false, anything else true.
bool truthy(const Json& j);

// Appends a member without the linear key search of ordered_json; the caller guarantees the key is new.
// Large maps (a ledger of 20000 orders) would otherwise cost a quadratic build.
inline void append_unique(Json& obj, std::string key, Json value) {
  if (!obj.is_object()) obj = Json::object();
  auto& members = obj.get_ref<Json::object_t&>();
  members.Container::emplace_back(std::move(key), std::move(value));
}

}  // namespace json
}  // namespace zf
