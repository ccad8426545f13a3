// The chat command of code-on-command products: a buyer with access (granted when such an order is delivered) writes
// the product's command and gets a fresh login code — a one-time password or the code of the newest mail. Without
// access, or without a fresh mail, the buyer gets a service phrase; a technical failure becomes a question for the
// seller. The worker's thread only; mailbox work may hold it for the IMAP time-out.
#pragma once
#include <functional>
#include <string>

#include "engine/codes.h"
#include "engine/ports.h"

namespace zf {

inline constexpr const char* CODE_NO_ACCESS =
    "Код выдаётся после оплаты заказа и только в оговорённый срок. Если вы оплатили, а кода нет — напишите продавцу.";
inline constexpr const char* CODE_NO_MAIL =
    "Письмо с кодом ещё не пришло. Запросите код заново, подождите минуту и повторите команду.";
inline constexpr const char* CODE_HINT = "Код действует около минуты — не успели, отправьте команду ещё раз.";
inline constexpr const char* CODE_FAILED_REASON = "код по команде не сработал — проверьте секрет или почту товара";

class CodeCommands {
 public:
  explicit CodeCommands(AccountContext& context);

  // What the buyer of a chat has open, for the seller's question (set by the worker; may stay unset).
  std::function<std::string(const std::string& node)> viewing;
  codes::MailOptions mail_options;

  // True when the message was a code command (handled, whatever the outcome).
  bool handle(const std::string& node, const std::string& name, const std::string& text);

 private:
  AccountContext& x_;
};

}  // namespace zf
