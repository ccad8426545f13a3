// Cleaning of values that arrive in request bodies: texts cut to code points, numbers read from numbers or numeric
// text, truthiness. Shared by the endpoint groups.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace zf::api {

// A text of the body: absent or null gives "", a string as it is, any other value as its JSON text.
std::string text_of(const Json& v);
// text_of cut to n code points.
std::string cut_text(const Json& v, size_t n);
// A finite number: JSON numbers, numeric text (blanks around it allowed), booleans as 1 and 0; nullopt otherwise.
std::optional<double> number_of(const Json& v);
// Null or a blank text: the "empty" value that gives a key its default.
bool is_empty_value(const Json& v);
// The value's truth as the interface means it: null, false, 0, "" and empty lists or records are false.
bool truthy(const Json& v);
// The integer part of x (cut toward zero), clamped to lo..hi.
int64_t int_clamp(double x, int64_t lo, int64_t hi);
// The member of an object body, or null when absent.
const Json& member(const Json& body, std::string_view key);

// The lots of a bulk or preview body: the records with a non-empty offer, at most `cap`, each as {node, offer, title}
// texts.
inline constexpr size_t LOT_ITEMS_MAX = 5000;
Json lot_items(const Json& items, size_t cap = LOT_ITEMS_MAX);

}  // namespace zf::api

namespace zf::api {

// The bodies of the settings, blacklist and templates routes, cleaned as they will be stored. Throw
// http::HttpError 400 for a value that must be a number and is not.
Json clean_settings(const Json& body);
Json clean_blacklist(const Json& items, double now);
Json clean_templates(const Json& items);

}  // namespace zf::api
