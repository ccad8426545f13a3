// Routes by method and path with "{name}" path parameters, static folders, filters before routing, central error
// translation, long polls held on a timer. Knows nothing of sockets: the Server drives it, tests may call it directly.
#pragma once
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/http/message.h"

namespace zf::http {

// An answer that is not ready yet: check() runs every interval on the event loop (first at once) up to `checks`
// times; the first response it yields is sent. If none does, timeout() answers after the last interval.
// Waiting holds a timer, not a thread. check must be quick and must not block.
struct Poll {
  std::chrono::milliseconds interval{500};
  int checks = 50;
  std::function<std::optional<Response>()> check;
  std::function<Response()> timeout;
  // Lets another thread end a wait early: called on the loop before the first check with `wake`, which any thread may
  // call until the poll ends to have `check` run at once. What it returns is called when the poll ends, whatever
  // ends it; after that `wake` does nothing. The poll still ends after interval × checks.
  std::function<std::function<void()>(std::function<void()> wake)> watch;

  // Answers `response` after `delay` (simulated slow peers, pacing).
  static Poll after(std::chrono::milliseconds delay, Response response);
};

// What a handler gives back: an answer now, or a poll.
class Reply {
 public:
  Reply() = default;
  Reply(Response r) : v_(std::move(r)) {}
  Reply(Poll p) : v_(std::move(p)) {}
  bool is_poll() const { return std::holds_alternative<Poll>(v_); }
  Response& response() { return std::get<Response>(v_); }
  Poll& poll() { return std::get<Poll>(v_); }

 private:
  std::variant<Response, Poll> v_;
};

using Handler = std::function<Reply(Request&)>;
// Runs on the request head, before the body is read (access checks): an answer refuses the request there, so a
// refused upload is never taken in; nullopt lets it pass. A guard marks the requests it trusts (Request::trusted).
using Guard = std::function<std::optional<Response>(Request&)>;
// Runs before routing; an answer ends the request there (access guard, fault injection), nullopt lets it pass.
using Filter = std::function<std::optional<Reply>(Request&)>;
// Turns an exception escaping a handler, filter or poll into the answer.
using ErrorHandler = std::function<Response(const Request&, std::exception_ptr)>;

enum class Run {
  loop,    // short work: runs on the event-loop thread
  worker,  // may block (disk, other servers): runs on a worker thread while the loop serves others
};

struct RouteOptions {
  Run run = Run::loop;
  size_t max_body = 0;  // bytes; 0 = the server's default limit
  // The refusal of a body over max_body, answered before the body is read (413 "too_large" with a general message
  // when not set): uploads tell the seller their own limit, with the status their callers expect.
  const char* too_large_code = nullptr;
  const char* too_large_message = nullptr;
  int too_large_status = 413;
};

class Router {
 public:
  Router();

  // pattern: "/lots/{id}/trade". A "{name}" takes one whole segment; a trailing "/" is not significant.
  Router& route(std::string_view method, std::string_view pattern, Handler h, RouteOptions opt = {});
  Router& get(std::string_view pattern, Handler h, RouteOptions opt = {}) { return route("GET", pattern, std::move(h), opt); }
  Router& post(std::string_view pattern, Handler h, RouteOptions opt = {}) { return route("POST", pattern, std::move(h), opt); }
  Router& del(std::string_view pattern, Handler h, RouteOptions opt = {}) { return route("DELETE", pattern, std::move(h), opt); }
  // GET under prefix serves files of dir ("/ui/app.js" → dir/app.js); paths leaving dir answer 404.
  Router& static_dir(std::string_view prefix, std::filesystem::path dir);
  Router& guard(Guard g);            // guards run in the order added, before any filter
  Router& filter(Filter f);          // filters run in the order added
  Router& on_error(ErrorHandler h);  // replaces the default translation

  struct Match {
    const Handler* handler = nullptr;  // null: no route; status says 404 or 405
    RouteOptions options;
    int status = 200;
  };
  // Finds the route for req.method / req.path and fills req.path_params.
  Match match(Request& req) const;
  // Body limit for a request line before its body is read (route's own limit or def).
  size_t body_limit(std::string_view method, std::string_view path, size_t def) const;
  // The answer to a body over that limit (status 413).
  Response body_refusal(std::string_view method, std::string_view path) const;
  // The guards on a request whose head alone has been read. Without guards every request is trusted.
  std::optional<Response> run_guards(Request& req) const;
  std::optional<Reply> run_filters(Request& req) const;
  Response translate(const Request& req, std::exception_ptr e) const;

  // Guards, filters, routing and the handler in one call, with errors translated; a Run::worker handler runs in the
  // calling thread. Used by the Server's loop-side path and by tests.
  Reply handle(Request& req) const;

  // Default translation: HttpError → its status and {"error": {code, message}}; anything else → 500 "internal".
  static Response default_error(const Request& req, std::exception_ptr e);

 private:
  struct Route;
  std::vector<std::shared_ptr<Route>> routes_;
  std::vector<Guard> guards_;
  std::vector<Filter> filters_;
  ErrorHandler on_error_;
};

}  // namespace zf::http
