// Bodies of the product, rule, mapping, picture, statistics, reveal and open routes, cleaned as the routes clean
// them: every answer is a value within its limits or a 4xx refusal, never a crash or another error. The first byte
// picks how the rest is read: as a JSON body, or as a multipart upload.
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "api/clean.h"
#include "base/http/message.h"
#include "base/text.h"

using zf::Json;
namespace api = zf::api;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool no_separator(const std::string& s) { return s.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos; }

void json_routes(const zf::http::Request& req) {
  Json body = req.json_object();  // 422 for anything but an object
  Json product = api::product_body(body);
  check(product.is_object() && !product.contains("stock_text"));
  if (api::text_of(api::member(body, "kind")) == "stock" && api::member(body, "stock_text").is_string())
    for (auto& line : product["stock"]) check(line.is_string() && !zf::utf8::is_blank(line.get<std::string>()));
  Json entry = api::product_entry(product);
  check(entry["slug"].get<std::string>().starts_with("local:") && entry["fields"].is_array());

  for (auto& r : api::clean_autoreplies(api::member(body, "rules"))) {
    check(!r["keywords"].empty() && r["keywords"].size() <= api::RULE_KEYWORDS && r["enabled"].is_boolean());
    std::string reply = r["reply"];
    check(!reply.empty() && zf::utf8::length(reply) <= 2000);
  }
  for (auto& m : api::clean_mappings(api::member(body, "mappings"))) {
    std::string pattern = m["pattern"];
    check(!pattern.empty() && zf::utf8::length(pattern) <= 200 && !m["product_slug"].get<std::string>().empty());
  }
  (void)api::fulfillment_id(api::member(body, "fulfillment_id"));
  if (auto days = api::number_of(api::member(body, "days"))) {
    int d = api::stats_days(static_cast<long long>(api::int_clamp(*days, -1e15, 1e15)));
    check(d >= 7 && d <= 365);
  }
  const Json& url = api::member(body, "url");
  if (url.is_string() && api::openable_url(url.get<std::string>()))
    check(url.get<std::string>().starts_with("http://") || url.get<std::string>().starts_with("https://"));
  const Json& path = api::member(body, "path");
  if (path.is_string()) {
    static const std::filesystem::path root = std::filesystem::temp_directory_path();
    if (auto shown = api::revealable(path.get<std::string>(), {root})) check(api::inside(*shown, root));
  }
  std::string name = api::picture_name(api::text_of(api::member(body, "name")));
  check(no_separator(name) && zf::utf8::length(name) <= api::PICTURE_NAME_CHARS);
  std::string leaf = api::picture_leaf(api::text_of(api::member(body, "name")));
  check(no_separator(leaf) && leaf != "." && leaf != "..");
}

void upload(const zf::http::Request& req) {
  for (auto& part : req.multipart(false)) {
    check(part.offset + part.size <= req.body.size() && part.data.empty());
    check(req.part_data(part).size() == part.size);
    std::string name = api::picture_name(part.filename);
    check(no_separator(name) && zf::utf8::length(name) <= api::PICTURE_NAME_CHARS);
    // Only a name with a picture's ending is ever written; it names a file in the folder, never the folder itself.
    if (api::picture_type_ok(name)) check(!name.empty() && api::picture_leaf(name) == name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  zf::http::Request req;
  req.body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    if (data[0] & 1) {
      req.headers.add("Content-Type", "multipart/form-data; boundary=zfb");
      upload(req);
    } else {
      (void)api::optional_object(req);
      json_routes(req);
    }
  } catch (const zf::http::HttpError& e) {
    check(e.status() >= 400 && e.status() < 500);
  }
  return 0;
}
