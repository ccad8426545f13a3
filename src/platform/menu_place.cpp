/*
 * Places the tray menu and decides what an icon click does. menu_xy picks the corner and direction
 * for a full-height menu, and menu_fit_height and menu_top adjust it to a shorter page. MenuState
 * relies on its owner reporting shown() and hidden().
 */
#include "platform/menu_place.h"

#include <algorithm>
#include <cmath>

namespace zf::platform {

namespace {
// The lower bound wins when the area is too small for the menu.
int _clamp(int v, int lo, int hi) { return std::max(lo, std::min(v, hi)); }

// Rounds down where plain division rounds towards zero, for monitors at negative coordinates: -3
// gives -2, not -1.
int _floor_half(int v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); }
}  // namespace

MenuPlace menu_xy(std::optional<Point> cursor, std::optional<Area> work_area, std::optional<Point> screen) {
  Point size = screen.value_or(Point{1920, 1080});
  if (!cursor) return {size.x - TRAY_W - 12, size.y - TRAY_H - 60, true};
  Area a = work_area.value_or(Area{0, 0, size.x, size.y});
  MenuPlace p;
  p.upwards = cursor->y > _floor_half(a.top + a.bottom);
  p.x = cursor->x - TRAY_W / 2;
  // On a 1080 high area a cursor at 1060 gives 1060 - 620 - 14 = 426.
  p.y = p.upwards ? cursor->y - TRAY_H - MENU_GAP : cursor->y + MENU_GAP;
  p.x = _clamp(p.x, a.left + MENU_MARGIN, a.right - TRAY_W - MENU_MARGIN);
  p.y = _clamp(p.y, a.top + MENU_MARGIN, a.bottom - TRAY_H - MENU_MARGIN);
  return p;
}

// From y 426 a 300 high menu starts at 746, and both end at 1046.
int menu_top(int y, int h, bool upwards) { return upwards ? std::max(y + TRAY_H - h, MENU_MARGIN) : y; }

int menu_fit_height(double page_height) {
  if (!std::isfinite(page_height)) return TRAY_H;
  double h = std::clamp(page_height + 2, static_cast<double>(MENU_FIT_MIN), static_cast<double>(TRAY_H));
  return static_cast<int>(h);
}

MenuState::Click MenuState::click(double now) const {
  if (quitting_) return Click::ignore;
  // Hidden at 10.0, a click at 10.3 is ignored and one at 10.5 counts.
  if (hidden_at_ && now - *hidden_at_ < MENU_CLICK_GRACE) return Click::ignore;
  return open_ ? Click::hide : Click::show;
}

void MenuState::shown(MenuPlace at) {
  open_ = true;
  place_ = at;
}

void MenuState::hidden(double now) {
  open_ = false;
  hidden_at_ = now;
}

}  // namespace zf::platform
