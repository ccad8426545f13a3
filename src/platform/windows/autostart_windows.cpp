/*
 * Keeps the program's start at sign-in as one string value under the current user's Run key.
 * run_command builds the command text both for set, which stores it, and for starts, which
 * compares the stored text with it, so the two agree on what counts as enabled. adopt uses both to
 * carry an entry over to a new name.
 */
#include <windows.h>

#include <system_error>

#include "platform/autostart.h"
#include "platform/windows/wide.h"

namespace zf::platform::autostart {

namespace fs = std::filesystem;
namespace {

constexpr const wchar_t* RUN_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

[[noreturn]] void _fail(LSTATUS r, const char* what) {
  throw std::system_error(static_cast<int>(r), std::system_category(), what);
}

}  // namespace

// The quotes keep a path with spaces, such as C:\My Apps\a.exe, in one piece.
std::wstring run_command(const fs::path& exe) { return L"\"" + exe.wstring() + L"\" --autostart"; }

void set(const std::string& name, const fs::path& exe, bool on) {
  std::wstring value = wide(name);
  if (!on) {
    LSTATUS r = RegDeleteKeyValueW(HKEY_CURRENT_USER, RUN_KEY, value.c_str());
    // An entry that is already gone counts as removed, so switching off twice succeeds.
    if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND) _fail(r, "autostart entry");
    return;
  }
  HKEY key = nullptr;
  LSTATUS r = RegCreateKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
  if (r != ERROR_SUCCESS) _fail(r, "autostart entry");
  std::wstring cmd = run_command(exe);
  r = RegSetValueExW(key, value.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(cmd.c_str()),
                     static_cast<DWORD>((cmd.size() + 1) * sizeof(wchar_t)));
  // Closed before the result is checked, since _fail throws.
  RegCloseKey(key);
  if (r != ERROR_SUCCESS) _fail(r, "autostart entry");
}

bool starts(const std::string& name, const fs::path& exe) {
  std::wstring value = wide(name);
  DWORD bytes = 0;
  if (RegGetValueW(HKEY_CURRENT_USER, RUN_KEY, value.c_str(), RRF_RT_REG_SZ, nullptr, nullptr, &bytes) != ERROR_SUCCESS)
    return false;
  std::wstring data(bytes / sizeof(wchar_t) + 1, L'\0');
  if (RegGetValueW(HKEY_CURRENT_USER, RUN_KEY, value.c_str(), RRF_RT_REG_SZ, nullptr, data.data(), &bytes) !=
      ERROR_SUCCESS)
    return false;
  // The terminator is counted in bytes: ten characters take 22, giving a buffer of 12, cut back to
  // 10 here because the comparison below goes by length.
  data.resize(wcsnlen(data.c_str(), data.size()));
  std::wstring want = run_command(exe);
  // Paths on Windows name the same file in any case.
  return CompareStringOrdinal(data.c_str(), static_cast<int>(data.size()), want.c_str(), static_cast<int>(want.size()),
                              TRUE) == CSTR_EQUAL;
}

void adopt(const std::string& old_name, const std::string& name, const fs::path& exe) {
  std::wstring old_value = wide(old_name);
  if (RegGetValueW(HKEY_CURRENT_USER, RUN_KEY, old_value.c_str(), RRF_RT_ANY, nullptr, nullptr, nullptr) !=
      ERROR_SUCCESS)
    return;
  // Asked while the old entry still exists. The new entry is written before the old is deleted, so
  // a failed write throws with the old one still in place.
  if (starts(old_name, exe)) set(name, exe, true);
  set(old_name, exe, false);
}

}  // namespace zf::platform::autostart
