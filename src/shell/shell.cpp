#include "shell/shell.h"

#include <fmt/format.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "api/app.h"
#include "base/version.h"
#include "base/http/server.h"
#include "base/text.h"
#include "base/log.h"
#include "base/threads.h"
#include "engine/combine.h"
#include "engine/dumping.h"
#include "engine/worker.h"
#include "hub/hub_client.h"
#include "hub/crash.h"
#include "platform/desktop.h"
#include "platform/env.h"
#include "platform/opener.h"
#include "remote/pult.h"
#include "shell/session_start.h"
#include "shell/browser.h"
#include "shell/instance.h"
#include "store/journal.h"
#include "store/paths.h"
#include "store/state.h"
#include "store/store.h"
#include "update/manager.h"

namespace zf::shell {

namespace fs = std::filesystem;

namespace {
// After the quit has run: time for answers in flight (the /api/quit answer) to leave, and the most that the
// clean-up may take before the process ends anyway (a worker stuck in a marketplace request, a slow hub).
constexpr auto DRAIN = std::chrono::milliseconds(300);
constexpr auto TEARDOWN_LIMIT = std::chrono::seconds(5);
// The page that takes the browser to the interface with the token (readable by the user alone).
constexpr const char* OPEN_PAGE = "open.html";
}  // namespace

Options parse_args(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--browser") o.browser = true;
    else if (a == "--autostart") o.autostart = true;
    else if (a == "--debug") o.debug = true;
  }
  return o;
}

fs::path ui_dir() {
  fs::path exe = exe_path();
  std::error_code ec;
  if (!exe.empty() && fs::is_directory(exe.parent_path() / "ui", ec)) return exe.parent_path() / "ui";
#ifdef ZF_SOURCE_TREE
  // From the source tree the interface is the Vite build in ui/dist (scripts/run builds it first).
  if (!frozen()) {
    fs::path src = fs::path(ZF_SOURCE_TREE) / "ui";
    return fs::is_regular_file(src / "dist" / "index.html", ec) ? src / "dist" : src;
  }
#endif
  return exe.empty() ? fs::path() : exe.parent_path() / "ui";
}

fs::path assets_dir() {
  fs::path exe = exe_path();
  std::error_code ec;
  if (!exe.empty() && fs::is_directory(exe.parent_path() / "assets", ec)) return exe.parent_path() / "assets";
#ifdef ZF_SOURCE_TREE
  if (!frozen()) return fs::path(ZF_SOURCE_TREE) / "assets";
#endif
  return exe.empty() ? fs::path() : exe.parent_path() / "assets";
}

Shell::Shell(Options opt) : opt_(opt) {}

Shell::~Shell() { _teardown(); }

void Shell::notify(const std::string& title, const std::string& text, bool sound) {
  // The log keeps every notification: on a server without a notification service it is the only place they show.
  log::get("zf.app")->info("Уведомление: {}: {}", title, text);
  if (notifier_) notifier_->notify({title, text, sound});
}

void Shell::show_window() {
  if (auto* w = _window()) {
    w->show();
    return;
  }
  // No window: the interface lives in a browser tab, which the program cannot bring forward, so a new tab it is.
  auto lg = log::get("zf.app");
  lg->info("Просьба показать окно — окна нет, открываю интерфейс в браузере");
  if (!_open_browser()) lg->info("Браузер не запущен — откройте интерфейс вручную");
}

void Shell::go_to(const std::string& view) {
  if (auto* w = _window()) w->go_to(view);
  else show_window();
}

bool Shell::_open_browser() {
  uint16_t port = port_.load();
  if (!app_ || port == 0) return false;
  return open_in_browser_privately(paths::data_dir() / OPEN_PAGE,
                                   fmt::format("http://127.0.0.1:{}/?{}={}", port, LocalApp::TOKEN_PARAM, app_->token()));
}

int Shell::raise_all() {
  int sum = 0;
  if (combine_) sum = combine_->raise_now();
  notify("Поднятие", "Поднимаем все категории по очереди", false);
  return sum;
}

Json tray_status_record(const Json& snapshot, const Json& stats) {
  Json accounts = Json::array();
  int64_t running = 0, errors = 0;
  if (snapshot.is_object() && snapshot.contains("accounts") && snapshot["accounts"].is_array())
    for (auto& a : snapshot["accounts"]) {
      std::string st = json::str(a, "status");
      if (st == "running") ++running;
      if (st == "challenge" || st == "expired" || st == "error") ++errors;
      accounts.push_back({{"id", json::str(a, "id")}, {"name", json::str(a, "name")}, {"status", st}});
    }
  Json out = {{"version", APP_VERSION}, {"accounts", std::move(accounts)}, {"running", running}, {"errors", errors}};
  for (const char* k : {"raised", "replied", "delivered", "pending"})
    out[k] = static_cast<int64_t>(stats.is_object() ? json::num(stats, k, 0) : 0);
  return out;
}

Json Shell::tray_status() const {
  if (!combine_) return tray_status_record(Json::object(), Json::object());
  return tray_status_record(combine_->snapshot(true), combine_->stats());
}

void Shell::_build() {
  if (auto changed = paths::restrict_access(); !changed.empty())
    log::get("zf.app")->info("Доступ к данным закрыт для других пользователей ({}): права изменены у {} файлов и папок",
                             utf8::of_path(paths::data_dir()), changed.size());
  store_ = std::make_unique<Store>();
  journal_ = std::make_unique<Journal>();
  state_ = std::make_unique<State>();
  for (auto& problem : {store_->load_problem(), state_->load_problem()})
    if (problem) journal_->add("error", *problem, "", {{"level", "err"}});
  Store* store = store_.get();
  hub_ = std::make_shared<HubClient>(
      [store] {
        Json t = store->get("session_token");
        return t.is_string() ? t.get<std::string>() : std::string();
      },
      paths::hub_url());
  combine_ = std::make_unique<Combine>(
      *store_, hub_.get(), *journal_, *state_,
      [this](const std::string& title, const std::string& text, bool sound) { notify(title, text, sound); });
  crash::install(hub_, [journal = journal_.get()](size_t n) { return journal->recent(n); });
  update::ManagerOptions uo;
  uo.frozen = frozen();
  uo.data_dir = paths::data_dir();
  uo.exe = exe_path();
  uo.version = APP_VERSION;
  update_ = std::make_unique<update::UpdateManager>(
      hub_.get(),
      [journal = journal_.get()](const std::string& kind, const std::string& text) { journal->add(kind, text); },
      [this] { quit_for_update(); }, std::move(uo));
  pult_ = std::make_unique<Pult>(*combine_, *hub_);

  LocalApp::Hooks hooks;
  hooks.on_quit = [this] { quit_.request_quit(); };
  hooks.on_show = [this] { show_window(); };
  hooks.set_autostart = [](bool on) { return autostart::set_autostart(on); };
  autostart::adopt_old_entry();
  hooks.open_url = [](const std::string& url) { platform::open_address(url); };
  hooks.reveal = [](const std::filesystem::path& file) { platform::reveal_file(file); };
  hooks.ui_dir = ui_dir();
  hooks.frozen = frozen();
  hooks.update_progress = [u = update_.get()] { return u->state(); };
  hooks.update_start = [u = update_.get()](const std::string& url) { return u->start(url); };
  hooks.update_cancel = [u = update_.get()] { return u->cancel(); };
  hooks.pult = pult_.get();
  app_ = std::make_unique<LocalApp>(*combine_, std::move(hooks));
}

uint16_t Shell::_serve() {
  auto lg = log::get("zf.app");
  log::get("zf.http")->set_level(spdlog::level::warn);
  // The instance file is written before the server starts; a port taken between the check and the bind (another
  // program was quicker) moves the search on to the next one.
  uint16_t from = PORT_FIRST;
  while (from <= PORT_LAST) {
    auto port = free_port(from, PORT_LAST);
    if (!port) break;
    write_instance(paths::instance_file(), {*port, app_->token(), platform::env().pid()});
    port_ = *port;
    http::ServerOptions so;
    so.port = *port;
    auto server = std::make_unique<http::Server>(app_->router(), so);
    try {
      server->start();
      server_ = std::move(server);
      return *port;
    } catch (const std::system_error& e) {
      lg->warn("Порт {} занят: {}", *port, e.what());
      from = static_cast<uint16_t>(*port + 1);
      if (*port == PORT_LAST) break;
    }
  }
  remove_instance(paths::instance_file(), app_->token());
  throw std::runtime_error("нет свободного порта");
}

void Shell::_open_desktop(uint16_t port) {
  auto lg = log::get("zf.app");
  fs::path assets = assets_dir();
  notifier_ = platform::open_notifier(APP_NAME, assets / "zf.png");
  platform::DesktopOptions o;
  o.title = APP_NAME;
  // The token stays inside the process: the web views are ours, nothing else sees these addresses.
  std::string query = fmt::format("?{}={}", LocalApp::TOKEN_PARAM, app_->token());
  o.url = fmt::format("http://127.0.0.1:{}/{}", port, query);
  o.tray_url = fmt::format("http://127.0.0.1:{}/ui/tray.html{}", port, query);
  o.window = !opt_.browser;
  o.hidden = opt_.autostart;
  o.debug = opt_.debug;
  o.storage_dir = paths::data_dir() / "webview";
  o.icon = assets / "zf.png";
  o.logo = assets / "logo.png";
  o.tray_dir = paths::data_dir() / "tray";
  platform::TrayCallbacks cb;
  cb.status = [this] { return tray_status(); };
  cb.open = [this] { show_window(); };
  cb.go_to = [this](const std::string& view) { go_to(view); };
  cb.raise = [this] { return raise_all(); };
  cb.quit = [this] { quit_.request_quit(); };
  std::string why;
  desktop_ = platform::open_desktop(o, std::move(cb), &why);
  if (!desktop_) lg->info("Без окна и трея: {} — программа работает в фоне", why);
  // A desktop without the window it was asked for says why (on Windows: which runtime to install).
  else if (!why.empty()) notify("Окно программы не открылось", why, false);
  desktop_ready_.store(true, std::memory_order_release);
}

platform::DesktopWindow* Shell::_window() const {
  // The API's threads may ask for the window while the desktop is still being opened.
  if (!desktop_ready_.load(std::memory_order_acquire) || !desktop_) return nullptr;
  return desktop_->window();
}

void Shell::_open_interface(uint16_t port) {
  auto lg = log::get("zf.app");
  // Neither the console nor the log shows the token: only the instance file, readable by the user alone, holds it.
  lg->info("Интерфейс: http://127.0.0.1:{}/", port);
  lg->info("Открыть интерфейс: запустите программу ещё раз — браузер откроется через страницу, которую можете "
           "прочесть только вы; или откройте http://127.0.0.1:{}/?t=<токен> с токеном из {}",
           port, utf8::of_path(paths::instance_file()));
  if (opt_.autostart) return;  // started with the session: stay in the background until asked
  if (_window()) return;  // the window shows the interface
  if (_open_browser()) lg->info("Интерфейс открыт в браузере");
  else lg->info("Браузер не запущен — откройте адрес интерфейса вручную; программа работает");
}

void Shell::_wait(platform::QuitRequests& quit_requests) {
  auto lg = log::get("zf.app");
  while (!quit_.done()) {
    if (auto why = quit_requests.wait(std::chrono::milliseconds(500))) {
      lg->info("Получен сигнал {}, выход", *why);
      quit_.do_quit();
    }
  }
}

void Shell::_teardown() {
  if (server_) {
    std::this_thread::sleep_for(DRAIN);
    server_->stop();
  }
  if (boot_.joinable()) {
    boot_.request_stop();
    boot_.join();
  }
  app_.reset();
  update_.reset();   // stops a download in progress
  pult_.reset();     // joins the remote's loop, which may be carrying out a command through the combine
  combine_.reset();  // joins the workers
  desktop_ready_ = false;
  desktop_.reset();  // ends the toolkit's thread
  notifier_.reset();
  server_.reset();
  boot_ctx_.reset();
}

std::optional<int> Shell::_take_data_dir() {
  auto lg = log::get("zf.app");
  const fs::path file = paths::data_dir() / LOCK_FILE;
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(LOCK_WAIT);
  bool told = false;
  while (true) {
    std::error_code ec;
    lock_ = platform::env().lock_file(file, &ec);
    if (lock_) return std::nullopt;
    if (ec != std::errc::resource_unavailable_try_again) {
      // A file system without locks: the instance file alone stands between two copies, as it always did.
      lg->warn("Папку данных не удалось закрепить за этой копией ({}): {}", file.string(), ec.message());
      if (auto inst = read_instance(paths::instance_file()); inst && wake_running(*inst)) {
        lg->info("Уже запущен — разбудили первую копию");
        return 0;
      }
      return std::nullopt;
    }
    // Another copy holds the folder; it may still be starting, its instance file not yet written or not serving.
    if (auto inst = read_instance(paths::instance_file()); inst && wake_running(*inst)) {
      lg->info("Уже запущен — разбудили первую копию");
      return 0;
    }
    if (std::chrono::steady_clock::now() > until) {
      lg->error("Папку данных {} держит другая копия программы, но она не отвечает — запуск отменён",
                paths::data_dir().string());
      return 1;
    }
    if (!told) lg->info("Другая копия программы запускается с этой папкой данных — ждём её");
    told = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

int Shell::run(platform::QuitRequests& quit_requests) {
  auto lg = log::get("zf.app");
  // Before any file of the data directory is read: two copies on one folder would overwrite each other's files and
  // deliver the same orders twice.
  if (auto code = _take_data_dir()) return *code;
  _build();
  uint16_t port = _serve();
  lg->info("{} {} запущен, данные: {}, порт {}", APP_NAME, APP_VERSION, utf8::of_path(paths::data_dir()), port);

  quit_.add_step("remote", [this] { pult_->stop(); });
  quit_.add_step("dumping", [this] { combine_->dumping().stop(); });
  quit_.add_step("combine", [this] { combine_->stop(); });
  quit_.add_step("desktop", [this] {
    if (desktop_) desktop_->quit();
  });
  quit_.add_step("instance", [this] { remove_instance(paths::instance_file(), app_->token()); });
  _open_desktop(port);
  // Nothing starts a worker before the boot routine, so the slot can be filled here without racing a reader.
  combine_->set_show_window([this] { show_window(); });

  boot_ctx_ = std::make_unique<BootContext>(BootContext{
      *combine_, *hub_, *journal_, quit_,
      [this](const std::string& title, const std::string& text, bool sound) { notify(title, text, sound); },
      [this] { show_window(); },
      BootHooks{[this] { return update_->report_failed_apply(); },
                [this] { if (!quit_.quitting()) pult_->start(); },
                [this] { combine_->dumping().start(); }}});
  boot_ = spawn_thread("zf-boot", [ctx = boot_ctx_.get()] {
    run_boot(*ctx);
    run_pulse(*ctx);
  });

  _open_interface(port);
  _wait(quit_requests);

  // Everything is already on disk; a clean-up that hangs must not keep the process alive.
  // The watchdog outlives run(): once the clean-up is over it must touch nothing, as the process is already ending
  // (static destructors, the leak check) and the log may be gone.
  static std::atomic<bool> torn_down{false};
  std::thread([] {
    std::this_thread::sleep_for(TEARDOWN_LIMIT);
    if (torn_down.load()) return;
    log::get("zf.app")->warn("Выход затянулся — завершаем процесс");
    spdlog::apply_all([](std::shared_ptr<spdlog::logger> l) { l->flush(); });
    std::_Exit(0);
  }).detach();
  _teardown();
  lg->info("Завершено");
  torn_down = true;
  return 0;
}

}  // namespace zf::shell
