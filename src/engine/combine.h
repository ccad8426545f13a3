// Combine: the one object through which the program reaches the engine. It owns the account workers, the data they
// share (category map, pending queue) and small lookups, and produces the snapshot and stats documents.
#pragma once
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "engine/ledger.h"
#include "engine/options.h"
#include "engine/remote.h"
#include "funpay/parse.h"

namespace zf {

class Store;
class Journal;
class State;
class HubClient;
class AccountWorker;

using Notifier = std::function<void(const std::string& title, const std::string& text, bool sound)>;

class Combine : public LedgerSource {
 public:
  static constexpr size_t PENDING_KEEP = 500;

  Combine(Store& store, HubClient* hub, Journal& journal, State& state, Notifier notifier = {},
          std::string funpay_base = {}, EngineOptions options = {});
  ~Combine() override;
  Combine(const Combine&) = delete;
  Combine& operator=(const Combine&) = delete;

  void start(const std::optional<std::string>& aid = std::nullopt);
  void stop(const std::optional<std::string>& aid = std::nullopt);
  void resume(const std::string& aid);
  void refresh_account(const std::string& aid);
  std::shared_ptr<AccountWorker> worker(const std::string& aid) const;
  std::vector<std::shared_ptr<AccountWorker>> workers() const;

  void notify(const std::string& title, const std::string& text, bool sound = false);
  void emit(const std::string& kind, const Json& data);
  void set_remote(std::shared_ptr<RemoteSink> remote);
  void set_notifier(Notifier notifier);

  std::optional<funpay::parse::CategoryMap> games_map();
  bool blacklisted(const std::string& name) const;
  Json seller_vars(const Json& values = Json::object()) const;
  std::string lot_title(const std::string& aid, const std::string& link) const;
  std::optional<std::filesystem::path> image_path(const std::string& name) const;
  Json rules() const;
  bool service_msgs() const;
  std::optional<Json> product(const std::string& slug) const;

  // Delivery of local products (engine/delivery.cpp).
  std::optional<Json> mapping_for(const std::string& title) const;
  // The result record of a delivery; throws HubError (no_product 404, stock_empty 409, no_file 409, the hub's own).
  Json deliver_local(const Json& product, const Json& order, const Json& answers = Json::object());
  std::string deliver_text(const Json& result) const;

  // Where the lot side plugs in: the stock-to-lots sync of a product, and the restore of lots the marketplace
  // switched off on a sale (account id, sold title). Unset hooks do nothing.
  struct LotHooks {
    std::function<void(const std::string& pid)> stock_changed;
    std::function<void(const std::string& aid, const std::string& title)> restore_after_sale;
  };
  void set_lot_hooks(LotHooks hooks);
  LotHooks lot_hooks() const;
  void stock_changed(const std::string& pid);

  void add_pending(const std::string& aid, const Json& order, const std::optional<Json>& product,
                   const std::string& reason, bool quiet = false, const Json& fields = Json::object());
  void remove_pending(const std::string& order_id);
  void add_question(const std::string& aid, const std::string& node, const std::string& buyer, const std::string& text,
                    const std::string& reason);
  Json pending() const;
  int64_t pending_rev() const;

  Json snapshot(bool light = false) const;
  Json stats() const;

  // The display name of an account: its worker's name, else its id.
  std::string display_name(const std::string& aid) const;

  // Lots snapshots by account (filled by the lot sweep); `lot_title` reads them.
  void set_lots_snapshot(const std::string& aid, Json snapshot);

  // LedgerSource
  std::vector<std::pair<std::string, std::string>> live_accounts() override;
  Json read_sales(const std::string& aid, int pages) override;
  Json read_balance(const std::string& aid) override;

  Store& store;
  HubClient* hub;
  Journal& journal;
  State& state;
  const std::string funpay_base;
  const EngineOptions options;
  std::unique_ptr<Ledger> ledger;
  std::function<void()> show_window = [] {};
  // The last warning that the hub paused AI replies: one moment for all accounts.
  std::atomic<double> ai_warned_at{0};

 private:
  void _store_pending_locked();
  void _reap_locked();

  mutable std::recursive_mutex mu_;
  Notifier notifier_;
  std::shared_ptr<RemoteSink> remote_;
  std::vector<std::pair<std::string, std::shared_ptr<AccountWorker>>> workers_;  // start order
  std::vector<std::shared_ptr<AccountWorker>> retired_;  // stopped, their threads still finishing
  Json pending_;
  int64_t pending_rev_ = 0;
  std::optional<funpay::parse::CategoryMap> games_;
  double games_at_ = 0;
  std::map<std::string, Json> lots_;
  LotHooks lot_hooks_;
  // Stock issues and code grants: read-modify-write of shared state entries, one at a time.
  std::mutex issue_mu_;
};

}  // namespace zf
