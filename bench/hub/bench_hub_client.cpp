// Hub calls against the sandbox's hub simulation on loopback: one persistent client (connections reused, shared by
// threads) against a fresh client per call (a new TCP connection each time).
#include <benchmark/benchmark.h>

#include <memory>

#include "hub/hub_client.h"
#include "sandbox/hub_sim.h"
#include "sandbox/sandbox.h"

namespace {

struct Hub {
  zf::sandbox::HubSim sim;
  zf::sandbox::Sandbox sandbox;
  std::string base;
  Hub() {
    sandbox.mount([this](zf::http::Router& r) { sim.mount(r); });
    sandbox.start();
    base = sandbox.base();
  }
};

Hub& hub() {
  static Hub h;
  return h;
}

std::unique_ptr<zf::HubClient> client() {
  return std::make_unique<zf::HubClient>([] { return std::string(zf::sandbox::HubSim::DEFAULT_TOKEN); }, hub().base);
}

void BM_HubCall_PersistentClient(benchmark::State& state) {
  static std::unique_ptr<zf::HubClient> c;
  if (state.thread_index() == 0) c = client();
  for (auto _ : state) benchmark::DoNotOptimize(c->recent());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HubCall_PersistentClient)->Threads(1)->Threads(4)->UseRealTime();

void BM_HubCall_FreshClientPerCall(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(client()->recent());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HubCall_FreshClientPerCall)->UseRealTime();

// The remote exchange's cost while held: a request with a 0.2 s wait and no commands.
void BM_HubCall_HeldExchange(benchmark::State& state) {
  auto c = client();
  for (auto _ : state)
    benchmark::DoNotOptimize(c->_call("POST", "/client/pult", zf::HubCall::of({{"events", zf::Json::array()}, {"wait", 0.2}})));
}
BENCHMARK(BM_HubCall_HeldExchange)->UseRealTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
