// Beast/Asio stay in this file: nobody else pays their compile time.
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without including it

#include "base/http/server.h"

#include <pthread.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <boost/asio.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <thread>

#include "base/http/forms.h"
#include "base/log.h"
#include "base/text.h"

namespace zf::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

void _name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

auto _tok(boost::system::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// Runs f on the worker context and resumes the awaiting coroutine on its own executor (the loop).
template <class F>
asio::awaitable<Reply> _run_on(asio::io_context& workers, F f) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Reply)>(
      [&workers, f = std::move(f)](auto handler) mutable {
        auto ex = asio::get_associated_executor(handler);
        asio::post(workers, [f = std::move(f), handler = std::move(handler), ex]() mutable {
          std::exception_ptr e;
          Reply r;
          try {
            r = f();
          } catch (...) {
            e = std::current_exception();
          }
          asio::post(ex, [handler = std::move(handler), e, r = std::move(r)]() mutable { handler(e, std::move(r)); });
        });
      },
      asio::use_awaitable);
}

// Well below the descriptor limit: the rest of the program (marketplace sessions, files) needs descriptors too.
size_t _default_max_connections() {
#ifdef _WIN32
  return 1024;  // sockets are handles there, not bounded by a descriptor table
#else
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 4096;
  return std::clamp<size_t>(static_cast<size_t>(rl.rlim_cur) / 4, 16, 4096);
#endif
}

Request _make_request(const bhttp::request_parser<bhttp::string_body>& parser, const tcp::socket& sock) {
  const auto& h = parser.get();
  Request req;
  req.method = std::string(h.method_string());
  req.target = std::string(h.target());
  std::string_view t = req.target;
  size_t q = t.find('?');
  req.path = utf8::sanitize(url_decode(t.substr(0, q), false));
  if (q != std::string_view::npos) {
    req.query_string = std::string(t.substr(q + 1));
    req.query = parse_urlencoded(req.query_string);
  }
  for (const auto& f : h) req.headers.add(std::string(f.name_string()), std::string(f.value()));
  boost::system::error_code ec;
  auto ep = sock.remote_endpoint(ec);
  if (!ec) req.peer = ep.address().to_string() + ":" + std::to_string(ep.port());
  auto local = sock.local_endpoint(ec);
  if (!ec) req.local_port = local.port();
  return req;
}

}  // namespace

// Wakes a held poll from any thread: the wake is carried to the loop, which cuts the poll's timer short. Once the
// poll has ended (or its frame went with a stopped loop) a wake does nothing.
struct PollWake {
  PollWake(asio::io_context::executor_type ex_, asio::steady_timer& timer_) : ex(ex_), timer(&timer_) {}

  static void wake(const std::shared_ptr<PollWake>& w) {
    {
      std::lock_guard lk(w->mu);
      if (!w->timer || w->posted) return;  // ended, or a wake is already on its way
      w->posted = true;
    }
    asio::post(w->ex, [w] {
      std::lock_guard lk(w->mu);
      w->posted = false;
      if (!w->timer) return;
      w->cut = true;  // the poll tells this cancel from a stop
      w->timer->cancel();
    });
  }

  // Ends the wakes when the poll ends, then lets the poll's owner forget it.
  struct Watch {
    std::shared_ptr<PollWake> w;
    std::function<void()> unwatch;
    ~Watch() {
      {
        std::lock_guard lk(w->mu);
        w->timer = nullptr;
      }
      try {
        if (unwatch) unwatch();
      } catch (...) {
        // the poll is over either way; its owner failing to forget it must not end the loop
      }
    }
  };

  asio::io_context::executor_type ex;
  std::mutex mu;
  asio::steady_timer* timer;  // null once the poll ended
  bool posted = false;
  bool cut = false;  // the loop thread alone
};

struct Server::Impl {
  const Router& router;
  ServerOptions opt;
  // Made at start, destroyed at stop in reverse order: destroying a context ends every connection and held poll
  // it carries. loop is declared first so it goes last: worker completions hold coroutine frames of the loop.
  std::unique_ptr<asio::io_context> loop_ctx, workers_ctx;
  std::unique_ptr<tcp::acceptor> acceptor_ptr;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> loop_guard, workers_guard;
  std::thread loop_thread;
  std::vector<std::thread> worker_threads;
  std::atomic<bool> is_running{false};
  std::atomic<uint16_t> bound{0};
  // Every open connection, oldest first (the loop thread alone touches the list): stop() closes them, and at the
  // cap the oldest one waiting for a request makes room for a new one.
  struct Conn {
    tcp::socket* sock;
    bool waiting = true;   // for a request head: nothing in progress is lost by closing it
    bool trusted = false;  // its last request was trusted
    bool closing = false;  // closed to make room, its session not yet ended
  };
  std::list<Conn> conns;
  size_t live = 0;  // connections not closing
  size_t max_connections = 0;
  std::shared_ptr<spdlog::logger> lg = log::get("zf.http");

  Impl(const Router& r, ServerOptions o) : router(r), opt(o) {}
  asio::io_context& loop() { return *loop_ctx; }
  asio::io_context& workers() { return *workers_ctx; }
  tcp::acceptor& acceptor() { return *acceptor_ptr; }

  static void _close(tcp::socket& sock) {
    boost::system::error_code ec;
    sock.cancel(ec);
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  // Closes the oldest connection waiting for a request, untrusted ones first; false when every one is busy.
  bool make_room() {
    Conn* pick = nullptr;
    for (bool trusted_too : {false, true}) {
      for (auto& c : conns)
        if (!c.closing && c.waiting && (trusted_too || !c.trusted)) {
          pick = &c;
          break;
        }
      if (pick) break;
    }
    if (!pick) return false;
    pick->closing = true;
    --live;
    _close(*pick->sock);  // its session ends on the cancelled read and leaves the list
    return true;
  }

  asio::awaitable<void> accept_loop() {
    asio::steady_timer backoff(loop());
    std::chrono::milliseconds pause{0};
    for (;;) {
      boost::system::error_code ec;
      tcp::socket sock = co_await acceptor().async_accept(_tok(ec));
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor().is_open()) co_return;
        // E.g. out of descriptors: the same error would come back at once and spin the loop. Keep serving the
        // connections we have and try again after a growing pause.
        pause = std::clamp(pause * 2, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
        backoff.expires_after(pause);
        co_await backoff.async_wait(_tok(ec));
        if (ec || !acceptor().is_open()) co_return;
        continue;
      }
      pause = std::chrono::milliseconds(0);
      if (live >= max_connections && !make_room()) {
        _close(sock);  // every connection is busy: this one waits its turn at the client's retry
        continue;
      }
      asio::co_spawn(loop(), session(std::move(sock)), asio::detached);
    }
  }

  // Handler, filters and polls; every failure is translated into an answer.
  asio::awaitable<Response> process(Request& req) {
    Reply reply;
    bool done = false;
    try {
      if (auto f = router.run_filters(req)) {
        reply = std::move(*f);
        done = true;
      }
    } catch (...) {
      co_return router.translate(req, std::current_exception());
    }
    if (!done) {
      Router::Match m = router.match(req);
      if (!m.handler) {
        co_return m.status == 405 ? Response::error(405, "method_not_allowed", "метод не поддерживается")
                                  : Response::error(404, "not_found", "нет такого адреса");
      }
      try {
        if (m.options.run == Run::worker) {
          const Handler* h = m.handler;
          reply = co_await _run_on(workers(), [h, &req]() { return (*h)(req); });
        } else {
          reply = (*m.handler)(req);
        }
      } catch (...) {
        co_return router.translate(req, std::current_exception());
      }
    }
    if (!reply.is_poll()) co_return std::move(reply.response());
    Poll poll = std::move(reply.poll());
    asio::steady_timer timer(loop());
    auto wake = std::make_shared<PollWake>(loop().get_executor(), timer);
    PollWake::Watch watch{wake};  // after the timer: it goes first, and no wake reaches the timer after
    try {
      if (poll.watch) watch.unwatch = poll.watch([wake] { PollWake::wake(wake); });
      const auto deadline = std::chrono::steady_clock::now() + poll.interval * std::max(poll.checks, 0);
      for (;;) {
        wake->cut = false;
        if (poll.check) {
          if (auto r = poll.check()) co_return std::move(*r);
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        bool last = now + poll.interval >= deadline;
        timer.expires_at(last ? deadline : now + poll.interval);
        boost::system::error_code ec;
        co_await timer.async_wait(_tok(ec));
        if (wake->cut) continue;  // woken: check at once
        if (ec || last) break;    // stopped, or the last interval is over: no check after it, as without wakes
      }
      if (poll.timeout) co_return poll.timeout();
      co_return Response::empty(204);
    } catch (...) {
      co_return router.translate(req, std::current_exception());
    }
  }

  template <class Body>
  static void _fill(bhttp::response<Body>& res, const Response& r, bool keep_alive) {
    res.result(static_cast<unsigned>(r.status));
    for (const auto& [k, v] : r.headers.items()) res.insert(k, v);
    res.keep_alive(keep_alive);
  }

  asio::awaitable<bool> write(beast::tcp_stream& stream, const Response& r, bool keep_alive, bool head) {
    boost::system::error_code ec;
    if (!r.file.empty()) {
      bhttp::file_body::value_type file;
      file.open(utf8::of_path(r.file).c_str(), beast::file_mode::scan, ec);
      if (!ec) {
        bhttp::response<bhttp::file_body> res{bhttp::status::ok, 11};
        _fill(res, r, keep_alive);
        res.body() = std::move(file);
        res.prepare_payload();
        if (head) {
          bhttp::response_serializer<bhttp::file_body> sr{res};
          sr.split(true);
          co_await bhttp::async_write_header(stream, sr, _tok(ec));
        } else {
          co_await bhttp::async_write(stream, res, _tok(ec));
        }
        co_return !ec;
      }
      co_return co_await write(stream, Response::error(404, "not_found", "нет такого файла"), keep_alive, head);
    }
    bhttp::response<bhttp::string_body> res{bhttp::status::ok, 11};
    _fill(res, r, keep_alive);
    if (r.stated_length && !head) {
      res.keep_alive(false);
      res.content_length(*r.stated_length);
      bhttp::response_serializer<bhttp::string_body> sr{res};
      co_await bhttp::async_write_header(stream, sr, _tok(ec));
      size_t n = static_cast<size_t>(std::min<uint64_t>(*r.stated_length, r.body.size()));
      if (!ec && n > 0) co_await asio::async_write(stream, asio::buffer(r.body.data(), n), _tok(ec));
      co_return false;
    }
    res.body() = head ? std::string() : r.body;
    res.prepare_payload();
    if (head) res.content_length(r.body.size());
    co_await bhttp::async_write(stream, res, _tok(ec));
    co_return !ec;
  }

  // Answers a refusal before the body is read and closes the connection after letting the client see it.
  asio::awaitable<void> refuse(beast::tcp_stream& stream, const Response& r) {
    co_await write(stream, r, false, false);
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    // Read a little of what the client still sends so that closing does not reset the answer away.
    std::array<char, 16 * 1024> sink;
    stream.expires_after(std::chrono::seconds(1));
    size_t drained = 0;
    while (drained < (1u << 20)) {
      size_t n = co_await stream.async_read_some(asio::buffer(sink), _tok(ec));
      if (ec) break;
      drained += n;
    }
    stream.socket().close(ec);
  }

  asio::awaitable<void> session(tcp::socket sock) {
    beast::tcp_stream stream(std::move(sock));
    auto conn = conns.insert(conns.end(), Conn{&stream.socket()});
    ++live;
    struct Forget {
      Impl& d;
      std::list<Conn>::iterator it;
      ~Forget() {
        if (!it->closing) --d.live;
        d.conns.erase(it);
      }
    } forget{*this, conn};
    beast::flat_buffer buf;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(opt.max_header));
      // The header read already compares Content-Length with the limit: the route's own limit is set after it.
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      boost::system::error_code ec;
      // The whole head within the time-out: a caller not trusted yet gets the short one.
      stream.expires_after(conn->trusted ? opt.idle_timeout : opt.header_timeout);
      conn->waiting = true;
      co_await bhttp::async_read_header(stream, buf, parser, _tok(ec));
      if (conn->closing) co_return;
      conn->waiting = false;
      if (ec) {
        if (ec == bhttp::error::header_limit) co_await refuse(stream, Response::error(431, "too_large", "заголовки слишком велики"));
        else if (ec != bhttp::error::end_of_stream && ec != asio::error::operation_aborted && ec != beast::error::timeout &&
                 ec != asio::error::eof && ec != asio::error::connection_reset)
          co_await refuse(stream, Response::error(400, "bad_request", "неверный HTTP-запрос"));
        break;
      }
      Request req = _make_request(parser, stream.socket());
      // The guards see the head alone: a refused caller's body is never read.
      std::optional<Response> refusal;
      try {
        refusal = router.run_guards(req);
      } catch (...) {
        refusal = router.translate(req, std::current_exception());
      }
      if (refusal) {
        if (parser.is_done()) co_await write(stream, *refusal, false, req.method == "HEAD");
        else co_await refuse(stream, *refusal);
        break;
      }
      conn->trusted = req.trusted;
      size_t limit = router.body_limit(req.method, req.path, opt.max_body);
      parser.body_limit(limit);
      auto declared = parser.content_length();
      if (declared && *declared > limit) {
        co_await refuse(stream, router.body_refusal(req.method, req.path));
        break;
      }
      if (!parser.is_done()) {
        if (beast::iequals(parser.get()[bhttp::field::expect], "100-continue")) {
          bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, 11};
          co_await bhttp::async_write(stream, cont, _tok(ec));
          if (ec) break;
        }
        // Silence is timed per read, not the whole body: a large upload through a slow link takes what it takes.
        while (!parser.is_done()) {
          stream.expires_after(opt.idle_timeout);
          co_await bhttp::async_read_some(stream, buf, parser, _tok(ec));
          if (ec) break;
        }
        if (ec == bhttp::error::body_limit) {
          co_await refuse(stream, router.body_refusal(req.method, req.path));
          break;
        }
        if (ec) break;
      }
      req.body = std::move(parser.get().body());
      bool keep_alive = parser.get().keep_alive();
      stream.expires_never();
      Response res = co_await process(req);
      if (res.drop) {
        // An abortive close (RST), as a broken peer would.
        stream.socket().set_option(asio::socket_base::linger(true, 0), ec);
        stream.socket().close(ec);
        co_return;
      }
      bool ok = co_await write(stream, res, keep_alive, req.method == "HEAD");
      if (!ok || !keep_alive) break;
    }
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.socket().close(ec);
  }
};

Server::Server(const Router& router, ServerOptions opt) : impl_(std::make_unique<Impl>(router, opt)) {}

Server::~Server() { stop(); }

uint16_t Server::start() {
  auto& d = *impl_;
  if (d.is_running) return d.bound;
  d.loop_ctx = std::make_unique<asio::io_context>(1);
  d.workers_ctx = std::make_unique<asio::io_context>();
  d.acceptor_ptr = std::make_unique<tcp::acceptor>(*d.loop_ctx);
  d.max_connections = d.opt.max_connections ? d.opt.max_connections : _default_max_connections();
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), d.opt.port);
  try {
    d.acceptor().open(ep.protocol());
#ifdef _WIN32
    // Windows lets a second socket with SO_REUSEADDR bind a port already bound, even by another user's program:
    // exclusive use keeps the port ours. (Windows needs no SO_REUSEADDR for a quick restart.)
    BOOL exclusive = TRUE;
    if (::setsockopt(d.acceptor().native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                     reinterpret_cast<const char*>(&exclusive), sizeof exclusive) != 0)
      throw std::system_error(::WSAGetLastError(), std::system_category(), "SO_EXCLUSIVEADDRUSE");
#else
    d.acceptor().set_option(asio::socket_base::reuse_address(true));
#endif
    d.acceptor().bind(ep);
    d.acceptor().listen(asio::socket_base::max_listen_connections);
  } catch (const boost::system::system_error& e) {
    d.acceptor_ptr.reset();
    d.workers_ctx.reset();
    d.loop_ctx.reset();
    // Boost's error is no std::system_error: callers (the port search of the start-up) catch the standard one.
    throw std::system_error(std::error_code(e.code().value(), std::system_category()), e.what());
  } catch (...) {
    d.acceptor_ptr.reset();
    d.workers_ctx.reset();
    d.loop_ctx.reset();
    throw;
  }
  d.bound = d.acceptor().local_endpoint().port();
  d.loop_guard.emplace(d.loop().get_executor());
  d.workers_guard.emplace(d.workers().get_executor());
  asio::co_spawn(d.loop(), d.accept_loop(), asio::detached);
  d.loop_thread = std::thread([&d] {
    _name_thread("zf-http");
    d.loop().run();
  });
  for (size_t i = 0; i < std::max<size_t>(1, d.opt.workers); ++i) {
    d.worker_threads.emplace_back([&d, i] {
      _name_thread(("zf-http-" + std::to_string(i + 1)).c_str());
      d.workers().run();
    });
  }
  d.is_running = true;
  d.lg->debug("listening on 127.0.0.1:{}", d.bound.load());
  return d.bound;
}

void Server::stop() {
  auto& d = *impl_;
  if (!d.is_running.exchange(false)) return;
  // Every open connection is cancelled and closed on the loop first: on Windows the completion port waits at its
  // destruction for every read or send still pending, and Wine completes one on a merely closed socket never.
  std::promise<void> closed;
  asio::post(d.loop(), [&d, &closed] {
    boost::system::error_code ec;
    d.acceptor().cancel(ec);
    for (auto& c : d.conns) Impl::_close(*c.sock);
    closed.set_value();
  });
  closed.get_future().wait_for(std::chrono::seconds(5));
  d.loop_guard.reset();
  d.loop().stop();
  if (d.loop_thread.joinable()) d.loop_thread.join();
  d.workers_guard.reset();  // running handlers finish; queued ones are dropped with their coroutines
  d.workers().stop();
  for (auto& t : d.worker_threads)
    if (t.joinable()) t.join();
  d.worker_threads.clear();
  boost::system::error_code ec;
  d.acceptor().close(ec);
  d.acceptor_ptr.reset();
  d.workers_ctx.reset();
  d.loop_ctx.reset();  // closes every connection and drops held polls
}

uint16_t Server::port() const { return impl_->bound; }
bool Server::running() const { return impl_->is_running; }

}  // namespace zf::http
