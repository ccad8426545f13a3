// zf-sandbox: the simulated marketplace as a program, for demos and manual rehearsal.
//   zf-sandbox [--port N] [--demo]
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "sandbox/sandbox.h"
#if __has_include("sandbox/hub_sim.h")
#include "sandbox/hub_sim.h"
// Set only when the hub header exists, so the program also builds without the hub.
#define ZF_SANDBOX_HUB 1
#endif

namespace {
// A signal handler may portably write only this kind of variable, so it sets the flag and leaves
// the shutdown to main.
volatile std::sig_atomic_t g_stop = 0;
void _on_signal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  bool demo = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // A "--port" with no number after it falls through to the usage text.
    if (a == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (a == "--demo") {
      demo = true;
    } else {
      std::fprintf(stderr, "usage: zf-sandbox [--port N] [--demo]\n");
      return 2;
    }
  }
  // Must come before the cast to uint16_t, which would turn 70000 into 4464.
  if (port < 0 || port > 65535) {
    std::fprintf(stderr, "zf-sandbox: bad port %d\n", port);
    return 2;
  }
  zf::sandbox::Sandbox sb;
#ifdef ZF_SANDBOX_HUB
  // The hub on the same origin, so one address serves both ZF_FUNPAY and ZF_HUB.
  zf::sandbox::HubSim hub;
  // The routes are mounted before the server starts.
  sb.mount([&hub](zf::http::Router& r) { hub.mount(r); });
#endif
  try {
    sb.start(static_cast<uint16_t>(port));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zf-sandbox: cannot listen on 127.0.0.1:%d: %s\n", port, e.what());
    return 1;
  }
  std::printf("sandbox: %s\n", sb.base().c_str());
#ifdef ZF_SANDBOX_HUB
  std::printf("hub: %s (token %s)\n", sb.base().c_str(), zf::sandbox::HubSim::DEFAULT_TOKEN);
#endif
  if (demo) {
    zf::Json seller = zf::sandbox::seed_demo(sb.market());
    std::printf("golden_key: %s\nuser_id: %lld\n", seller["golden_key"].get<std::string>().c_str(),
                static_cast<long long>(seller["user_id"].get<int64_t>()));
  }
  // Output to a pipe is buffered, and the program now waits, so a script would not see the address
  // or key without this flush.
  std::fflush(stdout);
  std::signal(SIGINT, _on_signal);
  std::signal(SIGTERM, _on_signal);
  while (!g_stop) pause();
  sb.stop();
  return 0;
}
