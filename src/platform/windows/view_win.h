// The web views of the desktop's windows: the WebView2 environment made from the installed runtime, a view attached
// to a window that exists, and what a window does for its view. Window thread only.
#pragma once
#include <windows.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/windows/desktop_common_win.h"
#include "platform/windows/webview2.h"
#include "platform/windows/webview2_runtime.h"

namespace zf::platform::win {

// What the seller reads in the window's place when no runtime is installed.
inline const std::string NO_RUNTIME = std::string("не установлен ") + wv2::RUNTIME_NAME;

// A window with its web view.
struct View {
  HWND hwnd = nullptr;
  wv2::Com<wv2::ICoreWebView2Controller> ctl;
  wv2::Com<wv2::ICoreWebView2> web;
};

class WebViews {
 public:
  using EnvironmentDone = std::function<void(HRESULT, wv2::ICoreWebView2Environment*)>;

  // debug: developer tools in every view.
  WebViews(Hub& hub, bool debug) : hub_(hub), debug_(debug) {}

  // Loads the runtime and asks it for the environment, which done gets later on this thread; the problem when that
  // cannot even begin (NO_RUNTIME without an installed runtime), else empty.
  std::string create_environment(const std::filesystem::path& storage_dir, EnvironmentDone done);
  void set_environment(wv2::ICoreWebView2Environment* env) { env_ = wv2::Com<wv2::ICoreWebView2Environment>(env); }
  bool has_environment() const { return static_cast<bool>(env_); }
  // At the window thread's end.
  void release() { env_.reset(); }

  // Makes the web view of a window that exists; done(S_OK) once it is in place, done(error) when it cannot be.
  void attach(View& v, COLORREF background, std::function<void(HRESULT)> done);

  // No web view after all: one the runtime is still making is closed when it comes.
  void abandon() { abandoned_ = true; }
  bool abandoned() const { return abandoned_; }

  static void destroy(View& v);
  // What the main and the menu window share: the web view fills the window and takes the focus with it.
  static bool on_message(View& v, UINT msg);

 private:
  Hub& hub_;
  bool debug_ = false;
  bool abandoned_ = false;
  HMODULE runtime_ = nullptr;  // stays loaded: the runtime calls back into it
  wv2::Com<wv2::ICoreWebView2Environment> env_;
};

}  // namespace zf::platform::win
