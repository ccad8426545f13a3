// Response text decoding: marketplace bytes become UTF-8 at the edge, whatever charset the answer declares.
#pragma once
#include <string>
#include <string_view>

namespace zf::funpay {

// The charset parameter of a Content-Type value, lower-cased and unquoted; empty when none.
std::string content_charset(std::string_view content_type);

// Decodes body from charset (UTF-8 when empty or unknown) into valid UTF-8; bytes that do not decode become U+FFFD.
std::string decode_body(std::string_view body, std::string_view charset);

}  // namespace zf::funpay
