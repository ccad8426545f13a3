/*
 * Composes the text of the two replacement scripts; storing and launching them is left to the
 * caller. In both, the old files are deleted only after a successful copy, and a failed copy also
 * skips the cleanup, so the staged folder stays.
 */
#include "update/scripts.h"

#include <fmt/format.h>

#include <string_view>
#include <vector>

namespace zf::update {

std::string apply_cmd_text(int pid) {
  // find succeeds while the process is listed, and ping serves as a pause. Robocopy's codes below
  // 8 are successes (1 means files were copied), hence the test for 8. In the removal loop eol=|
  // replaces the default ";", which would skip names starting with it, and the empty delims keeps
  // names with spaces whole.
  const std::vector<std::string> lines = {
      "@echo off",
      "setlocal",
      ":wait",
      fmt::format("tasklist /FI \"PID eq {0}\" 2>nul | find \"{0}\" >nul", pid),
      "if not errorlevel 1 (",
      "ping -n 2 127.0.0.1 >nul",
      "goto wait",
      ")",
      "robocopy \"%ZF_SRC%\" \"%ZF_DST%\" /E /R:3 /W:2 /NFL /NDL /nc /ns /np /LOG:\"%ZF_LOG%\"",
      "if errorlevel 8 goto failed",
      "for /f \"usebackq eol=| delims=\" %%f in (\"%ZF_REMOVE%\") do del /f /q \"%ZF_DST%\\%%f\" >nul 2>&1",
      "start \"\" \"%ZF_EXE%\"",
      "ping -n 3 127.0.0.1 >nul",
      "rmdir /s /q \"%ZF_STAGED%\" >nul 2>&1",
      "del \"%~f0\" >nul 2>&1",
      "exit /b 0",
      ":failed",
      "echo %ERRORLEVEL% > \"%ZF_FAILED%\"",
      "start \"\" \"%ZF_EXE%\"",
      "exit /b 1",
  };
  std::string out;
  for (auto& l : lines) out += l + "\r\n";
  return out;
}

// Doubled braces are fmt's escape for single ones. The loop that removes links runs in a
// pipeline's subshell, where exit 1 ends only the loop; the "|| failed" after it stops the script
// itself.
std::string apply_sh_text(int pid, const ScriptTiming& t) {
  // Exit codes of our own: 16 when the folders are not there (as robocopy's fatal error), else the failing tool's.
  return fmt::format(R"(#!/bin/sh
# Zelvar FunPay: puts the downloaded version in place once the program has exited.
while kill -0 {pid} 2>/dev/null; do sleep {poll}; done
failed() {{
  echo "$1" > "$ZF_FAILED"
  "$ZF_EXE" </dev/null >/dev/null 2>&1 &
  exit 1
}}
[ -n "$ZF_SRC" ] && [ -n "$ZF_DST" ] && [ -d "$ZF_SRC" ] && [ -d "$ZF_DST" ] || failed 16
# The program checked that every file of the installation is its own. Its links go first (so the copy never writes
# through one), then the new version is copied over, then the old files it no longer has (ZF_REMOVE) go.
( cd "$ZF_DST" && find . ! -name . -type l -print ) | while IFS= read -r f; do
  rm -f -- "$ZF_DST/$f" >>"$ZF_LOG" 2>&1 || exit 1
done || failed $?
cp -R -P -p -f "$ZF_SRC/." "$ZF_DST/" >>"$ZF_LOG" 2>&1 || failed $?
while IFS= read -r f; do
  [ -n "$f" ] && rm -f -- "$ZF_DST/$f" >>"$ZF_LOG" 2>&1
done < "$ZF_REMOVE"
"$ZF_EXE" </dev/null >/dev/null 2>&1 &
sleep {settle}
rm -rf -- "$ZF_STAGED" >/dev/null 2>&1
rm -f -- "$0"
exit 0
)",
                     fmt::arg("pid", pid), fmt::arg("poll", t.poll), fmt::arg("settle", t.settle));
}

}  // namespace zf::update
