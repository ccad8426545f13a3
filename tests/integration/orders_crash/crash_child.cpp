// The engine as the crash test runs it: stores in the given data folder, one Combine on a 100x clock against the
// given marketplace, no hub, started and left running until a signal kills it.
//   orders_crash_child <data dir> <marketplace base>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "engine/combine.h"
#include "engine/options.h"
#include "platform/secret.h"
#include "store/journal.h"
#include "store/secrets.h"
#include "store/state.h"
#include "store/store.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <data dir> <marketplace base>\n", argv[0]);
    return 2;
  }
  // A test that dies must not leave us polling a marketplace that is gone.
  pid_t parent = getppid();
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) return 3;

  std::filesystem::path dir = argv[1];
  ::setenv("ZF_DATA_DIR", dir.c_str(), 1);
  // The test sealed the account key with a key file inside the data folder.
  zf::secrets::set_box(zf::platform::make_secret_box(dir / "keys" / "master.key", false));

  zf::Store store(dir / "config.json");
  zf::Journal journal(dir / "journal.jsonl");
  zf::State state(dir / "state.json");

  zf::EngineOptions o;
  o.clock = std::make_shared<zf::ScaledClock>(100);
  o.time_scale = 100;
  o.session.min_gap = 0;
  o.session.jitter = {0, 0};
  o.session.timeout = 5;

  zf::Combine combine(store, nullptr, journal, state, {}, argv[2], o);
  combine.start();
  std::fprintf(stderr, "child %d started\n", static_cast<int>(getpid()));
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
