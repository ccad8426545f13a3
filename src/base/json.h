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
// Parses text; nullopt for anything that is not valid JSON.
std::optional<Json> parse(std::string_view text);

// Typed reads that tolerate wrong types (marketplace data and hand-edited files).
std::string str(const Json& j, std::string_view key, std::string_view def = "");
bool flag(const Json& j, std::string_view key, bool def);
double num(const Json& j, std::string_view key, double def = 0);

}  // namespace json
}  // namespace zf
