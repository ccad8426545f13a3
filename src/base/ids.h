// Random ids and the text encodings (hex, base64) used across the program; the bytes come from base/crypto.h.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "base/crypto.h"

namespace zf::ids {

using crypto::random_bytes;                 // throws std::runtime_error if the CSPRNG fails
std::string random_hex(size_t chars = 8);   // lower-case hexadecimal, e.g. account and product ids
std::string hex(std::string_view bytes);    // lower-case, two digits a byte

std::string base64(std::string_view bytes);                    // standard alphabet, with padding
std::optional<std::string> unbase64(std::string_view text);    // nullopt on bad input
std::string base64url(std::string_view bytes);                 // URL-safe, no padding

std::string sha256_hex(std::string_view bytes);

}  // namespace zf::ids
