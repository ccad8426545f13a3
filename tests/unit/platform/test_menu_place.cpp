// The tray menu's placement next to the cursor, its fitting to the page and the click grace.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/menu_place.h"

namespace zf::platform {
namespace {

struct PlaceCase {
  const char* name;
  std::optional<Point> cursor;
  std::optional<Area> area;
  std::optional<Point> screen;
  MenuPlace want;
};

TEST(MenuPlace, MenuXyKeepsTheMenuBesideTheCursorAndInsideTheWorkArea) {
  const Area full_hd{0, 0, 1920, 1040};  // taskbar of 40 pixels at the bottom
  const PlaceCase cases[] = {
      {"lower half: above the cursor, bottom edge 14 px over it", Point{1000, 1030}, full_hd, {}, {866, 1030 - 620 - 14, true}},
      {"upper half (taskbar on top): 14 px below the cursor", Point{1000, 20}, Area{0, 40, 1920, 1080}, {}, {866, 48, false}},
      {"exactly the middle grows downwards (clamped to the bottom)", Point{1000, 520}, full_hd, {}, {866, 412, false}},
      {"one below the middle grows upwards", Point{1000, 521}, full_hd, {}, {866, 8, true}},
      {"50 px from the right edge: right edge 8 px inside", Point{1870, 1030}, full_hd, {}, {1920 - 268 - 8, 396, true}},
      {"at the left edge: 8 px inside", Point{3, 1030}, full_hd, {}, {8, 396, true}},
      {"below the cursor but too low: kept 8 px above the bottom", Point{500, 500}, Area{0, 0, 1920, 1000}, {}, {366, 372, false}},
      {"second monitor to the right", Point{2500, 1400}, Area{1920, 0, 3840, 1440}, {}, {2366, 766, true}},
      {"area too small: the lower bound wins", Point{100, 300}, Area{0, 0, 200, 400}, {}, {8, 8, true}},
      {"no work area: the whole screen", Point{1000, 1070}, {}, Point{1920, 1080}, {866, 436, true}},
      {"no work area, no screen size: 1920 x 1080", Point{1910, 1079}, {}, {}, {1644, 445, true}},
      {"no cursor: the screen's bottom-right corner", {}, full_hd, Point{1280, 1024}, {1280 - 268 - 12, 1024 - 620 - 60, true}},
      {"no cursor, no screen size", {}, {}, {}, {1920 - 280, 1080 - 680, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MenuPlace got = menu_xy(c.cursor, c.area, c.screen);
    EXPECT_EQ(got.x, c.want.x);
    EXPECT_EQ(got.y, c.want.y);
    EXPECT_EQ(got.upwards, c.want.upwards);
  }
}

TEST(MenuPlace, FittingKeepsTheEdgeThatFacesTheCursor) {
  struct {
    double page;
    int height;
  } fits[] = {{100, 220}, {218, 220}, {300, 302}, {618, 620}, {900, 620}, {-5, 220}, {NAN, 620}};
  for (auto f : fits) {
    SCOPED_TRACE(f.page);
    EXPECT_EQ(menu_fit_height(f.page), f.height);
  }
  // Opened upwards above a cursor at the bottom: the bottom edge stays 14 px over the cursor after the fit.
  MenuPlace up = menu_xy(Point{1000, 1030}, Area{0, 0, 1920, 1040}, {});
  int h = menu_fit_height(300);
  EXPECT_EQ(menu_top(up.y, h, up.upwards) + h, 1030 - 14);
  // Opened downwards: the top edge stays.
  MenuPlace down = menu_xy(Point{1000, 20}, Area{0, 40, 1920, 1080}, {});
  EXPECT_EQ(menu_top(down.y, h, down.upwards), down.y);
  // Never above the screen's top margin.
  EXPECT_EQ(menu_top(-400, 220, true), 8);
}

TEST(MenuPlace, ClickGraceKeepsTheClosingClickFromReopeningTheMenu) {
  MenuState m;
  EXPECT_EQ(m.click(100.0), MenuState::Click::show);
  EXPECT_FALSE(m.place());
  m.shown({10, 20, true});
  EXPECT_TRUE(m.open());
  EXPECT_EQ(m.click(100.2), MenuState::Click::hide);
  // The page lost the focus to the icon and closed itself; the same click arrives right after.
  m.hidden(101.0);
  EXPECT_FALSE(m.open());
  EXPECT_EQ(m.click(101.0), MenuState::Click::ignore);
  EXPECT_EQ(m.click(101.44), MenuState::Click::ignore);
  EXPECT_EQ(m.click(101.45), MenuState::Click::show);
  EXPECT_EQ(m.click(101.6), MenuState::Click::show);
  ASSERT_TRUE(m.place());
  EXPECT_EQ(m.place()->y, 20);
  m.quit();
  EXPECT_EQ(m.click(200.0), MenuState::Click::ignore);
}

}  // namespace
}  // namespace zf::platform
