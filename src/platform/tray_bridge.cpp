/*
 * Turns a JSON message from the menu page into a named call and builds the JSON answer to it. The
 * names fall into two groups: tray_call_is_slow picks the two that answer_slow_tray_call handles,
 * and answer_tray_call handles the rest. A name handed to the other group's function gets ok
 * false.
 */
#include "platform/tray_bridge.h"

#include <cmath>
#include <exception>

#include "base/log.h"

namespace zf::platform {

TrayCall parse_tray_call(const Json& message) {
  TrayCall c;
  if (!message.is_object()) return c;
  c.name = json::str(message, "name");
  // Args of another type leave the default empty array, so the handlers need only check for empty
  // before indexing.
  if (message.contains("args") && message["args"].is_array()) c.args = message["args"];
  return c;
}

bool tray_call_is_slow(const std::string& name) { return name == "tray_status" || name == "tray_raise"; }

Json answer_slow_tray_call(const std::string& name, const TrayCallbacks& cb) {
  try {
    if (name == "tray_status") return cb.status ? cb.status() : Json::object();
    if (name == "tray_raise") return {{"ok", true}, {"categories", cb.raise ? cb.raise() : 0}};
  } catch (const std::exception& e) {
    log::get("zf.tray")->warn("трей: {} не удалось: {}", name, e.what());
    if (name == "tray_raise") return {{"ok", true}, {"categories", 0}};
    return Json::object();
  }
  return {{"ok", false}};
}

Json answer_tray_call(const TrayCall& call, const TrayCallbacks& cb, const std::function<void()>& hide_menu,
                      const std::function<bool(double)>& fit) {
  const std::string& name = call.name;
  const Json& args = call.args;
  bool ok = true;
  if (name == "tray_open") {
    // Hidden first, so the menu goes away even when the callback is unset or throws.
    hide_menu();
    if (cb.open) cb.open();
  } else if (name == "tray_goto") {
    hide_menu();
    std::string view = !args.empty() && args[0].is_string() ? args[0].get<std::string>() : "";
    if (cb.go_to) cb.go_to(view);
  } else if (name == "tray_quit") {
    hide_menu();
    if (cb.quit) cb.quit();
  } else if (name == "tray_close") {
    hide_menu();
  } else if (name == "tray_fit") {
    // A missing or non-numeric height reaches fit as NAN.
    ok = fit(!args.empty() && args[0].is_number() ? args[0].get<double>() : NAN);
  } else {
    ok = false;
  }
  return {{"ok", ok}};
}

}  // namespace zf::platform
