// The chat side of an AccountWorker: finding new buyer messages through the marketplace's runner, deciding what each
// gets (nothing, a wake-up call, a questionnaire step, a greeting, the status reply, a code, a keyword or AI reply),
// throttling replies, and sending texts with entities (pauses, pictures, several messages). It also keeps track of
// the lot page a buyer has open and steps back from a chat where the seller writes by hand.
//
// Polling, handling and the delayed queue run on the worker's thread only. send_rich, _say, _service, _vars and
// viewing_of may be called from any thread (the local API, the Telegram remote).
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
#include "funpay/account_ops.h"
#include "funpay/parse.h"

namespace zf {

class AccountWorker;
class Combine;
struct EngineOptions;

// First word of a message that asks for the seller's status reply.
inline const char* const STATUS_KEYWORDS[] = {"#статус", "#status"};

// Where the worker's other parts plug into message handling. Set them before the worker starts; unset hooks do
// nothing. Challenge and SessionExpired thrown by a hook reach the worker loop.
struct ChatHooks {
  // A new system message of a chat (confirmations, reviews), in order.
  std::function<void(const std::string& node, const std::string& text)> system;
  // Chats with a running questionnaire, in the order they were started (the first few are watched every poll).
  std::function<std::vector<std::string>()> questionnaire_nodes;
  // True when the chat has a running questionnaire: the message was its answer and nothing else happens to it.
  std::function<bool(const std::string& node, const std::string& name, const std::string& text)> questionnaire_answer;
  // True when the message was a code command and has been handled.
  std::function<bool(const std::string& node, const std::string& name, const std::string& text)> code_command;
};

class ChatHandler {
 public:
  explicit ChatHandler(AccountWorker& worker);
  ChatHandler(const ChatHandler&) = delete;
  ChatHandler& operator=(const ChatHandler&) = delete;

  ChatHooks hooks;

  // --- the worker loop ---
  // One poll: viewing refresh, the runner objects, order counters, chat list, watched chats. Marketplace errors
  // propagate; after a failure the next poll reads everything afresh.
  void _poll();
  // Sends the delayed replies that are due.
  void _flush_delayed(double now);

  // --- any thread ---
  // Sends an already rendered text split into its parts; true when at least one text or picture went out.
  bool send_rich(const std::string& node, const std::string& text);
  // One plain chat message, retried once after a refusal.
  bool _say(const std::string& node, const std::string& text);
  // As _say for the program's own phrases; nothing when the seller switched them off.
  bool _service(const std::string& node, const std::string& text);
  // The value map of a buyer's message: seller, message and viewing variables.
  Json _vars(const std::string& name, const std::string& node, const std::string& text);
  // What the buyer of a chat has open, as known now (no request): the lot title or the marketplace's text.
  std::string viewing_of(const std::string& node) const;
  // Messages the program sent to the chat that have not come back in it yet.
  int64_t sent_n(const std::string& node) const;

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

  std::optional<int64_t> _photo_id(const std::string& ref);
  bool _send_image(const std::string& node, int64_t file_id);
  void _count_sent(const std::string& node, int64_t delta);

  void _poll_viewing(double now);
  void _viewing_now(const std::string& node, double now);
  void _store_viewing(const std::string& node, const std::optional<funpay::Viewing>* found, double now);
  std::string _offer_title(const std::string& link);
  Json _viewing_vars(const std::string& node);

  double _now() const;
  const EngineOptions& _opt() const;

  AccountWorker& w_;
  Combine& c_;

  // Worker thread only.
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

  mutable std::mutex sent_mu_;  // guards sent_n_: the local API and the remote send too
  std::map<std::string, int64_t> sent_n_;

  std::mutex photo_mu_;  // one upload of a picture at a time, so a name is uploaded once
};

}  // namespace zf
