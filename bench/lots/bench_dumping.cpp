// Price dumping over R rules in C categories of one account for one engine hour, run by a Combine against a
// zf-sandbox in another process, with the engine clock and the pacing scaled alike. Reports the public page reads per
// category (at most one per PAGE_TTL is the aim), the price changes, the closest two request starts against the
// pacing floor, and RSS and CPU.
//   bench_dumping SANDBOX_BASE [rules=200] [categories=20] [scale=60]
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "bench/sandbox_bench.h"
#include "engine/combine.h"
#include "engine/dumping.h"
#include "engine/worker.h"
#include "store/journal.h"
#include "store/state.h"
#include "store/store.h"

using namespace zf;

using bench::cpu_seconds;
using bench::post;
using bench::rss_mb;

// Sets up rivals, lots and rules first, lets dumping run for 3600 / scale real seconds, then works
// out the figures from the request log. The number of categories must be at least 1, as i % cats
// picks the node, and scale must be above 0 because the pacing and the run time are divided by it.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_dumping SANDBOX_BASE [rules] [categories] [scale]\n");
    return 2;
  }
  std::string base = argv[1];
  int rules = argc > 2 ? std::atoi(argv[2]) : 200;
  int cats = argc > 3 ? std::atoi(argv[3]) : 20;
  double scale = argc > 4 ? std::atof(argv[4]) : 60;

  auto dir = bench::data_dir("dumping");

  http::Client control;
  for (auto& node : bench::add_categories(control, base, cats)) {
    // Five rivals per category ask 150, 160, 170, 180 and 190. These lie inside the 100 to 400
    // limits of the rules and below the 300 the seller's lots start at, so each lot begins above
    // its rivals.
    for (int k = 0; k < 5; ++k)
      post(control, base + "/_control/offers",
           {{"node_id", node}, {"seller", "Rival" + std::to_string(k)}, {"price", 150 + 10 * k}, {"title", "Ключ"}});
  }
  std::string key = "benchkeydumping0abcdefghijklmnopqrstuv";
  auto acc = post(control, base + "/_control/accounts", {{"name", "DumpSeller"}, {"golden_key", key}});
  int64_t uid = acc["user_id"];
  Store store(dir / "config.json");
  std::string aid = store.add_account("DumpSeller", key)["id"];
  Json list = Json::array();
  for (int i = 0; i < rules; ++i) {
    // With the defaults, 200 rules over 20 categories put 10 rules on each node, so the read
    // counts show whether rules of one category share a page read.
    std::string node = std::to_string(7000 + i % cats);
    auto lot = post(control, base + "/_control/lots",
                    {{"seller", uid}, {"node_id", node}, {"title", "Ключ " + std::to_string(i)}, {"price", 300}});
    list.push_back(clean_dumping_rule({{"account", aid}, {"node", node}, {"offer", lot["offer_id"]},
                                       {"min_price", 100}, {"max_price", 400}, {"interval_min", 5}}));
  }
  store.set("dumping_rules", list);
  store.set("dumping_on", true);
  Journal journal(dir / "journal.jsonl");
  State state(dir / "state.json");
  EngineOptions o;
  // Clock, time scale and pacing must change by the same factor, or an engine hour would hold a
  // different number of request slots. At scale 60 a gap of 1.2 s becomes 0.02 real seconds, which
  // is still 1.2 engine seconds.
  o.clock = std::make_shared<ScaledClock>(scale);
  o.time_scale = scale;
  o.session.min_gap /= scale;
  o.session.jitter = {o.session.jitter.first / scale, o.session.jitter.second / scale};

  double rss0 = rss_mb(), peak = 0;
  int64_t since = 0;
  double cpu = 0, elapsed = 0;
  {
    Combine combine(store, nullptr, journal, state, {}, base, o);
    combine.start(aid);
    while (!combine.worker(aid) || combine.worker(aid)->status() != "running")
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Marks the log position after the worker's start-up, so only requests from here on are
    // counted.
    since = bench::request_log(control, base, 0).value("last", int64_t{0});
    double cpu0 = cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    combine.dumping().start();
    // At scale 60 this lasts 60 real seconds, and each half-second sleep is 30 engine seconds, so
    // the run can go over the hour by about that much.
    while (std::chrono::steady_clock::now() - t0 < std::chrono::duration<double>(3600 / scale)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      peak = std::max(peak, rss_mb());
    }
    combine.dumping().stop();
    // Read after stop() returns, so the time stopping takes is part of the elapsed figure.
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu = cpu_seconds() - cpu0;
    combine.stop();
  }
  Json log = bench::request_log(control, base, since)["items"];
  std::map<std::string, std::vector<double>> reads;  // node → page read times (engine seconds)
  size_t saves = 0, total = 0;
  double closest = 1e9, prev = -1;
  for (auto& e : log) {
    if (e["account"] != uid) continue;
    ++total;
    std::string path = e["path"];
    double at = e["at"];
    // Left in real seconds, because it is printed beside min_gap, which was already divided by the
    // scale.
    if (prev >= 0) closest = std::min(closest, at - prev);
    prev = at;
    if (path.rfind("/lots/offerSave", 0) == 0) ++saves;
    // Keeps category pages only: "/lots/7003/" passes, while "/lots/offerSave" has no closing
    // slash. The node is what lies between the 6-character prefix and the last slash, here
    // substr(6, 4) = "7003". The size test keeps a bare "/lots/" out, for which size() - 7 would
    // wrap around.
    if (path.rfind("/lots/", 0) == 0 && path.size() > 6 && path.back() == '/' && path.find("trade") == std::string::npos)
      reads[path.substr(6, path.size() - 7)].push_back(at * scale);
  }
  size_t max_per_minute = 0, all_reads = 0;
  for (auto& [node, at] : reads) {
    all_reads += at.size();
    // Opens a 60-second window at each read and counts the reads inside it: reads at 0, 30, 59 and
    // 61 give 3 for the window opened at 0. The inner loop stops at the first read outside, so it
    // relies on the log being in time order.
    for (size_t i = 0; i < at.size(); ++i) {
      size_t n = 0;
      for (size_t j = i; j < at.size() && at[j] - at[i] < 60; ++j) ++n;
      max_per_minute = std::max(max_per_minute, n);
    }
  }
  std::printf("dumping: %d rules over %d categories, one engine hour in %.0f s (scale %.0f)\n", rules, cats, elapsed,
              scale);
  // The average divides by the requested number of categories, so one that was never read lowers
  // it.
  std::printf("public page reads: %zu, %.1f per category per engine hour, at most %zu of one category within an engine "
              "minute\n",
              all_reads, all_reads / static_cast<double>(cats), max_per_minute);
  std::printf("price saves: %zu; account requests: %zu; closest two starts %.4f s (pacing floor %.4f s)\n", saves, total,
              closest, o.session.min_gap);
  std::printf("RSS: before %.1f MB, peak %.1f MB; CPU %.2f s\n", rss0, peak, cpu);
  std::filesystem::remove_all(dir);
  return 0;
}
