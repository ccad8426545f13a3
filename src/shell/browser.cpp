/*
 * Hands addresses to the system's opener, either directly or by way of a local redirect page. The
 * private route writes the page first, then passes its file_url to open_in_browser; a failed write
 * ends it before the opener is called.
 */
#include "shell/browser.h"

#include <fmt/format.h>

#include "base/html.h"
#include "base/json.h"
#include "platform/env.h"
#include "platform/opener.h"

namespace zf::shell {

bool open_in_browser(const std::string& url) { return platform::open_address(url); }

std::string file_url(const std::filesystem::path& file) {
  std::string path = std::filesystem::absolute(file).generic_string();
  std::string out = "file://";
  if (!path.starts_with('/')) out += '/';  // C:/… on Windows
  for (unsigned char ch : path) {
    bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                 std::string_view("-._~/:").find(static_cast<char>(ch)) != std::string_view::npos;
    out += plain ? std::string(1, static_cast<char>(ch)) : fmt::format("%{:02X}", ch);
  }
  return out;
}

bool open_in_browser_privately(const std::filesystem::path& page, const std::string& url) {
  // In the script the address is a JSON string with "<" escaped, so it can never close the script element.
  std::string script;
  // dump supplies the surrounding quotes, and its replace handler substitutes invalid UTF-8
  // instead of throwing.
  for (char ch : Json(url).dump(-1, ' ', true, Json::error_handler_t::replace))
    script += ch == '<' ? std::string("\\u003c") : std::string(1, ch);
  // The address appears in two contexts with different escaping: html::escape for the attributes,
  // the JSON string for the script. The refresh and the link still work when scripts are disabled.
  std::string html = fmt::format(
      "<!doctype html>\n<html><head><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">\n"
      "<meta http-equiv=\"refresh\" content=\"0;url={0}\"><title>Zelvar FunPay</title>\n"
      "<script>location.replace({1});</script></head>\n"
      "<body><a href=\"{0}\">Открыть Zelvar FunPay</a></body></html>\n",
      html::escape(url), script);
  if (platform::env().replace_file(page, html, /*owner_only=*/true)) return false;
  return open_in_browser(file_url(page));
}

}  // namespace zf::shell
