// The Windows Env.
#include <winsock2.h>
#include <windows.h>
#include <aclapi.h>
#include <io.h>
#include <sddl.h>
#include <shlobj.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/windows/known_folder.h"
#include "platform/windows/wide.h"

namespace zf::platform {
namespace fs = std::filesystem;
namespace {

// Call it straight after the failing call, since a later Windows call on the same thread may
// overwrite the last error.
std::error_code _last() { return {static_cast<int>(GetLastError()), std::system_category()}; }

// Full access for the user running the program and the system alone, not inherited from the folder. The user is
// named by its SID from the process token rather than by the OWNER RIGHTS SID, which Wine does not honour (its
// files then refused even their deletion to their owner).
const wchar_t* _owner_only_sddl() {
  // Built on the first call and kept for the life of the process, so the returned pointer stays
  // valid. The language makes this initialisation happen once even when threads race to it.
  static const std::wstring sddl = [] {
    // The alias for OWNER RIGHTS stays in place only when the token or its SID cannot be read.
    std::wstring user = L"OW";
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
      DWORD size = 0;
      // With no buffer this call is expected to fail and only report the size needed. If it
      // reports none, size stays 0 and the test below skips the second call.
      GetTokenInformation(token, TokenUser, nullptr, 0, &size);
      std::vector<unsigned char> buf(size);
      wchar_t* text = nullptr;
      if (size && GetTokenInformation(token, TokenUser, buf.data(), size, &size) &&
          ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
        user = text;
        LocalFree(text);
      }
      CloseHandle(token);
    }
    // For a user SID of S-1-5-21-1-2-3-1001 this gives
    // D:P(A;;FA;;;S-1-5-21-1-2-3-1001)(A;;FA;;;SY). The P protects the list from entries inherited
    // from the folder.
    return L"D:P(A;;FA;;;" + user + L")(A;;FA;;;SY)";
  }();
  return sddl.c_str();
}

// Owns the handle it is given. INVALID_HANDLE_VALUE in h_ means already closed, which both close()
// and the destructor check so that the handle is closed once.
class WinFile final : public WritableFile {
 public:
  explicit WinFile(HANDLE h) : h_(h) {}
  ~WinFile() override {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  std::error_code append(std::string_view data) override {
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
      // WriteFile takes a 32-bit count, so larger data goes out in pieces of at most 1 GiB: 2.5
      // GiB is written as 1, 1 and 0.5. Advancing by n, not by chunk, also carries on after a
      // short write. Empty data writes nothing and succeeds.
      DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
      DWORD n = 0;
      if (!WriteFile(h_, p, chunk, &n, nullptr)) return _last();
      p += n;
      left -= n;
    }
    return {};
  }
  std::error_code sync() override { return FlushFileBuffers(h_) ? std::error_code() : _last(); }
  std::error_code close() override {
    HANDLE h = h_;
    // Cleared before the handle is closed, so the destructor does not try again even if closing
    // fails. A second close() reports success.
    h_ = INVALID_HANDLE_VALUE;
    return h == INVALID_HANDLE_VALUE || CloseHandle(h) ? std::error_code() : _last();
  }

 private:
  HANDLE h_;
};

// Console control events arrive on a thread of their own: the handler only records them for the waiting loop.
HANDLE g_quit_event = nullptr;
// Written on the handler's thread and read by wait(), hence atomic. It holds one value: a later
// event overwrites one that has not been read yet.
std::atomic<DWORD> g_quit_type{0};

BOOL WINAPI _on_console_event(DWORD type) {
  // Stored before the event is set, so the loop that wakes up reads the type belonging to this
  // signal or to a newer one.
  g_quit_type = type;
  SetEvent(g_quit_event);
  // The process ends as soon as the handler returns from these: give the main loop its clean-up time.
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) Sleep(5000);
  // TRUE marks the event as handled, which keeps the default handler from ending the process on
  // Ctrl+C.
  return TRUE;
}

// Connects the console handler to a waiting loop for as long as the object lives. The event
// outlives it and is reused by the next one, so a handler call still running during destruction
// has a valid handle.
class WinQuitRequests final : public QuitRequests {
 public:
  WinQuitRequests() {
    // The event must exist before the handler is registered, as the handler signals it. It is
    // auto-reset, so one successful wait consumes the signal.
    if (!g_quit_event) g_quit_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    SetConsoleCtrlHandler(_on_console_event, TRUE);
  }
  ~WinQuitRequests() override { SetConsoleCtrlHandler(_on_console_event, FALSE); }
  std::optional<std::string> wait(std::chrono::milliseconds timeout) override {
    // A timeout of -1 ms converts to 0xFFFFFFFF, which is INFINITE. A wait that fails gives
    // nullopt, just like one that times out.
    if (WaitForSingleObject(g_quit_event, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) return std::nullopt;
    switch (g_quit_type.load()) {
      case CTRL_C_EVENT: return "Ctrl+C";
      case CTRL_BREAK_EVENT: return "Ctrl+Break";
      case CTRL_CLOSE_EVENT: return "console closed";
      case CTRL_LOGOFF_EVENT: return "logoff";
      default: return "shutdown";
    }
  }
};

std::optional<std::wstring> _wvar(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  // Zero with any error but "not found" is taken as set and empty, so nullopt stands for an unset
  // variable.
  if (n == 0) return GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt : std::optional<std::wstring>(L"");
  std::wstring v(n, L'\0');
  n = GetEnvironmentVariableW(name, v.data(), n);
  // The first call counts the terminating null and the second does not: for "abc" they return 4
  // and 3, and this cuts the spare character off.
  v.resize(n);
  return v;
}

// The variable when set (tests and portable setups point it elsewhere), else the known folder.
fs::path _folder(const wchar_t* var, const KNOWNFOLDERID& id) {
  // A variable that is set but empty counts as unset here and leads to the known folder.
  if (auto v = _wvar(var); v && !v->empty()) return fs::path(*v);
  return known_folder(id);
}

// The open handle is the lock. Destroying the object releases it, and Windows closes the handle
// itself when the process ends, so a crash leaves no lock behind. The file stays on disk.
class WinLock final : public FileLock {
 public:
  explicit WinLock(HANDLE h) : h_(h) {}
  ~WinLock() override { CloseHandle(h_); }

 private:
  HANDLE h_;
};

class WinEnv final : public Env {
 public:
  std::error_code new_writable_file(const fs::path& path, WriteMode mode, bool owner_only,
                                    std::unique_ptr<WritableFile>* out) override {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
    PSECURITY_DESCRIPTOR sd = nullptr;
    // The descriptor takes effect when the call below creates the file; a file that already exists
    // keeps its own access list. set_access is the method that replaces that one.
    if (owner_only && ConvertStringSecurityDescriptorToSecurityDescriptorW(_owner_only_sddl(), SDDL_REVISION_1, &sd,
                                                                             nullptr))
      sa.lpSecurityDescriptor = sd;
    bool append = mode == WriteMode::append;
    // FILE_APPEND_DATA without the general write right makes each write land at the end of the
    // file. OPEN_ALWAYS keeps the existing content, while CREATE_ALWAYS empties it. Sharing
    // deletion lets the file be renamed or removed while it is open here.
    HANDLE h = CreateFileW(path.wstring().c_str(), append ? FILE_APPEND_DATA : GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                           append ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    // The error is taken before LocalFree, which could replace it.
    std::error_code ec = h == INVALID_HANDLE_VALUE ? _last() : std::error_code();
    if (sd) LocalFree(sd);
    if (ec) return ec;
    *out = std::make_unique<WinFile>(h);
    return {};
  }
  std::error_code rename_file(const fs::path& from, const fs::path& to) override {
    // Write-through makes the call return only once the move has reached the disk. Copying is not
    // allowed for, so a move to another volume fails.
    return MoveFileExW(from.wstring().c_str(), to.wstring().c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
               ? std::error_code()
               : _last();
  }
  std::error_code remove_file(const fs::path& path) override {
    if (DeleteFileW(path.wstring().c_str())) return {};
    DWORD e = GetLastError();
    // A file or folder that is already missing counts as success, so removing twice is harmless.
    return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? std::error_code() : _last();
  }
  std::unique_ptr<FileLock> lock_file(const fs::path& path, std::error_code* ec) override {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(_owner_only_sddl(), SDDL_REVISION_1, &sd, nullptr))
      sa.lpSecurityDescriptor = sd;
    // Shared with nobody: every other open of the file, in any process, fails until this handle is closed.
    HANDLE h = CreateFileW(path.wstring().c_str(), GENERIC_READ | GENERIC_WRITE, 0, &sa, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    // Saved before LocalFree can change it. Below, a file held by someone else becomes
    // resource_unavailable_try_again, which lets the caller tell "locked" from real failures such
    // as a missing folder.
    DWORD e = h == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    if (sd) LocalFree(sd);
    if (h == INVALID_HANDLE_VALUE) {
      *ec = e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION
                ? std::make_error_code(std::errc::resource_unavailable_try_again)
                : std::error_code(static_cast<int>(e), std::system_category());
      return nullptr;
    }
    *ec = {};
    return std::make_unique<WinLock>(h);
  }
  std::error_code sync_dir(const fs::path&) override { return {}; }  // NTFS keeps a rename with its journal
  std::error_code set_access(const fs::path& path, Access access) override {
    if (access == Access::executable) return {};  // Windows runs any file it may read
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(_owner_only_sddl(), SDDL_REVISION_1, &sd, nullptr))
      return _last();
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    // dacl points into sd rather than to a copy, so sd may be freed only after the list has been
    // applied.
    GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
    std::wstring name = path.wstring();
    // This function returns its error code directly instead of setting the last error. The
    // PROTECTED flag drops the entries inherited from the folder.
    DWORD r = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    dacl, nullptr);
    LocalFree(sd);
    return r == ERROR_SUCCESS ? std::error_code() : std::error_code(static_cast<int>(r), std::system_category());
  }

  fs::path home_dir() override { return _folder(L"USERPROFILE", FOLDERID_Profile); }
  fs::path config_dir() override { return _folder(L"APPDATA", FOLDERID_RoamingAppData); }
  fs::path local_data_dir() override { return _folder(L"LOCALAPPDATA", FOLDERID_LocalAppData); }
  fs::path temp_dir() override {
    wchar_t buf[MAX_PATH + 2];
    DWORD n = GetTempPathW(MAX_PATH + 2, buf);
    // n leaves out the terminating null. With MAX_PATH at 260 the buffer holds 262 characters, so
    // up to 261 fit; a larger n is the size needed, with no path delivered.
    return n == 0 || n > MAX_PATH + 1 ? fs::path() : fs::path(std::wstring(buf, n));
  }
  fs::path exe_path() override {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
      DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
      if (n == 0) return {};
      // A path that does not fit is cut and n equals the buffer size, so only a smaller n proves
      // it complete. Otherwise the buffer doubles: 260, 520, 1040.
      if (n < buf.size()) return fs::path(buf.substr(0, n));
      buf.resize(buf.size() * 2);
    }
  }

  int64_t pid() override { return static_cast<int64_t>(GetCurrentProcessId()); }
  std::optional<std::string> get_env(const std::string& name) override {
    auto v = _wvar(wide(name).c_str());
    return v ? std::optional<std::string>(narrow(*v)) : std::nullopt;
  }
  void set_env_default(const std::string& name, const std::string& value) override {
    std::wstring n = wide(name), v = wide(value);
    // An existing value wins, even an empty one.
    if (_wvar(n.c_str())) return;
    SetEnvironmentVariableW(n.c_str(), v.c_str());  // what child processes and the web view read
    _wputenv_s(n.c_str(), v.c_str());               // what the C runtime's getenv reads
  }
  // Each stream is tested twice, as it may lack a descriptor or have one with no system handle
  // behind it. A stream that was redirected to a file or pipe passes both tests and is left alone.
  void attach_null_streams() override {
    // A GUI program has no console: its C streams point nowhere until given the null device.
    if (_fileno(stdin) < 0 || _get_osfhandle(0) == -1) std::freopen("NUL", "r", stdin);
    if (_fileno(stdout) < 0 || _get_osfhandle(1) == -1) std::freopen("NUL", "w", stdout);
    if (_fileno(stderr) < 0 || _get_osfhandle(2) == -1) std::freopen("NUL", "w", stderr);
  }
  std::unique_ptr<QuitRequests> hold_quit_requests() override { return std::make_unique<WinQuitRequests>(); }
  // Tries to bind the port and lets it go at once, so the answer holds only for that moment. Any
  // failure before the bind is reported as not free.
  bool loopback_port_free(uint16_t port) override {
    // Winsock is started once, on the first call, and stays up for the process.
    static const bool started = [] {
      WSADATA d;
      return WSAStartup(MAKEWORD(2, 2), &d) == 0;
    }();
    if (!started) return false;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return false;
    // Without this a port another program bound with SO_REUSEADDR would look free.
    BOOL excl = TRUE;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&excl), sizeof excl);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    closesocket(s);
    return ok;
  }

  std::vector<std::string> stack_frames(int max_frames) override {
    // Values from 1 to 61 are used as given and everything else becomes 62: 10 stays 10, while 0
    // and 100 both give 62.
    std::vector<void*> frames(static_cast<size_t>(max_frames > 0 && max_frames < 62 ? max_frames : 62));
    USHORT n = CaptureStackBackTrace(0, static_cast<DWORD>(frames.size()), frames.data(), nullptr);
    std::vector<std::string> out;
    for (USHORT i = 0; i < n; ++i) {
      // module+offset: enough to find the function in the build's map file, without shipping symbols.
      HMODULE mod = nullptr;
      std::string where = "?";
      uintptr_t at = reinterpret_cast<uintptr_t>(frames[i]);
      // The flags make the call read the pointer as a code address, not a name, and leave the
      // module's reference count alone, so nothing needs freeing. An address in no module stays
      // absolute after a "?".
      if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                             reinterpret_cast<LPCWSTR>(frames[i]), &mod)) {
        wchar_t name[MAX_PATH];
        DWORD len = GetModuleFileNameW(mod, name, MAX_PATH);
        where = narrow(fs::path(std::wstring(name, len)).filename().wstring());
        // A module handle is its load address. With the module at 0x7ff600000000, a frame at
        // 0x7ff600012a4f prints as +0x12a4f, the same in each run wherever the module is loaded.
        at -= reinterpret_cast<uintptr_t>(mod);
      }
      char hex[32];
      std::snprintf(hex, sizeof hex, "+0x%llx", static_cast<unsigned long long>(at));
      out.push_back(where + hex);
    }
    return out;
  }
  std::string os_version() override {
    // RtlGetVersion tells the true version; GetVersionEx answers what the manifest claims.
    using RtlGetVersionFn = LONG(WINAPI*)(RTL_OSVERSIONINFOW*);
    RTL_OSVERSIONINFOW v{};
    // The size must be filled in before the call, as it tells the function which structure it was
    // given.
    v.dwOSVersionInfoSize = sizeof v;
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    auto fn = ntdll ? reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
                    : nullptr;
    // Zero is success. A typical result is "Windows 10.0.22631"; Windows 11 also has major version
    // 10, so the build number tells them apart.
    if (!fn || fn(&v) != 0) return "Windows";
    return "Windows " + std::to_string(v.dwMajorVersion) + "." + std::to_string(v.dwMinorVersion) + "." +
           std::to_string(v.dwBuildNumber);
  }
};

}  // namespace

Env& os_env() {
  static WinEnv* e = new WinEnv;  // never destroyed: threads may still use it while the process exits
  return *e;
}

}  // namespace zf::platform
