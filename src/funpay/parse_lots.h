// Parsers of the marketplace's lot pages: the seller's lots on the profile and trade pages, the
// public offers of a category, the lot edit form and the reply to saving it. Same rules as the
// account page parsers: pure, never throwing, linear, empty values for what is not found.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "funpay/parse_account.h"

namespace zf::funpay::parse {

struct ProfileLotRow {
  std::string offer_id;
  std::string node_id;
  std::string category;
  std::string title;
  double price = 0;
  std::string currency;
  std::vector<std::string> flags;
  Json to_json() const;
};

struct CategoryLotRow {
  std::string offer_id;
  std::string node_id;
  std::string title;
  double price = 0;
  std::string currency;
  std::string server;
  std::string amount;
  bool active = true;
  Json to_json() const;
};

struct PublicLotRow {
  std::string offer_id;
  int64_t seller_id = 0;
  std::string seller;
  bool online = false;
  int stars = 0;
  int64_t reviews = 0;
  double price = 0;
  std::string title;
  std::string server;
  std::string amount;
  bool auto_ = false;  // "auto" in JSON
  bool promo = false;
  TextMap attrs;  // filter values: data-f-* attributes, keys without "f-"
  Json to_json() const;
};

struct LotOption {
  std::string value;
  std::string label;
  bool operator==(const LotOption&) const = default;
};

struct LotFormField {
  std::string name;
  std::string id;
  std::string label;
  std::string type;
  std::string value;
  bool checked = false;
  std::vector<LotOption> options;
  std::string locale;
  std::string hint;
  bool hidden = false;
  std::string placeholder;  // not written for checkboxes
  Json to_json() const;
};

struct LotForm {
  bool ok = false;
  TextMap hidden;
  std::vector<LotFormField> fields;
  Json conditions = Json::array();
  Json to_json() const;
};

struct OfferSaveResult {
  bool ok = false;
  std::string url;
  TextMap errors;
  std::string msg;
  bool html = false;  // the reply was not JSON
  Json to_json() const;
};

std::vector<ProfileLotRow> user_lots(std::string_view page, std::string_view base = DEFAULT_BASE);
std::vector<CategoryLotRow> my_category_lots(std::string_view page, std::string_view base = DEFAULT_BASE);
std::vector<PublicLotRow> public_lots(std::string_view page, std::string_view base = DEFAULT_BASE);
LotForm lot_form(std::string_view page, std::string_view base = DEFAULT_BASE);
OfferSaveResult offer_save_response(std::string_view reply);

}  // namespace zf::funpay::parse
