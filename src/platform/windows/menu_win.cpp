// The tray's menu window and its bridge (menu_win.h).
#include "platform/windows/menu_win.h"

#include <chrono>
#include <cmath>
#include <optional>

#include "platform/tray_bridge.h"
#include "platform/windows/wide.h"

namespace zf::platform::win {

namespace {

constexpr UINT MENU_FOCUS_DELAY_MS = 120;
constexpr UINT_PTR FOCUS_TIMER = 1;  // on the host window

// The menu page's bridge: the seven actions, each a promise of the native side's JSON answer, matched by a call
// number. Only the menu window's web view gets this script and answers these messages.
constexpr const wchar_t* BRIDGE_SCRIPT = LR"JS(
(() => {
  const wv = window.chrome && window.chrome.webview;
  if (!wv) return;
  let seq = 0;
  const waiting = new Map();
  wv.addEventListener('message', (e) => {
    const m = e.data;
    if (!m || !waiting.has(m.id)) return;
    const resolve = waiting.get(m.id);
    waiting.delete(m.id);
    resolve(m.result);
  });
  const post = (name, args) => new Promise((resolve) => {
    const id = ++seq;
    waiting.set(id, resolve);
    wv.postMessage({id, name, args});
  });
  const api = {};
  for (const n of ['tray_status', 'tray_open', 'tray_goto', 'tray_raise', 'tray_quit', 'tray_close', 'tray_fit'])
    api[n] = (...args) => post(n, args);
  window.zfTray = Object.freeze(api);
})();
)JS";

using ScriptAdded = wv2::Callback<wv2::ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT, LPCWSTR>;
using MessageIn = wv2::Callback<wv2::ICoreWebView2WebMessageReceivedEventHandler, wv2::ICoreWebView2*,
                                wv2::ICoreWebView2WebMessageReceivedEventArgs*>;

double _now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string _narrow(const wchar_t* s) {
  if (!s) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
  return out;
}

// Takes a string the runtime allocated.
std::string _take(LPWSTR s) {
  std::string out = _narrow(s);
  if (s) CoTaskMemFree(s);
  return out;
}

// "scheme://host:port" of an address.
std::string _origin(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  return url.substr(0, url.find('/', scheme + 3));
}

}  // namespace

void TrayMenu::toggle() {
  switch (state_.click(_now())) {
    case MenuState::Click::ignore: return;
    case MenuState::Click::hide: _hide(); return;
    case MenuState::Click::show: _show(); return;
  }
}

void TrayMenu::end() {
  if (host_) KillTimer(host_, FOCUS_TIMER);
  close();
}

bool TrayMenu::on_host_message(UINT msg, WPARAM wp) {
  if (msg != WM_TIMER || wp != FOCUS_TIMER) return false;
  KillTimer(host_, FOCUS_TIMER);
  if (view_.hwnd && state_.open()) {
    _focus(view_.hwnd);
    if (view_.ctl) view_.ctl->MoveFocus(wv2::MOVE_FOCUS_PROGRAMMATIC);
  }
  return true;
}

void TrayMenu::_hide() {
  // Marked before hiding, as hiding deactivates the window, which comes back here; and again once it is hidden, as
  // that may take a while (a system without a window manager waits for the window to go), and the grace starts
  // when the menu is gone.
  state_.hidden(_now());
  if (!view_.hwnd) return;
  ShowWindow(view_.hwnd, SW_HIDE);
  state_.hidden(_now());
}

void TrayMenu::_failed(const std::string& problem) {
  log::get("zf.tray")->warn("Меню трея не показалось: {}", problem);
  close();
  if (state_.open()) state_.hidden(_now());
  if (cb_.open) cb_.open();
}

void TrayMenu::_show() {
  MenuPlace at = _place();
  if (!view_.hwnd) {
    if (!views_.has_environment()) {
      _failed("нет веб-вида");
      return;
    }
    view_.hwnd = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, CLASS, wide(opt_.title).c_str(), WS_POPUP, at.x,
                                 at.y, TRAY_W, TRAY_H, host_, nullptr, GetModuleHandleW(nullptr), this);
    if (!view_.hwnd) {
      _failed(fmt::format("окно не создано (ошибка {})", GetLastError()));
      return;
    }
    views_.attach(view_, BACKGROUND, [this](HRESULT r) {
      if (FAILED(r)) {
        _failed("веб-вид не создан: " + _hr(r));
        return;
      }
      _wire_bridge();
    });
  }
  SetWindowPos(view_.hwnd, HWND_TOPMOST, at.x, at.y, TRAY_W, TRAY_H, SWP_SHOWWINDOW);
  state_.shown(at);
  SetTimer(host_, FOCUS_TIMER, MENU_FOCUS_DELAY_MS, nullptr);
}

MenuPlace TrayMenu::_place() {
  std::optional<Point> cursor, screen;
  std::optional<Area> area;
  POINT p{};
  if (GetCursorPos(&p)) {
    cursor = Point{p.x, p.y};
    MONITORINFO mi{};
    mi.cbSize = sizeof(mi);
    if (HMONITOR m = MonitorFromPoint(p, MONITOR_DEFAULTTONEAREST); m && GetMonitorInfoW(m, &mi))
      area = Area{mi.rcWork.left, mi.rcWork.top, mi.rcWork.right, mi.rcWork.bottom};
  }
  int w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
  if (w > 0 && h > 0) screen = Point{w, h};
  return menu_xy(cursor, area, screen);
}

// The bridge script goes in before the page is loaded, so the page finds window.zfTray from its first line.
void TrayMenu::_wire_bridge() {
  wv2::EventRegistrationToken token{};
  wv2::with_handler(new MessageIn([this](wv2::ICoreWebView2*, wv2::ICoreWebView2WebMessageReceivedEventArgs* args) {
                      LPWSTR source = nullptr, json = nullptr;
                      if (args) {
                        args->get_Source(&source);
                        args->get_WebMessageAsJson(&json);
                      }
                      std::string from = _take(source), text = _take(json);
                      if (!text.empty()) _on_bridge(from, text);
                      return S_OK;
                    }),
                    [&](auto* h) { return view_.web->add_WebMessageReceived(h, &token); });
  HRESULT hr = wv2::with_handler(new ScriptAdded([this](HRESULT, LPCWSTR) {
                                   if (view_.web) view_.web->Navigate(wide(opt_.tray_url).c_str());
                                   return S_OK;
                                 }),
                                 [&](auto* h) { return view_.web->AddScriptToExecuteOnDocumentCreated(BRIDGE_SCRIPT, h); });
  if (FAILED(hr)) _failed("мост страницы не подключён: " + _hr(hr));
}

void TrayMenu::_reply(const Json& id, const Json& answer) {
  if (!view_.web) return;
  Json msg = {{"id", id}, {"result", answer}};
  view_.web->PostWebMessageAsJson(wide(msg.dump(-1, ' ', false, Json::error_handler_t::replace)).c_str());
}

// The menu page's seven actions (platform/tray_bridge.h); a message from any page but the menu's own origin gets
// nothing. The slow ones answer from another thread through the window thread.
void TrayMenu::_on_bridge(const std::string& source, const std::string& text) {
  if (_origin(source) != _origin(opt_.tray_url)) {
    log::get("zf.tray")->warn("трей: сообщение чужой страницы отклонено: {}", _origin(source));
    return;
  }
  Json message = json::parse(text).value_or(Json::object());
  Json id = message.is_object() && message.contains("id") ? message["id"] : Json();
  TrayCall call = parse_tray_call(message);
  if (tray_call_is_slow(call.name)) {
    hub_.off_thread([this, name = call.name, id] {
      Json answer = answer_slow_tray_call(name, cb_);
      hub_.post([this, id, answer] { _reply(id, answer); });
    });
    return;
  }
  _reply(id, answer_tray_call(call, cb_, [this] { _hide(); }, [this](double h) { return _fit(h); }));
}

bool TrayMenu::_fit(double page_height) {
  auto place = state_.place();
  if (!view_.hwnd || !state_.open() || !place || !std::isfinite(page_height)) return false;
  int h = menu_fit_height(page_height);
  return SetWindowPos(view_.hwnd, nullptr, place->x, menu_top(place->y, h, place->upwards), TRAY_W, h,
                      SWP_NOZORDER | SWP_NOACTIVATE) != FALSE;
}

LRESULT CALLBACK TrayMenu::proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  TrayMenu* self = _owner<TrayMenu>(w, msg, lp);
  if (!self || self->view_.hwnd != w) return DefWindowProcW(w, msg, wp, lp);
  if (msg == WM_CLOSE) {
    if (self->hub_.quitting()) return DefWindowProcW(w, msg, wp, lp);
    self->_hide();
    return 0;
  }
  // The menu closes when it loses the focus, like a menu; the click on the icon that took the focus away is then
  // within the grace and does not reopen it.
  if (msg == WM_ACTIVATE && LOWORD(wp) == WA_INACTIVE && self->state_.open()) {
    self->_hide();
    return 0;
  }
  WebViews::on_message(self->view_, msg);
  return DefWindowProcW(w, msg, wp, lp);
}

}  // namespace zf::platform::win
