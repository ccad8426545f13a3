// The account's marketplace over its one paced FunPaySession: the only place in the engine that touches the session.
#pragma once
#include <memory>

#include "engine/ports.h"
#include "funpay/session.h"

namespace zf {

// Adapts one shared session to the Marketplace interface, so callers work with parsed rows, forms
// and results instead of the session itself. Whether an account is usable comes down to one
// pointer: connected() tests it and user_id() falls back to 0 without it, while down_reason()
// returns the text given at construction. Operations declared as overrides reach the session
// through the private reference accessor, which is where a null pointer has to be dealt with.
class SessionMarketplace final : public Marketplace {
 public:
  // session may be null (an account without a key): every operation then fails as "account_down".
  // reason: why there is no session (a key or proxy the session cannot take), shown to the seller.
  explicit SessionMarketplace(std::shared_ptr<funpay::FunPaySession> session, std::string reason = {})
      : s_(std::move(session)), reason_(std::move(reason)) {}

  // Hands out shared ownership, so a caller's copy keeps the session alive even after this object
  // is gone. The result is null for an account without a session and must be tested before use.
  std::shared_ptr<funpay::FunPaySession> session() const { return s_; }

  bool connected() const override { return s_ != nullptr; }
  std::string down_reason() const override { return reason_; }
  std::string base() const override;
  // 0 stands for "no session", so test connected() before using the number as an identity.
  int64_t user_id() const override { return s_ ? s_->user_id() : 0; }

  funpay::parse::AppData bootstrap() override;
  std::vector<funpay::Category> my_categories(const std::optional<funpay::parse::CategoryMap>& map) override;
  funpay::parse::RaiseResult raise_category(const std::string& game_id, const std::string& node_id) override;
  std::string sras_info() override;

  // tags is a non-const reference: the caller owns the map and has to pass the same one again for
  // its contents to carry over between polls.
  std::vector<Json> poll_objects(funpay::TagsMap& tags, const std::vector<std::string>& nodes) override;
  std::vector<funpay::parse::ContactRow> contacts() override;
  std::vector<funpay::parse::MessageRow> chat_messages(const std::string& node) override;
  std::pair<bool, std::string> send_message(const std::string& node, const std::string& text) override;
  int64_t upload_chat_image(const std::string& bytes, const std::string& name) override;
  bool send_image(const std::string& node, int64_t file_id) override;
  // A buyer can be present in the map with an empty optional, so finding the key is not enough to
  // read a Viewing.
  std::map<int64_t, std::optional<funpay::Viewing>> buyers_viewing(const std::vector<int64_t>& ids) override;
  std::string offer_title(const std::string& offer_id) override;

  funpay::SalesRead sales(int pages, const funpay::SalesStop& stop) override;
  std::string order_chat(const std::string& order_id) override;
  funpay::OrderedMap<funpay::OrderDetails> orders_info(const std::vector<std::string>& ids) override;
  bool send_review(const std::string& order_id, const std::string& text, int rating) override;
  bool refund(const std::string& order_id) override;
  funpay::Balance balance() override;

  std::vector<funpay::parse::ProfileLotRow> my_lots() override;
  std::vector<funpay::parse::CategoryLotRow> my_category_lots(const std::string& node) override;
  funpay::parse::LotForm lot_form(const std::string& node, const std::string& offer) override;
  funpay::parse::OfferSaveResult save_lot(const funpay::TextMap& hidden, const funpay::FormValues& values) override;
  funpay::parse::OfferSaveResult delete_lot(const std::string& node, const std::string& offer) override;
  std::vector<funpay::parse::PublicLotRow> public_lots(const std::string& node) override;

 private:
  // A reference cannot express a missing session, so s_ must be known to be non-null before it is
  // dereferenced here.
  funpay::FunPaySession& _s() const;
  std::shared_ptr<funpay::FunPaySession> s_;
  const std::string reason_;
};

}  // namespace zf
