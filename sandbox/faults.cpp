// The request log and the scripted faults: every marketplace request is logged, then an account's queued fault
// (anti-bot status, HTML instead of JSON, login redirect, long delay, reset connection) may answer it instead.
#include "sandbox/routes.h"

namespace zf::sandbox {

using http::Request;
using http::Response;

namespace {

const char* kChallengePage =
    "<!DOCTYPE html><html lang=\"en-US\"><head><title>Just a moment...</title></head><body>"
    "<div class=\"main-wrapper\" role=\"main\"><div class=\"main-content\"><h1>funpay.com</h1>"
    "<p>Checking if the site connection is secure</p></div></div></body></html>";

// Runs the request as if nothing had happened (after a delay).
Response _normal(const http::Router& router, Request& q) {
  try {
    http::Router::Match mt = router.match(q);
    if (!mt.handler) return Response::error(mt.status, "not_found", "нет такого адреса");
    http::Reply r = (*mt.handler)(q);
    if (r.is_poll()) return r.poll().timeout ? r.poll().timeout() : Response::empty(204);
    return r.response();
  } catch (...) {
    return router.translate(q, std::current_exception());
  }
}

}  // namespace

http::Filter fault_filter(Market& m, const http::Router& router) {
  return [&m, &router](Request& q) -> std::optional<http::Reply> {
    if (q.path.starts_with("/_control/")) return std::nullopt;
    auto l = m.lock();
    Account* a = m.by_key(q.cookie("golden_key"));  // expired keys are still logged under their account
    m.record(a ? a->user_id : 0, q.method, q.target, q.body);
    auto& faults = a ? a->faults : m.anon_faults;
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (!it->path.empty() && !q.path.starts_with(it->path)) continue;
      Fault f = *it;
      if (--it->count <= 0) faults.erase(it);
      if (f.kind == "status") {
        Response r = Response::html(kChallengePage, f.status);
        if (f.cf) r.header("Server", "cloudflare").header("cf-ray", "8d2c1f0e5b7a9c31-FRA");
        return r;
      }
      if (f.kind == "html") return Response::html(kChallengePage, 200);
      if (f.kind == "login" && a) {
        a->expired = true;
        return login_redirect(m, q);
      }
      if (f.kind == "reset") return Response::dropped();
      // "delay": hold the answer on a timer, then answer normally (if the client still waits).
      http::Poll p;
      p.interval = std::chrono::milliseconds(f.delay_ms);
      p.checks = 1;
      p.check = [] { return std::optional<Response>(); };
      p.timeout = [&router, &q] { return _normal(router, q); };
      return p;
    }
    return std::nullopt;
  };
}

}  // namespace zf::sandbox
