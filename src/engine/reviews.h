// Confirmations and reviews of an account's orders, as the marketplace reports them in system messages of the order's
// chat: journalled, announced, and answered as the seller set it up — a thank-you for a confirmation, a public reply
// to the review (template per star count or the hub's AI), a thank-you in the chat for a good review, and the guard
// that blacklists and/or refunds the buyer of a cheap order who left a bad review. Each is done once per order, also
// across restarts. The worker's thread only.
#pragma once
#include <optional>
#include <string>

#include "engine/ports.h"

namespace zf {

class Reviews {
 public:
  // Entries kept in each order-once memory (the guard's is never pruned).
  static constexpr size_t KEEP = 2000;

  explicit Reviews(AccountContext& context);

  // A new system message of a chat, in order. buyer: the chat's contact name (may be empty).
  void handle_system(const std::string& node, const std::string& text, const std::string& buyer);
  void on_confirmed(const std::string& node, const std::string& order_id, const std::string& buyer, bool by_admin);
  void on_feedback(const std::string& node, const std::string& order_id, const std::string& buyer);

 private:
  struct Review {
    std::string node, id, buyer;
    int stars = 0;
    std::optional<funpay::OrderDetails> details;
    const funpay::OrderReview* review() const { return details && details->review ? &*details->review : nullptr; }
    Json vars_order() const;  // the order of the text variables: id and buyer (the chat's or the details')
  };
  void _review_guard(const Review& r);
  void _review_chat(const Review& r);
  void _public_reply(const Review& r);
  Json _vars(const Review& r) const;
  // True (and the order recorded now) when the order is not in the memory yet.
  bool _first_time(const std::string& key, const std::string& order_id, std::optional<size_t> keep);
  void _remember(const std::string& key, const std::string& order_id, std::optional<size_t> keep);

  AccountContext& x_;
};

// "★" per star; "?" for none.
std::string stars_text(int stars);

}  // namespace zf
