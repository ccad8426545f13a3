// The program's HTTP server on 127.0.0.1 (local API, sandbox): one event-loop thread with C++20 coroutines, a small
// worker pool for blocking handlers, long polls on timers. Include this header; Beast stays inside server.cpp.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/http/message.h"
#include "base/http/router.h"

namespace zf::http {

struct ServerOptions {
  uint16_t port = 0;               // 0 = any free port; start() returns the one bound
  size_t workers = 4;              // threads for Run::worker handlers
  size_t max_body = 1 << 20;       // default body limit; larger bodies get 413 before they are read
  size_t max_header = 64 * 1024;   // request line and header fields
  // Silence that ends a connection: between requests of a trusted caller (Request::trusted), and between any two
  // reads of a body, however long the whole upload takes.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  // A caller not yet trusted has this long to send a whole request head, so idle or crawling connections cannot
  // pile up.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(10)};
  // Connections open at once; 0: a quarter of the descriptor limit (16 to 4096). At the cap a new connection
  // closes the oldest one that waits for a request, untrusted ones first.
  size_t max_connections = 0;
};

class Server {
 public:
  // The router must outlive the server and stay unchanged while it runs.
  explicit Server(const Router& router, ServerOptions opt = {});
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds 127.0.0.1 (only), starts the loop thread "zf-http" and the workers; returns the bound port once the
  // server accepts connections. Throws std::system_error when the port cannot be bound.
  uint16_t start();
  // Closes the listener and every connection, ends held polls, waits for running handlers. Idempotent.
  void stop();
  uint16_t port() const;
  bool running() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zf::http
