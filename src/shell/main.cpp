// Program entry: data directory, log, stores; runs until SIGINT/SIGTERM.
#include <signal.h>

#include <cstring>
#include <iostream>
#include <string>

#include "base/app.h"
#include "base/log.h"
#include "store/journal.h"
#include "store/paths.h"
#include "store/state.h"
#include "store/store.h"

namespace {

struct Options {
  bool browser = false, autostart = false, debug = false;
};

bool parse_args(int argc, char** argv, Options& opt) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--browser") opt.browser = true;
    else if (a == "--autostart") opt.autostart = true;
    else if (a == "--debug") opt.debug = true;
    else if (a == "--help" || a == "-h") return false;
    else {
      std::cerr << "unknown switch: " << a << "\n";
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!parse_args(argc, argv, opt)) {
    std::cerr << "usage: zelvar-funpay [--browser] [--autostart] [--debug]\n";
    return 2;
  }
  // Block the quit signals before any thread starts so only the main thread takes them.
  sigset_t quit_signals;
  sigemptyset(&quit_signals);
  sigaddset(&quit_signals, SIGINT);
  sigaddset(&quit_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &quit_signals, nullptr);

  try {
    zf::paths::ensure_dirs();
  } catch (const std::exception& e) {
    std::cerr << "cannot create the data directory " << zf::paths::data_dir() << ": " << e.what() << "\n";
    return 1;
  }
  zf::log::init(zf::paths::log_file(), opt.debug);
  auto lg = zf::log::get("zf.app");
  lg->info("{} {} запущен, данные: {}", zf::APP_NAME, zf::APP_VERSION, zf::paths::data_dir().string());

  zf::Store store;
  zf::Journal journal;
  zf::State state;
  lg->info("Настройки, журнал и состояние загружены: {} аккаунт(ов), журнал до №{}", store.accounts().size(),
           journal.last_seq());

  int sig = 0;
  sigwait(&quit_signals, &sig);
  lg->info("Получен сигнал {}, выход", strsignal(sig));
  return 0;
}
