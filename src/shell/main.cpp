// Program entry: process preparation (standard streams, data directory, log), then the shell's run.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "base/log.h"
#include "shell/shell.h"
#include "store/paths.h"

namespace {

constexpr const char* WEBVIEW_ARGS =
    "--disable-features=CalculateNativeWinOcclusion,ElasticOverscroll,msWebOOUI,msPdfOOUI "
    "--disable-backgrounding-occluded-windows --disable-renderer-backgrounding "
    "--disable-background-timer-throttling --disable-renderer-accessibility";

// A process started without standard streams (from a desktop entry, a service) gets the null device in their place,
// so that writing the log to the console never fails.
void _ensure_std_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    int nd = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (nd >= 0 && nd != fd) {
      dup2(nd, fd);
      close(nd);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      std::cout << "usage: zelvar-funpay [--browser] [--autostart] [--debug]\n";
      return 0;
    }
  }
  zf::shell::Options opt = zf::shell::parse_args(argc, argv);

  _ensure_std_streams();
  setenv("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", WEBVIEW_ARGS, /*overwrite=*/0);
  // Block the quit signals before any thread starts, so that only the main loop takes them.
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

  try {
    zf::shell::Shell shell(opt);
    return shell.run(quit_signals);
  } catch (const std::exception& e) {
    zf::log::get("zf.app")->critical("Запуск не удался: {}", e.what());
    return 1;
  }
}
