#include "base/ids.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace zf::ids {

namespace {

constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<signed char, 256> _decode_table() {
  std::array<signed char, 256> t{};
  t.fill(-1);
  for (size_t i = 0; i < ALPHABET.size(); ++i) t[static_cast<unsigned char>(ALPHABET[i])] = static_cast<signed char>(i);
  return t;
}
constexpr auto DECODE = _decode_table();

}  // namespace

std::string hex(std::string_view bytes) {
  static constexpr std::string_view digits = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::string random_hex(size_t chars) {
  std::string out = hex(random_bytes((chars + 1) / 2));
  out.resize(chars);
  return out;
}

// Base64 is no cryptography and must read the same on every platform, so it is done here rather than by a
// system library whose leniency differs.
std::string base64(std::string_view bytes) {
  std::string out;
  out.reserve(4 * ((bytes.size() + 2) / 3));
  for (size_t i = 0; i < bytes.size(); i += 3) {
    size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t v = uint32_t(static_cast<unsigned char>(bytes[i])) << 16;
    if (n > 1) v |= uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (n > 2) v |= uint32_t(static_cast<unsigned char>(bytes[i + 2]));
    out.push_back(ALPHABET[(v >> 18) & 63]);
    out.push_back(ALPHABET[(v >> 12) & 63]);
    out.push_back(n > 1 ? ALPHABET[(v >> 6) & 63] : '=');
    out.push_back(n > 2 ? ALPHABET[v & 63] : '=');
  }
  return out;
}

// Accepts line breaks and spaces anywhere (stored keys may be wrapped), padding only at the end, and is lenient
// about unused bits in the last character, as the usual decoders are.
std::optional<std::string> unbase64(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text)
    if (c != '\n' && c != '\r' && c != ' ') clean.push_back(c);
  if (clean.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  if (!clean.empty() && clean.back() == '=') ++pad;
  if (pad && clean[clean.size() - 2] == '=') ++pad;
  std::string out;
  out.reserve(3 * clean.size() / 4);
  for (size_t i = 0; i < clean.size(); i += 4) {
    uint32_t v = 0;
    for (size_t j = 0; j < 4; ++j) {
      bool padding = i + j >= clean.size() - pad;
      int d = padding ? 0 : DECODE[static_cast<unsigned char>(clean[i + j])];
      if (d < 0) return std::nullopt;  // a foreign character, or '=' before the end
      v = (v << 6) | uint32_t(d);
    }
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>((v >> 8) & 0xff));
    out.push_back(static_cast<char>(v & 0xff));
  }
  out.resize(out.size() - pad);
  return out;
}

std::string base64url(std::string_view bytes) {
  std::string s = base64(bytes);
  for (char& c : s) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

std::string sha256_hex(std::string_view bytes) { return hex(crypto::sha256(bytes)); }

}  // namespace zf::ids
