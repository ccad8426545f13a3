// The program's face on a desktop: the main window (the interface in a web view), the tray icon with its menu
// window, and desktop notifications. Every call is safe from any thread; the implementation marshals window work
// to the thread that owns the toolkit.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/json.h"

namespace zf::platform {

struct Notification {
  std::string title, text;
  bool sound = false;  // ask the notification service for its message sound
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // False when the notification service did not take it; never throws.
  virtual bool notify(const Notification& n) = 0;
};

// Notifications through the desktop's notification service under the program's name and icon (a PNG path, may be
// empty). Needs no window: a server with a session bus and a notification service shows them too.
std::unique_ptr<Notifier> open_notifier(const std::string& app_name, const std::filesystem::path& icon);

class DesktopWindow {
 public:
  virtual ~DesktopWindow() = default;
  // Shows, restores and focuses the window.
  virtual void show() = 0;
  // Hides it; the page keeps running.
  virtual void hide() = 0;
  // Shows it and asks the page to switch to a section: window.__goto(view), when the page defines it.
  virtual void go_to(const std::string& view) = 0;
  virtual bool visible() const = 0;
};

// What the tray icon and its menu window call; every member may be absent.
struct TrayCallbacks {
  std::function<Json()> status;                      // the status record the menu page shows
  std::function<void()> open;                        // show the main window (or the interface wherever it lives)
  std::function<void(const std::string&)> go_to;     // open one section
  std::function<int()> raise;                        // raise all categories; their number
  std::function<void()> quit;                        // the orderly quit; returns at once
};

struct DesktopOptions {
  std::string title = "Zelvar FunPay";
  std::string url;       // the interface address with the token: it stays inside the process
  std::string tray_url;  // the menu page (tray.html) with the token
  bool window = true;    // false (browser mode): no main window, a native three-item tray menu
  bool hidden = false;   // create the main window hidden (started with the session)
  bool debug = false;    // developer tools in the web views
  std::filesystem::path storage_dir;  // persistent web storage (cookies, local storage, cache)
  std::filesystem::path icon;         // the program's icon (PNG), for windows and notifications
  std::filesystem::path logo;         // the tray image's source
  std::filesystem::path tray_dir;     // where the tray image is written for the tray host to read
};

class Desktop {
 public:
  virtual ~Desktop() = default;  // ends the toolkit's thread
  // The main window; null in browser mode.
  virtual DesktopWindow* window() = 0;
  // At quit: no more clicks are served, the menu window, the tray icon and the main window go away (once). Returns
  // when no tray callback runs any more and none will start, so what they reach (the combine) may then go. Never
  // called on the toolkit's own thread.
  virtual void quit() = 0;
};

// The desktop, or null with the reason when there is none: no display, the toolkit failed to start, or the program
// was built without the desktop libraries.
std::unique_ptr<Desktop> open_desktop(const DesktopOptions& opt, TrayCallbacks cb, std::string* why);

// The tray image: the logo as RGBA scaled to 64 x 64, or, when it cannot be read, a transparent square with the
// outline of an ellipse from (8, 8) to (56, 56) in RGBA (178, 107, 255, 220), 4 pixels wide. Written as PNG; false
// when nothing could be written. from_logo tells which of the two it is.
bool write_tray_image(const std::filesystem::path& logo, const std::filesystem::path& out, bool* from_logo = nullptr);

}  // namespace zf::platform
