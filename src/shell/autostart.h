// Start with the system session. On Linux it is an XDG autostart entry (~/.config/autostart/zelvar-funpay.desktop),
// the counterpart of the Windows Run value; it runs the program with --autostart.
#pragma once
#include <filesystem>
#include <string>

namespace zf::shell {

// The running executable's path; empty when it cannot be known.
std::filesystem::path exe_path();
// True when running as the installed build (the install marker beside the executable, not from the source or
// build tree): only then is there a path to register, and only then does the program update itself.
bool frozen();

namespace autostart {

inline constexpr const char* ENTRY_NAME = "zelvar-funpay.desktop";

bool supported();
// false when not supported; otherwise writes or removes the entry (a missing entry is no error) and returns true.
// Throws std::system_error when the entry cannot be written.
bool set_autostart(bool on);
// false when not supported or the entry cannot be read; else whether the entry starts this executable.
bool get_autostart();

// $XDG_CONFIG_HOME/autostart/<ENTRY_NAME> (default ~/.config/autostart).
std::filesystem::path entry_file();
// The desktop entry that starts exe with --autostart.
std::string entry_text(const std::filesystem::path& exe);
// The Exec value: the path quoted and escaped as desktop entries require, then " --autostart".
std::string exec_line(const std::filesystem::path& exe);
// The entry operations on a given file (the functions above use entry_file() and exe_path()).
void write_entry(const std::filesystem::path& file, const std::filesystem::path& exe, bool on);
bool entry_starts(const std::filesystem::path& file, const std::filesystem::path& exe);

}  // namespace autostart
}  // namespace zf::shell
