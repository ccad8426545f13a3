// Updater: the work of one update — download the archive with resumption, verify its SHA-256 digest, check and unpack
// it into the `staged` folder, and start the script that replaces the installation after the program has exited.
// Every step reports through the event callback and leaves the installation untouched when it fails.
#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/process.h"
#include "update/scripts.h"

namespace zf::update {

inline constexpr uint64_t MIN_ZIP = 5242880;    // 5 MiB
inline constexpr uint64_t MAX_ZIP = 419430400;  // 400 MiB
inline constexpr size_t CHUNK = 262144;         // bytes written to the part file at a time
inline constexpr int ATTEMPTS = 6;
inline constexpr double NET_TIMEOUT = 60;     // seconds: connecting, and without a byte arriving
inline constexpr double PROGRESS_EVERY = 0.2;  // seconds between two progress events at the most
inline constexpr double MAX_RETRY_WAIT = 10;   // seconds; waits between attempts double from 1 s up to this

namespace detail {
// A step's end with the failure text the seller sees.
struct StepFailed {
  std::string text;
};
}  // namespace detail

// Sizes in status texts: mebibytes with one decimal, "12.3 МБ".
std::string mib(uint64_t bytes);
// True for an https:// address, or plain http to exactly 127.0.0.1 (a local test server).
bool url_allowed(std::string_view url);

// Waits and tools, injectable so that tests run fast; the defaults are the production values.
struct UpdaterOptions {
  double net_timeout = NET_TIMEOUT;
  double progress_every = PROGRESS_EVERY;
  double wait_scale = 1;  // multiplies every wait between attempts
  std::function<void(double seconds)> on_wait;  // told each wait between attempts (unscaled) before it starts
  std::string ca_file;    // trusted certificates instead of the system's (tests with a CA of their own)
  int pid = 0;            // the process the script waits for; 0 = this one
  ScriptTiming script_timing;
  // Starts the replacement script detached; default_start when absent.
  std::function<int(const std::vector<std::string>& argv, const platform::EnvList& env)> start_process;
};

// Starts the replacement script detached. On Linux argv is the program and its arguments; on Windows it is the
// command interpreter and the rest of its command line as cmd reads it (cmd_line_tail), passed as written.
int default_start(const std::vector<std::string>& argv, const platform::EnvList& env);
// The interpreter's arguments that run the batch file at script (a full path, any characters a folder may hold).
std::string cmd_line_tail(const std::string& script);

class Updater {
 public:
  // kind: "progress" {pct, done, total, text}, "status" {text, final}, "cancelled" {text}, "failed" {text}.
  using EventFn = std::function<void(const std::string& kind, const Json& data)>;

  // data_dir: the work folder is its "update"; exe: the running executable inside the installation folder.
  Updater(std::string version, std::filesystem::path data_dir, std::filesystem::path exe, EventFn on_event,
          UpdaterOptions options = {});

  // Each step answers true when done; false after it has sent "failed" or "cancelled".
  bool download(const std::string& url);
  // The digest that the client version block publishes (hex); empty = none published, which is refused too.
  bool verify(const std::string& expected_sha256);
  bool stage();
  bool apply_and_restart();

  // Honoured during the download only (before each attempt and each piece).
  void cancel() { cancel_ = true; }
  bool cancelled() const { return cancel_; }

  std::filesystem::path work_dir() const { return dir_; }
  std::filesystem::path part_file() const { return dir_ / "update.zip.part"; }
  std::filesystem::path zip_file() const { return dir_ / "update.zip"; }
  std::filesystem::path staged_dir() const { return dir_ / "staged"; }
  std::filesystem::path failed_marker() const { return dir_ / "apply-failed.txt"; }
  // The program's files that the new version no longer has, one per line, for the script to remove after the copy.
  std::filesystem::path remove_list() const { return dir_ / "remove.txt"; }
  // After stage(): the folder whose content replaces the installation.
  const std::optional<std::filesystem::path>& staged_root() const { return staged_root_; }
  // After apply_and_restart(): the script's process id.
  int script_pid() const { return script_pid_; }

 private:
  void _emit(const std::string& kind, Json data) const;
  void _status(const std::string& text, bool final = false) const;
  void _stage();
  void _wait(double seconds) const;

  std::string version_;
  std::filesystem::path dir_, exe_;
  EventFn on_event_;
  UpdaterOptions opt_;
  std::atomic<bool> cancel_{false};
  std::optional<std::filesystem::path> staged_root_;
  int script_pid_ = 0;
};

}  // namespace zf::update
