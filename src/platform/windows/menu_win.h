// The tray's menu window: a small window beside the tray icon with the menu page (tray.html) in a web view, and the
// page's script bridge to the seven tray actions (platform/tray_bridge.h). Window thread only.
#pragma once
#include <windows.h>

#include "platform/desktop.h"
#include "platform/menu_place.h"
#include "platform/windows/desktop_common_win.h"
#include "platform/windows/view_win.h"

namespace zf::platform::win {

class TrayMenu {
 public:
  static constexpr const wchar_t* CLASS = L"ZelvarFunPay.Menu";
  static constexpr COLORREF BACKGROUND = RGB(0x0B, 0x0D, 0x13);
  // The class's window procedure; the window's creation parameter is its TrayMenu.
  static LRESULT CALLBACK proc(HWND w, UINT msg, WPARAM wp, LPARAM lp);

  TrayMenu(const DesktopOptions& opt, const TrayCallbacks& cb, Hub& hub, WebViews& views)
      : opt_(opt), cb_(cb), hub_(hub), views_(views) {}

  // The hidden window: the menu window's owner, and where its focus timer goes.
  void attach(HWND host) { host_ = host; }
  // A click on the tray: the menu window opens or closes, within the grace rule.
  void toggle();
  // The quit has begun: clicks are ignored from now on.
  void quit() { state_.quit(); }
  // Destroys the window with its view; the next show makes them anew.
  void close() { WebViews::destroy(view_); }
  // At the quit: the focus still to come is dropped too.
  void end();

  // The host window's messages that are the menu's: true when msg was one.
  bool on_host_message(UINT msg, WPARAM wp);

 private:
  void _show();
  void _hide();
  void _failed(const std::string& problem);
  MenuPlace _place();
  void _wire_bridge();
  void _on_bridge(const std::string& source, const std::string& text);
  void _reply(const Json& id, const Json& answer);
  bool _fit(double page_height);

  const DesktopOptions& opt_;
  const TrayCallbacks& cb_;
  Hub& hub_;
  WebViews& views_;
  HWND host_ = nullptr;
  View view_;
  MenuState state_;
};

}  // namespace zf::platform::win
