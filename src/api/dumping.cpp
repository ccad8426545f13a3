// Price auto-dumping: the rules with the switch, saving, deleting, running one rule now and previewing what a rule
// would do.
#include "api/app.h"
#include "api/clean.h"
#include "base/hub_error.h"
#include "base/text.h"
#include "engine/combine.h"
#include "engine/dumping.h"

namespace zf::api {
namespace {

Json _rule(Combine& c, const std::string& id) {
  for (auto& r : c.dumping().rules())
    if (r.is_object() && json::str(r, "id") == id) return r;
  return nullptr;
}

}  // namespace

void mount_dumping(LocalApp& app, http::Router& r) {
  Combine& c = app.combine;

  r.get("/api/dumping", [&c](http::Request&) -> http::Reply {
    return http::Response::json({{"on", c.settings().flag("dumping_on")}, {"items", c.dumping().rules()}});
  });

  r.post("/api/dumping", [&c](http::Request& req) -> http::Reply {
    return http::Response::json({{"ok", true}, {"rule", c.dumping().save(req.json_object())}});
  });

  r.del("/api/dumping/{rid}", [&c](http::Request& req) -> http::Reply {
    c.dumping().remove(req.param("rid"));
    return http::Response::json({{"ok", true}});
  });

  r.post("/api/dumping/{rid}/run", [&c](http::Request& req) -> http::Reply {
    std::string id = req.param("rid");
    int changed = c.dumping().tick(id);
    return http::Response::json({{"ok", true}, {"changed", changed}, {"rule", _rule(c, id)}});
  }, {.run = http::Run::worker});

  r.post("/api/dumping/preview", [&c](http::Request& req) -> http::Reply {
    Json body = req.json_object();
    try {
      return http::Response::json(c.dumping().preview(body));
    } catch (const HubError&) {
      throw;
    } catch (const std::exception& e) {
      // Whatever the marketplace or the page said, in its own words.
      return http::Response::error(502, "funpay", utf8::cut(e.what(), 200));
    }
  }, {.run = http::Run::worker});
}

}  // namespace zf::api
