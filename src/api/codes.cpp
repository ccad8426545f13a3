// Code products: the check of a product's secret or mailbox from the product editor.
#include "api/app.h"
#include "base/hub_error.h"
#include "base/text.h"
#include "engine/codes.h"
#include "engine/combine.h"

namespace zf::api {

void mount_codes(LocalApp& app, http::Router& r) {
  Combine& c = app.combine;

  // On a worker thread: a mailbox may take the IMAP time-out to answer.
  r.post("/api/products/local/{pid}/code/check", [&c](http::Request& req) -> http::Reply {
    auto product = c.local_product(req.param("pid"));
    if (!product || json::str(*product, "kind") != "code") throw HubError("no_product", "Товар не найден", 404);
    if (json::str(*product, "code_kind") == "mail") {
      std::string error = codes::mail_check(product->value("imap", Json::object()));
      return http::Response::json({{"ok", error.empty()}, {"message", error.empty() ? "почта отвечает" : error}});
    }
    try {
      std::string code = codes::product_totp(*product, c.options().clock->now());
      return http::Response::json({{"ok", true}, {"message", "сейчас код " + code}});
    } catch (const std::exception& e) {
      return http::Response::json({{"ok", false}, {"message", utf8::cut(std::string("секрет не читается: ") + e.what(), 200)}});
    }
  }, {.run = http::Run::worker});
}

}  // namespace zf::api
