// The notification-area icon (tray_win.h).
#include "platform/windows/tray_win.h"

#include <algorithm>
#include <iterator>
#include <system_error>
#include <utility>

#include "platform/windows/balloon_win.h"
#include "platform/windows/image_win.h"
#include "platform/windows/wide.h"

namespace zf::platform::win {

namespace fs = std::filesystem;

namespace {

constexpr UINT WM_TRAY = WM_APP + 1;  // the icon's callback message
constexpr UINT TRAY_UID = 1;
constexpr const char* TRAY_IMAGE = "zelvar-funpay-tray.png";
// Numbering starts at 1 because TrackPopupMenu returns 0 when nothing is chosen.
enum NativeItem : UINT { ITEM_OPEN = 1, ITEM_RAISE, ITEM_QUIT };

}  // namespace

void TrayIcon::attach(HWND host) {
  host_ = host;
  // The number is assigned at run time and is the same for every window registering this name; 0
  // means the registration failed, which on_host_message checks for.
  taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
}

// Goes before add, which reads the picture chosen here: a PNG written to the tray folder, else the
// small icon. With neither, icon_ stays null and add falls back to the stock application icon.
void TrayIcon::make(HICON big, HICON small) {
  big_ = big;
  small_ = small;
  std::error_code ec;
  bool from_logo = false;
  int size = _metric(SM_CXSMICON, 16);
  if (!opt_.tray_dir.empty()) {
    fs::create_directories(opt_.tray_dir, ec);
    fs::path png = opt_.tray_dir / TRAY_IMAGE;
    if (write_tray_image(opt_.logo, png, &from_logo)) icon_ = load_icon(png, size);
  }
  // A copy, because release destroys icon_ while small_ belongs to the caller.
  if (!icon_ && small_) icon_ = CopyIcon(small_);
  image_ = icon_ ? (from_logo ? "из логотипа" : "нарисован") : "системный";
}

// The shell knows an icon by its window and id together, so adding and deleting must use this same
// pair.
NOTIFYICONDATAW TrayIcon::_icon_data() const {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof(nid);
  nid.hWnd = host_;
  nid.uID = TRAY_UID;
  return nid;
}

void TrayIcon::add() {
  auto lg = log::get("zf.tray");
  NOTIFYICONDATAW nid = _icon_data();
  nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  nid.uCallbackMessage = WM_TRAY;
  nid.hIcon = icon_ ? icon_ : LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
  std::wstring tip = wide(opt_.title);
  // Leaves room for the terminator, which the zeroed structure already holds.
  tip.resize(std::min(tip.size(), std::size(nid.szTip) - 1));
  tip.copy(nid.szTip, tip.size());
  // NIM_ADD fails for a window and id already present, so the earlier icon goes first. After an
  // Explorer restart there is nothing to delete, and that result is ignored.
  if (added_) Shell_NotifyIconW(NIM_DELETE, &nid);
  added_ = Shell_NotifyIconW(NIM_ADD, &nid) != FALSE;
  if (!added_) {
    lg->warn("Трей не поднялся: оболочка не приняла значок (ошибка {})", GetLastError());
    return;
  }
  set_balloon_target({host_, TRAY_UID, big_, wide(opt_.title)});
  lg->info("трей: значок {}, меню {}, иконка окна {}, тоста {}", image_, native_menu_ ? "из трёх пунктов" : "окном",
           small_ != nullptr, big_ != nullptr);
}

void TrayIcon::remove() {
  if (!added_) return;
  // The target is cleared before the icon goes, so show_balloon finds no window and returns false.
  set_balloon_target({});
  NOTIFYICONDATAW nid = _icon_data();
  Shell_NotifyIconW(NIM_DELETE, &nid);
  added_ = false;
}

void TrayIcon::release() {
  // The exchange leaves null behind, so a second call does nothing.
  if (icon_) DestroyIcon(std::exchange(icon_, nullptr));
}

bool TrayIcon::on_host_message(UINT msg, LPARAM lp) {
  if (msg == WM_TRAY) {
    _on_click(LOWORD(lp));
    return true;
  }
  // Explorer restarted: its notification area is new and empty.
  if (msg == taskbar_created_ && taskbar_created_ && !hub_.quitting()) {
    add();
    return true;
  }
  return false;
}

// Left or right click: the menu window, or with the native menu, the default item (left) or the menu (right).
void TrayIcon::_on_click(UINT mouse) {
  if (hub_.quitting()) return;
  // A click also sends a button-down message; acting on the release alone handles it once.
  if (mouse != WM_LBUTTONUP && mouse != WM_RBUTTONUP) return;
  if (!native_menu_) {
    toggle_menu_();
    return;
  }
  if (mouse == WM_LBUTTONUP) {
    if (cb_.open) cb_.open();
    return;
  }
  _native_menu();
}

void TrayIcon::_native_menu() {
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
  // TPM_RETURNCMD makes the call wait and return the chosen id instead of posting a command; a
  // dismissed menu gives 0, which reaches the default case.
  UINT item = static_cast<UINT>(
      TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, p.x, p.y, 0, host_, nullptr));
  PostMessageW(host_, WM_NULL, 0, 0);
  DestroyMenu(menu);
  // Messages are still dispatched while the menu is open, so the quit may have begun meanwhile.
  if (hub_.quitting()) return;
  switch (item) {
    case ITEM_OPEN:
      if (cb_.open) cb_.open();
      break;
    case ITEM_RAISE:
      // The lambda holds this, so the icon object must outlive the queued work.
      hub_.off_thread([this] {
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

}  // namespace zf::platform::win
