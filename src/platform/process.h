// Starting a program that outlives ours: detached from the program (a session or process group of its own, no
// console, no inherited handles, standard streams on the null device), with the program's environment plus a few
// variables. The updater hands the replacement of the installation to such a process.
#pragma once
#include <string>
#include <utility>
#include <vector>

namespace zf::platform {

using EnvList = std::vector<std::pair<std::string, std::string>>;

// argv[0] is the program (a full path). Returns the process id; throws std::system_error when it cannot start.
int start_detached(const std::vector<std::string>& argv, const EnvList& extra_env = {});

#ifdef _WIN32
// The command line "<program quoted> <tail>" with the tail as written: for programs that read their command line by
// rules of their own instead of the C runtime's (cmd.exe).
int start_detached_raw(const std::string& program, const std::string& tail, const EnvList& extra_env = {});
#endif

}  // namespace zf::platform
