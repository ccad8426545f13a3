/*
 * Starts a program that runs on independently and returns its process id. Both entry points build
 * a single command line, one by quoting every argument, the other by appending a ready-made tail,
 * and pass it to a shared starter that merges the environment and creates the process. Failures
 * are thrown as std::system_error with the Windows error code.
 */
#include <windows.h>

#include <cwchar>
#include <map>
#include <string>
#include <system_error>

#include "platform/process.h"
#include "platform/windows/wide.h"

namespace zf::platform {
namespace {

// One argument quoted the way the C runtime splits a command line back into argv.
std::wstring _quote(const std::wstring& a) {
  // An empty argument still needs its quotes, or it would vanish from the command line.
  if (!a.empty() && a.find_first_of(L" \t\"") == std::wstring::npos) return a;
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : a) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    // Backslashes are special only before a quote: there each is doubled and one more escapes the
    // quote, so one backslash and a quote become three backslashes and a quote.
    if (c == L'"') out.append(slashes * 2 + 1, L'\\');
    else out.append(slashes, L'\\');
    slashes = 0;
    out += c;
  }
  // The closing quote follows, so trailing backslashes are doubled to keep it from being escaped.
  out.append(slashes * 2, L'\\');
  return out + L"\"";
}

int _start(std::wstring cmd, const std::string& program, const EnvList& extra_env) {
  // The program's environment with the extra variables replacing any of the same name (names without case).
  std::map<std::wstring, std::wstring> vars;
  auto upper = [](std::wstring s) {
    CharUpperBuffW(s.data(), static_cast<DWORD>(s.size()));
    return s;
  };
  std::map<std::wstring, std::wstring> keys;  // upper-case name -> name as written
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (wchar_t* p = block; *p; p += wcslen(p) + 1) {
      std::wstring kv = p;
      // For "=C:=C:\dir" the search from index 1 finds the separator at 3, giving the name "=C:".
      size_t eq = kv.find(L'=', 1);  // "=C:" style entries start with "="
      if (eq == std::wstring::npos) continue;
      std::wstring k = kv.substr(0, eq);
      keys[upper(k)] = k;
      vars[upper(k)] = kv.substr(eq + 1);
    }
    FreeEnvironmentStringsW(block);
  }
  for (auto& [k, v] : extra_env) {
    std::wstring wk = wide(k);
    keys[upper(wk)] = wk;
    vars[upper(wk)] = wide(v);
  }
  std::wstring env;
  // Each entry ends with a null and one more null ends the block; the map's order keeps the
  // entries sorted by upper-case name.
  for (auto& [uk, v] : vars) env += keys[uk] + L"=" + v + L'\0';
  env += L'\0';

  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW;
  // CreateProcessW may write into the command line, so it gets the starter's own mutable copy.
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, flags, env.data(), nullptr, &si, &pi))
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "cannot start " + program);
  // Closing the handles does not end the process; the id stays in pi.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<int>(pi.dwProcessId);
}

}  // namespace

int start_detached(const std::vector<std::string>& argv, const EnvList& extra_env) {
  if (argv.empty()) throw std::system_error(ERROR_INVALID_PARAMETER, std::system_category(), "no program");
  std::wstring cmd;
  for (auto& a : argv) cmd += (cmd.empty() ? L"" : L" ") + _quote(wide(a));
  return _start(std::move(cmd), argv[0], extra_env);
}

// Only the program is quoted here: tail goes in as it is, so the caller does any quoting it needs.
int start_detached_raw(const std::string& program, const std::string& tail, const EnvList& extra_env) {
  return _start(_quote(wide(program)) + L" " + wide(tail), program, extra_env);
}

}  // namespace zf::platform
