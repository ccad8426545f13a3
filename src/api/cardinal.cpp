// Import from FunPay Cardinal: what a folder or backup archive holds (without the key itself), the upload of an
// archive, and the import.
#include "api/app.h"
#include "api/clean.h"
#include "base/text.h"
#include "engine/combine.h"
#include "tools/cardinal_import.h"

namespace zf::api {
namespace {

constexpr size_t ARCHIVE_MAX = 209715200;  // 200 MiB
constexpr const char* ARCHIVE_TOO_LARGE = "Архив больше 200 МБ";

// Runs a reading of the source; a source that cannot be used is the seller's input, answered 400.
http::Reply _source(const std::function<Json()>& run) {
  try {
    return http::Response::json(run());
  } catch (const tools::CardinalError& e) {
    return http::Response::error(400, "bad_source", e.what());
  }
}

}  // namespace

void mount_cardinal(LocalApp& app, http::Router& r) {
  Combine& c = app.combine;

  r.post("/api/cardinal/preview", [](http::Request& req) -> http::Reply {
    std::string path = text_of(member(req.json_object(), "path"));
    return _source([&] { return tools::cardinal_public(tools::cardinal_read(path)); });
  }, {.run = http::Run::worker});

  r.post("/api/cardinal/upload", [](http::Request& req) -> http::Reply {
    auto parts = req.multipart(false);
    const http::Part* file = file_part(parts);
    if (!file) return http::Response::error(400, "bad_request", "Нет файла в форме");
    if (file->size > ARCHIVE_MAX) return http::Response::error(413, "too_large", ARCHIVE_TOO_LARGE);
    auto path = tools::store_cardinal_upload(req.part_data(*file));
    return http::Response::json({{"ok", true}, {"path", utf8::of_path(path)}});
  }, {.run = http::Run::worker,
      .max_body = ARCHIVE_MAX + UPLOAD_SLACK,
      .too_large_code = "too_large",
      .too_large_message = ARCHIVE_TOO_LARGE});

  r.post("/api/cardinal/import", [&c](http::Request& req) -> http::Reply {
    Json body = req.json_object();
    std::string path = text_of(member(body, "path"));
    Json options = member(body, "options").is_object() ? member(body, "options") : Json::object();
    return _source([&] {
      Json report = tools::cardinal_apply(c, path, options);
      Json out = {{"ok", true}};
      for (auto& [k, v] : report.items()) out[k] = v;
      return out;
    });
  }, {.run = http::Run::worker});
}

}  // namespace zf::api
