// The main window (window_win.h).
#include "platform/windows/window_win.h"

#include "base/json.h"
#include "platform/windows/wide.h"

namespace zf::platform::win {

namespace {

constexpr int WINDOW_W = 1180, WINDOW_H = 760, WINDOW_MIN_W = 900, WINDOW_MIN_H = 600;

using ScriptDone = wv2::Callback<wv2::ICoreWebView2ExecuteScriptCompletedHandler, HRESULT, LPCWSTR>;

}  // namespace

void MainWindow::show() { hub_.post([this] { _show(); }); }
void MainWindow::hide() { hub_.post([this] { _hide(); }); }
// The view name is captured by value because the caller's string may be gone when the window
// thread runs the task. The tasks hold a bare this, so the window object must outlive what is
// still queued.
void MainWindow::go_to(const std::string& view) { hub_.post([this, view] { _go_to(view); }); }

void MainWindow::open(std::function<void(const std::string&)> done) {
  view_.hwnd = CreateWindowExW(0, CLASS, wide(opt_.title).c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                               WINDOW_W, WINDOW_H, nullptr, nullptr, GetModuleHandleW(nullptr), this);
  if (!view_.hwnd) {
    done(fmt::format("главное окно не создано (ошибка {})", GetLastError()));
    return;
  }
  // The callback keeps its own copy of done, since it may run after open has returned. On success
  // the order is fixed: navigation begins, done("") reports, and only then does the window appear.
  views_.attach(view_, BACKGROUND, [this, done](HRESULT r) {
    if (FAILED(r)) {
      done("веб-вид окна не создан: " + _hr(r));
      return;
    }
    view_.web->Navigate(wide(opt_.url).c_str());
    done("");
    if (!opt_.hidden) _show();
  });
}

// visible_ is cleared here as well because destroying the view does not pass through _hide, and
// other threads read the flag through visible().
void MainWindow::close() {
  WebViews::destroy(view_);
  visible_ = false;
}

void MainWindow::_show() {
  // A show still queued when the program quits must not bring the window back.
  if (!view_.hwnd || hub_.quitting()) return;
  // SW_SHOW would leave a minimized window minimized, so that case needs SW_RESTORE.
  ShowWindow(view_.hwnd, IsIconic(view_.hwnd) ? SW_RESTORE : SW_SHOW);
  _focus(view_.hwnd);
  visible_ = true;
}

void MainWindow::_hide() {
  if (!view_.hwnd) return;
  ShowWindow(view_.hwnd, SW_HIDE);
  visible_ = false;
}

void MainWindow::_go_to(const std::string& view) {
  _show();
  // Before the web view exists the request only shows the window; the view name is dropped, not
  // kept for later.
  if (!view_.web) return;
  // Dumping the name as JSON makes it a quoted, escaped script literal: lots becomes window.__goto
  // && window.__goto("lots"). The replace handler substitutes invalid UTF-8 where the default one
  // would throw, and the && makes the call do nothing while the page has not defined __goto.
  std::string script =
      "window.__goto && window.__goto(" + Json(view).dump(-1, ' ', false, Json::error_handler_t::replace) + ")";
  wv2::with_handler(new ScriptDone([](HRESULT, LPCWSTR) { return S_OK; }),
                    [&](auto* h) { return view_.web->ExecuteScript(wide(script).c_str(), h); });
}

LRESULT CALLBACK MainWindow::proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  MainWindow* self = _owner<MainWindow>(w, msg, lp);
  // Messages sent during CreateWindowExW arrive before view_.hwnd is assigned, so they take the
  // default handling.
  if (!self || self->view_.hwnd != w) return DefWindowProcW(w, msg, wp, lp);
  if (msg == WM_CLOSE) {
    // The close box only sends the program to the tray; the quit destroys the window for real.
    if (self->hub_.quitting()) return DefWindowProcW(w, msg, wp, lp);
    self->_hide();
    log::get("zf.tray")->info("Окно закрыто — программа работает в трее");
    return 0;
  }
  if (msg == WM_GETMINMAXINFO) {
    auto* mm = reinterpret_cast<MINMAXINFO*>(lp);
    mm->ptMinTrackSize = {WINDOW_MIN_W, WINDOW_MIN_H};
    return 0;
  }
  WebViews::on_message(self->view_, msg);
  return DefWindowProcW(w, msg, wp, lp);
}

}  // namespace zf::platform::win
