// The chat side of an AccountWorker: finding new buyer messages through the marketplace's runner, deciding what each
// gets (nothing, a wake-up call, a questionnaire step, a greeting, the status reply, a code, a keyword or AI reply),
// throttling replies, and sending texts with entities (pauses, pictures, several messages). It also keeps track of
// the lot page a buyer has open and steps back from a chat where the seller writes by hand.
//
// Polling, handling and the delayed queue run on the worker's thread only; viewing_of may be called from any thread.
// Texts leave through the account's outbox.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "engine/ports.h"
#include "funpay/account_ops.h"
#include "funpay/parse.h"

namespace zf {

// First word of a message that asks for the seller's status reply.
inline const char* const STATUS_KEYWORDS[] = {"#статус", "#status"};

// Where the worker's other parts plug into message handling. Set them before the worker starts; unset hooks do
// nothing. Challenge and SessionExpired thrown by a hook reach the worker loop.
struct ChatHooks {
  // A new system message of a chat (confirmations, reviews), in order; name: the chat's contact name (may be empty).
  std::function<void(const std::string& node, const std::string& text, const std::string& name)> system;
  // Chats with a running questionnaire, in the order they were started (the first few are watched every poll).
  std::function<std::vector<std::string>()> questionnaire_nodes;
  // True when the chat has a running questionnaire: the message was its answer and nothing else happens to it.
  std::function<bool(const std::string& node, const std::string& name, const std::string& text)> questionnaire_answer;
  // True when the message was a code command and has been handled.
  std::function<bool(const std::string& node, const std::string& name, const std::string& text)> code_command;
  // The marketplace's count of the seller's open orders grew: the order sweep runs now.
  std::function<void()> orders_grew;
};

class ChatHandler {
 public:
  explicit ChatHandler(AccountContext& context);
  ChatHandler(const ChatHandler&) = delete;
  ChatHandler& operator=(const ChatHandler&) = delete;

  ChatHooks hooks;

  // --- the worker's thread ---
  // One poll: viewing refresh, the runner objects, order counters, chat list, watched chats. Marketplace errors
  // propagate; after a failure the next poll reads everything afresh. A stop is honoured between chats.
  void poll();
  // Sends the delayed replies that are due.
  void flush_delayed(double now);
  // Forgets the runner's tags: the next poll reads everything afresh (after a challenge pause).
  void reset_tags() { tags_.clear(); }

  // --- any thread ---
  // What the buyer of a chat has open, as known now (no request): the lot title or the marketplace's text.
  std::string viewing_of(const std::string& node) const;

 private:
  struct Delayed {
    double due;
    std::string node, text;
    bool ai;
  };
  struct Seen {
    std::string link, text;
    double at = 0;
  };
  struct Buyer {
    int64_t uid = 0;
    double at = 0;
  };

  void _handle_contacts(const std::vector<funpay::parse::ContactRow>& contacts);
  void _handle_messages(const std::string& node, const std::vector<funpay::parse::MessageRow>& msgs,
                        const std::string& name);
  bool _wake(const std::string& node, const std::string& name, const std::string& text);
  bool _greet(const std::string& node, const std::string& name, const std::string& text, bool is_new);
  void _status_reply(const std::string& node, const std::string& name, const std::string& text);
  void _autoreply(const std::string& node, const std::string& name, const std::string& text,
                  const std::vector<funpay::parse::MessageRow>& msgs);
  std::string _ai_reply(const std::string& node, const std::string& name, const std::string& text,
                        const std::vector<funpay::parse::MessageRow>& msgs);
  bool _can_reply(const std::string& node, const std::string& text, double now);
  void _note_reply(const std::string& node, double due, const std::string& text);
  void _send_reply(const std::string& node, const std::string& text, bool ai);
  bool _manual(const std::string& node, double now) const;
  // The value map of a buyer's message: seller, message and viewing variables.
  Json _vars(const std::string& name, const std::string& node, const std::string& text);

  void _poll_viewing(double now);
  void _viewing_now(const std::string& node, double now);
  void _store_viewing(const std::string& node, const std::optional<funpay::Viewing>* found, double now);
  std::string _offer_title(const std::string& link);
  Json _viewing_vars(const std::string& node);

  double _now() const;
  const EngineOptions& _opt() const;

  AccountContext& x_;

  // Worker thread only.
  funpay::TagsMap tags_;
  std::map<std::string, double> manual_until_;
  std::map<std::string, double> cooldowns_;
  std::map<std::string, std::deque<std::pair<double, std::string>>> replied_;
  std::deque<Delayed> delayed_;
  std::map<std::string, Buyer> buyer_ids_;
  double viewing_at_ = 0;
  std::optional<double> sellers_count_;

  mutable std::mutex mu_;  // guards viewing_ and offer_titles_
  std::map<std::string, Seen> viewing_;
  std::map<std::string, std::string> offer_titles_;
};

}  // namespace zf
