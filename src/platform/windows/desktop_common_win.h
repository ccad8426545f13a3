// What the parts of the Windows desktop (desktop_win.cpp: the thread and the jobs; window_win: the main window;
// tray_win: the notification-area icon; menu_win: the tray's menu window; view_win: their web views) share.
// Internal to the desktop library.
#pragma once
#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>

#include "base/log.h"

namespace zf::platform::win {

// What a part asks of the desktop that holds it.
class Hub {
 public:
  // Any thread: the quit has begun.
  virtual bool quitting() const = 0;
  // Any thread: fn runs on the window thread; dropped once that thread no longer takes jobs.
  virtual void post(std::function<void()> fn) = 0;
  // Slow work off the window thread; dropped once the quit has begun.
  virtual void off_thread(std::function<void()> fn) = 0;

 protected:
  ~Hub() = default;
};

inline std::string _hr(HRESULT hr) { return fmt::format("0x{:08X}", static_cast<uint32_t>(hr)); }

inline int _metric(int index, int fallback) {
  int v = GetSystemMetrics(index);
  return v > 0 ? v : fallback;
}

// Brings a window to the foreground with the keyboard focus. Windows ignores SetForegroundWindow from a process in
// the background unless its input is joined to the foreground thread's for the moment.
inline bool _focus(HWND w) {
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

// Every window of ours carries its owner (the part that made it) in its user data from its first message; the owner
// is the window's creation parameter.
template <class T>
T* _owner(HWND w, UINT msg, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* self = static_cast<T*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
    SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    return self;
  }
  return reinterpret_cast<T*>(GetWindowLongPtrW(w, GWLP_USERDATA));
}

}  // namespace zf::platform::win
