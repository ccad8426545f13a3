// Start with the user's session. On Linux an XDG autostart entry ($XDG_CONFIG_HOME/autostart/<name>.desktop); on
// Windows a value <name> under HKCU\Software\Microsoft\Windows\CurrentVersion\Run. Both start the executable, quoted,
// with --autostart.
#pragma once
#include <filesystem>
#include <string>

namespace zf::platform::autostart {

// The entry's name (the desktop file's stem, the Run value's name).
#ifdef _WIN32
inline constexpr const char* APP_ENTRY = "ZelvarFunPay";
// The Run value's name in earlier versions: read once more, only to be moved to APP_ENTRY.
inline constexpr const char* OLD_APP_ENTRY = "zelvar-funpay";
#else
inline constexpr const char* APP_ENTRY = "zelvar-funpay";
#endif

// Registers (on) or removes (off) the entry; a missing entry is no error. Throws std::system_error when the entry
// cannot be written or removed.
void set(const std::string& name, const std::filesystem::path& exe, bool on);
// True when the entry exists and starts exe; false when it is missing, unreadable or names another program.
bool starts(const std::string& name, const std::filesystem::path& exe);

#ifndef _WIN32
// config_dir()/autostart/<name>.desktop.
std::filesystem::path entry_file(const std::string& name);
// The desktop entry that starts exe with --autostart.
std::string entry_text(const std::filesystem::path& exe);
// The Exec value: the path quoted and escaped as desktop entries require, then " --autostart".
std::string exec_line(const std::filesystem::path& exe);
// The entry operations on a given file.
void write_entry(const std::filesystem::path& file, const std::filesystem::path& exe, bool on);
bool entry_starts(const std::filesystem::path& file, const std::filesystem::path& exe);
#else
// The Run value's data: "<exe>" --autostart.
std::wstring run_command(const std::filesystem::path& exe);
// Moves an entry of an earlier name over: when old_name starts exe, name is set to start it; old_name goes either way.
// Throws std::system_error as set() does.
void adopt(const std::string& old_name, const std::string& name, const std::filesystem::path& exe);
#endif

}  // namespace zf::platform::autostart
