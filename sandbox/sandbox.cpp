/*
 * Serves the simulated marketplace over loopback HTTP, with market_ as the state its routes share.
 * start() builds a fresh router, gives it the fault filter and error translation, adds the
 * built-in routes, then the extra mounts, and starts the server. stop() drops the server but keeps
 * market and mounts, so a later start() serves the same state.
 */
#include "sandbox/sandbox.h"

#include <stdexcept>

#include "base/http/server.h"
#include "sandbox/routes.h"

namespace zf::sandbox {

struct Sandbox::Impl {
  std::unique_ptr<http::Server> server;
};

Sandbox::Sandbox() : impl_(std::make_unique<Impl>()) {}

Sandbox::~Sandbox() { stop(); }

void Sandbox::mount(Mount m) { mounts_.push_back(std::move(m)); }

uint16_t Sandbox::start(uint16_t port) {
  // While running, a second start ignores its argument and returns the bound port.
  if (impl_->server) return impl_->server->port();
  router_ = std::make_unique<http::Router>();
  http::Router& r = *router_;
  r.filter(fault_filter(market_, r));
  // Bad scripting input is the caller's mistake: 400 with the reason.
  r.on_error([](const http::Request& q, std::exception_ptr e) -> http::Response {
    try {
      std::rethrow_exception(e);
    } catch (const std::invalid_argument& ex) {
      return http::Response::error(400, "bad_request", ex.what());
    } catch (...) {
      return http::Router::default_error(q, std::current_exception());
    }
  });
  mount_pages(r, market_);
  mount_lots(r, market_);
  mount_orders(r, market_);
  mount_chats(r, market_);
  mount_control(r, market_);
  for (auto& m : mounts_) m(r);
  impl_->server = std::make_unique<http::Server>(r, http::ServerOptions{.port = port, .workers = 2});
  uint16_t bound = impl_->server->start();
  // With port 0 the address is known only after binding; by then the server's workers may be
  // reading the market, hence the lock.
  auto l = market_.lock();
  market_.base = "http://127.0.0.1:" + std::to_string(bound);
  return bound;
}

void Sandbox::stop() {
  if (impl_->server) impl_->server->stop();
  impl_->server.reset();
}

uint16_t Sandbox::port() const { return impl_->server ? impl_->server->port() : 0; }

std::string Sandbox::base() const { return "http://127.0.0.1:" + std::to_string(port()); }

}  // namespace zf::sandbox
