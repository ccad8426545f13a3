// The control API under /_control/: tests and demos script the marketplace through it.
#include "sandbox/routes.h"

namespace zf::sandbox {

using http::Request;
using http::Response;

namespace {

// Maps the control requests onto Market. Plain POST routes share one adapter, which passes the
// JSON body to a Market member function and returns its result as the answer; no lock is taken
// here for those calls. Handlers that touch the fields directly take the market lock themselves.
// The account and settings routes change only what the body names, so a test can flip one switch
// and leave the others alone.
http::Handler _json(Market& m, Json (Market::*op)(const Json&)) {
  return [&m, op](Request& q) -> http::Reply { return Response::json((m.*op)(q.json_object())); };
}

}  // namespace

void mount_control(http::Router& r, Market& m) {
  r.get("/_control/state", [&m](Request&) -> http::Reply { return Response::json(m.state_json()); });
  r.post("/_control/accounts", _json(m, &Market::add_account));
  r.post("/_control/games", _json(m, &Market::add_game));
  r.post("/_control/categories", _json(m, &Market::add_category));
  r.post("/_control/lots", _json(m, &Market::add_lot));
  r.post("/_control/offers", _json(m, &Market::add_offer));
  r.post("/_control/messages", _json(m, &Market::buyer_message));
  r.post("/_control/orders", _json(m, &Market::pay_order));
  r.post("/_control/raise", _json(m, &Market::set_raise));
  r.post("/_control/faults", _json(m, &Market::add_fault));
  r.post("/_control/viewing", _json(m, &Market::set_viewing));
  r.post("/_control/orders/{id}/confirm",
         [&m](Request& q) -> http::Reply {
           // Any value of "by" other than "admin" counts as an ordinary confirmation.
           return Response::json(m.confirm_order(q.param("id"), zf::json::str(q.json_object(), "by") == "admin"));
         });
  r.post("/_control/orders/{id}/review",
         [&m](Request& q) -> http::Reply { return Response::json(m.review_order(q.param("id"), q.json_object())); });

  // Account switches: key expiry, refused sends, balances, rating restrictions.
  r.post("/_control/accounts/{uid}", [&m](Request& q) -> http::Reply {
    // The body is read before the lock is taken, so a malformed one is refused without holding up
    // other requests.
    Json desc = q.json_object();
    auto l = m.lock();
    Account* a = nullptr;
    try {
      // stoll throws on an id that is not a number or is too large; a then stays null and the
      // answer is the same 404 as for an unknown account.
      a = m.account(std::stoll(q.param("uid")));
    } catch (...) {
    }
    if (!a) throw http::HttpError(404, "not_found", "unknown account");
    if (desc.contains("expired")) a->expired = zf::json::flag(desc, "expired", false);
    if (desc.contains("refuse_sends")) a->refuse_sends = static_cast<int>(zf::json::num(desc, "refuse_sends"));
    if (desc.contains("refuse_text")) a->refuse_text = zf::json::str(desc, "refuse_text");
    if (desc.contains("min_send_gap")) a->min_send_gap = zf::json::num(desc, "min_send_gap");
    if (desc.contains("rub")) a->rub = zf::json::num(desc, "rub");
    if (desc.contains("usd")) a->usd = zf::json::num(desc, "usd");
    if (desc.contains("eur")) a->eur = zf::json::num(desc, "eur");
    if (desc.contains("sras")) a->sras = zf::json::str(desc, "sras");
    if (desc.contains("withdraw") && desc["withdraw"].is_object()) a->withdraw = desc["withdraw"];
    // Being present is not enough here: the value must be true, and false leaves the faults in
    // place.
    if (desc.value("clear_faults", false)) a->faults.clear();
    return Response::json({{"ok", true}});
  });

  r.post("/_control/settings", [&m](Request& q) -> http::Reply {
    Json desc = q.json_object();
    auto l = m.lock();
    if (desc.contains("sales_page")) m.sales_page = std::max(1, static_cast<int>(zf::json::num(desc, "sales_page")));
    // Adds to the offset instead of setting it: sending 3600 twice moves it by 7200.
    if (desc.contains("advance")) m.clock_offset += zf::json::num(desc, "advance");
    return Response::json({{"ok", true}, {"now", m.now()}});
  });

  r.get("/_control/log", [&m](Request& q) -> http::Reply { return Response::json(m.log_json(q.query_int("since", 0))); });
  r.del("/_control/log", [&m](Request&) -> http::Reply {
    auto l = m.lock();
    m.log.clear();
    // Clearing does not reset log_seq, so numbering goes on from the value returned here.
    return Response::json({{"ok", true}, {"last", m.log_seq}});
  });
}

}  // namespace zf::sandbox
