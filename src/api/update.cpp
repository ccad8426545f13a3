// The program update: its state, starting and cancelling it. The update runs on its own thread, so these only read,
// start or stop it.
#include "api/app.h"

namespace zf::api {

void mount_update(LocalApp& app, http::Router& r) {
  r.get("/api/update", [&app](http::Request&) -> http::Reply { return http::Response::json(app.update_block()); });

  r.post("/api/update/start", [&app](http::Request& req) -> http::Reply {
    std::string url;
    if (!req.body.empty()) {
      Json body = req.json_object();
      if (body.contains("url") && !body["url"].is_null() && !body["url"].is_string())
        throw http::HttpError(400, "bad_request", "url должен быть строкой");
      url = json::str(body, "url");
    }
    if (!app.hooks.update_start) return http::Response::json({{"ok", false}, {"error", "unavailable"}});
    return http::Response::json(app.hooks.update_start(url));
  });

  r.post("/api/update/cancel", [&app](http::Request&) -> http::Reply {
    if (!app.hooks.update_cancel) return http::Response::json({{"ok", true}});
    return http::Response::json(app.hooks.update_cancel());
  });
}

}  // namespace zf::api
