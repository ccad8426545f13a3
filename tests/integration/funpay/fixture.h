// The sandbox marketplace on a free loopback port with one seller account, and sessions pointed at it. Pacing is
// switched off here except where pacing itself is tested.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/http/router.h"
#include "funpay/session.h"
#include "sandbox/sandbox.h"

namespace zf::funpay::testing {

inline SessionOptions fast(const std::string& base) {
  SessionOptions o;
  o.base = base;
  o.min_gap = 0;
  o.jitter = {0, 0};
  return o;
}

class SandboxTest : public ::testing::Test {
 protected:
  // Extra routes for answers the marketplace model does not give (odd redirects, echoes).
  virtual void mount(http::Router&) {}

  void SetUp() override {
    sb_.mount([this](http::Router& r) { mount(r); });
    sb_.start();
    Json acc = market().add_account({{"name", "Продавец"}});
    key_ = acc["golden_key"].get<std::string>();
    uid_ = acc["user_id"].get<int64_t>();
  }

  sandbox::Market& market() { return sb_.market(); }
  std::string base() const { return sb_.base(); }

  std::unique_ptr<FunPaySession> session(SessionOptions o) {
    if (o.base.empty()) o.base = base();
    return std::make_unique<FunPaySession>(key_, o);
  }
  // A logged-in session without pacing.
  std::unique_ptr<FunPaySession> login() {
    auto s = session(fast(base()));
    s->bootstrap();
    return s;
  }
  void fault(Json desc) {
    desc["account"] = uid_;
    market().add_fault(desc);
  }
  // The request log since the last call to log().
  Json log() {
    Json j = market().log_json(seen_);
    seen_ = j["last"].get<int64_t>();
    return j["items"];
  }

  sandbox::Sandbox sb_;
  std::string key_;
  int64_t uid_ = 0;
  int64_t seen_ = 0;
};

}  // namespace zf::funpay::testing
