/*
 * Finds an installed WebView2 runtime through the updater's registry keys, first for the machine,
 * then for the current user. A key counts only if its version's client library is really on disk;
 * otherwise the search goes on, and nullopt means neither place had it.
 */
#include "platform/windows/webview2_runtime.h"

#include <shlobj.h>

#include "platform/env.h"
#include "platform/windows/known_folder.h"

namespace zf::platform::wv2 {

namespace fs = std::filesystem;

namespace {

// The Evergreen runtime's product code with Microsoft's updater.
constexpr const wchar_t* CLIENT_KEY = L"Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

#if defined(__aarch64__) || defined(_M_ARM64)
// The library is loaded into this process, so the folder must match the architecture of this
// build.
constexpr const wchar_t* ARCH = L"arm64";
#else
constexpr const wchar_t* ARCH = L"x64";
#endif

// Reads a string in two calls, the first for its size in bytes. A missing value, an error and an
// empty string all come back empty.
std::wstring _value(HKEY root, const std::wstring& key, const wchar_t* name) {
  DWORD bytes = 0;
  if (RegGetValueW(root, key.c_str(), name, RRF_RT_REG_SZ, nullptr, nullptr, &bytes) != ERROR_SUCCESS) return {};
  std::wstring out(bytes / sizeof(wchar_t) + 1, L'\0');
  // A value that grew since the first call no longer fits in bytes, so the call fails and the
  // result is empty.
  if (RegGetValueW(root, key.c_str(), name, RRF_RT_REG_SZ, nullptr, out.data(), &bytes) != ERROR_SUCCESS) return {};
  // Cuts the terminator and the spare character: "1.2" is reported as 8 bytes, gets 5 characters
  // and ends with 3.
  out.resize(wcsnlen(out.c_str(), out.size()));
  return out;
}

}  // namespace

std::optional<Runtime> find_runtime() {
  struct Place {
    HKEY root;
    std::wstring key;
    fs::path folder;  // where the installer puts it when the key names no location
  };
  const Place places[] = {
      {HKEY_LOCAL_MACHINE, std::wstring(L"SOFTWARE\\WOW6432Node\\") + CLIENT_KEY,
       known_folder(FOLDERID_ProgramFilesX86) / L"Microsoft" / L"EdgeWebView" / L"Application"},
      {HKEY_CURRENT_USER, std::wstring(L"SOFTWARE\\") + CLIENT_KEY,
       env().local_data_dir() / L"Microsoft" / L"EdgeWebView" / L"Application"},
  };
  for (auto& p : places) {
    std::wstring version = _value(p.root, p.key, L"pv");
    // An uninstalled runtime leaves its key with the version 0.0.0.0.
    if (version.empty() || version == L"0.0.0.0") continue;
    std::wstring location = _value(p.root, p.key, L"location");
    fs::path folder = location.empty() ? p.folder : fs::path(location);
    fs::path client = folder / version / L"EBWebView" / ARCH / L"EmbeddedBrowserWebView.dll";
    std::error_code ec;
    // With the error code, an unreadable path counts as missing instead of throwing.
    if (fs::is_regular_file(client, ec)) return Runtime{version, client};
  }
  return std::nullopt;
}

}  // namespace zf::platform::wv2
