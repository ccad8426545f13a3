/*
 * Answers a chat message that begins with the command of a local code product. handle() matches
 * the text first, then checks the buyer's stored grant, then takes the code from a mailbox or a
 * one-time secret and sends it through the outbox. Once a command has matched, each path returns
 * true, so a refusal or a failure also ends the handling of that message.
 */
#include "engine/code_command.h"

#include "base/text.h"
#include "engine/delivery.h"
#include "engine/outbox.h"

namespace zf {

namespace {

std::string _command_of(const Json& product) {
  // A blank command falls back to the default, because an empty prefix would match every message.
  std::string c = utf8::lower(utf8::trim(json::str(product, "code_command")));
  return c.empty() ? utf8::lower(DEFAULT_CODE_COMMAND) : c;
}

}  // namespace

CodeCommands::CodeCommands(AccountContext& x) : x_(x) {}

bool CodeCommands::handle(const std::string& node, const std::string& name, const std::string& text) {
  std::string said = utf8::lower(utf8::trim(text));
  std::vector<Json> candidates;
  for (auto& p : x_.catalogue.local_products())
    if (p.is_object() && json::str(p, "kind") == "code" && said.starts_with(_command_of(p))) candidates.push_back(p);
  if (candidates.empty()) return false;

  std::string who = name.empty() ? node : name;
  double now = x_.now();
  Json access = x_.state.get("code_access:" + x_.aid, Json::object());
  std::string key = utf8::lower(name);
  const Json* grant = access.is_object() && access.contains(key) && access[key].is_object() ? &access[key] : nullptr;
  // A grant without an end time reads as 0 and counts as expired, and so does one whose end equals
  // now.
  if (!grant || json::num(*grant, "until", 0) <= now) {
    x_.outbox.service(node, CODE_NO_ACCESS);
    x_.log.log("ask", who + " просит код без доступа", {{"node", node}});
    return true;
  }
  // The grant decides the product, whichever command was written.
  auto granted = x_.catalogue.local_product(json::str(*grant, "pid"));
  // If the granted product is gone or has stopped being a code product, the first match in
  // catalogue order is used.
  Json product = granted && json::str(*granted, "kind") == "code" ? *granted : candidates.front();
  std::string title = json::str(product, "title");

  std::string code;
  try {
    if (json::str(product, "code_kind") == "mail") {
      // With now = 10000 the oldest accepted mail date is 9100.
      auto found = codes::mail_code(product.value("imap", Json::object()), now - codes::MAIL_WINDOW, mail_options);
      if (!found) {
        x_.outbox.service(node, CODE_NO_MAIL);
        x_.log.log("ask", who + ": письма с кодом нет", {{"node", node}});
        return true;
      }
      code = found->code;
    } else {
      code = codes::product_totp(product, now);
    }
  } catch (const std::exception& e) {
    x_.log.log("warn", "Код для " + who + " не получен: " + e.what(), {{"node", node}});
    // The buyer's own text goes into the question, so the seller can answer it by hand.
    x_.pending.add_question(x_.aid, node, name, text, CODE_FAILED_REASON, viewing ? viewing(node) : std::string());
    return true;
  }
  std::string message = "Ваш код: " + code;
  if (x_.settings.flag("service_msgs")) message += std::string("\n") + CODE_HINT;
  x_.outbox.say(node, message);
  ++x_.counters.replied;
  x_.log.log("reply", "Выдали код по команде для " + who + " («" + title + "»)", {{"node", node}});
  return true;
}

}  // namespace zf
