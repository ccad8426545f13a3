// Decoders of request parts that come from outside: percent-encoding, URL-encoded forms, header parameters and
// multipart bodies. They never throw; malformed input gives nullopt or the part that could be read.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/message.h"

namespace zf::http {

// %XX decoding; plus_as_space for query strings and form bodies. A broken escape stays as written.
std::string url_decode(std::string_view s, bool plus_as_space);
// Percent-encodes everything but unreserved characters (RFC 3986).
std::string url_encode(std::string_view s);

// "a=1&b=&c&node_ids[]=1&node_ids[]=2": names and values decoded, invalid UTF-8 replaced.
Params parse_urlencoded(std::string_view s);

// A parameter of a header value such as Content-Type or Content-Disposition ("boundary", "name"), quotes and
// backslash escapes removed; nullopt when absent. The first token (media type) is not a parameter.
std::optional<std::string> header_param(std::string_view value, std::string_view name);

// Parses a multipart body with the given boundary. nullopt when the body has no opening delimiter, a part is cut
// off, or the closing delimiter is missing (a truncated upload must not pass as complete).
// copy_data false leaves every Part::data empty; offset and size always say where the data lies in body.
std::optional<std::vector<Part>> parse_multipart(std::string_view body, std::string_view boundary,
                                                 bool copy_data = true);

}  // namespace zf::http
