// Pictures for messages: plain files in the images folder, referred to by name in the seller's texts.
#include "api/app.h"
#include "api/clean.h"
#include "engine/combine.h"
#include "engine/textvars.h"

namespace zf::api {

// Lists, stores, serves and deletes message pictures. An upload has its name cleaned, then passes
// the type, name and size checks in that order before the engine saves it. Reading and deleting
// instead reduce the requested name to its last path component with picture_leaf, and an empty
// result means there is no usable name.
void mount_pictures(LocalApp& app, http::Router& r) {
  Combine& c = app.combine;

  r.get("/api/images", [&c](http::Request&) -> http::Reply {
    return http::Response::json({{"items", c.pictures()}, {"vars", textvars::vars_json()}});
  });

  r.post("/api/images", [&c](http::Request& req) -> http::Reply {
    auto parts = req.multipart(false);
    const http::Part* file = nullptr;
    for (auto& p : parts)
      if (p.name == "file" && p.has_filename) {
        // Points into parts, which must stay alive until part_data has been passed on below.
        file = &p;
        break;
      }
    if (!file) return http::Response::error(400, "bad_request", "Нет файла в форме");
    // The checks, the save and the answer use the cleaned name, so the caller learns what to refer
    // to: "C:\pics\my cat.png" is stored as "my_cat.png".
    std::string name = picture_name(file->filename);
    if (!picture_type_ok(name)) return http::Response::error(400, "bad_type", "Только png, jpg, webp или gif");
    // A drive ("D:x.png"), a stream ("x:y.png") or a device name ("con.png") would put the file elsewhere on Windows.
    if (!Combine::picture_name_ok(name))
      return http::Response::error(400, "bad_name", "Такое имя картинки не подходит — переименуйте файл");
    // The route's body limit is wider than a picture by UPLOAD_SLACK, so a file slightly over
    // PICTURE_MAX can get this far and needs its own check.
    if (file->size > PICTURE_MAX) return http::Response::error(400, "too_big", "Картинка больше 5 МБ");
    c.save_picture(name, req.part_data(*file));
    return http::Response::json({{"ok", true}, {"name", name}});
  }, {.run = http::Run::worker,
      .max_body = PICTURE_MAX + UPLOAD_SLACK,
      .too_large_code = "too_big",
      .too_large_message = "Картинка больше 5 МБ",
      .too_large_status = 400});

  r.get("/api/images/{name}", [&c](http::Request& req) -> http::Reply {
    std::string leaf = picture_leaf(req.param("name"));
    auto path = leaf.empty() ? std::nullopt : c.image_path(leaf);
    if (!path) return http::Response::error(404, "not_found", "нет такой картинки");
    return http::Response::send_file(*path);
  });

  r.del("/api/images/{name}", [&c](http::Request& req) -> http::Reply {
    // A name with nothing usable in it is skipped and still answered with ok.
    if (std::string leaf = picture_leaf(req.param("name")); !leaf.empty()) c.remove_picture(leaf);
    return http::Response::json({{"ok", true}});
  });
}

}  // namespace zf::api
