/*
 * Hands a web address or a file to the Windows shell; the result says whether the shell took the
 * request, not whether a window appeared.
 */
#include <windows.h>
#include <shellapi.h>

#include "platform/opener.h"
#include "platform/windows/wide.h"

namespace zf::platform {

bool open_address(const std::string& url) {
  auto rc = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", wide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecuteW reports success as a number above 32, so 2 (file not found) gives false.
  return rc > 32;
}

bool reveal_file(const std::filesystem::path& file) {
  // Explorer's own switch: the folder opens with the file selected.
  std::wstring args = L"/select,\"" + file.wstring() + L"\"";
  auto rc = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", L"explorer.exe", args.c_str(), nullptr, SW_SHOWNORMAL));
  return rc > 32;
}

}  // namespace zf::platform
