#include "shell/browser.h"

#include "platform/opener.h"

namespace zf::shell {

bool open_in_browser(const std::string& url) { return platform::open_address(url); }

}  // namespace zf::shell
