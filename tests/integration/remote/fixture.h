// The remote against the hub simulation over real HTTP: the seller API fixture's stores, hub client and combine, plus a
// Pult with short pauses and a local hour the test sets. The LocalApp gets the Pult, so its routes see it too.
#pragma once
#include <atomic>

#include "remote/pult.h"
#include "tests/integration/api/seller_fixture.h"

namespace zf::testing {

struct PultFixture : SellerApi {
  std::atomic<int> hour{12};
  double hold = 0.3;  // the exchange's WAIT; production's 20 s where a test looks at a held exchange
  std::unique_ptr<Pult> pult;

  void adjust(LocalApp::Hooks& h) override {
    SellerApi::adjust(h);
    PultOptions o;
    o.local_hour = [this](double) { return hour.load(); };
    o.WAIT = hold;
    o.HUB_RETRY = 0.2;
    o.RETRY_AFTER_ERROR = 0.2;
    pult = std::make_unique<Pult>(*combine, *hub, o);
    h.pult = pult.get();
  }
  void TearDown() override {
    server.reset();
    app.reset();
    pult.reset();
    SellerApi::TearDown();
  }

  void publish(EventType type, Json data) {
    Event e;
    e.type = type;
    e.data = std::move(data);
    combine->events().publish(std::move(e));
    combine->events().flush();  // the remote's queue takes it on the bus's own thread
  }
  size_t queued() { return pult->status()["queued"].get<size_t>(); }
  // Every event the hub received, in the order of the requests.
  std::vector<Json> sent() {
    std::vector<Json> out;
    for (auto& r : hub_sim.pult_requests())
      for (auto& e : r["events"]) out.push_back(e);
    return out;
  }
  size_t requests() { return hub_sim.pult_requests().size(); }
  // The acknowledgement of a command, waited for.
  Json ack(int64_t id) {
    Json found;
    eventually([&] {
      for (auto& a : hub_sim.pult_acks())
        if (a["id"] == id) found = a;
      return !found.is_null();
    });
    return found;
  }
};

}  // namespace zf::testing
