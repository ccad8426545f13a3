// Microsoft Edge WebView2 Runtime found as Windows records its installation, without Microsoft's loader library:
// the Evergreen runtime's version in the registry (machine-wide, else the user's own installation), its folder, and
// in it the client library whose entry makes an environment.
#pragma once
#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/windows/webview2.h"

namespace zf::platform::wv2 {

// The product's name as the seller finds it on Microsoft's site.
inline constexpr const char* RUNTIME_NAME = "Microsoft Edge WebView2 Runtime";

struct Runtime {
  std::wstring version;         // "120.0.2210.91"
  std::filesystem::path client;  // <folder>\<version>\EBWebView\<arch>\EmbeddedBrowserWebView.dll
};

// The installed runtime whose client library exists; nullopt when there is none.
std::optional<Runtime> find_runtime();

// The client library's entry: check_running_instance true, runtime_type 0 (an installed runtime).
using CreateInternalFn = HRESULT(STDAPICALLTYPE*)(bool check_running_instance, int runtime_type,
                                                  PCWSTR user_data_folder, IUnknown* options,
                                                  ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done);
inline constexpr const char* CREATE_INTERNAL = "CreateWebViewEnvironmentWithOptionsInternal";

}  // namespace zf::platform::wv2
