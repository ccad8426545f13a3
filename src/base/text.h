// UTF-8 text helpers. Every seller-facing length counts code points, never bytes.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zf::utf8 {

// A path as UTF-8 text on every system (on Windows a path holds UTF-16, and its c_str() is wide).
inline std::string of_path(const std::filesystem::path& p) {
  std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

// UTF-8 text as a path on every system. Never fs::path(std::string): the Windows build would read the bytes in the
// C runtime's code page, and a Cyrillic user folder would turn into another folder.
inline std::filesystem::path to_path(std::string_view s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

// Replaces invalid UTF-8 sequences with U+FFFD; valid text is returned unchanged.
std::string sanitize(std::string_view s);
bool valid(std::string_view s);

// Number of code points (invalid bytes count one each).
size_t length(std::string_view s);

// The first n code points of s; never cuts a character in half.
std::string cut(std::string_view s, size_t n);

// Full Unicode case mapping (Cyrillic, Ё/ё included).
std::string lower(std::string_view s);
std::string upper(std::string_view s);

// Unicode whitespace on both ends, as Python's str.strip() does.
std::string trim(std::string_view s);
bool is_space(char32_t c);
bool is_blank(std::string_view s);

bool icontains(std::string_view haystack, std::string_view needle);
bool iequals(std::string_view a, std::string_view b);
// Every occurrence of `find` replaced by `with`, both taken literally; with ignore_case, letters match in any case
// (each code point lowered). The text between matches is kept byte for byte. An empty `find` changes nothing.
std::string replace_all(std::string_view text, std::string_view find, std::string_view with, bool ignore_case);

// Decodes to code points (invalid bytes become U+FFFD) and back.
std::u32string decode(std::string_view s);
std::string encode(std::u32string_view s);
void append(std::string& out, char32_t c);

// Letters of any alphabet, digits, underscore.
bool is_word_char(char32_t c);
bool is_letter(char32_t c);

}  // namespace zf::utf8
