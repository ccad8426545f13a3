// The web views of the desktop's windows (view_win.h). WebView2 is the installed Microsoft Edge WebView2 Runtime,
// reached without Microsoft's loader library (webview2_runtime.h).
#include "platform/windows/view_win.h"

#include <system_error>
#include <utility>

#include "platform/windows/wide.h"

namespace zf::platform::win {

namespace fs = std::filesystem;

namespace {

using EnvDone = wv2::Callback<wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                              wv2::ICoreWebView2Environment*>;
using ControllerDone = wv2::Callback<wv2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                                     wv2::ICoreWebView2Controller*>;

}  // namespace

// Finds the runtime, loads its client library, looks up the creating function and calls it, with a
// separate error text for each step. An empty result means only that the request was accepted:
// done may still get a failure.
std::string WebViews::create_environment(const fs::path& storage_dir, EnvironmentDone done) {
  auto runtime = wv2::find_runtime();
  if (!runtime) return NO_RUNTIME;
  // Its own folder first for the libraries it needs, as the runtime expects.
  runtime_ = LoadLibraryExW(runtime->client.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!runtime_)
    return fmt::format("{} {} не загрузился (ошибка {})", wv2::RUNTIME_NAME, narrow(runtime->version),
                       GetLastError());
  auto create = reinterpret_cast<wv2::CreateInternalFn>(
      reinterpret_cast<void*>(GetProcAddress(runtime_, wv2::CREATE_INTERNAL)));
  if (!create)
    return fmt::format("в {} {} нет {}", wv2::RUNTIME_NAME, narrow(runtime->version), wv2::CREATE_INTERNAL);
  std::error_code ec;
  // A failure to create the folder is not reported here; the environment is requested all the
  // same.
  if (!storage_dir.empty()) fs::create_directories(storage_dir, ec);
  std::wstring store = storage_dir.wstring();
  HRESULT hr = wv2::with_handler(
      new EnvDone([done = std::move(done)](HRESULT r, wv2::ICoreWebView2Environment* env) {
        done(r, env);
        return S_OK;
      }),
      [&](auto* h) { return create(true, 0, store.empty() ? nullptr : store.c_str(), nullptr, h); });
  if (FAILED(hr)) return "WebView2 не запустился: " + _hr(hr);
  return "";
}

// Needs set_environment first, since env_ is used unchecked. The handler keeps v by reference, so
// v must outlive the request. target remembers which window was asked for: after destroy v.hwnd is
// null and no longer matches.
void WebViews::attach(View& v, COLORREF background, std::function<void(HRESULT)> done) {
  HWND target = v.hwnd;
  HRESULT hr = wv2::with_handler(
      new ControllerDone([this, &v, target, background, done](HRESULT r, wv2::ICoreWebView2Controller* ctl) {
        // The window may have gone (the quit, a failure) while the runtime worked.
        if (v.hwnd != target || hub_.quitting() || abandoned_) {
          // Nothing has stored this controller yet, so it is closed here, and done is not called
          // on this path.
          if (ctl) ctl->Close();
          return S_OK;
        }
        if (FAILED(r) || !ctl) {
          // A success code without a controller becomes E_POINTER, so done cannot take it for
          // S_OK.
          done(FAILED(r) ? r : E_POINTER);
          return S_OK;
        }
        // The runtime only lends the pointer for the duration of the call; Com adds the reference
        // that keeps it.
        v.ctl = wv2::Com<wv2::ICoreWebView2Controller>(ctl);
        if (FAILED(ctl->get_CoreWebView2(v.web.put())) || !v.web) {
          done(E_NOINTERFACE);
          return S_OK;
        }
        wv2::Com<wv2::ICoreWebView2Settings> s;
        if (SUCCEEDED(v.web->get_Settings(s.put())) && s) {
          s->put_AreDevToolsEnabled(debug_);
          s->put_AreHostObjectsAllowed(FALSE);
        }
        // A runtime without this interface yields an empty pointer and the colour is skipped. 255
        // is full opacity.
        if (auto c2 = v.ctl.as<wv2::ICoreWebView2Controller2>())
          c2->put_DefaultBackgroundColor({255, GetRValue(background), GetGValue(background), GetBValue(background)});
        // The window already has its size and may get no WM_SIZE soon, so the first bounds are set
        // by hand.
        RECT r0;
        GetClientRect(v.hwnd, &r0);
        ctl->put_Bounds(r0);
        ctl->put_IsVisible(TRUE);
        done(S_OK);
        return S_OK;
      }),
      [&](auto* h) { return env_->CreateCoreWebView2Controller(target, h); });
  // The request itself was refused, so the error is passed to done here rather than from the
  // handler.
  if (FAILED(hr)) done(hr);
}

// The controller is closed while its parent window still exists. hwnd is cleared before
// DestroyWindow, so messages sent during destruction find neither a window nor a controller in v,
// and a second call does nothing.
void WebViews::destroy(View& v) {
  if (v.ctl) v.ctl->Close();
  v.web.reset();
  v.ctl.reset();
  if (HWND w = std::exchange(v.hwnd, nullptr)) DestroyWindow(w);
}

// Returns true for the messages it covers even before a controller exists; they then have no
// effect on the view.
bool WebViews::on_message(View& v, UINT msg) {
  switch (msg) {
    case WM_SIZE:
      if (v.ctl) {
        RECT r;
        GetClientRect(v.hwnd, &r);
        v.ctl->put_Bounds(r);
      }
      return true;
    case WM_MOVE:
      // The runtime does not see the parent move, and needs this to place popups such as drop-down
      // lists correctly.
      if (v.ctl) v.ctl->NotifyParentWindowPositionChanged();
      return true;
    case WM_SETFOCUS:
      if (v.ctl) v.ctl->MoveFocus(wv2::MOVE_FOCUS_PROGRAMMATIC);
      return true;
    default:
      return false;
  }
}

}  // namespace zf::platform::win
