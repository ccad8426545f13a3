// The simulated marketplace as one object: start it on a free loopback port inside a test binary, script it
// through market() or the control API under /_control/, and point the program's ZF_FUNPAY at base().
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/http/router.h"
#include "sandbox/market.h"

namespace zf::sandbox {

class Sandbox {
 public:
  // Extra routes on the same server: the hub simulation mounts itself here.
  using Mount = std::function<void(http::Router&)>;

  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  void mount(Mount m);  // before start()
  // Binds 127.0.0.1 (port 0: any free one) and returns the port.
  uint16_t start(uint16_t port = 0);
  void stop();
  uint16_t port() const;
  std::string base() const;  // "http://127.0.0.1:<port>"

  // The state; take market().lock() before reading its members, or call its scripting methods (they lock).
  Market& market() { return market_; }

 private:
  Market market_;
  std::vector<Mount> mounts_;
  std::unique_ptr<http::Router> router_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A small shop to rehearse with: one seller, two games, lots, competitors, a buyer chat and an order.
// Returns {"golden_key", "user_id", ...} of the seller.
Json seed_demo(Market& m);

}  // namespace zf::sandbox
