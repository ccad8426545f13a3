// The replacement scripts that run after the program has exited: wait for its process to end, copy the staged
// version over the installation, remove the program's old files that it no longer has (the list ZF_REMOVE), start
// the new version; on a failed copy leave a marker with the copy tool's exit
// code and start the old version again. Paths reach the scripts only through the environment (ZF_SRC, ZF_DST,
// ZF_EXE, ZF_STAGED, ZF_LOG, ZF_FAILED, ZF_REMOVE), never inside their text.
#pragma once
#include <string>

namespace zf::update {

// Windows: apply.cmd for cmd.exe, ASCII with CR LF line ends, robocopy /E.
std::string apply_cmd_text(int pid);

// Pauses of the POSIX script, in seconds as sleep(1) reads them; tests shorten them.
struct ScriptTiming {
  std::string poll = "1";    // between two checks whether the program still runs
  std::string settle = "2";  // after starting the new version, before the staged folder is removed
};

// Linux: apply.sh for /bin/sh.
std::string apply_sh_text(int pid, const ScriptTiming& timing = {});

}  // namespace zf::update
