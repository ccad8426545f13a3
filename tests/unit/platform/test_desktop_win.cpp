// The Windows desktop without WebView2 (as on a system without the runtime, and under Wine): the tray comes up with
// the native menu, the window is absent with the reason, notifications go through the tray icon; and the tray image
// through WIC, from the logo or drawn.
#include <gtest/gtest.h>
#include <windows.h>
#include <shobjidl.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/desktop.h"
#include "platform/menu_place.h"
#include "platform/windows/image_win.h"

namespace zf::platform {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() / ("zf-desktop-win-" + std::to_string(GetCurrentProcessId()));
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::array<int, 4> pixel(const win::Rgba& img, int x, int y) {
  const uint8_t* p = &img.pixels[(static_cast<size_t>(y) * img.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

win::Rgba solid(int size, std::array<uint8_t, 4> rgba) {
  win::Rgba img{size, size, std::vector<uint8_t>(static_cast<size_t>(size) * size * 4)};
  for (size_t i = 0; i < img.pixels.size(); i += 4)
    for (int c = 0; c < 4; ++c) img.pixels[i + c] = rgba[c];
  return img;
}

fs::path source_logo() {
  const char* src = std::getenv("ZF_SOURCE_DIR");
  return src ? fs::path(src) / "assets" / "logo.png" : fs::path();
}

TEST(TrayImageWin, TheLogoScaledTo64OrTheEllipseDrawnInstead) {
  TempDir dir;
  ASSERT_TRUE(win::write_png(solid(128, {10, 200, 30, 255}), dir.path / "green.png"));
  {
    std::FILE* f = std::fopen((dir.path / "text.png").string().c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("not a picture", f);
    std::fclose(f);
  }
  struct Case {
    const char* name;
    fs::path logo;
    bool from_logo;
  };
  const Case cases[] = {
      {"a logo is scaled", dir.path / "green.png", true},
      {"no logo: the ellipse", dir.path / "missing.png", false},
      {"no logo path at all: the ellipse", fs::path(), false},
      {"a file that is no image: the ellipse", dir.path / "text.png", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path out = dir.path / "tray.png";
    fs::remove(out);
    bool from_logo = !c.from_logo;
    ASSERT_TRUE(write_tray_image(c.logo, out, &from_logo));
    EXPECT_EQ(from_logo, c.from_logo);
    EXPECT_FALSE(fs::exists(fs::path(out) += ".tmp"));
    // Read back through WIC at its own size: a 64 x 64 picture.
    auto back = win::read_scaled(out, 64);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->pixels.size(), 64u * 64 * 4);
    if (c.from_logo) {
      EXPECT_EQ(pixel(*back, 32, 32), (std::array<int, 4>{10, 200, 30, 255}));
      EXPECT_EQ(pixel(*back, 0, 63), (std::array<int, 4>{10, 200, 30, 255}));
    } else {
      // On the outline (top, left, bottom of the circle about (32, 32), radius 24): the colour at full strength.
      for (auto [x, y] : {std::pair{32, 8}, std::pair{8, 32}, std::pair{32, 55}})
        EXPECT_EQ(pixel(*back, x, y), (std::array<int, 4>{178, 107, 255, 220})) << x << "," << y;
      // Inside, outside and in the corner: transparent.
      for (auto [x, y] : {std::pair{32, 32}, std::pair{0, 0}, std::pair{63, 63}, std::pair{32, 2}})
        EXPECT_EQ(pixel(*back, x, y)[3], 0) << x << "," << y;
    }
  }
  // Nowhere to write: false, and nothing left behind.
  bool from_logo = true;
  EXPECT_FALSE(write_tray_image(dir.path / "green.png", dir.path / "no" / "such" / "tray.png", &from_logo));
}

TEST(TrayImageWin, TheProgramsLogoBecomesA64PixelImage) {
  fs::path logo = source_logo();
  if (logo.empty() || !fs::exists(logo)) GTEST_SKIP() << "ZF_SOURCE_DIR not set: the source tree's logo is not at hand";
  TempDir dir;
  bool from_logo = false;
  ASSERT_TRUE(write_tray_image(logo, dir.path / "tray.png", &from_logo));
  EXPECT_TRUE(from_logo);
  auto back = win::read_scaled(dir.path / "tray.png", 64);
  ASSERT_TRUE(back);
  // The logo is not empty: some pixel is visible.
  int opaque = 0;
  for (size_t i = 3; i < back->pixels.size(); i += 4) opaque += back->pixels[i] > 0;
  EXPECT_GT(opaque, 64 * 64 / 10);
}

struct Calls {
  std::atomic<int> open{0}, raise{0}, quit{0};
  TrayCallbacks callbacks() {
    TrayCallbacks cb;
    cb.open = [this] { ++open; };
    cb.raise = [this] { return ++raise, 3; };
    cb.quit = [this] { ++quit; };
    cb.status = [] { return Json::object(); };
    return cb;
  }
};

DesktopOptions options(const fs::path& dir, bool window) {
  DesktopOptions o;
  o.url = "http://127.0.0.1:1/?k=token";
  o.tray_url = "http://127.0.0.1:1/ui/tray.html?k=token";
  o.window = window;
  o.storage_dir = dir / "webview";
  o.tray_dir = dir / "tray";
  o.logo = dir / "missing-logo.png";
  return o;
}

HWND tray_window() { return FindWindowW(L"ZelvarFunPay.Tray", nullptr); }

// Wine without a window manager takes a second or two to hide or destroy a window.
bool wait_for(const std::function<bool()>& cond) {
  for (int i = 0; i < 1000 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return cond();
}

TEST(DesktopWin, WithoutWebViewTheTrayComesUpAndTheWindowIsAbsentWithTheReason) {
  TempDir dir;
  auto notifier = open_notifier("Zelvar FunPay", {});
  ASSERT_TRUE(notifier);
  EXPECT_FALSE(notifier->notify({"До трея", "значка ещё нет", false})) << "no icon: nowhere to show it";

  struct Mode {
    const char* name;
    bool window;
    bool reason;  // a reason is given: the window was asked for and there is no web view
  };
  for (const Mode& m : {Mode{"window mode without WebView2", true, true}, Mode{"browser mode", false, false}}) {
    SCOPED_TRACE(m.name);
    Calls calls;
    std::string why;
    auto d = open_desktop(options(dir.path, m.window), calls.callbacks(), &why);
    ASSERT_TRUE(d) << why;
    EXPECT_EQ(d->window(), nullptr);
    EXPECT_EQ(!why.empty(), m.reason) << why;
    if (m.reason) {
      EXPECT_NE(why.find("WebView2"), std::string::npos) << why;
    }

    // The tray: its hidden window exists, and its icon takes notifications.
    HWND tray = tray_window();
    ASSERT_NE(tray, nullptr);
    EXPECT_TRUE(fs::exists(dir.path / "tray" / "zelvar-funpay-tray.png"));
    EXPECT_TRUE(notifier->notify({"Новый заказ", "Покупатель оплатил заказ", true}));
    // Explorer restarted: the icon is put back and still takes notifications.
    SendMessageW(tray, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    EXPECT_TRUE(notifier->notify({"", "без заголовка", false}));

    // A left click on the icon is the native menu's default item: the interface opens.
    SendMessageW(tray, WM_APP + 1, 1, WM_LBUTTONUP);
    EXPECT_EQ(calls.open.load(), 1);
    SendMessageW(tray, WM_APP + 1, 1, WM_MOUSEMOVE);
    EXPECT_EQ(calls.open.load(), 1) << "other mouse messages do nothing";

    // The quit takes the icon away: notifications have nowhere to go; clicks do nothing.
    d->quit();
    d->quit();  // once
    EXPECT_TRUE(wait_for([&] { return !notifier->notify({"после выхода", "", false}); }));
    SendMessageW(tray, WM_APP + 1, 1, WM_LBUTTONUP);
    EXPECT_EQ(calls.open.load(), 1);
    d.reset();
    EXPECT_EQ(tray_window(), nullptr) << "the window thread has ended";
    EXPECT_EQ(calls.quit.load(), 0) << "the desktop's quit is not the program's quit";
  }
}

// An ICO file holding one PNG picture, the form Windows has read since Vista.
void write_ico(const win::Rgba& img, const fs::path& png, const fs::path& ico) {
  ASSERT_TRUE(win::write_png(img, png));
  std::string data;
  {
    std::FILE* f = std::fopen(png.string().c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) data.append(buf, n);
    std::fclose(f);
  }
  auto le = [](std::string& out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  std::string head;
  le(head, 0, 2);  // reserved
  le(head, 1, 2);  // an icon
  le(head, 1, 2);  // one picture
  head.push_back(static_cast<char>(img.width));
  head.push_back(static_cast<char>(img.height));
  le(head, 0, 2);   // no palette, reserved
  le(head, 1, 2);   // planes
  le(head, 32, 2);  // bits per pixel
  le(head, static_cast<uint32_t>(data.size()), 4);
  le(head, 6 + 16, 4);  // the picture follows the one entry
  std::FILE* f = std::fopen(ico.string().c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(head.data(), 1, head.size(), f);
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
}

std::wstring registry_text(const wchar_t* value) {
  wchar_t text[1024] = {};
  DWORD size = sizeof(text);
  if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Classes\\AppUserModelId\\Zelvar.FunPay", value, RRF_RT_REG_SZ,
                   nullptr, text, &size) != ERROR_SUCCESS)
    return L"<none>";
  return text;
}

TEST(DesktopWin, TheProgramsIdentityAndIconReachTheRegistryTheProcessAndTheTray) {
  TempDir dir;
  DesktopOptions o = options(dir.path, false);
  o.title = "Zelvar FunPay";
  // The shell names the PNG; the ICO beside it is the one Windows shows.
  o.icon = dir.path / "zf.png";
  write_ico(solid(48, {120, 40, 200, 255}), o.icon, dir.path / "zf.ico");
  std::string why;
  auto d = open_desktop(o, {}, &why);
  ASSERT_TRUE(d) << why;
  EXPECT_EQ(registry_text(L"DisplayName"), L"Zelvar FunPay");
  EXPECT_EQ(registry_text(L"IconUri"), fs::absolute(dir.path / "zf.ico").wstring());
  EXPECT_EQ(registry_text(L"IconBackgroundColor"), L"FF1A0B2E");
  PWSTR id = nullptr;
  HRESULT hr = GetCurrentProcessExplicitAppUserModelID(&id);
  if (hr != E_NOTIMPL) {  // Wine does not keep the identity
    ASSERT_TRUE(SUCCEEDED(hr));
    EXPECT_STREQ(id, L"Zelvar.FunPay");
    CoTaskMemFree(id);
  }
  // The program's icon is on the tray's hidden window, big and small (its class icons).
  HWND tray = tray_window();
  ASSERT_NE(tray, nullptr);
  EXPECT_NE(GetClassLongPtrW(tray, GCLP_HICON), 0);
  EXPECT_NE(GetClassLongPtrW(tray, GCLP_HICONSM), 0);
}

// ---- with the stand-in runtime (fake_webview2.cpp) ----

constexpr const wchar_t* RUNTIME_KEY =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// The stand-in client library laid out as the Evergreen runtime installs itself for the user: its version in the
// user's registry, the library in <LOCALAPPDATA>\Microsoft\EdgeWebView\Application\<version>\EBWebView\x64.
struct FakeRuntime {
  using LogFn = const wchar_t* (*)(int);
  using MessageFn = void (*)(const wchar_t*, const wchar_t*, const wchar_t*);
  LogFn log_line = nullptr;
  MessageFn message = nullptr;
  fs::path local;
  std::wstring old_local;
  bool laid_out = false;

  // version: the registry's pv ("" = no key); with_library: the client library in its place. A folder of its own,
  // outside the tests' folders: a loaded library cannot be removed while the process lives.
  FakeRuntime(const std::wstring& version, bool with_library) {
    static int n = 0;
    local = fs::temp_directory_path() /
            ("zf-webview2-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(n++)) / "Local";
    if (const wchar_t* v = _wgetenv(L"LOCALAPPDATA")) old_local = v;
    _wputenv_s(L"LOCALAPPDATA", local.c_str());
    RegDeleteTreeW(HKEY_CURRENT_USER, RUNTIME_KEY);
    if (!version.empty()) {
      HKEY key = nullptr;
      if (RegCreateKeyExW(HKEY_CURRENT_USER, RUNTIME_KEY, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) ==
          ERROR_SUCCESS) {
        RegSetValueExW(key, L"pv", 0, REG_SZ, reinterpret_cast<const BYTE*>(version.c_str()),
                       static_cast<DWORD>((version.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(key);
      }
    }
    if (with_library) {
      wchar_t exe[MAX_PATH];
      fs::path built = fs::path(std::wstring(exe, GetModuleFileNameW(nullptr, exe, MAX_PATH))).parent_path() /
                       L"EmbeddedBrowserWebView.dll";
      fs::path to = local / L"Microsoft" / L"EdgeWebView" / L"Application" / version / L"EBWebView" / L"x64";
      std::error_code ec;
      fs::create_directories(to, ec);
      laid_out = fs::copy_file(built, to / L"EmbeddedBrowserWebView.dll", fs::copy_options::overwrite_existing, ec);
    }
  }
  ~FakeRuntime() {
    RegDeleteTreeW(HKEY_CURRENT_USER, RUNTIME_KEY);
    _wputenv_s(L"LOCALAPPDATA", old_local.c_str());
    std::error_code ec;
    fs::remove_all(local.parent_path(), ec);
  }
  bool bind() {
    HMODULE m = GetModuleHandleW(L"EmbeddedBrowserWebView.dll");
    if (!m) return false;
    log_line = reinterpret_cast<LogFn>(reinterpret_cast<void*>(GetProcAddress(m, "fake_webview2_log")));
    message = reinterpret_cast<MessageFn>(reinterpret_cast<void*>(GetProcAddress(m, "fake_webview2_message")));
    return log_line && message;
  }
  std::vector<std::wstring> lines() const {
    std::vector<std::wstring> out;
    for (int i = 0; const wchar_t* l = log_line(i); ++i) out.emplace_back(l);
    return out;
  }
  bool has(const std::wstring& line) const {
    for (const auto& l : lines())
      if (l == line) return true;
    return false;
  }
  bool has_prefix(const std::wstring& prefix) const {
    for (const auto& l : lines())
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }
};

RECT window_rect(HWND w) {
  RECT r{};
  GetWindowRect(w, &r);
  return r;
}

TEST(DesktopWin, WithWebView2TheWindowTheMenuWindowAndItsBridgeWork) {
  TempDir dir;
  FakeRuntime fake(L"120.0.2210.91", true);
  ASSERT_TRUE(fake.laid_out) << "the stand-in EmbeddedBrowserWebView.dll is not beside the test";
  Calls calls;
  std::string why;
  DesktopOptions o = options(dir.path, true);
  auto d = open_desktop(o, calls.callbacks(), &why);
  ASSERT_TRUE(d) << why;
  ASSERT_TRUE(fake.bind()) << "the runtime was not loaded from its installed place: " << why;
  ASSERT_NE(d->window(), nullptr) << why;
  EXPECT_TRUE(why.empty()) << why;

  // The environment of an installed runtime; the main window: the interface address in its web view, the storage
  // folder, no developer tools.
  EXPECT_TRUE(fake.has(L"runtime type 0 check 1"));
  EXPECT_TRUE(fake.has(L"user data " + o.storage_dir.wstring()));
  EXPECT_TRUE(fake.has(L"navigate ZelvarFunPay.Window " + std::wstring(o.url.begin(), o.url.end())));
  EXPECT_TRUE(fake.has(L"devtools 0"));
  EXPECT_TRUE(fake.has(L"background ZelvarFunPay.Window 255,8,9,12"));
  HWND main = FindWindowW(L"ZelvarFunPay.Window", nullptr);
  ASSERT_NE(main, nullptr);
  EXPECT_TRUE(wait_for([&] { return d->window()->visible() && IsWindowVisible(main); }));
  RECT r = window_rect(main);
  EXPECT_EQ(r.right - r.left, 1180);
  EXPECT_EQ(r.bottom - r.top, 760);

  // The close box hides the window; it goes on existing, and go_to brings it back and runs the page's switch.
  SendMessageW(main, WM_CLOSE, 0, 0);
  EXPECT_FALSE(IsWindowVisible(main));
  EXPECT_FALSE(d->window()->visible());
  ASSERT_TRUE(IsWindow(main));
  d->window()->go_to("lots");
  EXPECT_TRUE(wait_for([&] {
    return fake.has(LR"(execute ZelvarFunPay.Window window.__goto && window.__goto("lots"))");
  }));
  EXPECT_TRUE(d->window()->visible());
  EXPECT_TRUE(IsWindowVisible(main));

  // A click on the icon: the menu window beside the cursor, full size, with the bridge in before its page.
  HWND tray = tray_window();
  POINT cursor{};
  GetCursorPos(&cursor);
  SendMessageW(tray, WM_APP + 1, 1, WM_LBUTTONUP);
  HWND menu = FindWindowW(L"ZelvarFunPay.Menu", nullptr);
  ASSERT_NE(menu, nullptr);
  EXPECT_TRUE(IsWindowVisible(menu));
  MONITORINFO mi{};
  mi.cbSize = sizeof(mi);
  GetMonitorInfoW(MonitorFromPoint(cursor, MONITOR_DEFAULTTONEAREST), &mi);
  MenuPlace at = menu_xy(Point{cursor.x, cursor.y}, Area{mi.rcWork.left, mi.rcWork.top, mi.rcWork.right, mi.rcWork.bottom},
                         std::nullopt);
  r = window_rect(menu);
  EXPECT_EQ(r.left, at.x);
  EXPECT_EQ(r.top, at.y);
  EXPECT_EQ(r.right - r.left, TRAY_W);
  EXPECT_EQ(r.bottom - r.top, TRAY_H);
  std::wstring tray_url(o.tray_url.begin(), o.tray_url.end());
  EXPECT_TRUE(wait_for([&] { return fake.has(L"navigate ZelvarFunPay.Menu " + tray_url); }));
  auto lines = fake.lines();
  size_t script = 0, page = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind(L"add script ZelvarFunPay.Menu", 0) == 0 && lines[i].find(L"window.zfTray") != std::wstring::npos)
      script = i + 1;
    if (lines[i] == L"navigate ZelvarFunPay.Menu " + tray_url) page = i + 1;
  }
  EXPECT_TRUE(script && page && script < page) << "the bridge script is added before the page loads";
  EXPECT_TRUE(fake.has(L"background ZelvarFunPay.Menu 255,11,13,19"));

  // The page's calls and their answers, matched by number.
  fake.message(L"ZelvarFunPay.Menu", tray_url.c_str(), LR"({"id":1,"name":"tray_status","args":[]})");
  EXPECT_TRUE(wait_for([&] { return fake.has(LR"(post ZelvarFunPay.Menu {"id":1,"result":{}})"); }));
  fake.message(L"ZelvarFunPay.Menu", tray_url.c_str(), LR"({"id":2,"name":"tray_raise","args":[]})");
  EXPECT_TRUE(wait_for([&] { return fake.has(LR"(post ZelvarFunPay.Menu {"id":2,"result":{"ok":true,"categories":3}})"); }));
  EXPECT_TRUE(IsWindowVisible(menu)) << "the raise leaves the menu open";
  fake.message(L"ZelvarFunPay.Menu", tray_url.c_str(), LR"({"id":3,"name":"tray_fit","args":[300]})");
  EXPECT_TRUE(wait_for([&] { return fake.has(LR"(post ZelvarFunPay.Menu {"id":3,"result":{"ok":true}})"); }));
  r = window_rect(menu);
  EXPECT_EQ(r.bottom - r.top, menu_fit_height(300));
  EXPECT_EQ(r.top, menu_top(at.y, menu_fit_height(300), at.upwards));
  // Another page's message is not answered and does nothing; the menu's own close call is.
  fake.message(L"ZelvarFunPay.Menu", L"http://example.com/page", LR"({"id":4,"name":"tray_quit","args":[]})");
  fake.message(L"ZelvarFunPay.Menu", tray_url.c_str(), LR"({"id":5,"name":"tray_close","args":[]})");
  EXPECT_TRUE(wait_for([&] { return fake.has(LR"(post ZelvarFunPay.Menu {"id":5,"result":{"ok":true}})"); }));
  EXPECT_FALSE(fake.has_prefix(LR"(post ZelvarFunPay.Menu {"id":4)"));
  EXPECT_EQ(calls.quit.load(), 0);
  EXPECT_FALSE(IsWindowVisible(menu));

  // The click that took the focus from the menu does not reopen it; one after the grace does.
  SendMessageW(tray, WM_APP + 1, 1, WM_LBUTTONUP);
  EXPECT_FALSE(IsWindowVisible(menu));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  SendMessageW(tray, WM_APP + 1, 1, WM_RBUTTONUP);
  EXPECT_TRUE(IsWindowVisible(menu));
  EXPECT_EQ(FindWindowW(L"ZelvarFunPay.Menu", nullptr), menu) << "the menu window is made once, then shown again";
  // Losing the focus closes it.
  SendMessageW(menu, WM_ACTIVATE, WA_INACTIVE, 0);
  EXPECT_FALSE(IsWindowVisible(menu));
  // Open from the page: the menu hides, the open callback runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  SendMessageW(tray, WM_APP + 1, 1, WM_LBUTTONUP);
  fake.message(L"ZelvarFunPay.Menu", tray_url.c_str(), LR"({"id":6,"name":"tray_open","args":[]})");
  EXPECT_TRUE(wait_for([&] { return calls.open.load() == 1; }));
  EXPECT_FALSE(IsWindowVisible(menu));

  // The quit: both web views closed, both windows gone.
  d->quit();
  EXPECT_TRUE(wait_for([&] { return !IsWindow(main) && !IsWindow(menu); }));
  EXPECT_TRUE(fake.has(L"close ZelvarFunPay.Window"));
  EXPECT_TRUE(fake.has(L"close ZelvarFunPay.Menu"));
  EXPECT_EQ(d->window()->visible(), false);
}

// No runtime as Windows records one: the tray alone, and the reason names what to install.
TEST(DesktopWin, WithoutAnInstalledRuntimeTheDesktopIsTheTrayAloneAndNamesTheRuntime) {
  struct Case {
    const char* name;
    std::wstring version;
    bool library;
  } cases[] = {
      {"no registry entry", L"", false},
      {"an entry of an uninstalled runtime", L"0.0.0.0", true},
      {"an entry without the library in place", L"120.0.2210.91", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeRuntime fake(c.version, c.library);
    std::string why;
    auto d = open_desktop(options(dir.path, true), {}, &why);
    ASSERT_TRUE(d) << why;
    EXPECT_EQ(d->window(), nullptr);
    EXPECT_NE(why.find("Microsoft Edge WebView2 Runtime"), std::string::npos) << why;
    EXPECT_EQ(FindWindowW(L"ZelvarFunPay.Window", nullptr), nullptr);
    EXPECT_NE(tray_window(), nullptr) << "the tray stays";
  }
}

}  // namespace
}  // namespace zf::platform
