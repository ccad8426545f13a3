// Products and deliveries: the seller's products with their stock and hosted files, deliveries by hand, and the
// pending queue ("ждут вас") worked off from the interface.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <stdexcept>

#include "api/app.h"
#include "api/clean.h"
#include "base/hub_error.h"
#include "base/ids.h"
#include "engine/combine.h"
#include "engine/delivery.h"
#include "store/store.h"  // StockMoved, the refusal save_product passes on

namespace zf::api {
namespace {

http::Response _ok(Json extra = Json::object()) {
  Json body = {{"ok", true}};
  for (auto& [k, v] : extra.items()) body[k] = v;
  return http::Response::json(body);
}

bool _has_session(Combine& c, const std::string& aid) {
  auto s = aid.empty() ? std::nullopt : c.session(aid);
  return s && s->connected;
}

// The manual pending item of an order, or nullopt.
std::optional<Json> _manual_item(Combine& c, const std::string& order_id) {
  for (auto& item : c.pending())
    if (json::flag(item, "manual", false) && json::str(member(item, "order"), "id") == order_id) return item;
  return std::nullopt;
}

// The id of a delivery by hand that came without an order. Stock takes are remembered per product and order, so two
// such deliveries must never share one: the milliseconds, never repeated within the process, then random digits
// against a clock set back between runs.
std::string _manual_order_id(double now) {
  static std::atomic<int64_t> last{0};
  int64_t ms = static_cast<int64_t>(std::floor(now * 1000)), prev = last.load(), mine = 0;
  do {
    mine = std::max(ms, prev + 1);
  } while (!last.compare_exchange_weak(prev, mine));
  std::string bytes = ids::random_bytes(4);
  uint32_t r = 0;
  for (unsigned char b : bytes) r = (r << 8) | b;
  std::string digits = std::to_string(r % 1000000);
  return "manual-" + std::to_string(mine) + std::string(6 - digits.size(), '0') + digits;
}

}  // namespace

void mount_products(LocalApp& app, http::Router& r) {
  Combine& c = app.combine;

  r.get("/api/products", [&c](http::Request&) -> http::Reply {
    Json list = Json::array();
    for (auto& p : c.local_products()) list.push_back(product_entry(p));
    return http::Response::json({{"local", std::move(list)}});
  });

  r.post("/api/products/local", [&c](http::Request& req) -> http::Reply {
    try {
      Json body = product_body(req.json_object());
      if (auto why = Combine::product_secret_error(body)) return http::Response::error(400, "bad_secret", *why);
      return _ok({{"product", Combine::public_product(c.save_product(std::move(body), true))}});
    } catch (const StockMoved& e) {
      return http::Response::error(409, "stock_moved", e.what());
    } catch (const std::invalid_argument& e) {
      // A number field that is no number: the seller's input, refused before anything is stored.
      return http::Response::error(400, "bad_request", e.what());
    }
  }, {.max_body = LocalApp::LIST_BODY_MAX});

  r.del("/api/products/local/{pid}", [&c](http::Request& req) -> http::Reply {
    c.remove_product(req.param("pid"));
    return _ok();
  }, {.run = http::Run::worker});

  // The body stays in memory once: the file part is handed to the hub in place.
  r.post("/api/products/local/{pid}/file", [&c](http::Request& req) -> http::Reply {
    std::string pid = req.param("pid");
    if (!c.local_product(pid)) return http::Response::error(404, "no_product", "Товар не найден");
    auto parts = req.multipart(false);
    const http::Part* file = file_part(parts);
    if (!file) return http::Response::error(400, "bad_request", "Нет файла в форме");
    if (file->size > FILE_MAX) return http::Response::error(413, "too_large", "Файл больше 200 МБ");
    std::string name = file->filename.empty() ? "file" : file->filename;
    std::string type = file->content_type.empty() ? "application/octet-stream" : file->content_type;
    Json done = c.attach_file(pid, name, req.part_data(*file), type);
    return _ok({{"product", Combine::public_product(done["product"])}, {"asset", done["asset"]}});
  }, {.run = http::Run::worker,
      .max_body = FILE_MAX + UPLOAD_SLACK,
      .too_large_code = "too_large",
      .too_large_message = "Файл больше 200 МБ"});

  r.get("/api/assets", [&c](http::Request&) -> http::Reply { return http::Response::json(c.hub_assets()); },
        {.run = http::Run::worker});

  r.post("/api/deliver", [&c](http::Request& req) -> http::Reply {
    Json body = req.json_object();
    std::string aid = text_of(member(body, "account"));
    Json order = member(body, "order").is_object() ? member(body, "order") : Json::object();
    Json answers = member(body, "form").is_object() ? member(body, "form") : Json::object();
    auto product = c.product(text_of(member(body, "product_slug")));
    if (!product) return http::Response::error(404, "no_product", "Товар не найден");
    if (_has_session(c, aid) && !json::str(order, "id").empty())
      return http::Response::json(c.deliver(aid, order, *product, answers));
    // Nobody to send it: the delivery is produced here and the seller passes its text on by hand.
    if (json::str(order, "id").empty()) order["id"] = _manual_order_id(c.options().clock->now());
    Json result = c.deliver_local(*product, order, answers);
    result["text"] = c.deliver_text(result);
    result = plain_delivery(std::move(result));
    result["order_id"] = order["id"];  // the seller needs it for an order that came without one
    c.remove_pending(json::str(order, "id"));
    return http::Response::json(result);
  }, {.run = http::Run::worker});

  r.post("/api/pending/{order_id}/done", [&c](http::Request& req) -> http::Reply {
    std::string oid = req.param("order_id");
    Json body = optional_object(req);
    auto item = _manual_item(c, oid);
    if (!item) return http::Response::error(404, "not_found", "Карточка не найдена");
    std::string aid = json::str(*item, "account");
    if (!_has_session(c, aid))
      return http::Response::error(409, "offline", "Аккаунт не запущен — запустите его, чтобы отправить «готово»");
    bool sent = c.manual_done(aid, *item, text_of(member(body, "text")));
    return _ok({{"sent", sent}});
  }, {.run = http::Run::worker});

  r.post("/api/pending/{order_id}/dismiss", [&c](http::Request& req) -> http::Reply {
    c.dismiss_pending(req.param("order_id"));
    return _ok();
  });

  r.get("/api/recent", [&c](http::Request&) -> http::Reply {
    return http::Response::json({{"items", c.hub_recent()}});
  }, {.run = http::Run::worker});

  r.post("/api/reissue", [&c](http::Request& req) -> http::Reply {
    auto id = fulfillment_id(member(req.json_object(), "fulfillment_id"));
    if (!id) return http::Response::error(400, "bad_request", "fulfillment_id: нужно целое число");
    return http::Response::json(c.hub_reissue(*id));
  }, {.run = http::Run::worker});
}

}  // namespace zf::api
