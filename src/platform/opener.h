// Handing things to the desktop: a web address to the system's browser, a file to the file manager. Both start the
// desktop's own program detached from ours and never wait for it.
#pragma once
#include <filesystem>
#include <string>

namespace zf::platform {

// Opens the address with the system's default handler (xdg-open on Linux). False when no opener could be started.
bool open_address(const std::string& url);
// Shows the file in the file manager: on Windows Explorer with the file selected, on Linux its folder opened through
// the desktop's opener. False when nothing could be started.
bool reveal_file(const std::filesystem::path& file);

}  // namespace zf::platform
