// The operating system as one object: files, special folders, the process, quit requests, the loopback probe and the
// crash reporter's view of the stack. Everything above calls env(), never POSIX or Win32 directly, so the program
// builds on both systems and a test can swap in an EnvWrapper that fails one step (a flush, a rename) on purpose.
// The OS's Env is linux/env_posix.cpp or windows/env_windows.cpp; this library sits below base.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace zf::platform {

// An open file being written. Errors are the OS's own codes (errno on Linux, GetLastError on Windows).
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // Writes all of data (retrying short writes).
  virtual std::error_code append(std::string_view data) = 0;
  // Flushes what was written to the disk itself (fsync / FlushFileBuffers).
  virtual std::error_code sync() = 0;
  virtual std::error_code close() = 0;
};

// The OS's requests to quit (SIGINT and SIGTERM on Linux, console control events on Windows), held back from every
// thread so that only the one waiting here takes them.
class QuitRequests {
 public:
  virtual ~QuitRequests() = default;
  // Waits at most timeout; the request's name ("Terminated", "Ctrl+C") when one came, else nullopt.
  virtual std::optional<std::string> wait(std::chrono::milliseconds timeout) = 0;
};

// An exclusive lock on a file, held until the object goes (or the process ends, however it ends).
class FileLock {
 public:
  virtual ~FileLock() = default;
};

enum class WriteMode { truncate, append };
enum class Access {
  owner_only,  // readable and writable by the user alone
  executable,  // may be run (read and run for everyone, as an installed program)
};

// A failed file step: what was being done, to which file, and the OS's error.
struct FileFault {
  std::error_code ec;
  const char* step = "";  // "cannot create", "cannot write", "cannot replace"
  std::filesystem::path at;
  explicit operator bool() const { return static_cast<bool>(ec); }
};

class Env {
 public:
  virtual ~Env() = default;

  // Files. A new file made with owner_only is readable by the user alone from its creation on.
  virtual std::error_code new_writable_file(const std::filesystem::path& path, WriteMode mode, bool owner_only,
                                            std::unique_ptr<WritableFile>* out) = 0;
  virtual std::error_code rename_file(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // A missing file is no error.
  virtual std::error_code remove_file(const std::filesystem::path& path) = 0;
  // Makes a rename inside dir durable; a no-op where the OS has no such thing (Windows).
  virtual std::error_code sync_dir(const std::filesystem::path& dir) = 0;
  virtual std::error_code set_access(const std::filesystem::path& path, Access access) = 0;
  // Takes an exclusive lock on the file (created readable by the user alone when missing) without waiting: flock on
  // Linux, an open that shares nothing on Windows. Null with *ec = std::errc::resource_unavailable_try_again when
  // another holder (another process, or another lock of this one) has it; null with the OS's error otherwise.
  virtual std::unique_ptr<FileLock> lock_file(const std::filesystem::path& path, std::error_code* ec) = 0;

  // Special folders; empty when unknown.
  virtual std::filesystem::path home_dir() = 0;
  // $XDG_CONFIG_HOME (default ~/.config) on Linux, %APPDATA% on Windows.
  virtual std::filesystem::path config_dir() = 0;
  // $XDG_DATA_HOME (default ~/.local/share) on Linux, %LOCALAPPDATA% on Windows.
  virtual std::filesystem::path local_data_dir() = 0;
  virtual std::filesystem::path temp_dir() = 0;
  // The running executable.
  virtual std::filesystem::path exe_path() = 0;

  // The process.
  virtual int64_t pid() = 0;
  virtual std::optional<std::string> get_env(const std::string& name) = 0;
  // Sets the variable unless it is already set (to anything, even empty).
  virtual void set_env_default(const std::string& name, const std::string& value) = 0;
  // A process started without standard streams (from a desktop entry, a service) gets the null device in their
  // place, so that writing to the console never fails.
  virtual void attach_null_streams() = 0;
  // Call before any thread starts: from then on, for the rest of the process, only QuitRequests::wait takes the
  // requests (on Linux the signals stay blocked even after the object is gone).
  virtual std::unique_ptr<QuitRequests> hold_quit_requests() = 0;
  // True when a TCP socket can be bound to 127.0.0.1:port (closed again at once).
  virtual bool loopback_port_free(uint16_t port) = 0;

  // For crash reports: the calling thread's stack, innermost first, one line per frame; and "<OS> <version>".
  virtual std::vector<std::string> stack_frames(int max_frames) = 0;
  virtual std::string os_version() = 0;

  // Built on the steps above, so a wrapper that fails one step fails these the same way.
  // Writes <path>.tmp, flushes it to disk, renames it over path and syncs the folder. On failure path keeps its
  // old content and the temporary file is gone.
  FileFault replace_file(const std::filesystem::path& path, std::string_view data, bool owner_only = false);
  // Appends data in one write, creating the file.
  std::error_code append_file(const std::filesystem::path& path, std::string_view data);
  // Creates the file readable by the user alone when it is missing; an existing file is left as it is.
  std::error_code create_private_file(const std::filesystem::path& path);
};

// The Env in use: the OS's, unless a ScopedEnv overrides it.
Env& env();
// The OS's own Env, living for the whole process.
Env& os_env();

// Makes e the Env in use for the object's lifetime (tests), then restores the previous one.
class ScopedEnv {
 public:
  explicit ScopedEnv(Env& e);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  Env* prev_;
};

// Forwards every call to another Env; a test overrides the one step it wants to fail.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env& target) : target_(target) {}
  Env& target() const { return target_; }

  std::error_code new_writable_file(const std::filesystem::path& path, WriteMode mode, bool owner_only,
                                    std::unique_ptr<WritableFile>* out) override {
    return target_.new_writable_file(path, mode, owner_only, out);
  }
  std::error_code rename_file(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return target_.rename_file(from, to);
  }
  std::error_code remove_file(const std::filesystem::path& path) override { return target_.remove_file(path); }
  std::error_code sync_dir(const std::filesystem::path& dir) override { return target_.sync_dir(dir); }
  std::error_code set_access(const std::filesystem::path& path, Access access) override {
    return target_.set_access(path, access);
  }
  std::unique_ptr<FileLock> lock_file(const std::filesystem::path& path, std::error_code* ec) override {
    return target_.lock_file(path, ec);
  }
  std::filesystem::path home_dir() override { return target_.home_dir(); }
  std::filesystem::path config_dir() override { return target_.config_dir(); }
  std::filesystem::path local_data_dir() override { return target_.local_data_dir(); }
  std::filesystem::path temp_dir() override { return target_.temp_dir(); }
  std::filesystem::path exe_path() override { return target_.exe_path(); }
  int64_t pid() override { return target_.pid(); }
  std::optional<std::string> get_env(const std::string& name) override { return target_.get_env(name); }
  void set_env_default(const std::string& name, const std::string& value) override {
    target_.set_env_default(name, value);
  }
  void attach_null_streams() override { target_.attach_null_streams(); }
  std::unique_ptr<QuitRequests> hold_quit_requests() override { return target_.hold_quit_requests(); }
  bool loopback_port_free(uint16_t port) override { return target_.loopback_port_free(port); }
  std::vector<std::string> stack_frames(int max_frames) override { return target_.stack_frames(max_frames); }
  std::string os_version() override { return target_.os_version(); }

 private:
  Env& target_;
};

}  // namespace zf::platform
