// What a marketplace session costs the program itself, with pacing switched off so that the client is all that is
// measured: CPU time of the requesting threads per request and requests per second on loopback against the
// sandbox, for one session and for eight sessions side by side; and the resident memory of 50 idle sessions.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "funpay/session.h"
#include "sandbox/sandbox.h"

namespace {

using zf::funpay::FunPaySession;
using zf::funpay::SessionOptions;

struct Env {
  zf::sandbox::Sandbox sandbox;
  std::vector<std::string> keys;
  Env() {
    sandbox.start();
    for (int i = 0; i < 50; ++i) keys.push_back(sandbox.market().add_account(zf::Json::object())["golden_key"]);
  }
};

Env& env() {
  static Env e;
  return e;
}

std::unique_ptr<FunPaySession> open(const std::string& key) {
  SessionOptions o;
  o.base = env().sandbox.base();
  o.min_gap = 0;  // pacing off: the client alone is measured
  o.jitter = {0, 0};
  auto s = std::make_unique<FunPaySession>(key, o);
  s->bootstrap();
  return s;
}

double thread_cpu() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long rss_kb() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// range(0) sessions, each driven by its own thread, PER requests each per iteration.
void BM_Requests(benchmark::State& state) {
  const int n = int(state.range(0));
  constexpr int PER = 100;
  std::vector<std::unique_ptr<FunPaySession>> sessions;
  for (int i = 0; i < n; ++i) sessions.push_back(open(env().keys[i]));
  // Served from the sandbox's public pages so the server's share stays small and alike for every request.
  const std::string path = "/account/login";
  double cpu = 0;
  int64_t requests = 0;
  for (auto _ : state) {
    std::vector<double> used(n);
    std::vector<std::thread> ts;
    for (int i = 0; i < n; ++i)
      ts.emplace_back([&, i] {
        double c0 = thread_cpu();
        for (int k = 0; k < PER; ++k) benchmark::DoNotOptimize(sessions[i]->get(path));
        used[i] = thread_cpu() - c0;
      });
    for (auto& t : ts) t.join();
    for (double u : used) cpu += u;
    requests += int64_t(n) * PER;
  }
  state.counters["requests_per_s"] = benchmark::Counter(double(requests), benchmark::Counter::kIsRate);
  state.counters["client_cpu_us_per_request"] = cpu * 1e6 / double(requests);
}
BENCHMARK(BM_Requests)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// 50 logged-in sessions that hold their connection and cookies and do nothing.
void BM_IdleSessionsMemory(benchmark::State& state) {
  env();
  for (auto _ : state) {
    std::vector<std::unique_ptr<FunPaySession>> warm;
    warm.push_back(open(env().keys[0]));  // libcurl's and OpenSSL's one-time set-up is not a session's cost
    warm.clear();
    long before = rss_kb();
    std::vector<std::unique_ptr<FunPaySession>> sessions;
    for (int i = 0; i < 50; ++i) sessions.push_back(open(env().keys[i]));
    long after = rss_kb();
    state.counters["rss_kb_50_sessions"] = double(after - before);
    state.counters["rss_kb_per_session"] = double(after - before) / 50;
  }
}
BENCHMARK(BM_IdleSessionsMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
