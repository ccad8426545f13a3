// Windows shows a desktop notification as the balloon of a notification-area icon, so notifications need the tray
// icon of the open desktop. The desktop hands its icon here while it exists; the notifier shows through it.
#pragma once
#include <windows.h>

#include <string>

#include "platform/desktop.h"

namespace zf::platform::win {

struct BalloonTarget {
  HWND hwnd = nullptr;  // the icon's window and id, as given to Shell_NotifyIconW
  UINT id = 0;
  HICON icon = nullptr;  // the balloon's picture; null: the system's information icon
  std::wstring title;    // used when a notification has no title of its own
};

// Sets or (with a target whose hwnd is null) clears the icon that shows notifications.
void set_balloon_target(const BalloonTarget& target);

// Shows the notification on the current target; false when there is none or the shell refused it.
bool show_balloon(const Notification& n);

}  // namespace zf::platform::win
