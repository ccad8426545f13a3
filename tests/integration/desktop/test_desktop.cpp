// The program on a Linux desktop: a real X server (Xvfb), a session bus with a notification service and a tray
// host's watcher (session_bus.py), and the program binary against the sandbox. Its window opens, the close box
// hides it while the process runs on, a second start brings it back (also after a start with the session, which
// shows only the tray), the tray opens the menu window, and a new order shows a desktop notification, read on the
// notification service's side. Screenshots of the window and of the menu window go to screenshots/ in the build
// folder.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "base/files.h"
#include "base/http/client.h"
#include "platform/desktop.h"
#include "sandbox/hub_sim.h"
#include "sandbox/sandbox.h"
#include "shell/instance.h"
#include "tests/integration/api/proc.h"
#include "tests/unit/store/tmpdir.h"

// Last: Xlib's macros (None, Status, Bool) clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

// The toolkit runs inside this test too (the tray test): its one-time allocations live until the process ends.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3\nleak:libgdk-3\nleak:libwebkit2gtk\nleak:libjavascriptcoregtk\nleak:libglib-2.0\n"
         "leak:libgobject-2.0\nleak:libgio-2.0\nleak:libfontconfig\nleak:libayatana\nleak:libdbusmenu\n"
         "leak:libpango\nleak:libcairo\nleak:libgdk_pixbuf\n";
}

namespace zf::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) { return files::read(p).value_or(""); }

template <class F>
bool eventually(F f, double seconds = 30) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return f();
}

// The top-level windows of the X server, as the program's toolkit made them (no window manager runs).
struct XWin {
  Window id = 0;
  int width = 0, height = 0, x = 0, y = 0;
  bool viewable = false;
};

class XServer {
 public:
  explicit XServer(const std::string& display) { d_ = XOpenDisplay(display.c_str()); }
  ~XServer() {
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }

  std::vector<XWin> windows(const std::string& title) {
    std::vector<XWin> out;
    Window root = DefaultRootWindow(d_), parent = 0, *kids = nullptr;
    unsigned n = 0;
    XSync(d_, False);
    if (!XQueryTree(d_, root, &root, &parent, &kids, &n)) return out;
    for (unsigned i = 0; i < n; ++i) {
      XTextProperty tp{};
      if (!XGetWMName(d_, kids[i], &tp) || !tp.value) continue;
      std::string name(reinterpret_cast<char*>(tp.value), tp.nitems);
      XFree(tp.value);
      if (name != title) continue;
      XWindowAttributes a{};
      if (!XGetWindowAttributes(d_, kids[i], &a)) continue;
      out.push_back({kids[i], a.width, a.height, a.x, a.y, a.map_state == IsViewable});
    }
    if (kids) XFree(kids);
    return out;
  }

  // The window whose width is the given one (the main window and the menu window share the title).
  std::optional<XWin> find(const std::string& title, int width) {
    for (auto& w : windows(title))
      if (w.width == width) return w;
    return std::nullopt;
  }

  // What the close box does: the window manager's WM_DELETE_WINDOW request.
  void close(Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d_, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d_, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d_, w, False, NoEventMask, &e);
    XFlush(d_);
  }

  // What the window shows: how many colours its pixels have, and whether its top band (the page's title area)
  // differs from the colour of its bottom-right corner (the page's background).
  struct Painted {
    size_t colours = 0;
    bool title_differs = false;
  };
  std::optional<Painted> painted(Window w, int width, int height) {
    XImage* img = XGetImage(d_, w, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), AllPlanes,
                            ZPixmap);
    if (!img) return std::nullopt;
    std::set<unsigned long> colours;
    for (int y = 0; y < height; y += 2)
      for (int x = 0; x < width; x += 2) colours.insert(XGetPixel(img, x, y));
    unsigned long background = XGetPixel(img, width - 5, height - 5);
    Painted p;
    p.colours = colours.size();
    for (int y = 0; y < 80 && y < height && !p.title_differs; ++y)
      for (int x = 0; x < width && !p.title_differs; ++x) p.title_differs = XGetPixel(img, x, y) != background;
    XDestroyImage(img);
    return p;
  }

  void move_pointer(int x, int y) {
    XWarpPointer(d_, 0L, DefaultRootWindow(d_), 0, 0, 0, 0, x, y);
    XFlush(d_);
  }

 private:
  Display* d_ = nullptr;
};

struct Desktop : ::testing::Test {
  TmpDir dir;
  sandbox::HubSim hub_sim;
  sandbox::Sandbox sb;
  fs::path data, binary, shots, bus_log;
  std::map<std::string, std::string> env;
  std::unique_ptr<Proc> xvfb, bus, session;
  std::string display;

  void SetUp() override {
    const char* build = std::getenv("ZF_BUILD_DIR");
    const char* source = std::getenv("ZF_SOURCE_DIR");
    if (!build || !source) GTEST_SKIP() << "ZF_BUILD_DIR is not set (run through ctest)";
    binary = fs::path(build) / "src" / "shell" / "zelvar-funpay";
    std::string xvfb_bin = which("Xvfb"), dbus_bin = which("dbus-daemon"), py = which("python3");
    if (xvfb_bin.empty() || dbus_bin.empty() || py.empty())
      GTEST_SKIP() << "Xvfb, dbus-daemon or python3 is missing (scripts/setup installs them)";
    shots = fs::path(build) / "screenshots";
    fs::create_directories(shots);

    // A display number nobody uses.
    int n = 90 + static_cast<int>(::getpid() % 100);
    while (fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) || fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) ++n;
    display = ":" + std::to_string(n);
    xvfb = std::make_unique<Proc>(std::vector<std::string>{xvfb_bin, display, "-screen", "0", "1600x1000x24",
                                                           "-nolisten", "tcp"},
                                  dir / "xvfb.out");
    ASSERT_TRUE(eventually([&] { return fs::exists("/tmp/.X11-unix/X" + std::to_string(n)); }, 10)) << slurp(dir / "xvfb.out");

    std::string bus_addr = "unix:path=" + (dir / "bus").string();
    bus = std::make_unique<Proc>(std::vector<std::string>{dbus_bin, "--session", "--nofork", "--address=" + bus_addr},
                                 dir / "dbus.out");
    ASSERT_TRUE(eventually([&] { return fs::exists(dir / "bus"); }, 10)) << slurp(dir / "dbus.out");
    bus_log = dir / "bus.jsonl";
    std::map<std::string, std::string> bus_env = {{"DBUS_SESSION_BUS_ADDRESS", bus_addr}, {"PATH", "/usr/bin:/bin"}};
    session = std::make_unique<Proc>(
        std::vector<std::string>{py, (fs::path(source) / "tests/integration/desktop/session_bus.py").string(),
                                 bus_log.string()},
        dir / "session.out", bus_env);
    ASSERT_TRUE(eventually([&] {
      std::string s = slurp(bus_log);
      return s.find("org.freedesktop.Notifications") != std::string::npos &&
             s.find("org.kde.StatusNotifierWatcher") != std::string::npos;
    }, 15)) << slurp(dir / "session.out");

    sb.mount([this](http::Router& r) { hub_sim.mount(r); });
    sb.start();
    data = dir / "data";
    fake_opener(dir.path);
    fs::create_directories(dir / "runtime");
    fs::permissions(dir / "runtime", fs::perms::owner_all);
    env = {{"ZF_DATA_DIR", data.string()},
           {"ZF_FUNPAY", sb.base()},
           {"ZF_HUB", sb.base()},
           {"HOME", dir.path.string()},
           {"XDG_CONFIG_HOME", (dir / "config").string()},
           {"XDG_RUNTIME_DIR", (dir / "runtime").string()},
           {"DISPLAY", display},
           {"DBUS_SESSION_BUS_ADDRESS", bus_addr},
           {"NO_AT_BRIDGE", "1"},
           // Xvfb has no GPU, and nothing here tells WebKit so: the program must paint its window by itself.
           {"PATH", (dir / "bin").string() + ":/usr/bin:/bin"}};
    for (const char* k : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
      if (const char* v = std::getenv(k)) env[k] = v;
    env["LSAN_OPTIONS"] = "suppressions=" + (fs::path(source) / "tests/integration/desktop/lsan.supp").string();
  }

  std::unique_ptr<Proc> start(const std::string& log_name, std::vector<std::string> args = {}) {
    std::vector<std::string> argv = {binary.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Proc>(argv, dir / log_name, env);
  }

  std::optional<shell::Instance> serving(pid_t pid) {
    std::optional<shell::Instance> found;
    eventually([&] {
      auto inst = shell::read_instance(data / "instance.json");
      if (!inst || inst->pid != pid) return false;
      try {
        http::Client c;
        auto r = c.send(http::ClientRequest::get("http://127.0.0.1:" + std::to_string(inst->port) + "/api/ping",
                                                 {{"X-ZF-Token", inst->token}}));
        if (r.status == 200) found = inst;
      } catch (const std::exception&) {
      }
      return found.has_value();
    });
    return found;
  }

  Json post(const shell::Instance& inst, const std::string& path, const Json& body) {
    http::Client c;
    http::ClientRequest rq;
    rq.method = "POST";
    rq.url = "http://127.0.0.1:" + std::to_string(inst.port) + path;
    rq.headers = {{"X-ZF-Token", inst.token}, {"Content-Type", "application/json"}};
    rq.body = body.dump();
    auto r = c.send(rq);
    return json::parse(r.body).value_or(Json());
  }

  std::vector<Json> bus_records(const std::string& kind) {
    std::vector<Json> out;
    std::istringstream in(slurp(bus_log));
    for (std::string line; std::getline(in, line);)
      if (auto j = json::parse(line); j && json::str(*j, "kind") == kind) out.push_back(*j);
    return out;
  }

  // A second start wakes the running copy, which shows its window (not the browser), and ends.
  void second_start_shows_the_window(XServer& x) {
    auto second = start("second.out");
    EXPECT_EQ(second->wait_exit(30), 0) << slurp(dir / "second.out");
    EXPECT_TRUE(eventually([&] {
      auto w = x.find("Zelvar FunPay", 1180);
      return w && w->viewable;
    })) << slurp(dir / "first.out");
    EXPECT_FALSE(fs::exists(dir / "opened.txt"));
  }

  void screenshot(const std::string& name) {
    std::string import = which("import");
    if (import.empty()) return;  // imagemagick not installed: no pictures, the checks still ran
    Proc p({import, "-display", display, "-window", "root", (shots / name).string()}, dir / "import.out");
    EXPECT_EQ(p.wait_exit(30), 0) << slurp(dir / "import.out");
  }
};

TEST_F(Desktop, WindowHidesOnCloseComesBackOnSecondStartAndNotifiesANewOrder) {
  XServer x(display);
  ASSERT_TRUE(x.ok());
  auto p = start("first.out");
  auto inst = serving(p->pid());
  ASSERT_TRUE(inst) << slurp(dir / "first.out");

  // The window opens with its size; the browser is not started.
  ASSERT_TRUE(eventually([&] {
    auto w = x.find("Zelvar FunPay", 1180);
    return w && w->viewable;
  })) << slurp(dir / "first.out");
  EXPECT_EQ(x.find("Zelvar FunPay", 1180)->height, 760);
  // The interface was painted, not left an empty dark area nor frozen at the page's first paint (the loading line,
  // about a hundred colours of smoothed text, is all a view composited without a GPU shows): several hundred colours,
  // the title area unlike the background.
  std::optional<XServer::Painted> shown;
  EXPECT_TRUE(eventually([&] {
    auto w = x.find("Zelvar FunPay", 1180);
    shown = w ? x.painted(w->id, w->width, w->height) : std::nullopt;
    return shown && shown->colours > 300 && shown->title_differs;
  }, 60)) << (shown ? shown->colours : 0) << " colours; " << slurp(dir / "first.out");
  screenshot("window.png");
  EXPECT_FALSE(fs::exists(dir / "opened.txt"));

  // The close box hides the window; the program serves on.
  x.close(x.find("Zelvar FunPay", 1180)->id);
  ASSERT_TRUE(eventually([&] {
    auto w = x.find("Zelvar FunPay", 1180);
    return w && !w->viewable;
  })) << slurp(dir / "first.out");
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(p->wait_exit(0.1));
  EXPECT_TRUE(serving(p->pid()));

  second_start_shows_the_window(x);

  // The tray icon registered with the tray host; its secondary activation opens the menu window by the cursor.
  ASSERT_TRUE(eventually([&] { return !bus_records("item").empty(); })) << slurp(dir / "first.out");
  Json item = bus_records("item").front();
  x.move_pointer(1500, 980);
  Proc activate({which("gdbus"), "call", "--session", "--dest", json::str(item, "sender"), "--object-path",
                 json::str(item, "path"), "--method", "org.kde.StatusNotifierItem.SecondaryActivate", "0", "0"},
                dir / "gdbus.out", std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", env["DBUS_SESSION_BUS_ADDRESS"]}});
  EXPECT_EQ(activate.wait_exit(10), 0) << slurp(dir / "gdbus.out");
  std::optional<XWin> menu;
  EXPECT_TRUE(eventually([&] {
    menu = x.find("Zelvar FunPay", 268);
    return menu && menu->viewable;
  })) << slurp(dir / "first.out");
  if (menu) {
    // Beside the cursor in the lower half: its full height above it, the bottom edge 14 px over the cursor, the
    // right edge 8 px inside the screen (the cursor is 100 px from it).
    EXPECT_EQ(menu->height, 620);
    EXPECT_EQ(menu->y + menu->height, 980 - 14);
    EXPECT_EQ(menu->x, 1600 - 268 - 8);
    std::this_thread::sleep_for(3s);
    screenshot("tray-menu.png");
  }

  // A new order: the desktop notification reaches the notification service with the program's name and icon.
  Json seller = sandbox::seed_demo(sb.market());
  Json added = post(*inst, "/api/accounts", {{"golden_key", seller["golden_key"]}});
  ASSERT_EQ(added["ok"], true) << added.dump();
  // Paid only after the history snapshot: an order paid before it counts as one from before the program.
  ASSERT_TRUE(eventually([&] { return slurp(data / "journal.jsonl").find("Снимок истории") != std::string::npos; }, 60))
      << slurp(data / "journal.jsonl");
  sb.market().pay_order({{"seller", seller["user_id"]}, {"buyer", "Покупатель"}, {"title", "Hades II Steam ключ"},
                         {"price", 10}, {"node_id", "1086"}, {"id", "DESKTOP1"}});
  Json note;
  EXPECT_TRUE(eventually([&] {
    for (auto& n : bus_records("notify"))
      if (json::str(n, "summary") == "Новый заказ на FunPay") note = n;
    return !note.is_null();
  }, 90)) << slurp(bus_log) << slurp(dir / "first.out");
  if (!note.is_null()) {
    EXPECT_EQ(json::str(note, "app"), "Zelvar FunPay");
    EXPECT_NE(json::str(note, "body").find("Покупатель"), std::string::npos);
    EXPECT_TRUE(json::str(note, "icon").ends_with("zf.png")) << note.dump();
  }

  // The quit through the API ends the process, windows and all.
  post(*inst, "/api/quit", Json::object());
  EXPECT_EQ(p->wait_exit(30), 0) << slurp(dir / "first.out");
  EXPECT_FALSE(fs::exists(data / "instance.json"));
}

TEST_F(Desktop, BrowserModeHasNoWindowAndTheTrayOpensTheBrowser) {
  XServer x(display);
  ASSERT_TRUE(x.ok());
  auto p = start("first.out", {"--browser"});
  auto inst = serving(p->pid());
  ASSERT_TRUE(inst) << slurp(dir / "first.out");
  ASSERT_TRUE(eventually([&] { return !slurp(dir / "opened.txt").empty(); })) << slurp(dir / "first.out");
  ASSERT_TRUE(eventually([&] { return !bus_records("item").empty(); })) << slurp(dir / "first.out");
  EXPECT_FALSE(x.find("Zelvar FunPay", 1180));
  // The native menu's default item, "Открыть", is the secondary activation: the browser again, with a new code.
  Json item = bus_records("item").front();
  Proc activate({which("gdbus"), "call", "--session", "--dest", json::str(item, "sender"), "--object-path",
                 json::str(item, "path"), "--method", "org.kde.StatusNotifierItem.SecondaryActivate", "0", "0"},
                dir / "gdbus.out", std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", env["DBUS_SESSION_BUS_ADDRESS"]}});
  EXPECT_EQ(activate.wait_exit(10), 0) << slurp(dir / "gdbus.out");
  EXPECT_TRUE(eventually([&] {
    std::string opened = slurp(dir / "opened.txt");
    return std::count(opened.begin(), opened.end(), '\n') == 2;
  })) << slurp(dir / "opened.txt");
  EXPECT_EQ(slurp(dir / "opened.txt").find(inst->token), std::string::npos);
  EXPECT_FALSE(x.find("Zelvar FunPay", 268));
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait_exit(30), 0) << slurp(dir / "first.out");
}

TEST_F(Desktop, StartedWithTheSessionShowsOnlyTheTrayUntilASecondStart) {
  XServer x(display);
  ASSERT_TRUE(x.ok());
  auto p = start("first.out", {"--autostart"});
  auto inst = serving(p->pid());
  ASSERT_TRUE(inst) << slurp(dir / "first.out");
  ASSERT_TRUE(eventually([&] { return !bus_records("item").empty(); })) << slurp(dir / "first.out");
  // Time enough for a window to have shown, had one been asked for.
  std::this_thread::sleep_for(3s);
  auto hidden = x.find("Zelvar FunPay", 1180);
  EXPECT_FALSE(hidden && hidden->viewable);
  EXPECT_FALSE(fs::exists(dir / "opened.txt"));

  second_start_shows_the_window(x);

  // SIGTERM is a quit request like the API's: a clean exit that removes the instance file.
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait_exit(30), 0) << slurp(dir / "first.out");
  EXPECT_FALSE(fs::exists(data / "instance.json"));
}

size_t mapped_areas() {
  std::ifstream in("/proc/self/maps");
  size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// The desktop in this process, its menu page a loop of bridge calls: a thousand status calls (the page asks every
// five seconds for as long as the program runs) leave no threads behind — a thread that ended unjoined is gone from
// /proc/self/task but keeps its stack mapped, so both are counted — and the quit returns only once the raise in
// progress has ended, as the combine it reaches goes right after.
TEST_F(Desktop, TrayCallsKeepNoThreadsAndEndBeforeTheQuitReturns) {
  for (auto& [k, v] : env)
    if (k != "PATH" && k != "HOME") ::setenv(k.c_str(), v.c_str(), 1);
  fs::path page = dir / "poll.html";
  std::ofstream(page) << "<script>(async () => { for (let i = 0; i < 1000; i++) await zfTray.tray_status(); "
                         "await zfTray.tray_raise(); })();</script>";
  std::atomic<int> calls{0};
  std::atomic<size_t> maps_at_100{0}, tasks_at_100{0};
  std::atomic<bool> raising{false}, release{false}, raised{false};
  auto tasks = [] {
    size_t n = 0;
    for (auto& e : fs::directory_iterator("/proc/self/task")) n += e.is_directory();
    return n;
  };
  platform::TrayCallbacks cb;
  cb.status = [&] {
    if (++calls == 100) {
      maps_at_100 = mapped_areas();
      tasks_at_100 = tasks();
    }
    return Json{{"accounts", Json::array()}};
  };
  cb.raise = [&] {
    raising = true;
    for (int i = 0; i < 300 && !release; ++i) std::this_thread::sleep_for(100ms);
    raised = true;
    return 0;
  };
  platform::DesktopOptions o;
  o.hidden = true;
  o.url = "about:blank";
  o.tray_url = "file://" + page.string();
  o.tray_dir = dir / "tray";
  std::string why;
  auto desktop = platform::open_desktop(o, cb, &why);
  ASSERT_TRUE(desktop) << why;
  ASSERT_TRUE(eventually([&] { return !bus_records("item").empty(); }));
  Json item = bus_records("item").front();
  Proc activate({which("gdbus"), "call", "--session", "--dest", json::str(item, "sender"), "--object-path",
                 json::str(item, "path"), "--method", "org.kde.StatusNotifierItem.SecondaryActivate", "0", "0"},
                dir / "gdbus.out", std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", env["DBUS_SESSION_BUS_ADDRESS"]}});
  EXPECT_EQ(activate.wait_exit(10), 0) << slurp(dir / "gdbus.out");
  ASSERT_TRUE(eventually([&] { return raising.load(); }, 300)) << calls.load() << " status calls";
  EXPECT_EQ(calls.load(), 1000);
  EXPECT_LE(tasks(), tasks_at_100 + 5);
  EXPECT_LT(mapped_areas(), maps_at_100 + 300) << "threads of finished calls are kept";

  std::atomic<bool> quit_returned{false};
  std::thread quitting([&] {
    desktop->quit();
    quit_returned = true;
  });
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(quit_returned.load()) << "the quit returned while a tray call was still running";
  release = true;
  quitting.join();
  EXPECT_TRUE(raised.load());
  desktop.reset();
}

TEST_F(Desktop, TrayImageIsTheScaledLogoOrADrawnRing) {
  const char* source = std::getenv("ZF_SOURCE_DIR");
  bool from_logo = false;
  ASSERT_TRUE(platform::write_tray_image(fs::path(source) / "assets" / "logo.png", dir / "logo64.png", &from_logo));
  EXPECT_TRUE(from_logo);
  ASSERT_TRUE(platform::write_tray_image(dir / "missing.png", dir / "ring.png", &from_logo));
  EXPECT_FALSE(from_logo);
  struct Rgba {
    int r, g, b, a;
  };
  auto pixel = [&](const char* f, int x, int y) -> std::optional<Rgba> {
    GdkPixbuf* pb = gdk_pixbuf_new_from_file((dir / f).c_str(), nullptr);
    if (!pb) return std::nullopt;
    std::optional<Rgba> out;
    if (gdk_pixbuf_get_width(pb) == 64 && gdk_pixbuf_get_height(pb) == 64 && gdk_pixbuf_get_has_alpha(pb)) {
      const guchar* p = gdk_pixbuf_get_pixels(pb) + y * gdk_pixbuf_get_rowstride(pb) + x * 4;
      out = Rgba{p[0], p[1], p[2], p[3]};
    }
    g_object_unref(pb);
    return out;
  };
  ASSERT_TRUE(pixel("logo64.png", 0, 0)) << "the scaled logo is not a 64 x 64 RGBA image";
  // The ring: its line at the top of the box in the colour asked for, the centre and the corners transparent.
  auto on_line = pixel("ring.png", 32, 8);
  ASSERT_TRUE(on_line);
  EXPECT_NEAR(on_line->a, 220, 8);
  EXPECT_NEAR(on_line->r, 178, 8);
  EXPECT_NEAR(on_line->g, 107, 8);
  EXPECT_NEAR(on_line->b, 255, 8);
  EXPECT_EQ(pixel("ring.png", 32, 32)->a, 0);
  EXPECT_EQ(pixel("ring.png", 2, 2)->a, 0);
}

}  // namespace
}  // namespace zf::testing
