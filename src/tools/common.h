// Small helpers the seller tools share: texts of JSON values, members of records, and the keyword set by which
// auto-reply rules are told apart.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace zf::tools {

// The member of a record, or null when absent (or when j is no record).
const Json& member(const Json& j, std::string_view key);
// A value as text: null gives "", a string as it is, a boolean as "True"/"False", a whole number in digits, any
// other number in its shortest form, anything else as JSON.
std::string text_of(const Json& v);
// The keyword set of a rule's keywords: each trimmed and lower-cased, empty ones dropped, sorted. Two rules with the
// same set answer the same messages.
std::vector<std::string> keyword_set(const Json& keywords);
// The value's truth as the interface means it: null, false, 0, "" and empty lists or records are false.
using json::truthy;
// A list value as a list: anything else is an empty one.
Json list_of(const Json& v);

}  // namespace zf::tools
