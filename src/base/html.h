// HTML character references, as Python's html.escape / html.unescape handle them.
#pragma once
#include <string>
#include <string_view>

namespace zf::html {

// Replaces named (full HTML5 table, legacy names without ";" included), decimal and hexadecimal
// character references by their characters. Invalid numeric references become U+FFFD or the
// Windows-1252 character that browsers show, exactly as Python's html.unescape does.
std::string unescape(std::string_view s);

// "&", "<", ">" and, with quote, '"' and "'" replaced by references.
std::string escape(std::string_view s, bool quote = true);

}  // namespace zf::html
