// Hub answers are outside input: the answer rules and the version block read from a manifest must never crash,
// whatever the status and body. First two bytes: the HTTP status; the rest: the body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "hub/hub_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  int status = 100 + (data[0] << 8 | data[1]) % 500;
  std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  zf::Json answer;
  try {
    answer = zf::HubClient::read_answer(status, body);
  } catch (const zf::HubError& e) {
    if (e.code().empty() || e.message().empty() || !e.extra().is_object()) __builtin_trap();
    return 0;
  }
  zf::Json block = zf::HubClient::client_block_of(&answer, "2.1.0");
  (void)zf::json::dump(block);
  if (answer.is_object())
    for (auto& [k, v] : answer.items())
      if (v.is_string()) (void)zf::HubClient::compare_versions(v.get<std::string>(), "2.1.0");
  return 0;
}
