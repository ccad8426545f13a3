/*
 * Keeps routes as lists of path segments and picks one for each request by method and by how
 * specific its pattern is. A request passes the guards, then the filters, then matching, then the
 * handler; `handle` chains these steps, while the server calls them one by one. The lists of
 * routes, guards and filters are filled by the registration calls and only read afterwards, with
 * no lock, so registration must be finished before requests are served. A match points into its
 * route, so the router must outlive it.
 */
#include "base/http/router.h"

#include <system_error>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"

namespace zf::http {

namespace {

// Empty pieces are dropped, so "/a//b/" and "/a/b" both give "a", "b", and "/" gives nothing. The
// views point into `path`, which must outlive them.
std::vector<std::string_view> _segments(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view seg = path.substr(0, slash);
    if (!seg.empty()) out.push_back(seg);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

struct Router::Route {
  std::string method;
  std::vector<std::string> segments;  // "{name}" marks a parameter
  Handler handler;
  RouteOptions options;
  // Static folder routes: prefix segments match, the rest is a file below dir.
  bool is_static = false;
  std::filesystem::path dir;

  // On false, `out` may already hold captures from the segments that did match, so callers pass a
  // fresh map for each route.
  bool matches_path(const std::vector<std::string_view>& segs, std::map<std::string, std::string, std::less<>>* out) const {
    if (is_static) {
      // At least one segment must follow the prefix: a folder at "/ui" does not match "/ui"
      // itself.
      if (segs.size() <= segments.size()) return false;
      for (size_t i = 0; i < segments.size(); ++i)
        if (segs[i] != segments[i]) return false;
      return true;
    }
    if (segs.size() != segments.size()) return false;
    for (size_t i = 0; i < segs.size(); ++i) {
      const std::string& p = segments[i];
      if (p.size() >= 2 && p.front() == '{' && p.back() == '}') {
        if (out) (*out)[p.substr(1, p.size() - 2)] = std::string(segs[i]);
      } else if (segs[i] != p) {
        return false;
      }
    }
    return true;
  }
};

// The single check yields nothing, so the poll runs out after one interval and `timeout` delivers
// the response.
Poll Poll::after(std::chrono::milliseconds delay, Response response) {
  Poll p;
  p.interval = delay;
  p.checks = 1;
  p.check = [] { return std::optional<Response>(); };
  p.timeout = [r = std::move(response)] { return r; };
  return p;
}

Router::Router() = default;

Router& Router::route(std::string_view method, std::string_view pattern, Handler h, RouteOptions opt) {
  auto r = std::make_shared<Route>();
  r->method = std::string(method);
  for (auto s : _segments(pattern)) r->segments.emplace_back(s);
  r->handler = std::move(h);
  r->options = opt;
  routes_.push_back(std::move(r));
  return *this;
}

Router& Router::static_dir(std::string_view prefix, std::filesystem::path dir) {
  auto r = std::make_shared<Route>();
  r->method = "GET";
  for (auto s : _segments(prefix)) r->segments.emplace_back(s);
  r->is_static = true;
  r->dir = std::move(dir);
  // A raw pointer, because the handler lives inside the route it refers to: a shared_ptr would
  // form a cycle and never be freed. The route sits on the heap, so its address holds when
  // `routes_` grows.
  const Route* self = r.get();
  r->handler = [self](Request& req) -> Reply {
    auto segs = _segments(req.path);
    std::filesystem::path p = self->dir;
    for (size_t i = self->segments.size(); i < segs.size(); ++i) {
      // Each segment is a plain name: no climbing out of the folder, no hidden files, no separators, drives or
      // streams inside.
      std::string_view s = segs[i];
      auto next = s.starts_with('.') ? std::nullopt : files::child(p, s);
      if (!next) return Response::error(404, "not_found", "нет такого файла");
      p = std::move(*next);
    }
    // With an error code the test does not throw: a failed lookup, like a directory, ends in 404.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(p, ec)) return Response::error(404, "not_found", "нет такого файла");
    return Response::send_file(p);
  };
  routes_.push_back(std::move(r));
  return *this;
}

Router& Router::guard(Guard g) {
  guards_.push_back(std::move(g));
  return *this;
}

Router& Router::filter(Filter f) {
  filters_.push_back(std::move(f));
  return *this;
}

Router& Router::on_error(ErrorHandler h) {
  on_error_ = std::move(h);
  return *this;
}

Router::Match Router::match(Request& req) const {
  auto segs = _segments(req.path);
  Match m;
  m.status = 404;
  // The most specific route wins: exact routes over static folders, literal segments over "{param}" ones
  // ("/lots/offer" over "/lots/{node}"); among equals the first added.
  const Route* best = nullptr;
  // Below the static folders' score of 0, so that a folder can still win.
  int best_score = -1;
  std::map<std::string, std::string, std::less<>> best_params;
  for (const auto& r : routes_) {
    std::map<std::string, std::string, std::less<>> params;
    if (!r->matches_path(segs, &params)) continue;
    // HEAD is served by GET routes. 405 stays the result only if no other route fits both path and
    // method.
    if (r->method != req.method && !(req.method == "HEAD" && r->method == "GET")) {
      m.status = 405;
      continue;
    }
    // One point plus one per literal segment: "/lots/offer" scores 3, "/lots/{node}" 2, a static
    // folder 0.
    int score = r->is_static ? 0 : 1 + static_cast<int>(r->segments.size() - params.size());
    if (score > best_score) {
      best = r.get();
      best_score = score;
      best_params = std::move(params);
    }
  }
  if (!best) return m;
  req.path_params = std::move(best_params);
  m.handler = &best->handler;
  m.options = best->options;
  m.status = 200;
  return m;
}

// Matches a throwaway request, since `match` writes path parameters into the one it gets. `path`
// must be decoded and without its query, as in `Request::path`.
size_t Router::body_limit(std::string_view method, std::string_view path, size_t def) const {
  Request probe;
  probe.method = std::string(method);
  probe.path = std::string(path);
  Match m = match(probe);
  return m.handler && m.options.max_body ? m.options.max_body : def;
}

Response Router::body_refusal(std::string_view method, std::string_view path) const {
  Request probe;
  probe.method = std::string(method);
  probe.path = std::string(path);
  Match m = match(probe);
  if (m.handler && m.options.too_large_message)
    return Response::error(m.options.too_large_status, m.options.too_large_code ? m.options.too_large_code : "too_large",
                           m.options.too_large_message);
  return Response::error(413, "too_large", "тело запроса слишком велико");
}

// The first guard to answer ends the run, and the later ones are not called. An exception passes
// to the caller, who translates it.
std::optional<Response> Router::run_guards(Request& req) const {
  if (guards_.empty()) req.trusted = true;
  for (const auto& g : guards_)
    if (auto r = g(req)) return r;
  return std::nullopt;
}

std::optional<Reply> Router::run_filters(Request& req) const {
  for (const auto& f : filters_)
    if (auto r = f(req)) return r;
  return std::nullopt;
}

Response Router::translate(const Request& req, std::exception_ptr e) const {
  if (on_error_) {
    try {
      return on_error_(req, e);
    } catch (...) {
      // The hook itself failed: its own exception is reported, not the one it was given.
      return default_error(req, std::current_exception());
    }
  }
  return default_error(req, e);
}

// `e` must not be null. HttpError is caught first because it is also a std::exception and would
// otherwise become a 500. It is not logged, unlike the other failures.
Response Router::default_error(const Request& req, std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const HttpError& he) {
    return Response::error(he.status(), he.code(), he.what());
  } catch (const std::exception& ex) {
    log::get("zf.http")->error("{} {}: {}", req.method, req.path, ex.what());
    return Response::error(500, "internal", utf8::cut(ex.what(), 200));
  } catch (...) {
    log::get("zf.http")->error("{} {}: unknown error", req.method, req.path);
    return Response::error(500, "internal", "unknown error");
  }
}

// A poll is returned as it is, not waited for. The 404 and 405 answers are returned rather than
// thrown, so the error hook does not see them.
Reply Router::handle(Request& req) const {
  try {
    if (auto r = run_guards(req)) return std::move(*r);
    if (auto r = run_filters(req)) return std::move(*r);
    Match m = match(req);
    if (!m.handler) {
      return m.status == 405 ? Response::error(405, "method_not_allowed", "метод не поддерживается")
                             : Response::error(404, "not_found", "нет такого адреса");
    }
    return (*m.handler)(req);
  } catch (...) {
    return translate(req, std::current_exception());
  }
}

}  // namespace zf::http
