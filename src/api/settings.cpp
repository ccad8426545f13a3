// Settings, the buyer blacklist and the reply templates: every key is cleaned before the store sees it, and a request
// is stored whole or not at all.
#include "api/app.h"
#include "api/clean.h"
#include "base/log.h"
#include "engine/combine.h"

namespace zf::api {
namespace {

// Stores settings, the blacklist and templates, cleaning the whole body before the store is
// touched. Bad input, such as "items" that is no list, throws an HttpError during that step, so
// nothing is written. The answer is built after the store call.
const Json& _items(const Json& body) {
  // The result refers into body. The routes pass a temporary, which lives until the cleaning call
  // around it has finished.
  const Json& items = member(body, "items");
  if (!items.is_array()) throw http::HttpError(400, "bad_request", "items: нужен список");
  return items;
}

}  // namespace

void mount_settings(LocalApp& app, http::Router& r) {
  r.post("/api/settings", [&app](http::Request& req) -> http::Reply {
    Combine& c = app.combine;
    Json patch = clean_settings(req.json_object());
    c.update_settings(patch);
    // Runs after the change is stored, and only if the request named autostart. A failing hook is
    // therefore logged while the request still succeeds.
    if (patch.contains("autostart") && app.hooks.set_autostart) {
      try {
        app.hooks.set_autostart(truthy(patch["autostart"]));
      } catch (const std::exception& e) {
        log::get("zf.local")->warn("autostart: {}", e.what());
      }
    }
    return http::Response::json({{"ok", true}, {"settings", c.settings_public()}});
  });

  r.post("/api/blacklist", [&app](http::Request& req) -> http::Reply {
    Combine& c = app.combine;
    // The current time is handed in for entries that carry no time of their own.
    Json items = clean_blacklist(_items(req.json_object()), c.options().clock->now());
    c.set_setting("blacklist", first_of(items, BLACKLIST_KEEP));
    return http::Response::json({{"ok", true}, {"items", items}});
  }, {.max_body = LocalApp::LIST_BODY_MAX});

  r.post("/api/templates", [&app](http::Request& req) -> http::Reply {
    Json items = clean_templates(_items(req.json_object()));
    app.combine.set_setting("templates", first_of(items, TEMPLATES_KEEP));
    return http::Response::json({{"ok", true}, {"items", items}});
  }, {.max_body = LocalApp::LIST_BODY_MAX});
}

}  // namespace zf::api
