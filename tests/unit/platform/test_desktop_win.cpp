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

bool wait_for(const std::function<bool()>& cond) {
  for (int i = 0; i < 200 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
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

}  // namespace
}  // namespace zf::platform
