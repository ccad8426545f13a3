// The main window: the interface in a web view. It is the desktop's DesktopWindow: its calls from any thread are
// posted to the window thread, where everything else of it runs.
#pragma once
#include <windows.h>

#include <atomic>
#include <functional>
#include <string>

#include "platform/desktop.h"
#include "platform/windows/desktop_common_win.h"
#include "platform/windows/view_win.h"

namespace zf::platform::win {

class MainWindow final : public DesktopWindow {
 public:
  static constexpr const wchar_t* CLASS = L"ZelvarFunPay.Window";
  static constexpr COLORREF BACKGROUND = RGB(0x08, 0x09, 0x0C);
  // The class's window procedure; the window's creation parameter is its MainWindow.
  static LRESULT CALLBACK proc(HWND w, UINT msg, WPARAM wp, LPARAM lp);

  MainWindow(const DesktopOptions& opt, Hub& hub, WebViews& views) : opt_(opt), hub_(hub), views_(views) {}

  void show() override;
  void hide() override;
  void go_to(const std::string& view) override;
  bool visible() const override { return visible_.load(); }

  // Window thread only, once the views have their environment: makes the window and its view and opens the
  // interface. done("") once the view is in place, before the window shows (unless started hidden); done(problem)
  // when there is no window.
  void open(std::function<void(const std::string&)> done);
  // Destroys the view with its window.
  void close();

 private:
  void _show();
  void _hide();
  void _go_to(const std::string& view);

  const DesktopOptions& opt_;
  Hub& hub_;
  WebViews& views_;
  View view_;  // window thread only
  std::atomic<bool> visible_{false};
};

}  // namespace zf::platform::win
