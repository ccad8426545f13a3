// PackInstaller: ready-made products from the hub's catalogue. Installing a pack creates or updates the seller's
// local product for it, maps the pack's lot titles to that product, adds the pack's questions and answers as
// auto-reply rules and, on request, creates the lots on the marketplace through the marketplace's own lot form.
// Removing it drops its record and its rules; lots on the marketplace are never touched by removal.
#pragma once
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.h"

namespace zf {

class Combine;

namespace tools {

// An install refused before anything was saved; its text is for the seller.
class PackRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class PackInstaller {
 public:
  static constexpr size_t MAPPINGS_CAP = 200, RULES_CAP = 100;
  static constexpr const char* DEFAULT_ETA = "30 минут";
  static constexpr const char* DEFAULT_NEED = "данные для выдачи";

  explicit PackInstaller(Combine& combine) : c_(combine) {}

  // The manifest's packs, each with `installed`, `install` (the installed record or null) and `update_available`;
  // empty when the manifest is not loaded.
  Json catalog() const;
  std::optional<Json> pack(const std::string& slug) const;
  std::vector<std::string> installed_slugs() const;

  // payload: stock_text, text, url, ack_text, done_text, prices {index: price}, lots [{index, account, node, create}],
  // lot_values {field: value}, faq (default true). Report: {slug, product, rules, faq, lots, errors}. Throws
  // PackRefused for a pack not in the catalogue, a connector the pack does not allow, or a link without its scheme.
  Json install(const std::string& slug, const std::string& connector, const Json& payload);
  void remove(const std::string& slug, bool delete_product);

  // The local product's `ack` or `done` text rendered with the seller's and the order's variables.
  std::string render_ack(const Json& product, const Json& order, const Json& details) const;
  std::string render_done(const Json& product, const Json& order, const Json& details) const;

 private:
  Json _create_lot(const Json& tpl, const std::string& aid, const std::string& node, const Json& price,
                   std::optional<size_t> quantity, const Json& lot_values);

  Combine& c_;
  std::mutex mu_;  // one install or removal at a time: each rewrites the same lists
};

}  // namespace tools
}  // namespace zf
