// The seller's catalogue as the accounts' parts read it: products and their mappings, auto-reply rules, the blacklist,
// the seller's variables and the pictures folder, all kept in the Store (and the seller's last visit in the State).
// Any thread.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/json.h"
#include "engine/ports.h"

namespace zf {

class Store;

class StoreCatalogue final : public Catalogue {
 public:
  // The title of an account's lot by its offer id, as the lots snapshot knows it (empty when unknown).
  using LotTitleOf = std::function<std::string(const std::string& aid, const std::string& offer_id)>;

  StoreCatalogue(Store& store, const Settings& settings, const Memory& memory, std::shared_ptr<const Clock> clock,
                 LotTitleOf lot_title_of = {});

  std::optional<Json> mapping_for(const std::string& title) const override;
  std::optional<Json> product(const std::string& slug) const override;
  std::optional<Json> local_product(const std::string& pid) const override;
  Json local_products() const override;
  bool blacklisted(const std::string& name) const override;
  bool blacklist_add(const std::string& name, const std::string& reason) override;
  Json seller_vars(const Json& values = Json::object()) const override;
  Json rules() const override;
  std::string lot_title(const std::string& aid, const std::string& link) const override;
  std::optional<std::filesystem::path> image_path(const std::string& name) const override;

 private:
  Store& store_;
  const Settings& settings_;
  const Memory& memory_;
  std::shared_ptr<const Clock> clock_;
  LotTitleOf lot_title_of_;
};

}  // namespace zf
