// Text in a named character set turned into UTF-8, through the system's own converter (iconv on Linux, the Windows
// code pages), so the mail reader needs no conversion tables of its own.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace zf::platform {

// `bytes` read as `charset` (a MIME charset name such as "windows-1251", "KOI8-R", "cp866"; case does not matter),
// written as UTF-8; bytes that do not convert become U+FFFD. nullopt when the charset is not known here.
std::optional<std::string> to_utf8(std::string_view bytes, std::string_view charset);

}  // namespace zf::platform
