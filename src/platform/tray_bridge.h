// The menu page's seven actions (tray_status, tray_open, tray_goto, tray_raise, tray_quit, tray_close, tray_fit),
// shared by every desktop. The desktop brings what is its own: how the page's call arrives and its answer goes back,
// hiding and fitting the menu window, and running the slow actions off its window thread.
#pragma once
#include <functional>
#include <string>

#include "base/json.h"
#include "platform/desktop.h"

namespace zf::platform {

// A call from the page: {"name": ..., "args": [...]}; anything malformed is a call without a name.
struct TrayCall {
  std::string name;
  Json args = Json::array();
};

TrayCall parse_tray_call(const Json& message);

// The status and the raise may take a while (the combine's snapshot, every worker): they run off the window thread.
bool tray_call_is_slow(const std::string& name);

// The answer of a slow call; a failing callback is logged and answered as an empty status or no categories.
Json answer_slow_tray_call(const std::string& name, const TrayCallbacks& cb);

// The answer of any other call, made on the window thread: ok true, or ok false for an unknown call or a fit that
// could not be done.
Json answer_tray_call(const TrayCall& call, const TrayCallbacks& cb, const std::function<void()>& hide_menu,
                      const std::function<bool(double page_height)>& fit);

}  // namespace zf::platform
