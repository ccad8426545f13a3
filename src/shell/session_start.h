// Start with the system session, for the installed build only; the entry itself lives behind platform/autostart.h
// (an XDG autostart entry on Linux, the Run value on Windows) and runs the program with --autostart.
#pragma once
#include <filesystem>
#include <string>

#include "platform/autostart.h"

namespace zf::shell {

// The running executable's path; empty when it cannot be known.
std::filesystem::path exe_path();
// True when running as the installed build (the install marker beside the executable, not from the source or
// build tree): only then is there a path to register, and only then does the program update itself.
bool frozen();

namespace autostart {

#ifndef _WIN32
inline constexpr const char* ENTRY_NAME = "zelvar-funpay.desktop";
using platform::autostart::entry_starts;
using platform::autostart::entry_text;
using platform::autostart::exec_line;
using platform::autostart::write_entry;
// $XDG_CONFIG_HOME/autostart/<ENTRY_NAME> (default ~/.config/autostart).
std::filesystem::path entry_file();
#endif

bool supported();
// false when not supported; otherwise writes or removes the entry (a missing entry is no error) and returns true.
// Throws std::system_error when the entry cannot be written.
bool set_autostart(bool on);
// false when not supported or the entry cannot be read; else whether the entry starts this executable.
bool get_autostart();
// Moves an entry of the earlier name (Windows) over to the current one, once per run; failures wait for the next run.
void adopt_old_entry();

}  // namespace autostart
}  // namespace zf::shell
