// The Windows desktop: the notification-area icon (tray_win), the main window (window_win) and the tray menu window
// (menu_win) in Microsoft Edge WebView2 (view_win), and the program's identity for notifications.
//
// All window work runs on one thread of its own ("zf-tray"), a COM single-threaded apartment as WebView2 requires:
// the tray icon's hidden window, the main window and the menu window live there, and every call from the program's
// other threads is posted to the hidden window as a job. The main thread keeps waiting for the quit as it does
// without a desktop. WebView2 is the installed Microsoft Edge WebView2 Runtime, reached without Microsoft's loader
// library (webview2_runtime.h). Without it the desktop is the tray with the native three-item menu, the interface
// opens in the browser, and a tray notification names the runtime to install.
#include <windows.h>
#include <shobjidl.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/threads.h"
#include "platform/desktop.h"
#include "platform/tray_jobs.h"
#include "platform/windows/desktop_common_win.h"
#include "platform/windows/image_win.h"
#include "platform/windows/menu_win.h"
#include "platform/windows/tray_win.h"
#include "platform/windows/view_win.h"
#include "platform/windows/wide.h"
#include "platform/windows/window_win.h"

namespace zf::platform {

namespace fs = std::filesystem;

namespace {

using win::MainWindow;
using win::TrayIcon;
using win::TrayMenu;
using win::WebViews;

constexpr UINT WM_RUN = WM_APP + 2;  // a job posted from another thread; lParam owns a std::function
// How long open_desktop waits for WebView2 to make the main window before it gives up on the web view.
constexpr auto WEBVIEW_WAIT = std::chrono::seconds(30);
constexpr const wchar_t* AUMID = L"Zelvar.FunPay";
constexpr const wchar_t* IDENTITY_BACKGROUND = L"FF1A0B2E";
constexpr const wchar_t* HOST_CLASS = L"ZelvarFunPay.Tray";

// The program's icon as an ICO file (zf.ico beside the PNG the shell names), else the file itself.
fs::path _icon_file(const fs::path& icon) {
  std::error_code ec;
  if (icon.empty()) return {};
  fs::path ico = icon;
  ico.replace_extension(".ico");
  if (fs::is_regular_file(ico, ec)) return ico;
  return fs::is_regular_file(icon, ec) ? icon : fs::path();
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

// What the seller reads in the window's place when no runtime is installed.
const std::string NO_RUNTIME_TEXT = std::string("На компьютере нет ") + wv2::RUNTIME_NAME +
                                    ", поэтому интерфейс открыт в браузере. Установите «" + wv2::RUNTIME_NAME +
                                    "» с сайта Microsoft — окно появится при следующем запуске.";

class WinDesktop final : public Desktop, private win::Hub {
 public:
  WinDesktop(DesktopOptions opt, TrayCallbacks cb)
      : opt_(std::move(opt)),
        cb_(std::move(cb)),
        views_(*this, opt_.debug),
        window_(opt_, *this, views_),
        menu_(opt_, cb_, *this, views_),
        tray_(opt_, cb_, *this, [this] { menu_.toggle(); }) {
    view_verdict_ = view_ready_.get_future();
  }

  ~WinDesktop() override {
    if (running_) {
      quit();
      post([] { PostQuitMessage(0); });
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
    post([this] { _give_up_view(); });
    lg->warn("Окна нет: {} — интерфейс откроется в браузере", missing);
    // The seller would otherwise only wonder where the window went: the shell shows this as a notification. (A balloon
    // raised from the window thread here hung Wine's tray now and then.)
    if (why) *why = missing == win::NO_RUNTIME ? NO_RUNTIME_TEXT : "нет веб-вида: " + missing;
    return true;
  }

  DesktopWindow* window() override { return has_window_.load() ? &window_ : nullptr; }

  // Also waits for the slow calls in progress and refuses new ones: they reach into the combine, which the shell
  // takes down after the quit. The quit runs on a thread of its own, and jobs post their answers without waiting.
  void quit() override {
    if (!quitting_.exchange(true))
      post([this] {
        menu_.quit();
        _destroy_all();
      });
    jobs_.close();
  }

 private:
  // ---- what the parts ask of the desktop ----

  bool quitting() const override { return quitting_.load(); }

  void post(std::function<void()> fn) override {
    auto* box = new std::function<void()>(std::move(fn));
    std::lock_guard l(post_mu_);
    if (!host_ || !PostMessageW(host_, WM_RUN, 0, reinterpret_cast<LPARAM>(box))) delete box;
  }

  void off_thread(std::function<void()> fn) override { jobs_.run(std::move(fn)); }

  // ---- the window thread ----

  void _run(std::promise<std::string>& ready) {
    auto lg = log::get("zf.tray");
    HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    HINSTANCE inst = GetModuleHandleW(nullptr);
    fs::path ico = _icon_file(opt_.icon);
    big_icon_ = win::load_icon(ico, win::_metric(SM_CXICON, 32));
    small_icon_ = win::load_icon(ico, win::_metric(SM_CXSMICON, 16));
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
    tray_.attach(host);
    menu_.attach(host);
    tray_.set_native_menu(!opt_.window);
    if (opt_.window) {
      std::string problem = views_.create_environment(
          opt_.storage_dir, [this](HRESULT r, wv2::ICoreWebView2Environment* env) { _on_environment(r, env); });
      if (!problem.empty()) _view_failed(problem);
    }
    tray_.make(big_icon_, small_icon_);
    tray_.add();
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
    views_.release();
    for (HICON* i : {&big_icon_, &small_icon_})
      if (*i) DestroyIcon(std::exchange(*i, nullptr));
    tray_.release();
    for (const wchar_t* c : {HOST_CLASS, MainWindow::CLASS, TrayMenu::CLASS}) UnregisterClassW(c, inst);
    for (HBRUSH* b : {&window_brush_, &menu_brush_})
      if (*b) DeleteObject(std::exchange(*b, nullptr));
    if (SUCCEEDED(com)) CoUninitialize();
  }

  bool _register_classes(HINSTANCE inst) {
    window_brush_ = CreateSolidBrush(MainWindow::BACKGROUND);
    menu_brush_ = CreateSolidBrush(TrayMenu::BACKGROUND);
    struct ClassDef {
      const wchar_t* name;
      WNDPROC proc;
      HBRUSH brush;
      UINT style;
    };
    for (const ClassDef& s : {ClassDef{HOST_CLASS, &WinDesktop::_host_proc, nullptr, 0u},
                              ClassDef{MainWindow::CLASS, &MainWindow::proc, window_brush_, CS_HREDRAW | CS_VREDRAW},
                              ClassDef{TrayMenu::CLASS, &TrayMenu::proc, menu_brush_, UINT(CS_DROPSHADOW)}}) {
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

  // The hidden window: the jobs from other threads, and the tray icon's and the menu's messages.
  static LRESULT CALLBACK _host_proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    WinDesktop* d = win::_owner<WinDesktop>(w, msg, lp);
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
    if (d->tray_.on_host_message(msg, lp) || d->menu_.on_host_message(msg, wp)) return 0;
    return DefWindowProcW(w, msg, wp, lp);
  }

  // ---- the web view ----

  void _on_environment(HRESULT hr, wv2::ICoreWebView2Environment* env) {
    if (views_.abandoned() || quitting()) return;
    if (FAILED(hr) || !env) {
      _view_failed("WebView2 не запустился: " + win::_hr(FAILED(hr) ? hr : E_POINTER));
      return;
    }
    views_.set_environment(env);
    window_.open([this](const std::string& problem) {
      if (problem.empty())
        _view_verdict("");
      else
        _view_failed(problem);
    });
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
    views_.abandon();
    tray_.set_native_menu(true);
    menu_.close();
    window_.close();
  }

  void _destroy_all() {
    menu_.end();
    tray_.remove();
    window_.close();
  }

  DesktopOptions opt_;
  TrayCallbacks cb_;
  std::atomic<bool> quitting_{false};
  std::atomic<bool> has_window_{false};
  bool running_ = false;  // the window thread runs its loop
  std::promise<std::string> view_ready_;  // the web view's verdict: empty, or why there is none
  std::future<std::string> view_verdict_;
  std::mutex post_mu_;
  HWND host_ = nullptr;  // the hidden window; written under post_mu_, null once jobs are no longer taken
  std::jthread thread_;
  TrayJobs jobs_;
  // The parts (their window-thread state is theirs); they hold opt_ and cb_ by reference.
  WebViews views_;
  MainWindow window_;
  TrayMenu menu_;
  TrayIcon tray_;
  // Window thread only:
  bool verdict_sent_ = false;
  HICON big_icon_ = nullptr, small_icon_ = nullptr;
  HBRUSH window_brush_ = nullptr, menu_brush_ = nullptr;
};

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
