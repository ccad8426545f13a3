// Sales statistics and the full history read, and the two routes that hand something to the desktop: a file shown
// in the file manager and a web page opened in the browser.
#include "api/app.h"
#include "api/clean.h"
#include "base/hub_error.h"
#include "engine/combine.h"

namespace zf::api {

void mount_stats(LocalApp& app, http::Router& r) {
  Combine& c = app.combine;

  r.get("/api/stats", [&c](http::Request& req) -> http::Reply {
    std::string aid = req.query_value("account");
    int days = stats_days(req.query_int("days", 30));
    Json out = c.ledger().summary(aid.empty() ? std::nullopt : std::optional<std::string>(aid), days);
    out["balances"] = c.ledger().balances();
    return http::Response::json(out);
  }, {.run = http::Run::worker});

  r.post("/api/stats/history", [&c](http::Request& req) -> http::Reply {
    std::string aid = text_of(member(optional_object(req), "account"));
    std::vector<std::string> ids;
    if (!aid.empty()) ids.push_back(aid);
    else
      for (auto& [id, name] : c.live_accounts()) ids.push_back(id);
    int64_t orders = 0;
    for (auto& id : ids) {
      try {
        orders += c.ledger().load_history(id);
      } catch (const HubError& e) {
        // What was read before stays booked.
        if (e.code() == "account_down") return http::Response::error(409, "offline", e.message());
        throw;
      }
    }
    return http::Response::json({{"ok", true}, {"orders", orders}});
  }, {.run = http::Run::worker});

  r.post("/api/reveal", [&app](http::Request& req) -> http::Reply {
    Json path = member(req.json_object(), "path");
    if (path.is_string())
      if (auto file = revealable(path.get<std::string>(), app.combine.reveal_roots()); file && app.hooks.reveal)
        app.hooks.reveal(*file);
    return http::Response::json({{"ok", true}});
  });

  r.post("/api/open", [&app](http::Request& req) -> http::Reply {
    Json url = member(req.json_object(), "url");
    if (url.is_string() && openable_url(url.get<std::string>()) && app.hooks.open_url)
      app.hooks.open_url(url.get<std::string>());
    return http::Response::json({{"ok", true}});
  });
}

}  // namespace zf::api
