// A bulk "off" job over N lots of one account, run by a Combine against a zf-sandbox in another process with the
// real request pacing. Reports the job's time against the pacing floor (its requests times the mean gap the session
// keeps), the account's other requests meanwhile, the closest two request starts, and the job's RSS and CPU.
//   bench_bulk_lots SANDBOX_BASE [lots=1000] [categories=10]
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bench/sandbox_bench.h"
#include "engine/bulk.h"
#include "engine/combine.h"
#include "engine/worker.h"
#include "store/journal.h"
#include "store/state.h"
#include "store/store.h"

using namespace zf;

using bench::cpu_seconds;
using bench::post;
using bench::rss_mb;

// Works in three stages: seeds the sandbox through its control API, runs the job while sampling
// its status, then derives the figures from the sandbox's request log. Both counts must be at
// least 1, because node numbers come from i % cats and the per-lot figures divide by n.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_bulk_lots SANDBOX_BASE [lots] [categories]\n");
    return 2;
  }
  std::string base = argv[1];
  int n = argc > 2 ? std::atoi(argv[2]) : 1000;
  int cats = argc > 3 ? std::atoi(argv[3]) : 10;

  // Comes before the Store because it installs the process-wide key box and sets ZF_DATA_DIR, and
  // an account with a key is added below.
  auto dir = bench::data_dir("lots");

  http::Client control;
  bench::add_categories(control, base, cats);
  // The same key goes to the sandbox account and to the local one, which ties the two together.
  // The sandbox's uid later picks this account's log entries, while aid is the id the Combine
  // knows.
  std::string key = "benchkeylots0abcdefghijklmnopqrstuv";
  auto acc = post(control, base + "/_control/accounts", {{"name", "BulkSeller"}, {"golden_key", key}});
  int64_t uid = acc["user_id"];
  Json items = Json::array();
  for (int i = 0; i < n; ++i) {
    // Deals the lots out in turn over the nodes add_categories made: with 10 categories, lot 13
    // goes to node 7003.
    std::string node = std::to_string(7000 + i % cats);
    auto lot = post(control, base + "/_control/lots",
                    {{"seller", uid}, {"node_id", node}, {"title", "Bench lot " + std::to_string(i)}, {"price", 100}});
    items.push_back({{"node", node}, {"offer", lot["offer_id"]}});
  }
  Store store(dir / "config.json");
  std::string aid = store.add_account("BulkSeller", key)["id"];
  Journal journal(dir / "journal.jsonl");
  State state(dir / "state.json");
  EngineOptions o;  // the real pacing

  double rss0 = rss_mb(), peak = 0, elapsed = 0, cpu = 0;
  int64_t since = 0;
  Json status;
  {
    // The inner block ends the Combine's life before the log is read and the directory removed.
    Combine combine(store, nullptr, journal, state, {}, base, o);
    combine.start(aid);
    while (!combine.worker(aid) || combine.worker(aid)->status() != "running")
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Taken once the worker is running, so its start-up requests stay out of the log read later.
    since = bench::request_log(control, base, 0).value("last", int64_t{0});
    double cpu0 = cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    combine.bulk().start(aid, "off", {{"items", items}});
    // The last status read outlives the loop and supplies the results below. Polling every 200 ms
    // can add about that much to the elapsed time, and a memory peak between two samples goes
    // unseen.
    for (;;) {
      status = combine.bulk().status(aid);
      peak = std::max(peak, rss_mb());
      if (status["running"] == false) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu = cpu_seconds() - cpu0;
    combine.stop();
  }

  Json log = bench::request_log(control, base, since)["items"];
  size_t job = 0, other = 0;
  double first = 0, last = 0, closest = 1e9, prev = -1;
  for (auto& e : log) {
    if (e["account"] != uid) continue;
    std::string path = e["path"];
    double at = e["at"];
    bool mine = path.rfind("/lots/offerEdit", 0) == 0 || path.rfind("/lots/offerSave", 0) == 0;
    if (mine) {
      if (!job) first = at;
      last = at;
      ++job;
    }
    // Compares neighbouring requests of the account whether or not they belong to the job, since
    // they share one pacing.
    if (prev >= 0) closest = std::min(closest, at - prev);
    prev = at;
  }
  // Needs a second pass because the job's last request is known only after the first. The window
  // is inclusive and so counts the job's own requests too, which are then subtracted: 2150 in the
  // window less 2000 of the job leaves 150.
  for (auto& e : log)
    if (e["account"] == uid && e["at"].get<double>() >= first && e["at"].get<double>() <= last) ++other;
  other -= job;
  int ok = 0;
  for (auto& r : status["results"]) ok += r["ok"] == true;
  // The mean gap is the minimum plus the midpoint of the jitter range: a minimum of 1.0 with
  // jitter 0 to 0.5 would give 1.25 s, so 2000 requests could not be expected under 2500 s.
  double gap = o.session.min_gap + (o.session.jitter.first + o.session.jitter.second) / 2;
  double floor = job * gap, floor_all = (job + other) * gap;
  std::printf("bulk off: %d lots over %d categories, %d ok (status keeps the last %zu), %.1f s\n", n, cats, ok,
              status["results"].size(), elapsed);
  std::printf("requests: %zu of the job (%.2f per lot), %zu others of the account meanwhile (worker)\n", job,
              job / static_cast<double>(n), other);
  std::printf("floor: job requests x mean gap %.3f s = %.1f s (%.1f%% above); all the account's requests = %.1f s "
              "(%+.1f%%)\n",
              gap, floor, (elapsed / floor - 1) * 100, floor_all, (elapsed / floor_all - 1) * 100);
  std::printf("closest two request starts of the account %.3f s (floor %.3f s)\n", closest, o.session.min_gap);
  std::printf("RSS: before %.1f MB, peak during the job %.1f MB; CPU %.2f s (%.2f ms per lot)\n", rss0, peak, cpu,
              cpu / n * 1000);
  std::filesystem::remove_all(dir);
  return 0;
}
