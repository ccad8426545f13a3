// The local API as the program serves it, with 4 running accounts against an in-process sandbox and a 500-item
// pending queue. Prints "<port> <token> <journal seq>" once serving; ends on SIGTERM/SIGINT or when stdin closes.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <thread>

#include "api/app.h"
#include "base/log.h"
#include "base/http/server.h"
#include "engine/combine.h"
#include "engine/worker.h"
#include "hub/client.h"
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
  HubClient hub([] { return std::string(sandbox::HubSim::DEFAULT_TOKEN); }, sb.base());
  hub.load_manifest();
  Combine combine(store, &hub, journal, state, Notifier{}, sb.base());

  std::vector<std::string> ids;
  ids.push_back(store.add_account("Main", seller["golden_key"].get<std::string>())["id"]);
  for (int i = 1; i < 4; ++i) {
    Json acc = sb.market().add_account({{"name", "Продавец " + std::to_string(i)}});
    ids.push_back(store.add_account("Seller " + std::to_string(i), acc["golden_key"].get<std::string>())["id"]);
  }
  for (int i = 0; i < 500; ++i) {
    Json order = {{"id", "BENCH" + std::to_string(100 + i)}, {"buyer", "buyer" + std::to_string(i)},
                  {"title", "Лот для замера очереди №" + std::to_string(i)}, {"price", 100 + i}};
    combine.add_pending(ids[i % 4], order, std::nullopt, "нет товара для лота", /*quiet=*/true);
  }
  combine.start();
  for (int i = 0; i < 300; ++i) {
    int running = 0;
    for (auto& w : combine.workers()) running += w->status() == "running";
    if (running == 4) break;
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
