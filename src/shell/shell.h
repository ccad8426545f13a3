// The program's life from the single-instance check to the quit: builds the stores, the hub client, the combine and
// the local API in their order, serves the API on a free loopback port, runs the boot routine beside it, opens the
// interface and waits for the quit (the API, Ctrl+C, SIGTERM).
#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/json.h"
#include "shell/boot.h"
#include "shell/quit.h"

namespace zf {
class Store;
class Journal;
class State;
class HubClient;
class Combine;
class LocalApp;
class Pult;
namespace platform {
class QuitRequests;
class FileLock;
class Desktop;
class Notifier;
class DesktopWindow;
}  // namespace platform
namespace http {
class Server;
}
namespace update {
class UpdateManager;
}
}  // namespace zf

namespace zf::shell {

struct Options {
  bool browser = false;    // open the interface in the system browser
  bool autostart = false;  // started with the session: stay in the background
  bool debug = false;
};

// Switches in any order; other arguments are ignored.
Options parse_args(int argc, char** argv);

// The interface folder: "ui" beside the executable, else (running from the build tree) the sources' "ui".
std::filesystem::path ui_dir();
// The program's icon and logo: "assets" beside the executable, else the sources' "assets".
std::filesystem::path assets_dir();

// The tray menu's status record: the version; `accounts`, the started workers as {id, name, status} in the
// combine's order (the menu lists them); `running` and `errors`, how many of them run or stand on an error
// (challenge, expired, error); and the stats counters raised, replied, delivered and pending (0 when absent).
Json tray_status_record(const Json& snapshot, const Json& stats);

class Shell {
 public:
  explicit Shell(Options opt);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // The whole run. quit_requests: the OS's quit requests, taken by the main loop alone. Returns the exit code.
  // Throws std::runtime_error "нет свободного порта" when no port of 8765..8799 binds.
  int run(platform::QuitRequests& quit_requests);

  // Callbacks handed to the other parts.
  void notify(const std::string& title, const std::string& text, bool sound);
  void show_window();
  // show_window, then the interface switches to the named section.
  void go_to(const std::string& view);
  int raise_all();
  Json tray_status() const;
  QuitControl& quit() { return quit_; }
  void quit_for_update() { quit_.quit_for_update(); }

 private:
  // Takes the data directory's lock, waiting while another copy holds it and waking that copy once it serves.
  // An exit code when this start ends here (the other copy was woken, or never answered); nullopt to go on.
  std::optional<int> _take_data_dir();
  void _build();
  uint16_t _serve();
  // The window and the tray when there is a desktop; otherwise the program runs headless as on a server.
  void _open_desktop(uint16_t port);
  void _open_interface(uint16_t port);
  platform::DesktopWindow* _window() const;
  // The interface in the system browser through a page in the data directory that only the user can read: the
  // opener's arguments are readable by every local user, nothing secret may be among them.
  bool _open_browser();
  void _wait(platform::QuitRequests& quit_requests);
  void _teardown();

  Options opt_;
  // Declared first so that it goes last: the data directory stays this copy's until every file is written.
  std::unique_ptr<platform::FileLock> lock_;
  QuitControl quit_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Journal> journal_;
  std::unique_ptr<State> state_;
  std::shared_ptr<HubClient> hub_;
  std::unique_ptr<Combine> combine_;
  std::unique_ptr<update::UpdateManager> update_;
  std::unique_ptr<Pult> pult_;
  std::unique_ptr<LocalApp> app_;
  std::unique_ptr<http::Server> server_;
  std::atomic<uint16_t> port_{0};  // set before the server starts, read by show_window from its threads
  std::unique_ptr<BootContext> boot_ctx_;
  // Set before the boot thread starts and kept until the workers are gone, so every caller sees them or null.
  std::unique_ptr<platform::Notifier> notifier_;
  std::unique_ptr<platform::Desktop> desktop_;
  std::atomic<bool> desktop_ready_{false};
  std::jthread boot_;
};

}  // namespace zf::shell
