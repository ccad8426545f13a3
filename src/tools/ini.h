// The INI dialect of FunPay Cardinal's configuration files, read the way its own reader (Python's configparser with
// ":" as the only delimiter, keys kept as written, no interpolation) reads them: "[section]" headers, "key: value"
// lines, values continued over more indented lines (joined with "\n"; blank lines inside a value kept, trailing ones
// dropped), whole-line comments starting with "#" or ";" (also inside a value, where they are skipped), and a
// "DEFAULT" section whose keys every other section inherits. Anything that reader refuses (bytes that are not
// UTF-8, a line that is neither header, key nor continuation, a key line before any header, an empty key, a section
// or a key given twice) makes the whole file unreadable: parse gives nullopt.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zf::tools {

class IniFile {
 public:
  using Items = std::vector<std::pair<std::string, std::string>>;
  static constexpr const char* DEFAULT_SECTION = "DEFAULT";

  static std::optional<IniFile> parse(std::string_view bytes);

  // Section names in file order, without DEFAULT.
  std::vector<std::string> sections() const;
  bool has_section(std::string_view name) const;
  // The key's value in the section, else in DEFAULT; nullopt when neither has it or the section is missing.
  std::optional<std::string> get(std::string_view section, std::string_view key) const;
  // The section's own keys in file order, then the DEFAULT keys it does not override (configparser's options order).
  Items items(std::string_view section) const;

 private:
  struct Section {
    std::string name;
    Items items;
  };
  const Section* _find(std::string_view name) const;

  std::vector<Section> sections_;
  Items defaults_;
};

}  // namespace zf::tools
