/*
 * Takes the program from startup to its steady state, then keeps reporting to the hub. run_boot
 * works through the context's hooks and services in a fixed order, and run_pulse is meant to
 * follow it, so the first heartbeat comes one full period after the boot. The version check reads
 * the hub client after the manifest attempt, whether or not that attempt succeeded.
 */
#include "shell/boot.h"

#include <fmt/format.h>

#include <chrono>

#include "base/version.h"
#include "base/log.h"
#include "hub/hub_client.h"
#include "shell/quit.h"
#include "store/journal.h"

namespace zf::shell {

void run_boot(BootContext& ctx) {
  auto lg = log::get("zf.app");
  if (ctx.hooks.report_failed_apply) {
    try {
      std::string text = ctx.hooks.report_failed_apply();
      if (!text.empty() && ctx.notify) ctx.notify("Обновление", text, true);
    } catch (const std::exception& e) {
      lg->warn("Отчёт об обновлении не прочитан: {}", e.what());
    }
  }
  try {
    ctx.hub.load_manifest();
  } catch (const std::exception& e) {
    lg->warn("Манифест не загружен: {}", e.what());
  }
  if (ctx.hooks.start_remote) ctx.hooks.start_remote();
  if (ctx.hooks.start_dumping) ctx.hooks.start_dumping();

  Json block = ctx.hub.client_block();
  // The default is false, so a block without this flag takes the branch that starts the accounts.
  if (json::flag(block, "force_update", false)) {
    ctx.journal.add("error", fmt::format("Версия {} устарела, минимальная {} — нужно обновление",
                                         json::str(block, "current"), json::str(block, "min_supported")));
    if (ctx.show_window) ctx.show_window();
  } else {
    if (json::flag(block, "update_available", false))
      ctx.journal.add("info", fmt::format("Доступна версия {} — обновиться можно в настройках", json::str(block, "latest")));
    // A quit while the manifest was loading must not leave freshly started workers behind.
    if (!ctx.quit.quitting()) ctx.combine.start();
  }
  ctx.journal.add("info", fmt::format("Комбайн v{} запущен", APP_VERSION));
}

void run_pulse(BootContext& ctx) {
  // Converting after the multiplication keeps fractions of a second: 600 gives 600000 ms, 0.25
  // gives 250 ms. wait_quitting returns early once the quit begins, so a long period doesn't delay
  // the exit.
  auto period = std::chrono::milliseconds(static_cast<int64_t>(ctx.pulse_period * 1000));
  while (!ctx.quit.wait_quitting(period)) ctx.hub.heartbeat(ctx.combine.stats());
}

}  // namespace zf::shell
