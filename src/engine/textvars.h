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

// Marks a `$` that split_entities must read as a plain character; the splitter removes it again. A noncharacter,
// which Unicode leaves to a program's internal use.
inline constexpr std::string_view INERT = "\xEF\xB7\x90";  // U+FDD0

// render for a chat message (send_rich): entities come only from the seller's template. A `$` that came in with a
// value (a buyer's words, an answer, a stock line), or a template entity that runs on into one ("$sleep={x}"), is
// marked INERT, so it stays text. Only split_entities or plain may read the result.
std::string render_rich(std::optional<std::string_view> tmpl, const Json& values = Json::object(),
                        std::optional<double> moment = std::nullopt);
// A text to go into a chat message as plain words, every `$` marked INERT (an AI answer, an inserted stock line).
std::string inert(std::string_view value);
// A render_rich text for anything but a chat message (a log line, the interface): the marks removed.
std::string plain(std::string_view rich);

struct Part {
  enum class Kind { text, sleep, photo };
  Kind kind = Kind::text;
  std::string value;   // the text, or the picture reference
  double seconds = 0;  // for a pause, at most MAX_SLEEP
  Json to_json() const;  // ["text", "..."], ["sleep", 2], ["photo", "thanks.png"]
  bool operator==(const Part&) const = default;
};
inline constexpr double MAX_SLEEP = 60;

// The message parts of a rendered text, in order; blank pieces are dropped, so the list may be empty. A `$` marked
// INERT starts no entity; text parts come without the marks. The pauses of one text add up to at most MAX_SLEEP.
std::vector<Part> split_entities(std::string_view text);

}  // namespace zf::textvars
