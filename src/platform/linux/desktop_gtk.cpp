// The Linux desktop: GTK 3 with WebKitGTK for the main window and the tray menu window, AppIndicator for the tray
// icon. All toolkit code of the program lives in this one file (its headers are slow to compile).
//
// GTK runs on a thread of its own ("zf-gtk"), not on the main thread: the main thread keeps waiting for the quit
// signals as it does without a display, so the program has one shape with and without a desktop, and a toolkit that
// fails to start changes nothing else. GTK only asks that one thread do all its work; every call from the program's
// other threads is posted to that thread's main context.
#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/threads.h"
#include "platform/desktop.h"
#include "platform/menu_place.h"
#include "platform/tray_bridge.h"
#include "platform/tray_jobs.h"

namespace zf::platform {

namespace fs = std::filesystem;

namespace {

constexpr int WINDOW_W = 1180, WINDOW_H = 760, WINDOW_MIN_W = 900, WINDOW_MIN_H = 600;
constexpr const char* WINDOW_BACKGROUND = "#08090C";
constexpr const char* MENU_BACKGROUND = "#0B0D13";
constexpr int MENU_FOCUS_DELAY_MS = 120;
constexpr const char* TRAY_ID = "zelvar-funpay";
constexpr const char* TRAY_ICON_NAME = "zelvar-funpay-tray";

// The menu page's bridge: the seven actions, each a promise of the native side's JSON answer. Only the menu
// window's web view has the message handler, so no other page can reach these actions.
constexpr const char* BRIDGE_SCRIPT = R"JS(
(() => {
  const post = (name, args) => window.webkit.messageHandlers.zfTray.postMessage({name, args});
  const api = {};
  for (const n of ['tray_status', 'tray_open', 'tray_goto', 'tray_raise', 'tray_quit', 'tray_close', 'tray_fit'])
    api[n] = (...args) => post(n, args);
  window.zfTray = Object.freeze(api);
})();
)JS";

// A machine without a GPU (a virtual desktop, Xvfb, a server's VNC session) has no render node: WebKit's
// accelerated compositing then leaves the web views an empty dark area while the page runs.
bool _gpu_present() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/dev/dri", ec))
    if (e.path().filename().string().starts_with("renderD")) return true;
  return false;
}

double _now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Runs fn on the GTK thread (the default main context).
void _post(std::function<void()> fn) {
  auto* box = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      box, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

void _set_background(GtkWidget* w, WebKitWebView* view, const char* colour) {
  GdkRGBA rgba;
  if (!gdk_rgba_parse(&rgba, colour)) return;
  webkit_web_view_set_background_color(view, &rgba);
  // The window's own paint before the page's first frame.
  GtkCssProvider* css = gtk_css_provider_new();
  std::string rule = std::string("window { background-color: ") + colour + "; }";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(w), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

void _set_icon(GtkWindow* w, const fs::path& icon) {
  std::error_code ec;
  if (icon.empty() || !fs::is_regular_file(icon, ec)) return;
  if (!gtk_window_set_icon_from_file(w, icon.c_str(), nullptr))
    log::get("zf.tray")->debug("иконка окна не загружена: {}", icon.string());
}

class GtkDesktop;

class GtkWindowImpl final : public DesktopWindow {
 public:
  explicit GtkWindowImpl(GtkDesktop& d) : d_(d) {}
  void show() override;
  void hide() override;
  void go_to(const std::string& view) override;
  bool visible() const override { return visible_.load(); }

  GtkWidget* win = nullptr;
  WebKitWebView* view = nullptr;
  std::atomic<bool> visible_{false};

 private:
  GtkDesktop& d_;
};

class GtkDesktop final : public Desktop {
 public:
  using Slot = std::pair<GtkDesktop*, void (*)(GtkDesktop*)>;
  GtkDesktop(DesktopOptions opt, TrayCallbacks cb) : opt_(std::move(opt)), cb_(std::move(cb)), window_(*this) {}

  ~GtkDesktop() override {
    // Without a running loop nothing would ever take what is posted.
    if (running_) {
      quit();
      _post([] { gtk_main_quit(); });
    }
    if (thread_.joinable()) thread_.join();
    _end_jobs();
  }

  // Starts the GTK thread and waits for its verdict; false with the reason when GTK cannot start.
  bool start(std::string* why) {
    std::promise<std::string> ready;
    auto verdict = ready.get_future();
    thread_ = spawn_thread("zf-gtk", [this, &ready] {
      g_set_prgname(TRAY_ID);  // the windows' class, which desktops match to the program's entry
      if (!gtk_init_check(nullptr, nullptr)) {
        ready.set_value("GTK не запустился (нет доступа к дисплею)");
        return;
      }
      _build();
      ready.set_value("");
      gtk_main();
      _destroy_all();
    });
    std::string problem = verdict.get();
    if (!problem.empty()) {
      thread_.join();
      if (why) *why = problem;
      return false;
    }
    running_ = true;
    return true;
  }

  DesktopWindow* window() override { return opt_.window ? &window_ : nullptr; }

  // Also waits for the slow calls in progress and refuses new ones: they reach into the combine, which the shell
  // takes down after the quit.
  void quit() override {
    if (!quitting_.exchange(true))
      _post([this] {
        menu_.quit();
        _destroy_all();
      });
    _end_jobs();
  }

  bool quitting() const { return quitting_.load(); }

  // Members below run on the GTK thread only.
  void do_show() {
    if (!window_.win || quitting()) return;
    gtk_widget_show_all(window_.win);
    gtk_window_deiconify(GTK_WINDOW(window_.win));
    gtk_window_present(GTK_WINDOW(window_.win));
    window_.visible_ = true;
  }
  void do_hide() {
    if (!window_.win) return;
    gtk_widget_hide(window_.win);
    window_.visible_ = false;
  }
  void do_go_to(const std::string& view) {
    do_show();
    if (!window_.view) return;
    std::string script = "window.__goto && window.__goto(" + Json(view).dump(-1, ' ', false, Json::error_handler_t::replace) + ")";
    webkit_web_view_evaluate_javascript(window_.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

 private:
  void _build() {
    auto lg = log::get("zf.tray");
    gpu_ = _gpu_present();
    if (!gpu_) lg->info("Видеоускорителя нет — окна рисуются без аппаратного ускорения");
    // The web storage (cookies, local storage) persists in the data directory, as a browser profile would.
    fs::path store = opt_.storage_dir;
    std::error_code ec;
    if (!store.empty()) fs::create_directories(store, ec);
    WebKitWebsiteDataManager* dm =
        store.empty() ? webkit_website_data_manager_new_ephemeral()
                      : webkit_website_data_manager_new("base-data-directory", (store / "data").c_str(),
                                                        "base-cache-directory", (store / "cache").c_str(), nullptr);
    if (!store.empty())
      webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(dm),
                                                   (store / "cookies.sqlite").c_str(),
                                                   WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    context_ = webkit_web_context_new_with_website_data_manager(dm);
    g_object_unref(dm);
    if (opt_.window) _build_window();
    _build_tray();
    lg->info("Рабочий стол: {}", opt_.window ? (opt_.hidden ? "окно скрыто до вызова" : "окно открыто") : "режим браузера");
  }

  WebKitWebView* _new_view(WebKitUserContentManager* ucm) {
    GObject* o = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", ucm,
                                       nullptr));
    WebKitWebView* v = WEBKIT_WEB_VIEW(o);
    WebKitSettings* s = webkit_web_view_get_settings(v);
    webkit_settings_set_enable_developer_extras(s, opt_.debug);
    if (!gpu_) webkit_settings_set_hardware_acceleration_policy(s, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    return v;
  }

  void _build_window() {
    GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w), opt_.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(w), WINDOW_W, WINDOW_H);
    GdkGeometry g{};
    g.min_width = WINDOW_MIN_W;
    g.min_height = WINDOW_MIN_H;
    gtk_window_set_geometry_hints(GTK_WINDOW(w), nullptr, &g, GDK_HINT_MIN_SIZE);
    _set_icon(GTK_WINDOW(w), opt_.icon);
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    WebKitWebView* v = _new_view(ucm);
    g_object_unref(ucm);
    _set_background(w, v, WINDOW_BACKGROUND);
    gtk_container_add(GTK_CONTAINER(w), GTK_WIDGET(v));
    // The close box only sends the program to the tray; the quit destroys the window for real.
    g_signal_connect(w, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       auto* d = static_cast<GtkDesktop*>(self);
                       if (d->quitting()) return FALSE;
                       d->do_hide();
                       log::get("zf.tray")->info("Окно закрыто — программа работает в трее");
                       return TRUE;
                     }),
                     this);
    window_.win = w;
    window_.view = v;
    webkit_web_view_load_uri(v, opt_.url.c_str());
    gtk_widget_show(GTK_WIDGET(v));
    if (!opt_.hidden) do_show();
  }

  GtkWidget* _item(GtkWidget* menu, const char* label, void (*fn)(GtkDesktop*)) {
    GtkWidget* it = gtk_menu_item_new_with_label(label);
    g_signal_connect(it, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
                       auto* slot = static_cast<Slot*>(p);
                       slot->second(slot->first);
                     }),
                     &slots_.emplace_back(this, fn));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), it);
    return it;
  }

  void _build_tray() {
    auto lg = log::get("zf.tray");
    slots_.reserve(4);  // the item handlers point into it
    fs::path dir = opt_.tray_dir;
    std::error_code ec;
    bool from_logo = false;
    bool image = !dir.empty() && (fs::create_directories(dir, ec), true) &&
                 write_tray_image(opt_.logo, dir / (std::string(TRAY_ICON_NAME) + ".png"), &from_logo);
    tray_ = app_indicator_new_with_path(TRAY_ID, image ? TRAY_ICON_NAME : "application-x-executable",
                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS, image ? dir.c_str() : nullptr);
    if (!tray_) {
      lg->warn("Трей не поднялся: индикатор не создан");
      return;
    }
    app_indicator_set_title(tray_, opt_.title.c_str());
    GtkWidget* menu = gtk_menu_new();
    if (opt_.window) {
      // A tray host shows the indicator's menu on a click and sends no click of its own: the one item opens the
      // menu window, and a middle click (the secondary activation) opens it at once.
      GtkWidget* first = _item(menu, opt_.title.c_str(), [](GtkDesktop* d) { d->toggle_menu(); });
      app_indicator_set_secondary_activate_target(tray_, first);
    } else {
      GtkWidget* open = _item(menu, "Открыть", [](GtkDesktop* d) {
        if (d->cb_.open) d->cb_.open();
      });
      _item(menu, "Поднять сейчас", [](GtkDesktop* d) { d->_off_thread([d] {
        if (d->cb_.raise) d->cb_.raise();
      }); });
      _item(menu, "Выход", [](GtkDesktop* d) {
        if (d->cb_.quit) d->cb_.quit();
      });
      app_indicator_set_secondary_activate_target(tray_, open);
    }
    gtk_widget_show_all(menu);
    app_indicator_set_menu(tray_, GTK_MENU(menu));
    app_indicator_set_status(tray_, APP_INDICATOR_STATUS_ACTIVE);
    lg->info("трей: значок {}, меню {}", from_logo ? "из логотипа" : "нарисован", opt_.window ? "окном" : "из трёх пунктов");
  }

 public:
  // A click on the tray: the menu window opens or closes, within the grace rule.
  void toggle_menu() {
    switch (menu_.click(_now())) {
      case MenuState::Click::ignore: return;
      case MenuState::Click::hide: hide_menu(); return;
      case MenuState::Click::show: show_menu(); return;
    }
  }

  void hide_menu() {
    if (menu_win_) gtk_widget_hide(menu_win_);
    menu_.hidden(_now());
  }

  void show_menu() {
    auto lg = log::get("zf.tray");
    MenuPlace at = _menu_xy();
    if (!menu_win_) _build_menu();
    if (!menu_win_) {
      lg->warn("Меню трея не показалось: окно не создано");
      if (cb_.open) cb_.open();
      return;
    }
    // A window that is not resizable takes its size from its size request.
    gtk_widget_set_size_request(menu_win_, TRAY_W, TRAY_H);
    gtk_window_resize(GTK_WINDOW(menu_win_), TRAY_W, TRAY_H);
    gtk_window_move(GTK_WINDOW(menu_win_), at.x, at.y);
    gtk_widget_show_all(menu_win_);
    menu_.shown(at);
    g_timeout_add(MENU_FOCUS_DELAY_MS, +[](gpointer p) -> gboolean {
      auto* d = static_cast<GtkDesktop*>(p);
      if (d->menu_win_ && d->menu_.open()) gtk_window_present(GTK_WINDOW(d->menu_win_));
      return G_SOURCE_REMOVE;
    }, this);
  }

 private:
  MenuPlace _menu_xy() {
    GdkDisplay* disp = gdk_display_get_default();
    std::optional<Point> cursor, screen;
    std::optional<Area> area;
    GdkSeat* seat = disp ? gdk_display_get_default_seat(disp) : nullptr;
    GdkDevice* ptr = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (ptr) {
      int x = 0, y = 0;
      gdk_device_get_position(ptr, nullptr, &x, &y);
      cursor = Point{x, y};
      if (GdkMonitor* m = gdk_display_get_monitor_at_point(disp, x, y)) {
        GdkRectangle r;
        gdk_monitor_get_workarea(m, &r);
        if (r.width > 0 && r.height > 0) area = Area{r.x, r.y, r.x + r.width, r.y + r.height};
      }
    }
    if (disp)
      if (GdkMonitor* m = gdk_display_get_primary_monitor(disp) ? gdk_display_get_primary_monitor(disp)
                                                                 : gdk_display_get_monitor(disp, 0)) {
        GdkRectangle r;
        gdk_monitor_get_geometry(m, &r);
        if (r.width > 0 && r.height > 0) screen = Point{r.width, r.height};
      }
    return menu_xy(cursor, area, screen);
  }

  void _build_menu() {
    GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w), opt_.title.c_str());
    gtk_window_set_decorated(GTK_WINDOW(w), FALSE);
    gtk_window_set_keep_above(GTK_WINDOW(w), TRUE);
    gtk_window_set_resizable(GTK_WINDOW(w), FALSE);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w), TRUE);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(w), TRUE);
    gtk_window_set_type_hint(GTK_WINDOW(w), GDK_WINDOW_TYPE_HINT_POPUP_MENU);
    gtk_window_set_default_size(GTK_WINDOW(w), TRAY_W, TRAY_H);
    _set_icon(GTK_WINDOW(w), opt_.icon);
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    WebKitUserScript* bridge = webkit_user_script_new(BRIDGE_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, bridge);
    webkit_user_script_unref(bridge);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "zfTray", nullptr);
    g_signal_connect(ucm, "script-message-with-reply-received::zfTray",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* msg, WebKitScriptMessageReply* reply,
                                    gpointer self) -> gboolean {
                       static_cast<GtkDesktop*>(self)->_on_bridge(msg, reply);
                       return TRUE;
                     }),
                     this);
    WebKitWebView* v = _new_view(ucm);
    g_object_unref(ucm);
    _set_background(w, v, MENU_BACKGROUND);
    gtk_container_add(GTK_CONTAINER(w), GTK_WIDGET(v));
    g_signal_connect(w, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       auto* d = static_cast<GtkDesktop*>(self);
                       if (d->quitting()) return FALSE;
                       d->hide_menu();
                       return TRUE;
                     }),
                     this);
    webkit_web_view_load_uri(v, opt_.tray_url.c_str());
    menu_win_ = w;
    menu_view_ = v;
  }

  // Slow work runs off the GTK thread; false once the quit has begun.
  bool _off_thread(std::function<void()> fn) { return jobs_.run(std::move(fn)); }

  // Not on the GTK thread: a job's answer is posted to it without waiting, so joining here never deadlocks.
  void _end_jobs() { jobs_.close(); }

  // The answer is made in the page's own script context, as the reply must be.
  static void _reply(JSCContext* ctx, WebKitScriptMessageReply* reply, const Json& answer) {
    std::string text = answer.dump(-1, ' ', false, Json::error_handler_t::replace);
    JSCValue* v = jsc_value_new_from_json(ctx, text.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  }

  // The menu page's seven actions (platform/tray_bridge.h); the slow ones answer from another thread.
  void _on_bridge(JSCValue* msg, WebKitScriptMessageReply* reply) {
    char* raw = jsc_value_to_json(msg, 0);
    TrayCall call = parse_tray_call(json::parse(raw ? raw : "").value_or(Json::object()));
    g_free(raw);
    if (tray_call_is_slow(call.name)) {
      webkit_script_message_reply_ref(reply);
      JSCContext* ctx = JSC_CONTEXT(g_object_ref(jsc_value_get_context(msg)));
      bool started = _off_thread([this, name = call.name, reply, ctx] {
        Json answer = answer_slow_tray_call(name, cb_);
        _post([reply, answer, ctx] {
          _reply(ctx, reply, answer);
          webkit_script_message_reply_unref(reply);
          g_object_unref(ctx);
        });
      });
      if (!started) {  // quitting: the combine may be gone, the page gets an empty answer
        _reply(ctx, reply, Json::object());
        webkit_script_message_reply_unref(reply);
        g_object_unref(ctx);
      }
      return;
    }
    Json answer = answer_tray_call(call, cb_, [this] { hide_menu(); }, [this](double h) { return _fit(h); });
    _reply(jsc_value_get_context(msg), reply, answer);
  }

  bool _fit(double page_height) {
    auto place = menu_.place();
    if (!menu_win_ || !menu_.open() || !place || !std::isfinite(page_height)) return false;
    int h = menu_fit_height(page_height);
    gtk_widget_set_size_request(menu_win_, TRAY_W, h);
    gtk_window_resize(GTK_WINDOW(menu_win_), TRAY_W, h);
    gtk_window_move(GTK_WINDOW(menu_win_), place->x, menu_top(place->y, h, place->upwards));
    return true;
  }

  void _destroy_all() {
    if (menu_win_) gtk_widget_destroy(menu_win_);
    menu_win_ = nullptr;
    menu_view_ = nullptr;
    if (tray_) {
      app_indicator_set_status(tray_, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(tray_);
      tray_ = nullptr;
    }
    if (window_.win) gtk_widget_destroy(window_.win);
    window_.win = nullptr;
    window_.view = nullptr;
    window_.visible_ = false;
    if (context_) g_object_unref(context_);
    context_ = nullptr;
  }

  DesktopOptions opt_;
  TrayCallbacks cb_;
  GtkWindowImpl window_;
  std::atomic<bool> quitting_{false};
  bool running_ = false;  // the GTK loop was started
  std::jthread thread_;
  TrayJobs jobs_;
  // GTK thread only:
  bool gpu_ = true;
  WebKitWebContext* context_ = nullptr;
  AppIndicator* tray_ = nullptr;
  GtkWidget* menu_win_ = nullptr;
  WebKitWebView* menu_view_ = nullptr;
  MenuState menu_;
  std::vector<Slot> slots_;
};

void GtkWindowImpl::show() { _post([d = &d_] { d->do_show(); }); }
void GtkWindowImpl::hide() { _post([d = &d_] { d->do_hide(); }); }
void GtkWindowImpl::go_to(const std::string& view) { _post([d = &d_, view] { d->do_go_to(view); }); }

}  // namespace

std::unique_ptr<Desktop> open_desktop(const DesktopOptions& opt, TrayCallbacks cb, std::string* why) {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((!x11 || !*x11) && (!wayland || !*wayland)) {
    if (why) *why = "нет дисплея (DISPLAY и WAYLAND_DISPLAY не заданы)";
    return nullptr;
  }
  auto d = std::make_unique<GtkDesktop>(opt, std::move(cb));
  if (!d->start(why)) return nullptr;
  return d;
}

bool write_tray_image(const fs::path& logo, const fs::path& out, bool* from_logo) {
  constexpr int SIZE = 64;
  GdkPixbuf* img = nullptr;
  if (GdkPixbuf* src = logo.empty() ? nullptr : gdk_pixbuf_new_from_file(logo.c_str(), nullptr)) {
    GdkPixbuf* rgba = gdk_pixbuf_add_alpha(src, FALSE, 0, 0, 0);
    g_object_unref(src);
    if (rgba) {
      // HYPER is GdkPixbuf's best filter, the Lanczos-like one.
      img = gdk_pixbuf_scale_simple(rgba, SIZE, SIZE, GDK_INTERP_HYPER);
      g_object_unref(rgba);
    }
  }
  if (from_logo) *from_logo = img != nullptr;
  if (!img) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, SIZE, SIZE);
    cairo_t* cr = cairo_create(s);
    cairo_set_source_rgba(cr, 178 / 255.0, 107 / 255.0, 255 / 255.0, 220 / 255.0);
    cairo_set_line_width(cr, 4);
    cairo_save(cr);
    cairo_translate(cr, 32, 32);
    cairo_scale(cr, 24, 24);  // the box from (8, 8) to (56, 56)
    cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
    cairo_restore(cr);  // the line width is not scaled
    cairo_stroke(cr);
    cairo_destroy(cr);
    cairo_surface_flush(s);
    img = gdk_pixbuf_get_from_surface(s, 0, 0, SIZE, SIZE);
    cairo_surface_destroy(s);
  }
  if (!img) return false;
  fs::path tmp = out;
  tmp += ".tmp";
  bool ok = gdk_pixbuf_save(img, tmp.c_str(), "png", nullptr, nullptr);
  g_object_unref(img);
  std::error_code ec;
  if (ok) fs::rename(tmp, out, ec);
  return ok && !ec;
}

}  // namespace zf::platform
