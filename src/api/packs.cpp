// The pack catalogue with each pack's installation state, installing a pack and removing it.
#include <memory>

#include "api/app.h"
#include "api/clean.h"
#include "engine/combine.h"
#include "tools/packs.h"

namespace zf::api {

// Lists packs, installs one and removes one through a single PackInstaller that the three handlers
// share and keep alive by shared_ptr after this function returns. An install passes the body to
// the installer, turns its refusal into a 400, and reports a stock product to the engine before
// answering. The Combine is held by reference, so the app must outlive the router.
void mount_packs(LocalApp& app, http::Router& r) {
  Combine& c = app.combine;
  auto packs = std::make_shared<tools::PackInstaller>(c);

  r.get("/api/packs", [packs](http::Request&) -> http::Reply {
    return http::Response::json({{"items", packs->catalog()}, {"installed", packs->installed_slugs().size()}});
  });

  r.post("/api/packs/install", [&c, packs](http::Request& req) -> http::Reply {
    Json body = req.json_object();
    std::string connector = text_of(member(body, "connector"));
    Json report;
    try {
      // A missing connector counts as "manual". PackRefused alone becomes a 400 here; another
      // exception leaves the handler.
      report = packs->install(text_of(member(body, "slug")), connector.empty() ? "manual" : connector, body);
    } catch (const tools::PackRefused& e) {
      return http::Response::error(400, "bad_request", e.what());
    }
    if (json::str(report["product"], "kind") == "stock") c.stock_changed(json::str(report["product"], "id"));
    Json out = {{"ok", true}};
    // Copied after "ok" is set, so a report member of that name would replace it.
    for (auto& [k, v] : report.items()) out[k] = v;
    return http::Response::json(out);
  }, {.run = http::Run::worker});

  r.post("/api/packs/{slug}/remove", [packs](http::Request& req) -> http::Reply {
    packs->remove(req.param("slug"), truthy(member(optional_object(req), "delete_product")));
    return http::Response::json({{"ok", true}});
  }, {.run = http::Run::worker});
}

}  // namespace zf::api
