// Request bodies of the settings, blacklist and templates routes: cleaning never fails except by the 400 refusal,
// and what it keeps stays within its limits.
#include <cstdlib>
#include <set>
#include <string_view>

#include "api/clean.h"
#include "base/http/message.h"
#include "base/text.h"

using zf::Json;

// Parses the input as one JSON body, stops if that fails, and hands it to the settings cleaner
// when it is an object and its "items" array to the blacklist and template cleaners. A kept value
// outside its limits, or a refusal with a status other than 400, aborts the run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto body = zf::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!body) return 0;
  try {
    if (body->is_object()) {
      Json patch = zf::api::clean_settings(*body);
      for (auto& [k, v] : patch.items()) {
        if (!body->contains(k)) std::abort();
        if (k == "signature" && zf::utf8::length(v.get<std::string>()) > 200) std::abort();
        if (k == "poll_seconds" && (v.get<int64_t>() < 3 || v.get<int64_t>() > 60)) std::abort();
      }
    }
  } catch (const zf::http::HttpError& e) {
    if (e.status() != 400) std::abort();
  }
  const Json& items = zf::api::member(*body, "items");
  if (!items.is_array()) return 0;
  try {
    Json bl = zf::api::clean_blacklist(items, 1e9);
    std::set<std::string> names;
    for (auto& e : bl) {
      std::string n = e["name"].get<std::string>();
      // Names are compared in lower case, so a result that keeps both "Bob" and "BOB" counts as a
      // duplicate and aborts.
      if (n.empty() || zf::utf8::length(n) > 64 || !names.insert(zf::utf8::lower(n)).second) std::abort();
      if (!e["at"].is_number()) std::abort();
    }
  } catch (const zf::http::HttpError& e) {
    if (e.status() != 400) std::abort();
  }
  // Stands outside any try block: a refusal thrown here, even a 400, ends the run as a failure.
  for (auto& t : zf::api::clean_templates(items))
    if (zf::utf8::length(t["text"].get<std::string>()) > 2000 || zf::utf8::is_blank(t["text"].get<std::string>()))
      std::abort();
  return 0;
}
