// The notification-area icon on the desktop's hidden window: its picture, its clicks (the menu window, or without a
// web view the native three-item menu), its return when Explorer restarts, and the balloons the notifier shows
// through it (balloon_win.h). Window thread only.
#pragma once
#include <windows.h>
#include <shellapi.h>

#include <functional>
#include <utility>

#include "platform/desktop.h"
#include "platform/windows/desktop_common_win.h"

namespace zf::platform::win {

class TrayIcon {
 public:
  // toggle_menu: a click while the menu is a window.
  TrayIcon(const DesktopOptions& opt, const TrayCallbacks& cb, Hub& hub, std::function<void()> toggle_menu)
      : opt_(opt), cb_(cb), hub_(hub), toggle_menu_(std::move(toggle_menu)) {}

  // The hidden window that gets the icon's messages.
  void attach(HWND host);
  // The native menu instead of the menu window: no web view.
  void set_native_menu(bool on) { native_menu_ = on; }
  // Makes the icon's picture. big and small are the program's own icons (the balloon's picture, the fallback),
  // which stay the caller's.
  void make(HICON big, HICON small);
  // Puts the icon in the notification area (again, when it was there) and hands it to the notifier.
  void add();
  // Takes it out of the notification area and from the notifier.
  void remove();
  // Destroys the picture.
  void release();

  // The host window's messages that are the icon's: true when msg was one.
  bool on_host_message(UINT msg, LPARAM lp);

 private:
  NOTIFYICONDATAW _icon_data() const;
  void _on_click(UINT mouse);
  void _native_menu();

  const DesktopOptions& opt_;
  const TrayCallbacks& cb_;
  Hub& hub_;
  std::function<void()> toggle_menu_;
  HWND host_ = nullptr;
  UINT taskbar_created_ = 0;
  bool added_ = false, native_menu_ = false;
  const char* image_ = "";
  HICON big_ = nullptr, small_ = nullptr, icon_ = nullptr;
};

}  // namespace zf::platform::win
