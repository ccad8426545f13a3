// The frame's own routes: the pages and static files, the state document, the journal and its event stream, and the
// simple control commands.
#include <algorithm>
#include <filesystem>
#include <tuple>

#include "api/app.h"
#include "base/version.h"
#include "engine/combine.h"

namespace zf::api {
namespace {

namespace fs = std::filesystem;

// Served at "/" until the interface pages are shipped in ui/: it reads the token from its own address, like the
// interface will, and shows that the program is alive.
constexpr const char* START_PAGE = R"(<!doctype html>
<html lang="ru"><head><meta charset="utf-8"><title>Zelvar FunPay</title>
<style>body{background:#08090C;color:#e8e8ea;font:15px system-ui,sans-serif;margin:48px}code{color:#9ad}</style>
</head><body><h1>Zelvar FunPay</h1><p id="s">Подключаюсь…</p>
<script>
const t = new URLSearchParams(location.search).get('t') || '';
fetch('/api/state', {headers: {'X-ZF-Token': t}}).then(r => r.json()).then(s => {
  if (s.error) { document.getElementById('s').textContent = s.error.message; return; }
  const accs = (s.combine && s.combine.accounts) || [];
  document.getElementById('s').textContent = 'Версия ' + s.app.version + ', аккаунтов в работе: ' + accs.length +
    '. Интерфейс появится в папке ui рядом с программой.';
}).catch(e => { document.getElementById('s').textContent = 'Нет связи: ' + e; });
</script></body></html>
)";

constexpr const char* CODE_REFUSED_PAGE = R"(<!doctype html>
<html lang="ru"><head><meta charset="utf-8"><title>Zelvar FunPay</title>
<style>body{background:#08090C;color:#e8e8ea;font:15px system-ui,sans-serif;margin:48px}</style>
</head><body><h1>Zelvar FunPay</h1>
<p>Ссылка для входа уже использована или устарела.</p>
<p>Запустите программу ещё раз — она откроет интерфейс по новой ссылке. Или откройте адрес
<code>http://127.0.0.1:&lt;порт&gt;/?t=&lt;токен&gt;</code>
с портом и токеном из файла instance.json в папке данных.</p>
</body></html>
)";

http::Response _ok(Json extra = Json::object()) {
  Json body = {{"ok", true}};
  for (auto& [k, v] : extra.items()) body[k] = v;
  return http::Response::json(body);
}

bool _is_dir(const fs::path& p) {
  std::error_code ec;
  return !p.empty() && fs::is_directory(p, ec);
}

}  // namespace

void mount_frame(LocalApp& app, http::Router& r) {
  const fs::path ui = app.hooks.ui_dir;

  r.get("/", [&app, ui](http::Request& req) -> http::Reply {
    if (auto code = req.query.find(LocalApp::CODE_QUERY)) {
      // The code is swapped for the token inside the browser, so the token never passes another program.
      auto token = app.redeem_code(*code);
      std::string to = "/?" + std::string(LocalApp::TOKEN_PARAM) + "=" + token.value_or("");
      http::Response res = token ? http::Response::redirect(to, 303) : http::Response::html(CODE_REFUSED_PAGE, 403);
      res.header("Cache-Control", "no-store");
      res.header("Referrer-Policy", "no-referrer");
      return res;
    }
    std::error_code ec;
    http::Response res = !ui.empty() && fs::is_regular_file(ui / "index.html", ec)
                             ? http::Response::send_file(ui / "index.html")
                             : http::Response::html(START_PAGE);
    res.header("Cache-Control", "no-store");
    return res;
  });
  r.get("/logo.png", [ui](http::Request&) -> http::Reply {
    std::error_code ec;
    if (ui.empty() || !fs::is_regular_file(ui / "logo.png", ec))
      return http::Response::error(404, "not_found", "нет такого файла");
    return http::Response::send_file(ui / "logo.png");
  });
  if (_is_dir(ui)) r.static_dir("/ui", ui);
  if (_is_dir(ui / "fonts")) r.static_dir("/fonts", ui / "fonts");

  r.get("/api/state", [&app](http::Request&) -> http::Reply {
    http::Response res = http::Response::text(app.state_text());
    res.headers.set("Content-Type", "application/json; charset=utf-8");
    return res;
  });

  r.get("/api/journal", [&app](http::Request& req) -> http::Reply {
    long long limit = std::clamp<long long>(req.query_int("limit", 400), 1, Combine::JOURNAL_MAX);
    Json items = Json::array();
    for (auto& e : app.combine.journal_recent(static_cast<size_t>(limit))) items.push_back(std::move(e));
    return http::Response::json({{"items", std::move(items)}});
  });

  // A long poll: held on a timer, not a thread, so a thousand open ones cost no more threads than one. An event
  // published on the engine's bus wakes it at once (its journal line is written before the wake); the checks on the
  // interval catch what reaches the journal or a revision without an event.
  r.get("/api/events", [&app](http::Request& req) -> http::Reply {
    int64_t since = req.query_int("since", 0);
    http::Poll poll;
    poll.interval = LocalApp::EVENTS_INTERVAL;
    poll.checks = LocalApp::EVENTS_CHECKS;
    poll.watch = [&app](std::function<void()> wake) -> std::function<void()> {
      int id = app.event_waiters().add(std::move(wake));
      return [&app, id] { app.event_waiters().remove(id); };
    };
    // A change of settings, manifest or pending queue answers too, even with no journal line: the interface then
    // reads the state again instead of showing the old one until the poll's time-out.
    auto revs = [&app] {
      return std::tuple(app.combine.settings_rev(), app.combine.manifest_rev(), app.combine.pending_rev());
    };
    poll.check = [&app, since, revs, at_start = revs()]() -> std::optional<http::Response> {
      auto items = app.combine.journal_recent(LocalApp::EVENTS_MAX, since);
      if (items.empty() && revs() == at_start) return std::nullopt;
      Json list = Json::array();
      for (auto& e : items) list.push_back(std::move(e));
      return http::Response::json({{"items", std::move(list)}, {"state", app.full_state(true)}});
    };
    poll.timeout = [&app] {
      return http::Response::json({{"items", Json::array()}, {"state", app.full_state(true)}});
    };
    return poll;
  });

  r.post("/api/start", [&app](http::Request&) -> http::Reply {
    app.combine.start();
    return _ok();
  });
  r.post("/api/stop", [&app](http::Request&) -> http::Reply {
    app.combine.stop();
    return _ok();
  });
  r.post("/api/show", [&app](http::Request&) -> http::Reply {
    if (app.hooks.on_show) app.hooks.on_show();
    return _ok();
  });
  r.post("/api/quit", [&app](http::Request&) -> http::Reply {
    if (app.hooks.on_quit) app.hooks.on_quit();
    return _ok();
  });
  r.get("/api/ping", [](http::Request&) -> http::Reply { return _ok({{"version", APP_VERSION}}); });
}

}  // namespace zf::api
