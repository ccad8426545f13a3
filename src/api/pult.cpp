// The Telegram remote: its status and the test message.
#include "api/app.h"
#include "engine/combine.h"
#include "remote/pult.h"

namespace zf::api {

void mount_pult(LocalApp& app, http::Router& r) {
  r.get("/api/pult", [&app](http::Request&) -> http::Reply {
    if (app.hooks.pult) return http::Response::json(app.hooks.pult->status());
    // A program run without the remote shows it as never started.
    Json idle = pult::config(app.combine.settings()).to_json();
    idle.update({{"linked", nullptr}, {"last_ok", 0}, {"last_error", ""}, {"queued", 0}, {"running", false}});
    return http::Response::json(idle);
  });

  r.post("/api/pult/test", [&app](http::Request&) -> http::Reply {
    if (app.hooks.pult) app.hooks.pult->test_message();
    return http::Response::json({{"ok", app.hooks.pult != nullptr}});
  });
}

}  // namespace zf::api
