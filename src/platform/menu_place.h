// Where the tray menu window goes and when a click on the tray icon opens or closes it. Pure arithmetic, shared by
// every desktop: the platform code only reads the cursor and the work area and moves the window.
#pragma once
#include <optional>

namespace zf::platform {

inline constexpr int TRAY_W = 268, TRAY_H = 620;  // the menu window's width and full height
inline constexpr int MENU_MARGIN = 8;             // kept free at the work area's edges
inline constexpr int MENU_GAP = 14;               // between the cursor and the menu
inline constexpr int MENU_FIT_MIN = 220;          // the shortest a fitted menu gets
inline constexpr double MENU_CLICK_GRACE = 0.45;  // seconds after hiding during which icon clicks are ignored

struct Point {
  int x = 0, y = 0;
};
struct Area {
  int left = 0, top = 0, right = 0, bottom = 0;
};
struct MenuPlace {
  int x = 0, y = 0;
  bool upwards = false;  // the menu opens above the cursor (taskbar at the bottom)
};

// The menu's top-left corner next to the cursor, within the work area of the cursor's monitor. No cursor: the
// bottom-right corner of the screen; no work area: the whole screen; no screen size: 1920 x 1080.
MenuPlace menu_xy(std::optional<Point> cursor, std::optional<Area> work_area, std::optional<Point> screen);

// Top edge of a menu of height h shown at y: a menu that grows upwards keeps its bottom edge where a full-height one
// would have it (but never above 8), one that grows downwards keeps its top.
int menu_top(int y, int h, bool upwards);

// The window height for a page of the given content height: 2 pixels of border, between 220 and 620.
int menu_fit_height(double page_height);

// The open/closed state of the menu window and the click rule. Times are monotonic seconds. Not locked: the owner
// serialises calls (the desktop's own thread).
class MenuState {
 public:
  enum class Click { ignore, show, hide };
  // What a click on the tray icon should do now: nothing while quitting or within the grace after the menu was
  // hidden (the click that took the focus from the page, which closed itself, must not reopen it), else toggle.
  Click click(double now) const;
  void shown(MenuPlace at);
  void hidden(double now);
  void quit() { quitting_ = true; }

  bool open() const { return open_; }
  bool quitting() const { return quitting_; }
  // The place it was last shown at, for fitting; nullopt before the first show.
  std::optional<MenuPlace> place() const { return place_; }

 private:
  bool open_ = false, quitting_ = false;
  std::optional<double> hidden_at_;
  std::optional<MenuPlace> place_;
};

}  // namespace zf::platform
