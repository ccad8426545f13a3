// N accounts with C categories each, run by one Combine against a zf-sandbox in another process.
// Reports the steady RSS, CPU per account per hour and each account's request rate against the pacing floor.
//   bench_engine_accounts SANDBOX_BASE [accounts=20] [categories=10] [seconds=120] [scale=1]
// scale > 1 runs the engine clock faster (a day in 24*3600/scale seconds) with the pacing shrunk to match.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "bench/sandbox_bench.h"
#include "engine/combine.h"
#include "engine/worker.h"
#include "store/journal.h"
#include "store/state.h"
#include "store/store.h"

using namespace zf;

using bench::cpu_seconds;
using bench::post;
using bench::rss_mb;

// Registers the sellers and their lots in the sandbox through its control requests, puts the same
// sellers in a local store, and lets the engine work on them for a set wall-clock time. Memory is
// sampled during the run, while CPU and elapsed time are taken around it. Request spacing comes
// afterwards from the sandbox's own log, read from a position noted before the start. The store
// must be filled before the engine is built on it.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_engine_accounts SANDBOX_BASE [accounts] [categories] [seconds] [scale]\n");
    return 2;
  }
  std::string base = argv[1];
  int accounts = argc > 2 ? std::atoi(argv[2]) : 20;
  int cats = argc > 3 ? std::atoi(argv[3]) : 10;
  double seconds = argc > 4 ? std::atof(argv[4]) : 120;
  double scale = argc > 5 ? std::atof(argv[5]) : 1;

  auto dir = bench::data_dir("engine");

  http::Client control;
  bench::add_categories(control, base, cats);
  Store store(dir / "config.json");
  std::map<int64_t, std::string> names;
  for (int a = 0; a < accounts; ++a) {
    // The sandbox and the store get the same key, which ties the engine's account to the seller
    // created here.
    std::string key = "benchkey" + std::to_string(a) + "abcdefghijklmnopqrstuv";
    auto acc = post(control, base + "/_control/accounts", {{"name", "Seller" + std::to_string(a)}, {"golden_key", key}});
    int64_t uid = acc["user_id"];
    names[uid] = "Seller" + std::to_string(a);
    for (int c = 0; c < cats; ++c)
      post(control, base + "/_control/lots", {{"seller", uid}, {"node_id", std::to_string(7000 + c)}, {"price", 100}});
    store.add_account("Seller" + std::to_string(a), key);
  }
  Journal journal(dir / "journal.jsonl");
  State state(dir / "state.json");
  EngineOptions o;
  // At scale 24 an engine day takes 3600 real seconds, and the gap and both jitter ends are
  // divided by 24. At scale 1 the default options stay as they are.
  if (scale != 1) {
    o.clock = std::make_shared<ScaledClock>(scale);
    o.time_scale = scale;
    o.session.min_gap /= scale;
    o.session.jitter = {o.session.jitter.first / scale, o.session.jitter.second / scale};
  }
  double rss0 = rss_mb();
  // Noted after the seeding, so the later read starts where the engine's own requests begin.
  int64_t since = bench::request_log(control, base, 0).value("last", int64_t{0});

  double cpu0 = cpu_seconds();
  auto t0 = std::chrono::steady_clock::now();
  double peak = 0, steady = 0;
  {
    Combine combine(store, nullptr, journal, state, {}, base, o);
    combine.start();
    while (std::chrono::steady_clock::now() - t0 < std::chrono::duration<double>(seconds)) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      // Overwritten every second, so the steady figure is simply the last sample; the peak keeps
      // the highest.
      steady = rss_mb();
      peak = std::max(peak, steady);
    }
    // The block then destroys the engine before the clocks are read, so shutdown counts in both
    // CPU and elapsed time.
    combine.stop();
  }
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double cpu = cpu_seconds() - cpu0;

  auto log = bench::request_log(control, base, since)["items"];
  std::map<int64_t, std::vector<double>> starts;
  for (auto& e : log) starts[e["account"].get<int64_t>()].push_back(e["at"]);
  double min_gap = 1e9;
  size_t total = 0;
  for (auto& [uid, at] : starts) {
    // Log entries of accounts this run did not create are left out.
    if (!names.count(uid)) continue;
    total += at.size();
    // Subtracts neighbours without sorting, so it relies on the log being in time order. With
    // fewer than two requests per account the 1e9 start value remains.
    for (size_t i = 1; i < at.size(); ++i) min_gap = std::min(min_gap, at[i] - at[i - 1]);
  }
  // For example, 120 s at scale 24 give 120 * 24 / 3600 = 0.8 engine hours.
  double engine_hours = elapsed * scale / 3600;
  size_t raises = 0;
  for (auto& e : journal.recent(2000, 0, {"raise"})) (void)e, ++raises;
  std::printf("accounts %d, categories %d each, %.0f s real (%.2f engine hours)\n", accounts, cats, elapsed,
              engine_hours);
  // The growth per account also carries a share of the engine's fixed memory, so it falls as
  // accounts are added.
  std::printf("RSS: before start %.1f MB, steady %.1f MB, peak %.1f MB (%.2f MB per account)\n", rss0, steady, peak,
              (steady - rss0) / accounts);
  std::printf("CPU: %.2f s total, %.3f s per account per engine hour\n", cpu, cpu / accounts / engine_hours);
  std::printf("requests: %zu, %.2f per account per real minute; closest two starts of one account %.3f s "
              "(pacing floor %.3f s)\n",
              total, total / static_cast<double>(accounts) / (elapsed / 60), min_gap, o.session.min_gap);
  // With 20 accounts of 10 categories, 40 raises in 0.8 engine hours are 40 / 200 / (0.8 / 24) = 6
  // a day.
  std::printf("raises journalled: %zu (%.2f per category per engine day)\n", raises,
              raises / static_cast<double>(accounts * cats) / (engine_hours / 24));
  std::filesystem::remove_all(dir);
  return 0;
}
