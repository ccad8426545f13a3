// Program entry: process preparation (standard streams, data directory, log), then the shell's run.
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "base/log.h"
#include "platform/env.h"
#include "shell/shell.h"
#include "store/paths.h"

namespace {

constexpr const char* WEBVIEW_ARGS =
    "--disable-features=CalculateNativeWinOcclusion,ElasticOverscroll,msWebOOUI,msPdfOOUI "
    "--disable-backgrounding-occluded-windows --disable-renderer-backgrounding "
    "--disable-background-timer-throttling --disable-renderer-accessibility";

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

  auto& env = zf::platform::env();
  env.attach_null_streams();
  env.set_env_default("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", WEBVIEW_ARGS);
  // WebKitGTK reads these once, before any thread of ours starts: without a GPU (no render node, as the desktop
  // decides too) its DMA-buffer renderer and its compositing mode leave the web views black or frozen at their first
  // paint, and the program must show its window on such desktops as it is.
#ifndef _WIN32
  bool render_node = false;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/dev/dri", ec))
    render_node = render_node || e.path().filename().string().starts_with("renderD");
  if (!render_node) {
    env.set_env_default("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
    env.set_env_default("WEBKIT_DISABLE_COMPOSITING_MODE", "1");
  }
#endif
  // Held before any thread starts, so that only the main loop takes the quit requests.
  auto quit_requests = env.hold_quit_requests();

  try {
    zf::paths::ensure_dirs();
  } catch (const std::exception& e) {
    std::cerr << "cannot create the data directory " << zf::paths::data_dir() << ": " << e.what() << "\n";
    return 1;
  }
  zf::log::init(zf::paths::log_file(), opt.debug);

  try {
    zf::shell::Shell shell(opt);
    return shell.run(*quit_requests);
  } catch (const std::exception& e) {
    zf::log::get("zf.app")->critical("Запуск не удался: {}", e.what());
    return 1;
  }
}
