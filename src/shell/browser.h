// Opening the interface in the system browser.
#pragma once
#include <filesystem>
#include <string>

namespace zf::shell {

// Starts the system's opener (xdg-open on Linux) with the address, detached from the program, its output on the
// null device. False when no opener is found or it cannot be started; the program keeps serving either way.
bool open_in_browser(const std::string& url);

// The address as a file:// URL (absolute path, bytes outside the unreserved set percent-encoded).
std::string file_url(const std::filesystem::path& file);

// Opens an address that carries a secret without handing the secret to another process: every local user can read
// a process's arguments, and the browser takes a moment to start. The address goes into `page`, an HTML file readable
// by the user alone that sends the browser on to it; the opener gets only the page's file:// URL. False when the page
// cannot be written or no opener could be started.
bool open_in_browser_privately(const std::filesystem::path& page, const std::string& url);

}  // namespace zf::shell
