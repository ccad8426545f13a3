// charset.h over the Windows code pages: the charset name picks a code page, MultiByteToWideChar reads the bytes and
// WideCharToMultiByte writes UTF-8.
#include <windows.h>

#include <cctype>

#include "base/text.h"
#include "platform/charset.h"

namespace zf::platform {

namespace {

struct CodePage {
  std::string_view name;
  UINT page;
};

// The charsets Russian-speaking mail senders use, with their common aliases (lower case).
constexpr CodePage CODE_PAGES[] = {
    {"utf-8", CP_UTF8},          {"utf8", CP_UTF8},
    {"us-ascii", 20127},         {"ascii", 20127},          {"ansi_x3.4-1968", 20127},
    {"windows-1251", 1251},      {"cp1251", 1251},          {"x-cp1251", 1251},        {"win-1251", 1251},
    {"koi8-r", 20866},           {"koi8r", 20866},          {"koi8-u", 21866},
    {"cp866", 866},              {"ibm866", 866},           {"866", 866},               {"csibm866", 866},
    {"iso-8859-1", 28591},       {"iso8859-1", 28591},      {"latin1", 28591},          {"l1", 28591},
    {"iso_8859-1", 28591},       {"iso-8859-2", 28592},     {"iso-8859-5", 28595},      {"iso8859-5", 28595},
    {"iso_8859-5", 28595},       {"cyrillic", 28595},       {"iso-8859-15", 28605},     {"windows-1250", 1250},
    {"cp1250", 1250},            {"windows-1252", 1252},    {"cp1252", 1252},           {"windows-1253", 1253},
    {"windows-1254", 1254},      {"windows-1257", 1257},    {"x-mac-cyrillic", 10007},  {"maccyrillic", 10007},
};

// Matches the whole name after lower-casing it: "KOI8-R" becomes "koi8-r" and gives 20866. Nothing
// is trimmed, so a name with spaces or quotes around it finds no page.
std::optional<UINT> _code_page(std::string_view charset) {
  std::string lower;
  // The cast to unsigned char matters: tolower is undefined for the negative values a plain char
  // can hold.
  for (char c : charset) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& cp : CODE_PAGES) {
    if (cp.name == lower) return cp.page;
  }
  return std::nullopt;
}

}  // namespace

// Goes through UTF-16 in two steps, each calling the API once for the length and once for the
// text. In windows-1251 the byte C0 becomes the one unit U+0410, then the two bytes D0 90. An
// unknown charset gives nullopt, even for empty input.
std::optional<std::string> to_utf8(std::string_view bytes, std::string_view charset) {
  std::optional<UINT> page = _code_page(charset);
  if (!page) return std::nullopt;
  if (*page == CP_UTF8) return utf8::sanitize(bytes);
  // MultiByteToWideChar fails on a length of zero, which would turn an empty text into nullopt
  // below.
  if (bytes.empty()) return std::string();
  // Without MB_ERR_INVALID_CHARS a byte with no character becomes the code page's default character.
  int n = MultiByteToWideChar(*page, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  if (n <= 0) return std::nullopt;
  // The input length is passed explicitly, so n counts no terminator and the string is exactly the
  // converted text.
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(*page, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(), n);
  int m = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  if (m <= 0) return std::string();
  std::string out(static_cast<size_t>(m), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), m, nullptr, nullptr);
  return utf8::sanitize(out);
}

}  // namespace zf::platform
