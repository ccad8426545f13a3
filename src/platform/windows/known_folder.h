// A folder Windows knows by its id (Program Files, Local AppData, ...); empty when the system names none.
#pragma once
#include <windows.h>
#include <shlobj.h>

#include <filesystem>
#include <string>

namespace zf::platform {

inline std::filesystem::path known_folder(const KNOWNFOLDERID& id) {
  PWSTR p = nullptr;
  std::filesystem::path out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &p))) out = std::filesystem::path(std::wstring(p));
  CoTaskMemFree(p);
  return out;
}

}  // namespace zf::platform
