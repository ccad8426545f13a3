// The Windows desktop: the notification-area icon, the main window and the tray menu window in Microsoft Edge
// WebView2, and the program's identity for notifications.
//
// All window work runs on one thread of its own ("zf-tray"), a COM single-threaded apartment as WebView2 requires:
// the tray icon's hidden window, the main window and the menu window live there, and every call from the program's
// other threads is posted to the hidden window as a job. The main thread keeps waiting for the quit as it does
// without a desktop. WebView2 is the installed Microsoft Edge WebView2 Runtime, reached without Microsoft's loader
// library (webview2_runtime.h). Without it the desktop is the tray with the native three-item menu, the interface
// opens in the browser, and a tray notification names the runtime to install.
#include <windows.h>
#include <shellapi.h>
#include <shobjidl.h>

#include <chrono>
#include <cmath>
#include <future>
#include <list>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/threads.h"
#include "platform/desktop.h"
#include "platform/menu_place.h"
#include "platform/tray_bridge.h"
#include "platform/tray_jobs.h"
#include "platform/windows/balloon_win.h"
#include "platform/windows/image_win.h"
#include "platform/windows/webview2.h"
#include "platform/windows/webview2_runtime.h"
#include "platform/windows/wide.h"

namespace zf::platform {

namespace fs = std::filesystem;

namespace {

constexpr int WINDOW_W = 1180, WINDOW_H = 760, WINDOW_MIN_W = 900, WINDOW_MIN_H = 600;
constexpr COLORREF WINDOW_BACKGROUND = RGB(0x08, 0x09, 0x0C);
constexpr COLORREF MENU_BACKGROUND = RGB(0x0B, 0x0D, 0x13);
constexpr UINT MENU_FOCUS_DELAY_MS = 120;
constexpr UINT WM_TRAY = WM_APP + 1;  // the icon's callback message
constexpr UINT WM_RUN = WM_APP + 2;   // a job posted from another thread; lParam owns a std::function
constexpr UINT TRAY_UID = 1;
constexpr UINT_PTR FOCUS_TIMER = 1;
// How long open_desktop waits for WebView2 to make the main window before it gives up on the web view.
constexpr auto WEBVIEW_WAIT = std::chrono::seconds(30);
constexpr const wchar_t* AUMID = L"Zelvar.FunPay";
constexpr const wchar_t* IDENTITY_BACKGROUND = L"FF1A0B2E";
constexpr const wchar_t* HOST_CLASS = L"ZelvarFunPay.Tray";
constexpr const wchar_t* MAIN_CLASS = L"ZelvarFunPay.Window";
constexpr const wchar_t* MENU_CLASS = L"ZelvarFunPay.Menu";
constexpr const char* TRAY_IMAGE = "zelvar-funpay-tray.png";
enum NativeItem : UINT { ITEM_OPEN = 1, ITEM_RAISE, ITEM_QUIT };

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

using wv2::Com;
using EnvDone = wv2::Callback<wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                              wv2::ICoreWebView2Environment*>;
using ControllerDone = wv2::Callback<wv2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                                     wv2::ICoreWebView2Controller*>;
using ScriptDone = wv2::Callback<wv2::ICoreWebView2ExecuteScriptCompletedHandler, HRESULT, LPCWSTR>;
using ScriptAdded = wv2::Callback<wv2::ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT, LPCWSTR>;
using MessageIn = wv2::Callback<wv2::ICoreWebView2WebMessageReceivedEventHandler, wv2::ICoreWebView2*,
                                wv2::ICoreWebView2WebMessageReceivedEventArgs*>;

double _now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string _hr(HRESULT hr) { return fmt::format("0x{:08X}", static_cast<uint32_t>(hr)); }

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

// The program's icon as an ICO file (zf.ico beside the PNG the shell names), else the file itself.
fs::path _icon_file(const fs::path& icon) {
  std::error_code ec;
  if (icon.empty()) return {};
  fs::path ico = icon;
  ico.replace_extension(".ico");
  if (fs::is_regular_file(ico, ec)) return ico;
  return fs::is_regular_file(icon, ec) ? icon : fs::path();
}

int _metric(int index, int fallback) {
  int v = GetSystemMetrics(index);
  return v > 0 ? v : fallback;
}

bool _set_string(HKEY key, const wchar_t* name, const std::wstring& value) {
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

// Windows labels a notification with the name and icon registered for the process's identity; written at every
// start because the icon's path moves with the program's folder.
bool _register_identity(const std::string& name, const fs::path& ico) {
  HKEY key = nullptr;
  std::wstring path = std::wstring(L"Software\\Classes\\AppUserModelId\\") + AUMID;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return false;
  std::error_code ec;
  bool ok = _set_string(key, L"DisplayName", wide(name));
  if (!ico.empty() && ico.extension() == ".ico" && fs::is_regular_file(ico, ec))
    ok = _set_string(key, L"IconUri", fs::absolute(ico, ec).wstring()) && ok;
  ok = _set_string(key, L"IconBackgroundColor", IDENTITY_BACKGROUND) && ok;
  RegCloseKey(key);
  return ok;
}

bool _bind_identity() { return SUCCEEDED(SetCurrentProcessExplicitAppUserModelID(AUMID)); }

// Brings a window to the foreground with the keyboard focus. Windows ignores SetForegroundWindow from a process in
// the background unless its input is joined to the foreground thread's for the moment.
bool _focus(HWND w) {
  if (!w) return false;
  HWND fg = GetForegroundWindow();
  if (fg == w) return true;
  DWORD me = GetCurrentThreadId();
  DWORD other = fg ? GetWindowThreadProcessId(fg, nullptr) : 0;
  bool joined = other && other != me && AttachThreadInput(me, other, TRUE);
  SetForegroundWindow(w);
  SetActiveWindow(w);
  SetFocus(w);
  if (joined) AttachThreadInput(me, other, FALSE);
  return GetForegroundWindow() == w;
}

// What the seller reads in the window's place when no runtime is installed.
const std::string NO_RUNTIME = std::string("не установлен ") + wv2::RUNTIME_NAME;
const std::string NO_RUNTIME_TEXT = std::string("На компьютере нет ") + wv2::RUNTIME_NAME +
                                    ", поэтому интерфейс открыт в браузере. Установите «" + wv2::RUNTIME_NAME +
                                    "» с сайта Microsoft — окно появится при следующем запуске.";

// A window with its web view.
struct View {
  HWND hwnd = nullptr;
  Com<wv2::ICoreWebView2Controller> ctl;
  Com<wv2::ICoreWebView2> web;
};

class WinDesktop;

class WinWindow final : public DesktopWindow {
 public:
  explicit WinWindow(WinDesktop& d) : d_(d) {}
  void show() override;
  void hide() override;
  void go_to(const std::string& view) override;
  bool visible() const override { return visible_.load(); }

  std::atomic<bool> visible_{false};

 private:
  WinDesktop& d_;
};

class WinDesktop final : public Desktop {
 public:
  WinDesktop(DesktopOptions opt, TrayCallbacks cb) : opt_(std::move(opt)), cb_(std::move(cb)), window_(*this) {
    view_verdict_ = view_ready_.get_future();
  }

  ~WinDesktop() override {
    if (running_) {
      quit();
      _post([] { PostQuitMessage(0); });
    }
    if (thread_.joinable()) thread_.join();
    jobs_.close();
  }

  // Starts the window thread and waits for the tray and, in window mode, for the web view's verdict. False with the
  // reason only when the thread could not make its windows at all; a missing web view leaves the tray and sets why.
  bool start(std::string* why) {
    auto lg = log::get("zf.tray");
    std::promise<std::string> ready;
    auto verdict = ready.get_future();
    thread_ = spawn_thread("zf-tray", [this, &ready] { _run(ready); });
    std::string problem = verdict.get();
    if (!problem.empty()) {
      thread_.join();
      if (why) *why = problem;
      return false;
    }
    running_ = true;
    if (!opt_.window) return true;
    std::string missing = view_verdict_.wait_for(WEBVIEW_WAIT) == std::future_status::ready
                              ? view_verdict_.get()
                              : "WebView2 не создал окно за 30 с";
    if (missing.empty()) {
      has_window_ = true;
      return true;
    }
    _post([this] { _give_up_view(); });
    lg->warn("Окна нет: {} — интерфейс откроется в браузере", missing);
    // The seller would otherwise only wonder where the window went: the shell shows this as a notification. (A balloon
    // raised from the window thread here hung Wine's tray now and then.)
    if (why) *why = missing == NO_RUNTIME ? NO_RUNTIME_TEXT : "нет веб-вида: " + missing;
    return true;
  }

  DesktopWindow* window() override { return has_window_.load() ? &window_ : nullptr; }

  // Also waits for the slow calls in progress and refuses new ones: they reach into the combine, which the shell
  // takes down after the quit. The quit runs on a thread of its own, and jobs post their answers without waiting.
  void quit() override {
    if (!quitting_.exchange(true))
      _post([this] {
        menu_state_.quit();
        _destroy_all();
      });
    jobs_.close();
  }

  bool quitting() const { return quitting_.load(); }

  // Runs fn on the window thread; dropped once that thread no longer takes jobs.
  void post(std::function<void()> fn) { _post(std::move(fn)); }

  // Members below run on the window thread only.
  void do_show() {
    if (!main_.hwnd || quitting()) return;
    ShowWindow(main_.hwnd, IsIconic(main_.hwnd) ? SW_RESTORE : SW_SHOW);
    _focus(main_.hwnd);
    window_.visible_ = true;
  }

  void do_hide() {
    if (!main_.hwnd) return;
    ShowWindow(main_.hwnd, SW_HIDE);
    window_.visible_ = false;
  }

  void do_go_to(const std::string& view) {
    do_show();
    if (!main_.web) return;
    std::string script =
        "window.__goto && window.__goto(" + Json(view).dump(-1, ' ', false, Json::error_handler_t::replace) + ")";
    wv2::with_handler(new ScriptDone([](HRESULT, LPCWSTR) { return S_OK; }),
                      [&](auto* h) { return main_.web->ExecuteScript(wide(script).c_str(), h); });
  }

 private:
  // ---- the window thread ----

  void _run(std::promise<std::string>& ready) {
    auto lg = log::get("zf.tray");
    HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    HINSTANCE inst = GetModuleHandleW(nullptr);
    fs::path ico = _icon_file(opt_.icon);
    big_icon_ = win::load_icon(ico, _metric(SM_CXICON, 32));
    small_icon_ = win::load_icon(ico, _metric(SM_CXSMICON, 16));
    HWND host = nullptr;
    if (_register_classes(inst))
      host = CreateWindowExW(0, HOST_CLASS, wide(opt_.title).c_str(), WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, inst, this);
    if (!host) {
      ready.set_value(fmt::format("окно трея не создано (ошибка {})", GetLastError()));
      _release(inst, com);
      return;
    }
    {
      std::lock_guard l(post_mu_);
      host_ = host;
    }
    taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
    native_menu_ = !opt_.window;
    if (opt_.window) {
      std::string problem = _create_environment();
      if (!problem.empty()) _view_failed(problem);
    }
    _make_tray_icon();
    _add_tray_icon();
    lg->info("Рабочий стол: {}", opt_.window ? (opt_.hidden ? "окно скрыто до вызова" : "окно открыто") : "режим браузера");
    ready.set_value("");

    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    _destroy_all();
    {
      // No job is taken from here on; the ones still queued are dropped.
      std::lock_guard l(post_mu_);
      host_ = nullptr;
      while (PeekMessageW(&msg, host, WM_RUN, WM_RUN, PM_REMOVE))
        delete reinterpret_cast<std::function<void()>*>(msg.lParam);
    }
    DestroyWindow(host);
    _release(inst, com);
  }

  void _release(HINSTANCE inst, HRESULT com) {
    env_.reset();
    for (HICON* i : {&big_icon_, &small_icon_, &tray_icon_})
      if (*i) DestroyIcon(std::exchange(*i, nullptr));
    for (const wchar_t* c : {HOST_CLASS, MAIN_CLASS, MENU_CLASS}) UnregisterClassW(c, inst);
    for (HBRUSH* b : {&window_brush_, &menu_brush_})
      if (*b) DeleteObject(std::exchange(*b, nullptr));
    if (SUCCEEDED(com)) CoUninitialize();
  }

  bool _register_classes(HINSTANCE inst) {
    window_brush_ = CreateSolidBrush(WINDOW_BACKGROUND);
    menu_brush_ = CreateSolidBrush(MENU_BACKGROUND);
    struct ClassDef {
      const wchar_t* name;
      WNDPROC proc;
      HBRUSH brush;
      UINT style;
    };
    for (const ClassDef& s : {ClassDef{HOST_CLASS, &WinDesktop::_host_proc, nullptr, 0u},
                          ClassDef{MAIN_CLASS, &WinDesktop::_main_proc, window_brush_, CS_HREDRAW | CS_VREDRAW},
                          ClassDef{MENU_CLASS, &WinDesktop::_menu_proc, menu_brush_, UINT(CS_DROPSHADOW)}}) {
      // The class icons reach every window of the class, the tray's hidden one included.
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof(wc);
      wc.style = s.style;
      wc.lpfnWndProc = s.proc;
      wc.hInstance = inst;
      wc.hIcon = big_icon_;
      wc.hIconSm = small_icon_;
      wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
      wc.hbrBackground = s.brush;
      wc.lpszClassName = s.name;
      if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return false;
    }
    return true;
  }

  // Every window of ours carries the desktop in its user data from its first message.
  static WinDesktop* _self(HWND w, UINT msg, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* self = static_cast<WinDesktop*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
      SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
      return self;
    }
    return reinterpret_cast<WinDesktop*>(GetWindowLongPtrW(w, GWLP_USERDATA));
  }

  static LRESULT CALLBACK _host_proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    WinDesktop* d = _self(w, msg, lp);
    if (!d) return DefWindowProcW(w, msg, wp, lp);
    if (msg == WM_RUN) {
      std::unique_ptr<std::function<void()>> job(reinterpret_cast<std::function<void()>*>(lp));
      try {
        (*job)();
      } catch (const std::exception& e) {
        log::get("zf.tray")->warn("трей: действие не удалось: {}", e.what());
      }
      return 0;
    }
    if (msg == WM_TRAY) {
      d->_on_tray(LOWORD(lp));
      return 0;
    }
    if (msg == WM_TIMER && wp == FOCUS_TIMER) {
      KillTimer(w, FOCUS_TIMER);
      if (d->menu_.hwnd && d->menu_state_.open()) {
        _focus(d->menu_.hwnd);
        if (d->menu_.ctl) d->menu_.ctl->MoveFocus(wv2::MOVE_FOCUS_PROGRAMMATIC);
      }
      return 0;
    }
    // Explorer restarted: its notification area is new and empty.
    if (msg == d->taskbar_created_ && d->taskbar_created_ && !d->quitting()) {
      d->_add_tray_icon();
      return 0;
    }
    return DefWindowProcW(w, msg, wp, lp);
  }

  // What the main and the menu window share: the web view fills the window and takes the focus with it.
  static bool _view_message(View& v, UINT msg, WPARAM wp) {
    switch (msg) {
      case WM_SIZE:
        if (v.ctl) {
          RECT r;
          GetClientRect(v.hwnd, &r);
          v.ctl->put_Bounds(r);
        }
        return true;
      case WM_MOVE:
        if (v.ctl) v.ctl->NotifyParentWindowPositionChanged();
        return true;
      case WM_SETFOCUS:
        if (v.ctl) v.ctl->MoveFocus(wv2::MOVE_FOCUS_PROGRAMMATIC);
        return true;
      default:
        return false;
    }
  }

  static LRESULT CALLBACK _main_proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    WinDesktop* d = _self(w, msg, lp);
    if (!d || d->main_.hwnd != w) return DefWindowProcW(w, msg, wp, lp);
    if (msg == WM_CLOSE) {
      // The close box only sends the program to the tray; the quit destroys the window for real.
      if (d->quitting()) return DefWindowProcW(w, msg, wp, lp);
      d->do_hide();
      log::get("zf.tray")->info("Окно закрыто — программа работает в трее");
      return 0;
    }
    if (msg == WM_GETMINMAXINFO) {
      auto* mm = reinterpret_cast<MINMAXINFO*>(lp);
      mm->ptMinTrackSize = {WINDOW_MIN_W, WINDOW_MIN_H};
      return 0;
    }
    _view_message(d->main_, msg, wp);
    return DefWindowProcW(w, msg, wp, lp);
  }

  static LRESULT CALLBACK _menu_proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    WinDesktop* d = _self(w, msg, lp);
    if (!d || d->menu_.hwnd != w) return DefWindowProcW(w, msg, wp, lp);
    if (msg == WM_CLOSE) {
      if (d->quitting()) return DefWindowProcW(w, msg, wp, lp);
      d->_hide_menu();
      return 0;
    }
    // The menu closes when it loses the focus, like a menu; the click on the icon that took the focus away is then
    // within the grace and does not reopen it.
    if (msg == WM_ACTIVATE && LOWORD(wp) == WA_INACTIVE && d->menu_state_.open()) {
      d->_hide_menu();
      return 0;
    }
    _view_message(d->menu_, msg, wp);
    return DefWindowProcW(w, msg, wp, lp);
  }

  void _post(std::function<void()> fn) {
    auto* box = new std::function<void()>(std::move(fn));
    std::lock_guard l(post_mu_);
    if (!host_ || !PostMessageW(host_, WM_RUN, 0, reinterpret_cast<LPARAM>(box))) delete box;
  }

  // ---- the tray icon ----

  void _make_tray_icon() {
    auto lg = log::get("zf.tray");
    std::error_code ec;
    bool from_logo = false;
    int size = _metric(SM_CXSMICON, 16);
    if (!opt_.tray_dir.empty()) {
      fs::create_directories(opt_.tray_dir, ec);
      fs::path png = opt_.tray_dir / TRAY_IMAGE;
      if (write_tray_image(opt_.logo, png, &from_logo)) tray_icon_ = win::load_icon(png, size);
    }
    if (!tray_icon_ && small_icon_) tray_icon_ = CopyIcon(small_icon_);
    tray_image_ = tray_icon_ ? (from_logo ? "из логотипа" : "нарисован") : "системный";
  }

  NOTIFYICONDATAW _icon_data() const {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof(nid);
    nid.hWnd = host_;
    nid.uID = TRAY_UID;
    return nid;
  }

  void _add_tray_icon() {
    auto lg = log::get("zf.tray");
    NOTIFYICONDATAW nid = _icon_data();
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    nid.uCallbackMessage = WM_TRAY;
    nid.hIcon = tray_icon_ ? tray_icon_ : LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
    std::wstring tip = wide(opt_.title);
    tip.resize(std::min(tip.size(), std::size(nid.szTip) - 1));
    tip.copy(nid.szTip, tip.size());
    if (tray_added_) Shell_NotifyIconW(NIM_DELETE, &nid);
    tray_added_ = Shell_NotifyIconW(NIM_ADD, &nid) != FALSE;
    if (!tray_added_) {
      lg->warn("Трей не поднялся: оболочка не приняла значок (ошибка {})", GetLastError());
      return;
    }
    win::set_balloon_target({host_, TRAY_UID, big_icon_, wide(opt_.title)});
    lg->info("трей: значок {}, меню {}, иконка окна {}, тоста {}", tray_image_, native_menu_ ? "из трёх пунктов" : "окном",
             small_icon_ != nullptr, big_icon_ != nullptr);
  }

  // Left or right click: the menu window, or with the native menu, the default item (left) or the menu (right).
  void _on_tray(UINT mouse) {
    if (quitting()) return;
    if (mouse != WM_LBUTTONUP && mouse != WM_RBUTTONUP) return;
    if (!native_menu_) {
      toggle_menu();
      return;
    }
    if (mouse == WM_LBUTTONUP) {
      if (cb_.open) cb_.open();
      return;
    }
    _native_menu();
  }

  void _native_menu() {
    HMENU menu = CreatePopupMenu();
    if (!menu) return;
    AppendMenuW(menu, MF_STRING, ITEM_OPEN, L"Открыть");
    AppendMenuW(menu, MF_STRING, ITEM_RAISE, L"Поднять сейчас");
    AppendMenuW(menu, MF_STRING, ITEM_QUIT, L"Выход");
    SetMenuDefaultItem(menu, ITEM_OPEN, FALSE);
    POINT p{};
    GetCursorPos(&p);
    // Without the foreground the menu would not close on a click elsewhere; the null message after it is the
    // documented companion of that.
    SetForegroundWindow(host_);
    UINT item = static_cast<UINT>(
        TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, p.x, p.y, 0, host_, nullptr));
    PostMessageW(host_, WM_NULL, 0, 0);
    DestroyMenu(menu);
    if (quitting()) return;
    switch (item) {
      case ITEM_OPEN:
        if (cb_.open) cb_.open();
        break;
      case ITEM_RAISE:
        _off_thread([this] {
          if (cb_.raise) cb_.raise();
        });
        break;
      case ITEM_QUIT:
        if (cb_.quit) cb_.quit();
        break;
      default:
        break;
    }
  }

  // ---- the web view ----

  std::string _create_environment() {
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
    if (!opt_.storage_dir.empty()) fs::create_directories(opt_.storage_dir, ec);
    std::wstring store = opt_.storage_dir.wstring();
    HRESULT hr = wv2::with_handler(
        new EnvDone([this](HRESULT r, wv2::ICoreWebView2Environment* env) {
          _on_environment(r, env);
          return S_OK;
        }),
        [&](auto* h) { return create(true, 0, store.empty() ? nullptr : store.c_str(), nullptr, h); });
    if (FAILED(hr)) return "WebView2 не запустился: " + _hr(hr);
    return "";
  }

  void _on_environment(HRESULT hr, wv2::ICoreWebView2Environment* env) {
    if (view_abandoned_ || quitting()) return;
    if (FAILED(hr) || !env) {
      _view_failed("WebView2 не запустился: " + _hr(FAILED(hr) ? hr : E_POINTER));
      return;
    }
    env_ = Com<wv2::ICoreWebView2Environment>(env);
    main_.hwnd = CreateWindowExW(0, MAIN_CLASS, wide(opt_.title).c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                 CW_USEDEFAULT, WINDOW_W, WINDOW_H, nullptr, nullptr, GetModuleHandleW(nullptr), this);
    if (!main_.hwnd) {
      _view_failed(fmt::format("главное окно не создано (ошибка {})", GetLastError()));
      return;
    }
    _attach_view(main_, WINDOW_BACKGROUND, [this](HRESULT r) {
      if (FAILED(r)) {
        _view_failed("веб-вид окна не создан: " + _hr(r));
        return;
      }
      main_.web->Navigate(wide(opt_.url).c_str());
      _view_verdict("");
      if (!opt_.hidden) do_show();
    });
  }

  // Makes the web view of a window that exists; done(S_OK) once it is in place, done(error) when it cannot be.
  void _attach_view(View& v, COLORREF background, std::function<void(HRESULT)> done) {
    HWND target = v.hwnd;
    HRESULT hr = wv2::with_handler(
        new ControllerDone([this, &v, target, background, done](HRESULT r, wv2::ICoreWebView2Controller* ctl) {
          // The window may have gone (the quit, a failure) while the runtime worked.
          if (v.hwnd != target || quitting() || view_abandoned_) {
            if (ctl) ctl->Close();
            return S_OK;
          }
          if (FAILED(r) || !ctl) {
            done(FAILED(r) ? r : E_POINTER);
            return S_OK;
          }
          v.ctl = Com<wv2::ICoreWebView2Controller>(ctl);
          if (FAILED(ctl->get_CoreWebView2(v.web.put())) || !v.web) {
            done(E_NOINTERFACE);
            return S_OK;
          }
          Com<wv2::ICoreWebView2Settings> s;
          if (SUCCEEDED(v.web->get_Settings(s.put())) && s) {
            s->put_AreDevToolsEnabled(opt_.debug);
            s->put_AreHostObjectsAllowed(FALSE);
          }
          if (auto c2 = v.ctl.as<wv2::ICoreWebView2Controller2>())
            c2->put_DefaultBackgroundColor(
                {255, GetRValue(background), GetGValue(background), GetBValue(background)});
          RECT r0;
          GetClientRect(v.hwnd, &r0);
          ctl->put_Bounds(r0);
          ctl->put_IsVisible(TRUE);
          done(S_OK);
          return S_OK;
        }),
        [&](auto* h) { return env_->CreateCoreWebView2Controller(target, h); });
    if (FAILED(hr)) done(hr);
  }

  void _view_verdict(const std::string& problem) {
    if (verdict_sent_) return;
    verdict_sent_ = true;
    view_ready_.set_value(problem);
  }

  // No web view: the tray takes the native menu and the interface goes to the browser.
  void _view_failed(const std::string& problem) {
    log::get("zf.tray")->warn("Веб-вид недоступен: {}", problem);
    _give_up_view();
    _view_verdict(problem);
  }

  void _give_up_view() {
    view_abandoned_ = true;
    native_menu_ = true;
    _destroy_view(menu_);
    _destroy_view(main_);
    window_.visible_ = false;
  }

  static void _destroy_view(View& v) {
    if (v.ctl) v.ctl->Close();
    v.web.reset();
    v.ctl.reset();
    if (HWND w = std::exchange(v.hwnd, nullptr)) DestroyWindow(w);
  }

  // ---- the menu window ----

 public:
  // A click on the tray: the menu window opens or closes, within the grace rule.
  void toggle_menu() {
    switch (menu_state_.click(_now())) {
      case MenuState::Click::ignore: return;
      case MenuState::Click::hide: _hide_menu(); return;
      case MenuState::Click::show: _show_menu(); return;
    }
  }

 private:
  void _hide_menu() {
    // Marked before hiding, as hiding deactivates the window, which comes back here; and again once it is hidden, as
    // that may take a while (a system without a window manager waits for the window to go), and the grace starts
    // when the menu is gone.
    menu_state_.hidden(_now());
    if (!menu_.hwnd) return;
    ShowWindow(menu_.hwnd, SW_HIDE);
    menu_state_.hidden(_now());
  }

  void _menu_failed(const std::string& problem) {
    log::get("zf.tray")->warn("Меню трея не показалось: {}", problem);
    _destroy_view(menu_);
    if (menu_state_.open()) menu_state_.hidden(_now());
    if (cb_.open) cb_.open();
  }

  void _show_menu() {
    MenuPlace at = _menu_xy();
    if (!menu_.hwnd) {
      if (!env_) {
        _menu_failed("нет веб-вида");
        return;
      }
      menu_.hwnd = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, MENU_CLASS, wide(opt_.title).c_str(), WS_POPUP,
                                   at.x, at.y, TRAY_W, TRAY_H, host_, nullptr, GetModuleHandleW(nullptr), this);
      if (!menu_.hwnd) {
        _menu_failed(fmt::format("окно не создано (ошибка {})", GetLastError()));
        return;
      }
      _attach_view(menu_, MENU_BACKGROUND, [this](HRESULT r) {
        if (FAILED(r)) {
          _menu_failed("веб-вид не создан: " + _hr(r));
          return;
        }
        _wire_bridge();
      });
    }
    SetWindowPos(menu_.hwnd, HWND_TOPMOST, at.x, at.y, TRAY_W, TRAY_H, SWP_SHOWWINDOW);
    menu_state_.shown(at);
    SetTimer(host_, FOCUS_TIMER, MENU_FOCUS_DELAY_MS, nullptr);
  }

  MenuPlace _menu_xy() {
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
  void _wire_bridge() {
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
                      [&](auto* h) { return menu_.web->add_WebMessageReceived(h, &token); });
    HRESULT hr = wv2::with_handler(new ScriptAdded([this](HRESULT, LPCWSTR) {
                                     if (menu_.web) menu_.web->Navigate(wide(opt_.tray_url).c_str());
                                     return S_OK;
                                   }),
                                   [&](auto* h) { return menu_.web->AddScriptToExecuteOnDocumentCreated(BRIDGE_SCRIPT, h); });
    if (FAILED(hr)) _menu_failed("мост страницы не подключён: " + _hr(hr));
  }

  // Slow work runs off the window thread; dropped once the quit has begun.
  void _off_thread(std::function<void()> fn) { jobs_.run(std::move(fn)); }


  void _reply(const Json& id, const Json& answer) {
    if (!menu_.web) return;
    Json msg = {{"id", id}, {"result", answer}};
    menu_.web->PostWebMessageAsJson(wide(msg.dump(-1, ' ', false, Json::error_handler_t::replace)).c_str());
  }

  // The menu page's seven actions (platform/tray_bridge.h); a message from any page but the menu's own origin gets
  // nothing. The slow ones answer from another thread through the window thread.
  void _on_bridge(const std::string& source, const std::string& text) {
    if (_origin(source) != _origin(opt_.tray_url)) {
      log::get("zf.tray")->warn("трей: сообщение чужой страницы отклонено: {}", _origin(source));
      return;
    }
    Json message = json::parse(text).value_or(Json::object());
    Json id = message.is_object() && message.contains("id") ? message["id"] : Json();
    TrayCall call = parse_tray_call(message);
    if (tray_call_is_slow(call.name)) {
      _off_thread([this, name = call.name, id] {
        Json answer = answer_slow_tray_call(name, cb_);
        _post([this, id, answer] { _reply(id, answer); });
      });
      return;
    }
    _reply(id, answer_tray_call(call, cb_, [this] { _hide_menu(); }, [this](double h) { return _fit(h); }));
  }

  bool _fit(double page_height) {
    auto place = menu_state_.place();
    if (!menu_.hwnd || !menu_state_.open() || !place || !std::isfinite(page_height)) return false;
    int h = menu_fit_height(page_height);
    return SetWindowPos(menu_.hwnd, nullptr, place->x, menu_top(place->y, h, place->upwards), TRAY_W, h,
                        SWP_NOZORDER | SWP_NOACTIVATE) != FALSE;
  }

  void _destroy_all() {
    if (host_) KillTimer(host_, FOCUS_TIMER);
    _destroy_view(menu_);
    if (tray_added_) {
      win::set_balloon_target({});
      NOTIFYICONDATAW nid = _icon_data();
      Shell_NotifyIconW(NIM_DELETE, &nid);
      tray_added_ = false;
    }
    _destroy_view(main_);
    window_.visible_ = false;
  }

  DesktopOptions opt_;
  TrayCallbacks cb_;
  WinWindow window_;
  std::atomic<bool> quitting_{false};
  std::atomic<bool> has_window_{false};
  bool running_ = false;  // the window thread runs its loop
  std::promise<std::string> view_ready_;  // the web view's verdict: empty, or why there is none
  std::future<std::string> view_verdict_;
  std::mutex post_mu_;
  HWND host_ = nullptr;  // the hidden window; written under post_mu_, null once jobs are no longer taken
  std::jthread thread_;
  TrayJobs jobs_;
  // Window thread only:
  UINT taskbar_created_ = 0;
  bool tray_added_ = false, native_menu_ = false, verdict_sent_ = false, view_abandoned_ = false;
  const char* tray_image_ = "";
  HICON big_icon_ = nullptr, small_icon_ = nullptr, tray_icon_ = nullptr;
  HBRUSH window_brush_ = nullptr, menu_brush_ = nullptr;
  HMODULE runtime_ = nullptr;  // stays loaded: the runtime calls back into it
  Com<wv2::ICoreWebView2Environment> env_;
  View main_, menu_;
  MenuState menu_state_;
};

void WinWindow::show() { d_.post([d = &d_] { d->do_show(); }); }
void WinWindow::hide() { d_.post([d = &d_] { d->do_hide(); }); }
void WinWindow::go_to(const std::string& view) { d_.post([d = &d_, view] { d->do_go_to(view); }); }

}  // namespace

std::unique_ptr<Desktop> open_desktop(const DesktopOptions& opt, TrayCallbacks cb, std::string* why) {
  auto lg = log::get("zf.tray");
  // Before any window or icon exists: Windows takes a notification's name and icon from the process's identity.
  bool registered = _register_identity(opt.title, _icon_file(opt.icon));
  bool bound = _bind_identity();
  lg->debug("идентичность приложения: ключ {}, процесс {}", registered, bound);
  auto d = std::make_unique<WinDesktop>(opt, std::move(cb));
  if (!d->start(why)) return nullptr;
  return d;
}

}  // namespace zf::platform
