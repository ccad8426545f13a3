// Small pieces shared by the account and lot operations.
#pragma once
#include <string>
#include <string_view>

#include "base/http/client.h"
#include "base/json.h"
#include "base/log.h"

namespace zf::funpay::ops {

inline auto api_log() {
  static auto l = zf::log::get("zf.funpay.api");
  return l;
}

using json::truthy;

inline bool truthy(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(std::string(key));
  return it != obj.end() && truthy(*it);
}

// A value as text: strings as they are, null as empty, booleans "True"/"False", anything else in JSON form.
inline std::string as_text(const Json& j) {
  if (j.is_string()) return j.get<std::string>();
  if (j.is_null()) return {};
  if (j.is_boolean()) return j.get<bool>() ? "True" : "False";
  return json::dump(j);
}

inline const Json& member(const Json& obj, std::string_view key) {
  static const Json null_value;
  if (!obj.is_object()) return null_value;
  auto it = obj.find(std::string(key));
  return it == obj.end() ? null_value : *it;
}

// An id placed into a path or a query: escaped, so that "/", "?", "&" or "#" in it cannot change the request.
inline std::string seg(std::string_view id) { return http::url_escape(id); }

}  // namespace zf::funpay::ops
