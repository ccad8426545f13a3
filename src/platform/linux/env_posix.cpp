// The POSIX Env (Linux).
#include <arpa/inet.h>
#include <execinfo.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/env.h"

namespace zf::platform {
namespace fs = std::filesystem;
namespace {

// Call it straight after the failing call: it reads errno at that moment, and any system call in
// between may overwrite the value.
std::error_code _errno() { return {errno, std::generic_category()}; }

// Owns the descriptor: whichever of close() and the destructor comes first gives it back.
class PosixFile final : public WritableFile {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  // write may take only part of the data, so the loop goes on from where it stopped: of 10 bytes
  // with 4 taken, 6 are left for the next round. A signal before any byte was written (EINTR)
  // means a retry. On any other error the earlier parts may already be in the file. Empty data
  // succeeds without a write.
  std::error_code append(std::string_view data) override {
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return _errno();
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    return {};
  }
  std::error_code sync() override { return ::fsync(fd_) == 0 ? std::error_code() : _errno(); }
  std::error_code close() override {
    int fd = fd_;
    // Cleared before closing, so the destructor does not close a number that another thread may
    // have been given since. A second close() finds -1 and reports success.
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0 ? std::error_code() : _errno();
  }

 private:
  int fd_;
};

class PosixQuitRequests final : public QuitRequests {
 public:
  PosixQuitRequests() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    // Threads started later inherit the mask, so the requests stay pending until wait() takes them.
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  }
  std::optional<std::string> wait(std::chrono::milliseconds timeout) override {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
    // timespec wants whole seconds and the rest in nanoseconds: 1500 ms becomes 1 s and
    // 500'000'000 ns.
    timespec t{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    int sig = sigtimedwait(&set_, nullptr, &t);
    // A timeout and an interruption by some other handled signal both end here, so nullopt can
    // come before the full timeout has passed.
    if (sig <= 0) return std::nullopt;
    return std::string(strsignal(sig));
  }

 private:
  sigset_t set_;
};

// Unset and empty both come back as "", which lets the directory methods treat them alike; get_env
// keeps the two apart.
std::string _var(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

class PosixLock final : public FileLock {
 public:
  explicit PosixLock(int fd) : fd_(fd) {}
  ~PosixLock() override { ::close(fd_); }  // closing the last descriptor lets the lock go

 private:
  int fd_;
};

class PosixEnv final : public Env {
 public:
  std::error_code new_writable_file(const fs::path& path, WriteMode mode, bool owner_only,
                                    std::unique_ptr<WritableFile>* out) override {
    // The permissions given to open count only when it creates the file, and the umask is taken
    // off them; an existing file keeps its own.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (mode == WriteMode::append ? O_APPEND : O_TRUNC);
    int fd = ::open(path.c_str(), flags, owner_only ? 0600 : 0644);
    if (fd < 0) return _errno();
    *out = std::make_unique<PosixFile>(fd);
    return {};
  }
  std::error_code rename_file(const fs::path& from, const fs::path& to) override {
    return ::rename(from.c_str(), to.c_str()) == 0 ? std::error_code() : _errno();
  }
  std::error_code remove_file(const fs::path& path) override {
    // A file that is already gone counts as removed.
    return ::unlink(path.c_str()) == 0 || errno == ENOENT ? std::error_code() : _errno();
  }
  // Makes a rename or a new entry in the directory itself durable, which syncing the file's
  // contents does not cover.
  std::error_code sync_dir(const fs::path& dir) override {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return _errno();
    // Taken before the close below, which could change errno.
    std::error_code ec = ::fsync(fd) == 0 ? std::error_code() : _errno();
    ::close(fd);
    return ec;
  }
  std::error_code set_access(const fs::path& path, Access access) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return _errno();
    // Drops the file type bits and keeps the permissions. Then 0644 becomes 0600 for owner_only,
    // and 0755 otherwise.
    mode_t m = st.st_mode & 07777;
    m = access == Access::owner_only ? (m & 0700) : (m | 0755);
    return ::chmod(path.c_str(), m) == 0 ? std::error_code() : _errno();
  }

  std::unique_ptr<FileLock> lock_file(const fs::path& path, std::error_code* ec) override {
    // O_CLOEXEC matters here: a started program that inherited the descriptor would share the lock
    // and keep it held after PosixLock is gone.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      *ec = _errno();
      return nullptr;
    }
    // flock belongs to the open file: a second open of the same file, in this process too, is refused.
    int rc;
    do rc = ::flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      *ec = errno == EWOULDBLOCK ? std::make_error_code(std::errc::resource_unavailable_try_again) : _errno();
      ::close(fd);
      // A lock held elsewhere is reported as resource_unavailable_try_again, so the caller can
      // tell it from a real failure.
      return nullptr;
    }
    *ec = {};
    return std::make_unique<PosixLock>(fd);
  }

  fs::path home_dir() override {
    std::string h = _var("HOME");
    return h.empty() ? fs::path() : fs::path(h);
  }
  fs::path config_dir() override { return _xdg("XDG_CONFIG_HOME", ".config"); }
  fs::path local_data_dir() override { return _xdg("XDG_DATA_HOME", ".local/share"); }
  fs::path temp_dir() override {
    std::string t = _var("TMPDIR");
    return t.empty() ? fs::path("/tmp") : fs::path(t);
  }
  fs::path exe_path() override {
    std::error_code ec;
    // The kernel's link to the running program, so neither argv[0] nor the current directory
    // matters.
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : p;
  }

  int64_t pid() override { return ::getpid(); }
  std::optional<std::string> get_env(const std::string& name) override {
    const char* v = std::getenv(name.c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  void set_env_default(const std::string& name, const std::string& value) override {
    ::setenv(name.c_str(), value.c_str(), /*overwrite=*/0);
  }
  void attach_null_streams() override {
    // A closed standard descriptor would be handed to the next file opened, and stray output would
    // land in it. Going upwards, open normally returns the very number being filled, being the
    // lowest free one; dup2 covers the case where it does not.
    for (int fd = 0; fd <= 2; ++fd) {
      if (::fcntl(fd, F_GETFD) != -1) continue;
      int nd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (nd >= 0 && nd != fd) {
        ::dup2(nd, fd);
        ::close(nd);
      }
    }
  }
  // Call it before starting other threads: the mask is set for the calling thread, and a thread
  // already running would still let the signal end the process.
  std::unique_ptr<QuitRequests> hold_quit_requests() override { return std::make_unique<PosixQuitRequests>(); }
  bool loopback_port_free(uint16_t port) override {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }

  std::vector<std::string> stack_frames(int max_frames) override {
    // At least one slot, so zero or a negative limit still gives a valid buffer.
    std::vector<void*> frames(static_cast<size_t>(max_frames > 0 ? max_frames : 1));
    int n = ::backtrace(frames.data(), static_cast<int>(frames.size()));
    char** names = ::backtrace_symbols(frames.data(), n);
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.emplace_back(names ? names[i] : "?");
    // backtrace_symbols returns one block holding both the array and its strings, so a single free
    // is right, after the names were copied.
    std::free(names);
    return out;
  }
  std::string os_version() override {
    utsname u{};
    if (::uname(&u) != 0) return {};
    return std::string(u.sysname) + " " + u.release + " " + u.version;
  }

 private:
  // The XDG variable when set, else ~/<fallback>.
  fs::path _xdg(const char* var, const char* fallback) {
    std::string v = _var(var);
    if (!v.empty()) return v;
    std::string h = _var("HOME");
    // With HOME=/home/u and ".config" this gives /home/u/.config; without HOME the path is
    // relative to the current directory.
    return fs::path(h.empty() ? "." : h) / fallback;
  }
};

}  // namespace

Env& os_env() {
  static PosixEnv* e = new PosixEnv;  // never destroyed: threads may still use it while the process exits
  return *e;
}

}  // namespace zf::platform
