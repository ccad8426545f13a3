// From an event's publication on the engine's bus to the interface's held /api/events poll answering with it.
// A poll is held open, an event is published after a random pause (so it lands anywhere in the poll's wait), and the
// time from publish to the answer is taken; this repeats ZF_BENCH_EVENTS times (default 200).
//   build/bench/bench/api/bench_events_latency
// Prints the median, p95 and max in milliseconds.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "api/app.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/log.h"
#include "engine/combine.h"
#include "store/journal.h"
#include "store/state.h"
#include "store/store.h"

using namespace zf;
using Steady = std::chrono::steady_clock;

int main() {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("zf-bench-events-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ::setenv("ZF_DATA_DIR", dir.c_str(), 1);
  zf::log::get("zf.engine")->set_level(spdlog::level::warn);
  const char* n_env = std::getenv("ZF_BENCH_EVENTS");
  const int events = std::max(1, n_env && *n_env ? std::atoi(n_env) : 200);

  std::vector<double> ms;
  {
    Store store(dir / "config.json");
    Journal journal(dir / "journal.jsonl");
    State state(dir / "state.json");
    Combine combine(store, nullptr, journal, state, Notifier{}, "http://127.0.0.1:9");
    LocalApp app(combine);
    http::Server server(app.router());
    uint16_t port = server.start();
    http::ClientOptions co;
    co.timeout = 40;
    http::Client client(co);
    const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/api/events?since=";

    std::mt19937 rng(7);
    // Longer than the old check interval, so the publication falls anywhere within it.
    std::uniform_int_distribution<int> pause_ms(20, 620);
    int64_t since = journal.last_seq();
    for (int i = 0; i < events; ++i) {
      std::atomic<int64_t> published_ns{0};
      int pause = pause_ms(rng);
      std::thread publisher([&, pause, i] {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        published_ns = Steady::now().time_since_epoch().count();
        combine.events().publish(Event::line("info", "замер " + std::to_string(i)));
      });
      auto res = client.send(http::ClientRequest::get(base + std::to_string(since), {{"X-ZF-Token", app.token()}}));
      auto answered = Steady::now().time_since_epoch().count();
      publisher.join();
      Json body = json::parse(res.body).value_or(Json::object());
      if (res.status != 200 || !body.contains("items") || body["items"].empty()) {
        std::fprintf(stderr, "poll %d answered %d without the event\n", i, res.status);
        return 1;
      }
      since = body["items"].back()["seq"].get<int64_t>();
      ms.push_back(static_cast<double>(answered - published_ns.load()) / 1e6);
    }
    server.stop();
  }
  fs::remove_all(dir);

  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * (ms.size() - 1) + 0.5))]; };
  std::printf("events %zu  publish->answer ms: median %.2f  p95 %.2f  max %.2f\n", ms.size(), at(0.5), at(0.95),
              ms.back());
  return 0;
}
