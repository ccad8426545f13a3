/*
 * Parses section-and-key text into vectors in file order and answers lookups from them. parse goes
 * over the lines once, collects each value as a list of lines, and joins them only after the last
 * line. It gives either the whole file or nullopt, so a caller gets no half-read settings. DEFAULT
 * keys are stored apart from the sections and are merged in on reading, by get and items.
 */
#include "tools/ini.h"

#include <algorithm>
#include <set>

#include "base/text.h"

namespace zf::tools {
namespace {

// Lines as Python's text mode gives them: "\r\n", "\r" and "\n" all end a line.
std::vector<std::string_view> _lines(std::string_view text) {
  // The views point into text, which must outlive them. "a\r\nb\n" gives "a" and "b", with no
  // empty line after the last ending.
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    out.push_back(text.substr(start, i - start));
    // Skips the second half of "\r\n"; otherwise it would count as an extra blank line and end up
    // inside values.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

// Code points of whitespace before the first other character.
size_t _indent(std::string_view line) {
  size_t n = 0;
  for (char32_t c : utf8::decode(line)) {
    if (!utf8::is_space(c)) break;
    ++n;
  }
  return n;
}

std::string _rstrip(std::string_view s) {
  std::u32string u = utf8::decode(s);
  while (!u.empty() && utf8::is_space(u.back())) u.pop_back();
  return utf8::encode(u);
}

}  // namespace

std::optional<IniFile> IniFile::parse(std::string_view bytes) {
  if (!utf8::valid(bytes)) return std::nullopt;
  IniFile ini;
  // Values are gathered as lists of lines and joined at the end, as configparser does.
  struct Pending {
    // An index and not a pointer, because sections_ may move its elements as it grows.
    long index;  // into sections_, -1 for DEFAULT
    std::string key;
    std::vector<std::string> lines;
  };
  std::vector<Pending> values;
  std::set<std::pair<std::string, std::string>> keys_seen;
  std::set<std::string> sections_seen;

  bool in_section = false;
  std::string section;  // the current section's name (DEFAULT included)
  long index = -1;
  std::optional<size_t> option;  // index into values of the last key line
  // Indent of the last header or key line. Continuation lines leave it alone, so each is measured
  // against its key and not against the line before.
  size_t indent_level = 0;

  for (std::string_view line : _lines(bytes)) {
    std::string stripped = utf8::trim(line);
    bool comment = stripped.starts_with('#') || stripped.starts_with(';');
    if (comment || stripped.empty()) {
      // A blank line belongs to the value being read; a comment line is dropped, even inside a value.
      if (!comment && in_section && option) values[*option].lines.emplace_back();
      continue;
    }
    size_t indent = _indent(line);
    // After "key: a" at indent 0, an indented "b: c" is more of the value and not a new key. Right
    // after a header there is no option, so an indented line is read as a key.
    if (in_section && option && indent > indent_level) {
      values[*option].lines.push_back(std::move(stripped));
      continue;
    }
    indent_level = indent;
    size_t close = stripped.rfind(']');
    // The last "]" closes the name, so "[a]b]" names "a]b". Requiring close >= 2 means at least
    // one character; "[]" falls through to the key rules.
    if (stripped.front() == '[' && close != std::string::npos && close >= 2) {
      std::string name = stripped.substr(1, close - 1);
      if (name != DEFAULT_SECTION) {
        if (!sections_seen.insert(name).second) return std::nullopt;
        ini.sections_.push_back({name, {}});
        index = static_cast<long>(ini.sections_.size()) - 1;
      } else {
        // DEFAULT may be opened more than once; a key repeated in it is still refused through
        // keys_seen.
        index = -1;
      }
      section = std::move(name);
      in_section = true;
      option.reset();
      continue;
    }
    if (!in_section) return std::nullopt;
    // Only the first colon divides: "a: b: c" is key "a" with value "b: c".
    size_t colon = stripped.find(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string key = _rstrip(std::string_view(stripped).substr(0, colon));
    if (key.empty()) return std::nullopt;
    if (!keys_seen.insert({section, key}).second) return std::nullopt;
    values.push_back({index, std::move(key), {utf8::trim(std::string_view(stripped).substr(colon + 1))}});
    option = values.size() - 1;
  }

  for (auto& v : values) {
    std::string joined;
    for (size_t i = 0; i < v.lines.size(); ++i) {
      if (i) joined += '\n';
      joined += v.lines[i];
    }
    Items* into = v.index < 0 ? &ini.defaults_ : &ini.sections_[static_cast<size_t>(v.index)].items;
    // Stripping the joined text drops the blank lines gathered after the value's last real line.
    into->emplace_back(std::move(v.key), _rstrip(joined));
  }
  return ini;
}

// DEFAULT is not in sections_, so looking it up by name finds nothing.
const IniFile::Section* IniFile::_find(std::string_view name) const {
  for (auto& s : sections_)
    if (s.name == name) return &s;
  return nullptr;
}

std::vector<std::string> IniFile::sections() const {
  std::vector<std::string> out;
  for (auto& s : sections_) out.push_back(s.name);
  return out;
}

bool IniFile::has_section(std::string_view name) const { return _find(name) != nullptr; }

std::optional<std::string> IniFile::get(std::string_view section, std::string_view key) const {
  const Section* s = _find(section);
  if (!s) return std::nullopt;
  for (auto& [k, v] : s->items)
    if (k == key) return v;
  for (auto& [k, v] : defaults_)
    if (k == key) return v;
  return std::nullopt;
}

IniFile::Items IniFile::items(std::string_view section) const {
  const Section* s = _find(section);
  if (!s) return {};
  Items out = s->items;
  for (auto& d : defaults_)
    if (std::none_of(s->items.begin(), s->items.end(), [&](auto& i) { return i.first == d.first; })) out.push_back(d);
  return out;
}

}  // namespace zf::tools
