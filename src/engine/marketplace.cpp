/*
 * Carries out marketplace operations by handing them, with the bound session, to the funpay free
 * functions of matching purpose. Requests pass through _s(), which turns an absent session into a
 * HubError before the free function is entered; only base() works without one. Results and
 * exceptions of those functions go to the caller unchanged. The funpay:: qualifier is needed
 * because an unqualified name would find the member of the same name first.
 */
#include "engine/marketplace.h"

#include "base/hub_error.h"
#include "funpay/lot_ops.h"

namespace zf {

// The single check for a missing session. A new operation should reach the session through this
// method and not through s_, or it would dereference a null pointer when the account is not
// started.
funpay::FunPaySession& SessionMarketplace::_s() const {
  if (!s_) throw HubError("account_down", "аккаунт не запущен", 409);
  return *s_;
}

// Needs an address but no request, so without a session it falls back to the default instead of
// throwing.
std::string SessionMarketplace::base() const { return s_ ? s_->base() : funpay::default_base(); }

funpay::parse::AppData SessionMarketplace::bootstrap() { return _s().bootstrap(); }

std::vector<funpay::Category> SessionMarketplace::my_categories(const std::optional<funpay::parse::CategoryMap>& map) {
  return funpay::my_categories(_s(), map);
}

funpay::parse::RaiseResult SessionMarketplace::raise_category(const std::string& game_id, const std::string& node_id) {
  return funpay::raise_category(_s(), game_id, node_id);
}

std::string SessionMarketplace::sras_info() { return funpay::sras_info(_s()); }

// tags is passed on by non-const reference, so the free function can update the caller's map in
// place.
std::vector<Json> SessionMarketplace::poll_objects(funpay::TagsMap& tags, const std::vector<std::string>& nodes) {
  return funpay::poll_objects(_s(), tags, nodes);
}

std::vector<funpay::parse::ContactRow> SessionMarketplace::contacts() { return funpay::contacts(_s()); }

std::vector<funpay::parse::MessageRow> SessionMarketplace::chat_messages(const std::string& node) {
  return funpay::chat_messages(_s(), node);
}

// Calls the _ex variant, whose pair of flag and text is returned as it is.
std::pair<bool, std::string> SessionMarketplace::send_message(const std::string& node, const std::string& text) {
  return funpay::send_message_ex(_s(), node, text);
}

int64_t SessionMarketplace::upload_chat_image(const std::string& bytes, const std::string& name) {
  return funpay::upload_chat_image(_s(), bytes, name);
}

bool SessionMarketplace::send_image(const std::string& node, int64_t file_id) {
  return funpay::send_image(_s(), node, file_id);
}

std::map<int64_t, std::optional<funpay::Viewing>> SessionMarketplace::buyers_viewing(const std::vector<int64_t>& ids) {
  return funpay::buyers_viewing(_s(), ids);
}

std::string SessionMarketplace::offer_title(const std::string& offer_id) { return funpay::offer_title(_s(), offer_id); }

funpay::SalesRead SessionMarketplace::sales(int pages, const funpay::SalesStop& stop) {
  return funpay::sales_read(_s(), pages, stop);
}

std::string SessionMarketplace::order_chat(const std::string& order_id) { return funpay::order_chat(_s(), order_id); }

funpay::OrderedMap<funpay::OrderDetails> SessionMarketplace::orders_info(const std::vector<std::string>& ids) {
  return funpay::orders_info(_s(), ids);
}

bool SessionMarketplace::send_review(const std::string& order_id, const std::string& text, int rating) {
  return funpay::send_review(_s(), order_id, text, rating);
}

bool SessionMarketplace::refund(const std::string& order_id) { return funpay::refund(_s(), order_id); }

funpay::Balance SessionMarketplace::balance() { return funpay::balance(_s()); }

// LotCatalogue::active_lots treats each returned row as an active lot; inactive ones reach the
// catalogue through my_category_lots.
std::vector<funpay::parse::ProfileLotRow> SessionMarketplace::my_lots() { return funpay::my_lots(_s()); }

std::vector<funpay::parse::CategoryLotRow> SessionMarketplace::my_category_lots(const std::string& node) {
  return funpay::my_category_lots(_s(), node);
}

funpay::parse::LotForm SessionMarketplace::lot_form(const std::string& node, const std::string& offer) {
  return funpay::lot_form(_s(), node, offer);
}

// hidden comes from a lot form and values holds the fields to save. They stay separate arguments
// because the catalogue may combine one account's values with another account's form, as when
// copying a lot.
funpay::parse::OfferSaveResult SessionMarketplace::save_lot(const funpay::TextMap& hidden,
                                                            const funpay::FormValues& values) {
  return funpay::save_lot(_s(), hidden, values);
}

funpay::parse::OfferSaveResult SessionMarketplace::delete_lot(const std::string& node, const std::string& offer) {
  return funpay::delete_lot(_s(), node, offer);
}

std::vector<funpay::parse::PublicLotRow> SessionMarketplace::public_lots(const std::string& node) {
  return funpay::public_lots(_s(), node);
}

}  // namespace zf
