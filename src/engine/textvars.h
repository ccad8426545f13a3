// Text variables and message entities. Every text the seller writes for the program may name variables in two
// notations, {name} and $name (the second as FunPay Cardinal writes them, so imported texts work unchanged), and
// entities that turn one text into several chat messages with pauses and pictures: $new, $sleep=N, $photo=ID.
// Texts are always rendered first and split afterwards.
#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace zf::textvars {

// Month names in the genitive, January first.
extern const std::array<const char*, 12> MONTHS;

// The hint list the interface shows beside text editors: the variable or entity as written, and its description.
struct VarHint {
  const char* written;
  const char* description;
};
extern const std::array<VarHint, 30> VARS;
Json vars_json();  // VARS as [{"var", "desc"}]

// date, date_text, full_date_text, time, full_time in the machine's local time at `moment` (default: now).
Json time_vars(std::optional<double> moment = std::nullopt);

// username, buyer, chat_name, chat_id, message_text.
Json message_vars(std::string_view name, std::string_view node, std::string_view text);

// The order variables from a sales row and an order details record (either may be null). base: the marketplace
// origin for order_link (default: the program's marketplace).
Json order_vars(const Json& order, const Json& info, std::string_view base = {});

// A value as text: strings as they are, null as empty, booleans as True/False, numbers in their shortest round-trip form (1.5, 100, 1e+20).
std::string value_text(const Json& v);

// Fills both notations from `values` (over the time variables at `moment`); unknown names stay as written.
// An absent template renders to the empty text.
std::string render(std::optional<std::string_view> tmpl, const Json& values = Json::object(),
                   std::optional<double> moment = std::nullopt);

struct Part {
  enum class Kind { text, sleep, photo };
  Kind kind = Kind::text;
  std::string value;   // the text, or the picture reference
  double seconds = 0;  // for a pause, at most MAX_SLEEP
  Json to_json() const;  // ["text", "..."], ["sleep", 2], ["photo", "thanks.png"]
  bool operator==(const Part&) const = default;
};
inline constexpr double MAX_SLEEP = 60;

// The message parts of a rendered text, in order; blank pieces are dropped, so the list may be empty.
std::vector<Part> split_entities(std::string_view text);

}  // namespace zf::textvars
