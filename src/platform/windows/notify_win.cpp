// Desktop notifications on Windows: the balloon of the program's notification-area icon, which Windows 10 and later
// show as a toast under the program's identity. Without the icon there is nowhere to show them.
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <mutex>

#include "platform/desktop.h"
#include "platform/windows/balloon_win.h"
#include "platform/windows/wide.h"

namespace zf::platform {

namespace win {

namespace {
std::mutex g_mu;
BalloonTarget g_target;

// Copies into a fixed field, cut short when too long without splitting a surrogate pair.
template <size_t N>
void _copy(wchar_t (&field)[N], const std::wstring& s) {
  size_t n = std::min(s.size(), N - 1);
  if (n > 0 && n < s.size() && IS_HIGH_SURROGATE(s[n - 1])) --n;
  s.copy(field, n);
  field[n] = L'\0';
}
}  // namespace

void set_balloon_target(const BalloonTarget& target) {
  std::lock_guard l(g_mu);
  g_target = target;
}

bool show_balloon(const Notification& n) {
  std::lock_guard l(g_mu);
  if (!g_target.hwnd) return false;
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof(nid);
  nid.hWnd = g_target.hwnd;
  nid.uID = g_target.id;
  nid.uFlags = NIF_INFO;
  // The balloon's own sound stays off: the sound, when asked for, is the message beep, so there is one sound or
  // none, as the setting says.
  nid.dwInfoFlags = NIIF_NOSOUND | (g_target.icon ? NIIF_USER | NIIF_LARGE_ICON : NIIF_INFO);
  nid.hBalloonIcon = g_target.icon;
  _copy(nid.szInfoTitle, n.title.empty() ? g_target.title : wide(n.title));
  // An empty text would remove the balloon instead of showing it.
  _copy(nid.szInfo, n.text.empty() ? std::wstring(L" ") : wide(n.text));
  return Shell_NotifyIconW(NIM_MODIFY, &nid) != FALSE;
}

}  // namespace win

namespace {

class BalloonNotifier final : public Notifier {
 public:
  bool notify(const Notification& n) override {
    bool shown = win::show_balloon(n);
    if (n.sound) MessageBeep(MB_ICONASTERISK);
    return shown;
  }
};

}  // namespace

// The name and icon of a notification are those of the process's identity and of the tray icon, which the desktop
// sets up; nothing here needs them.
std::unique_ptr<Notifier> open_notifier(const std::string&, const std::filesystem::path&) {
  return std::make_unique<BalloonNotifier>();
}

}  // namespace zf::platform
