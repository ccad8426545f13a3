// Lots: the marketplace's category map, the seller's lots per account, the lot form, saving, copying, deleting,
// switching on and off, bulk jobs with their preview, and AI-suggested lot texts. Every lot operation needs the
// account to be running; the catalogue answers "account_down" otherwise.
#include "api/app.h"
#include "api/clean.h"
#include "engine/bulk.h"
#include "engine/combine.h"
#include "engine/lots.h"

namespace zf::api {
namespace {

constexpr const char* BULK_KINDS[] = {"on", "off", "delete", "replace"};

http::Response _json(const Json& j) { return http::Response::json(j); }

// The node and offer of a body that names one lot; both are needed.
std::pair<std::string, std::string> _lot_of(const Json& body) {
  // text_of accepts numeric ids too: a node of 12 and an offer of 77 become "12" and "77". Null
  // and absent both become empty and are refused below.
  std::string node = text_of(member(body, "node")), offer = text_of(member(body, "offer"));
  if (node.empty() || offer.empty()) throw http::HttpError(400, "bad_request", "Не выбран лот");
  return {node, offer};
}

// The body with its items replaced by the kept ones.
Json _with_items(Json body, Json items) {
  // Only items is overwritten; the other members of the body reach the engine as they were sent.
  body["items"] = std::move(items);
  return body;
}

}  // namespace

void mount_lots(LocalApp& app, http::Router& r) {
  Combine& c = app.combine;
  const http::RouteOptions worker{.run = http::Run::worker};

  r.get("/api/games", [&c](http::Request&) -> http::Reply {
    Json items = Json::array();
    // Without a map the answer is an empty items list, not an error.
    if (auto map = c.games_map())
      for (auto& [node, e] : *map)
        items.push_back({{"node_id", node}, {"game_id", e.game_id}, {"game", e.game}, {"title", e.title}});
    return _json({{"items", std::move(items)}});
  }, worker);

  r.get("/api/accounts/{aid}/lots", [&c](http::Request& req) -> http::Reply {
    std::string aid = req.param("aid");
    std::string node = req.query_value("node");
    // With a node, only that category is refreshed and the answer comes from the snapshot, so
    // force has no effect. Without one, any non-zero force is passed on as true.
    if (!node.empty()) {
      c.lots().refresh_lot_node(aid, node);
      return _json(c.lots().lots_snapshot(aid));
    }
    return _json(c.lots().lots(aid, req.query_int("force", 0) != 0));
  }, worker);

  r.get("/api/accounts/{aid}/lots/form", [&c](http::Request& req) -> http::Reply {
    auto node = req.query_param("node");
    // A missing node and an empty one get the same 422. The offer isn't checked and goes to
    // lot_form as it is.
    if (!node || node->empty()) throw http::HttpError(422, "bad_request", "параметр node обязателен");
    return _json(c.lots().lot_form(req.param("aid"), *node, req.query_value("offer")).to_json());
  }, worker);

  r.post("/api/accounts/{aid}/lots/save", [&c](http::Request& req) -> http::Reply {
    Json body = req.json_object();
    std::string node = text_of(member(body, "node"));
    // This is a reference into body, so body must stay alive and unchanged until the loop below
    // has copied the fields into the form.
    const Json& values = member(body, "values");
    if (node.empty() || !values.is_object())
      return http::Response::error(400, "bad_request", "Нет категории или полей");
    funpay::FormValues form;
    for (auto& [k, v] : values.items()) form.set(k, v);
    // Unlike copy and delete, saving doesn't go through _lot_of, so an empty offer is passed on
    // instead of being refused.
    return _json(c.lots().save_lot(req.param("aid"), node, text_of(member(body, "offer")), form).to_json());
  }, worker);

  r.post("/api/accounts/{aid}/lots/copy", [&c](http::Request& req) -> http::Reply {
    Json body = req.json_object();
    std::string aid = req.param("aid"), to = text_of(member(body, "to"));
    // The target is checked before the lot, so a body lacking both is told about the account
    // first. Copying onto the same account is refused here, before the engine is called.
    if (to.empty() || to == aid) return http::Response::error(400, "bad_request", "Выберите другой аккаунт");
    auto [node, offer] = _lot_of(body);
    return _json(c.lots().copy_lot(aid, node, offer, to).to_json());
  }, worker);

  r.post("/api/accounts/{aid}/lots/delete", [&c](http::Request& req) -> http::Reply {
    // _lot_of returns its own strings, so the temporary body may be destroyed after this
    // statement.
    auto [node, offer] = _lot_of(req.json_object());
    return _json(c.lots().delete_lot(req.param("aid"), node, offer).to_json());
  }, worker);

  r.post("/api/accounts/{aid}/lots/active", [&c](http::Request& req) -> http::Reply {
    Json body = req.json_object();
    auto [node, offer] = _lot_of(body);
    // An absent or null active counts as false, so a body that leaves it out switches the lot off.
    return _json(c.lots().set_lot_active(req.param("aid"), node, offer, truthy(member(body, "active"))).to_json());
  }, worker);

  r.post("/api/accounts/{aid}/lots/bulk", [&c](http::Request& req) -> http::Reply {
    std::string aid = req.param("aid");
    Json body = req.json_object();
    std::string kind = text_of(member(body, "kind"));
    // kind is a std::string, so the search compares characters, not pointers. The match is exact:
    // "On" is refused.
    if (std::find(std::begin(BULK_KINDS), std::end(BULK_KINDS), kind) == std::end(BULK_KINDS))
      return http::Response::error(400, "bad_request", "Неизвестное действие");
    // The items are cleaned into a separate list before body is moved below. Records without an
    // offer are dropped, so a list holding nothing else counts as empty and gets the 400. Of 6000
    // usable records, the first 5000 are kept.
    Json items = lot_items(member(body, "items"));
    if (items.empty()) return http::Response::error(400, "bad_request", "Не выбраны лоты");
    c.lots().require(aid);  // a stopped account is told at once, not lot by lot
    return _json(c.bulk().start(aid, kind, _with_items(std::move(body), std::move(items))));
  }, {.max_body = LocalApp::LIST_BODY_MAX});

  r.get("/api/accounts/{aid}/lots/bulk", [&c](http::Request& req) -> http::Reply {
    std::string aid = req.param("aid");
    Json status = c.bulk().status(aid);
    // The mass_off value is fetched separately and added to the job status, replacing any member
    // of that name, so one request returns both.
    status["mass_off"] = c.bulk().mass_off(aid);
    return _json(status);
  });

  r.post("/api/accounts/{aid}/lots/bulk/cancel", [&c](http::Request& req) -> http::Reply {
    c.bulk().cancel(req.param("aid"));
    return _json({{"ok", true}});
  });

  r.post("/api/accounts/{aid}/lots/replace/preview", [&c](http::Request& req) -> http::Reply {
    Json body = req.json_object();
    // This must come before body is moved into _with_items. An empty list isn't refused here,
    // unlike when a job is started; it goes on to preview_replace.
    Json items = lot_items(member(body, "items"));
    return _json({{"items", c.bulk().preview_replace(req.param("aid"), _with_items(std::move(body), std::move(items)))}});
  }, {.run = http::Run::worker, .max_body = LocalApp::LIST_BODY_MAX});

  r.post("/api/lots/assist", [&c](http::Request& req) -> http::Reply {
    Json body = req.json_object();
    Json fields = Json::array();
    // A fields value that isn't a list leaves the array empty, and the request still goes ahead.
    if (const Json& f = member(body, "fields"); f.is_array())
      for (auto& x : f) {
        // Only the first 12 entries are passed on, whatever their type; neither their shape nor
        // their length is checked here.
        if (fields.size() >= 12) break;
        fields.push_back(x);
      }
    // The request is rebuilt from named members, so extra keys in the body go no further and kind
    // is fixed to "lot". Each text is cut to its own limit in code points: a brief of 2500 keeps
    // its first 2000.
    return _json(c.assist({{"kind", "lot"},
                           {"brief", cut_text(member(body, "brief"), 2000)},
                           {"game", cut_text(member(body, "game"), 120)},
                           {"category", cut_text(member(body, "category"), 120)},
                           {"fields", std::move(fields)}}));
  }, worker);
}

}  // namespace zf::api
