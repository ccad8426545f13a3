#include <windows.h>
#include <shellapi.h>

#include "platform/opener.h"

namespace zf::platform {
namespace {

std::wstring _wide(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

}  // namespace

bool open_address(const std::string& url) {
  auto rc = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", _wide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  return rc > 32;
}

bool reveal_file(const std::filesystem::path& file) {
  // Explorer's own switch: the folder opens with the file selected.
  std::wstring args = L"/select,\"" + file.wstring() + L"\"";
  auto rc = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", L"explorer.exe", args.c_str(), nullptr, SW_SHOWNORMAL));
  return rc > 32;
}

}  // namespace zf::platform
