// render and split_entities on arbitrary text: a buyer's message reaches them through $message_text, so neither may
// crash, hang or throw, and the parts they give keep their promises.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.h"
#include "engine/textvars.h"

using namespace zf;

namespace {

void check_parts(std::string_view text) {
  for (auto& p : textvars::split_entities(text)) {
    switch (p.kind) {
      case textvars::Part::Kind::text:
        if (p.value.empty() || utf8::trim(p.value) != p.value) std::abort();
        break;
      case textvars::Part::Kind::sleep:
        if (!(p.seconds >= 0 && p.seconds <= textvars::MAX_SLEEP)) std::abort();
        break;
      case textvars::Part::Kind::photo:
        if (p.value.empty()) std::abort();
        break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  Json values = textvars::message_vars("Покупатель", "123", s);
  values["order_id"] = "ABCD1234";
  values["имя"] = "{buyer} $order_id";
  std::string out = textvars::render(s, values, 1.7e9);
  if (s.find('{') == std::string_view::npos && s.find('$') == std::string_view::npos && out != s) std::abort();
  check_parts(s);
  check_parts(out);
  check_parts(textvars::render("{message_text}$new$message_text", values, 1.7e9));
  // Whatever the buyer wrote, inserted into a chat message it is one text part at most: never a pause or picture.
  auto echoed = textvars::split_entities(textvars::render_rich("{message_text}", values, 1.7e9));
  if (echoed.size() > 1 || (echoed.size() == 1 && echoed[0].kind != textvars::Part::Kind::text)) std::abort();
  return 0;
}
