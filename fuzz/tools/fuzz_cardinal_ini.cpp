// The Cardinal INI reader on arbitrary bytes: an imported file is outside input, so the reader may refuse it but never
// crash or hang, and what it accepts keeps the reader's promises (names as given, values trimmed at the end).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.h"
#include "tools/ini.h"

using namespace zf;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  auto ini = tools::IniFile::parse(s);
  if (!ini) return 0;
  if (!utf8::valid(s)) std::abort();
  for (auto& name : ini->sections()) {
    if (name.empty() || name == tools::IniFile::DEFAULT_SECTION) std::abort();
    for (auto& [k, v] : ini->items(name)) {
      if (k.empty() || utf8::trim(k) != k) std::abort();
      if (!v.empty() && utf8::is_space(utf8::decode(v).back())) std::abort();
      if (ini->get(name, k) != v) std::abort();
    }
  }
  return 0;
}
