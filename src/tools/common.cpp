/*
 * Turns loosely typed JSON into the plain texts and lists the tools compare, with a wrong type
 * giving an empty result instead of an exception.
 */
#include "tools/common.h"

#include <algorithm>

#include "base/numbers.h"
#include "base/text.h"

namespace zf::tools {

// The result refers into j, or to one shared null, so j must outlive it.
const Json& member(const Json& j, std::string_view key) {
  static const Json null_value;
  if (!j.is_object()) return null_value;
  auto it = j.find(key);
  return it == j.end() ? null_value : *it;
}

std::string text_of(const Json& v) {
  if (v.is_null()) return {};
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return numbers::py_bool(v.get<bool>());
  return json::dump(v);
}

std::vector<std::string> keyword_set(const Json& keywords) {
  std::vector<std::string> out;
  if (!keywords.is_array()) return out;
  for (auto& k : keywords) {
    // Blank keywords become empty here and are dropped below.
    std::string t = utf8::lower(utf8::trim(text_of(k)));
    if (!t.empty()) out.push_back(std::move(t));
  }
  std::sort(out.begin(), out.end());
  return out;
}

Json list_of(const Json& v) { return v.is_array() ? v : Json::array(); }

}  // namespace zf::tools
