// What a buyer gets for each kind of the seller's own products: stock lines taken write-ahead (a crash at any
// instant never issues a line twice nor loses one), a fixed text, a file handed out by the hub, or access to login
// codes. Shared by every account; any thread.
#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "engine/events.h"
#include "engine/ports.h"

namespace zf {

class Store;
class State;
class HubClient;

class LocalDelivery final : public Delivery {
 public:
  struct Wiring {
    std::function<Json(const Json& values)> seller_vars;
    // Every running account, for code access granted without an account.
    std::function<std::vector<std::string>()> account_ids;
    // A product's stock changed in a way its lots should follow (ran out).
    std::function<void(const std::string& pid)> stock_changed;
    // The seller's settings the chat text of a delivery follows; their defaults when unset.
    Settings::Source settings;
  };

  LocalDelivery(Store& store, State& state, HubClient* hub, Events& events, std::shared_ptr<const Clock> clock,
                std::string funpay_base, Wiring wiring);

  // The result record of a delivery; throws HubError (no_product 404, stock_empty 409, no_file 409, disk_full 507 or
  // save_failed 500 when the stock record cannot be written, the hub's own).
  Json deliver(const Json& product, const Json& order, const Json& answers);

  Json deliver_local(const Json& product, const Json& order, const Json& answers) override {
    return deliver(product, order, answers);
  }
  std::string deliver_text(const Json& result) const override;

 private:
  struct Ctx {
    std::string pid, oid, title, text;  // text: rendered for the chat (textvars::render_rich)
    const Json& record;
    const Json& order;
  };
  Json _stock(const Ctx& c);
  Json _file(const Ctx& c);
  Json _code(const Ctx& c);
  // Issues an order's lines: the ones recorded for it before, else new ones taken from the stock.
  std::string _issue_lines(const Ctx& c, bool& repeat, size_t& left);

  Store& store_;
  State& state_;
  HubClient* hub_;
  Events& events_;
  std::shared_ptr<const Clock> clock_;
  const std::string funpay_base_;
  Wiring wiring_;
  Settings settings_;
  // Stock issues and code grants: read-modify-write of shared state entries, one at a time.
  std::mutex issue_mu_;
};

}  // namespace zf
