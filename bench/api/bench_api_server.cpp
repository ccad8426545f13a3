// The local API as the program serves it, with running accounts against an in-process sandbox and a 500-item
// pending queue. Prints "<port> <token> <journal seq>" once serving; ends on SIGTERM/SIGINT or when stdin closes.
// ZF_BENCH_ACCOUNTS (default 4) accounts run; ZF_BENCH_LEDGER_ROWS (default 0) sales are booked for each;
// ZF_BENCH_HUB names another hub.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include "api/app.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/http/server.h"
#include "engine/combine.h"
#include "engine/worker.h"
#include "hub/hub_client.h"
#include "platform/secret.h"
#include "sandbox/hub_sim.h"
#include "sandbox/sandbox.h"
#include "store/journal.h"
#include "store/secrets.h"
#include "store/state.h"
#include "store/store.h"

using namespace zf;

int main() {
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGINT);
  sigaddset(&quit, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &quit, nullptr);

  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("zf-bench-api-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ::setenv("ZF_DATA_DIR", dir.c_str(), 1);
  secrets::set_box(platform::make_secret_box(dir / "master.key", false));
  zf::log::get("zf.engine")->set_level(spdlog::level::warn);

  sandbox::HubSim hub_sim;
  sandbox::Sandbox sb;
  sb.mount([&](http::Router& r) { hub_sim.mount(r); });
  sb.start();
  Json seller = sandbox::seed_demo(sb.market());

  Store store(dir / "config.json");
  Journal journal(dir / "journal.jsonl");
  State state(dir / "state.json");
  store.set("session_token", sandbox::HubSim::DEFAULT_TOKEN);
  // ZF_BENCH_HUB: a hub in another process (a zf-sandbox), so what this process holds is the program's side alone.
  const char* hub_base = std::getenv("ZF_BENCH_HUB");
  HubClient hub([] { return std::string(sandbox::HubSim::DEFAULT_TOKEN); },
                hub_base && *hub_base ? std::string(hub_base) : sb.base());
  hub.load_manifest();
  Combine combine(store, &hub, journal, state, Notifier{}, sb.base());

  auto env_int = [](const char* name, int def) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : def;
  };
  const int accounts = std::max(1, env_int("ZF_BENCH_ACCOUNTS", 4));
  const int rows = std::max(0, env_int("ZF_BENCH_LEDGER_ROWS", 0));
  std::vector<std::string> ids;
  ids.push_back(store.add_account("Main", seller["golden_key"].get<std::string>())["id"]);
  for (int i = 1; i < accounts; ++i) {
    Json acc = sb.market().add_account({{"name", "Продавец " + std::to_string(i)}});
    ids.push_back(store.add_account("Seller " + std::to_string(i), acc["golden_key"].get<std::string>())["id"]);
  }
  for (int i = 0; i < 500; ++i) {
    Json order = {{"id", "BENCH" + std::to_string(100 + i)}, {"buyer", "buyer" + std::to_string(i)},
                  {"title", "Лот для замера очереди №" + std::to_string(i)}, {"price", 100 + i}};
    combine.add_pending(ids[i % ids.size()], order, std::nullopt, "нет товара для лота", /*quiet=*/true);
  }
  if (rows > 0) {
    // A year of sales per account, a tenth of them refunds, in roubles, dollars and euros: written in one go.
    Json books = Json::object();
    double now = wall_now();
    const char* currencies[] = {"₽", "₽", "₽", "$", "€"};
    for (auto& id : ids) {
      Json book = Json::object();
      for (int r = 0; r < rows; ++r)
        json::append_unique(book, "L" + std::to_string(r),
                            {{"t", now - (r % 365) * 86400.0 - r % 3600}, {"price", 50 + r % 950},
                             {"cur", currencies[r % 5]}, {"title", "Лот №" + std::to_string(r % 300)},
                             {"buyer", "buyer" + std::to_string(r % 4000)},
                             {"status", r % 10 == 0 ? "Возврат" : "Закрыт"}});
      books["ledger:" + id] = std::move(book);
    }
    state.update(books);
  }
  combine.start();
  for (int i = 0; i < 300; ++i) {
    int running = 0;
    for (auto& w : combine.workers()) running += w->status() == "running";
    if (running == static_cast<int>(ids.size())) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  LocalApp app(combine);
  http::Server server(app.router());
  uint16_t port = server.start();
  std::cout << port << " " << app.token() << " " << journal.last_seq() << std::endl;

  std::thread stdin_watch([] {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    ::kill(::getpid(), SIGTERM);
  });
  stdin_watch.detach();
  int sig = 0;
  sigwait(&quit, &sig);
  server.stop();
  combine.stop();
  fs::remove_all(dir);
  std::_Exit(0);
}
