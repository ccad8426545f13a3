// The commands the seller gives in the Telegram bot, carried out through the same engine operations as the local
// API: pause and resume every account, write into a buyer's chat, mark a manual order done, change a lot's price.
#pragma once
#include <optional>
#include <string>

#include "base/json.h"

namespace zf {
class Combine;
}

namespace zf::pult {

struct Outcome {
  bool ok = false;
  std::string result;  // for the bot: what was done, or why not
};

// One command ({id, kind, account, node, order, buyer, text, offer, price}) by its kind; an unknown kind fails with
// "неизвестная команда". Failures of the engine or the marketplace come back as a failed outcome with their text.
Outcome carry_out(Combine& combine, const Json& command);

// A price as the bot may send it (a number, or text such as "150" or "99,5"); nullopt when it is none.
std::optional<double> read_price(const Json& price);

}  // namespace zf::pult
