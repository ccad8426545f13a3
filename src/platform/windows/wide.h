// UTF-8 to the wide strings of the Windows API and back.
#pragma once
#include <windows.h>

#include <string>

namespace zf::platform {

// Sizes are passed explicitly in both directions, so a NUL inside the text is converted like any
// other character and no terminator is counted.
inline std::wstring wide(const std::string& s) {
  // With no output buffer the call only measures; an empty string gives n = 0 and so an empty
  // result.
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

inline std::string narrow(const std::wstring& s) {
  // Measures first, as in wide(): L"é" is one UTF-16 unit but gives n = 2.
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace zf::platform
