// Opening the interface address in the system browser.
#pragma once
#include <string>

namespace zf::shell {

// Starts the system's opener (xdg-open on Linux) with the address, detached from the program, its output on the
// null device. False when no opener is found or it cannot be started; the program keeps serving either way.
bool open_in_browser(const std::string& url);

}  // namespace zf::shell
