// Combine: the one object through which the program reaches the engine. It owns the account workers, the data they
// share (category map, pending queue, lots snapshots), the event bus, and produces the snapshot and stats documents.
// It creates the owners of the ports every account's parts share (pending queue, catalogue, delivery, ledger, assistant,
// alerts, directory) and hands them out; over its roster of workers it is the sessions lot work and the ledger act
// through; the local API, the shell and the tools reach settings, accounts, the journal and the marketplace only
// through its methods.
#pragma once
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "engine/events.h"
#include "engine/alerts.h"
#include "engine/assistant.h"
#include "engine/catalogue.h"
#include "engine/directory.h"
#include "engine/ledger.h"
#include "engine/local_delivery.h"
#include "engine/lots.h"
#include "engine/options.h"
#include "engine/pending.h"
#include "engine/ports.h"
#include "engine/sessions.h"
#include "funpay/parse.h"

namespace zf {

class Store;
class Journal;
class State;
class HubClient;
class AccountWorker;
class BulkRunner;
class LotAdjustments;
class DumpingRunner;

using Notifier = std::function<void(const std::string& title, const std::string& text, bool sound)>;

class Combine final : public AccountSessions, public ProductLookup {
 public:
  static constexpr size_t PENDING_KEEP = PendingList::KEEP;
  // The most journal entries one read hands out.
  static constexpr size_t JOURNAL_MAX = 2000;

  Combine(Store& store, HubClient* hub, Journal& journal, State& state, Notifier notifier = {},
          std::string funpay_base = {}, EngineOptions options = {});
  ~Combine() override;
  Combine(const Combine&) = delete;
  Combine& operator=(const Combine&) = delete;

  // --- workers
  // Starts every enabled account, or the one given (also when disabled). A running worker of the account is
  // stopped first; the new one begins only once the old one has ended.
  void start(const std::optional<std::string>& aid = std::nullopt);
  void stop(const std::optional<std::string>& aid = std::nullopt);
  void resume(const std::string& aid);
  void refresh_account(const std::string& aid);
  std::shared_ptr<AccountWorker> worker(const std::string& aid) const;
  std::vector<std::shared_ptr<AccountWorker>> workers() const;
  // Every running account's categories raised as soon as the marketplace allows; the number of categories.
  int raise_now(const std::optional<std::string>& aid = std::nullopt);

  // --- by hand, from the interface and the remote (any thread). A challenge or an expired key met here also
  // reaches the account's worker. Throw HubError "account_down" (409) when the account does not run.
  Json deliver(const std::string& aid, const Json& order, const Json& product, const Json& answers = Json::object(),
               const std::string& node = {});
  bool manual_done(const std::string& aid, const Json& item, const std::string& text = {});
  // An already rendered text into a chat through the account's send_rich; true when something went out.
  bool send(const std::string& aid, const std::string& node, const std::string& text);
  // The chat of an order, read from its page.
  std::string order_chat(const std::string& aid, const std::string& order_id);

  // --- the seller's products and pictures, from the interface (any thread; combine_seller.cpp)
  // Saves through the store (which normalises, caps and seals); when a stock product's stock ran out or came back,
  // its lots follow. Throws std::invalid_argument for a number field that is no number, before anything changes.
  // edit: a save from the editor, checked against the stock it showed (Store::save_local_product; StockMoved).
  Json save_product(const Json& product, bool edit = false);
  // What the seller's editor may not save: a code product's secret that does not decode (the reason, never the secret).
  static std::optional<std::string> product_secret_error(const Json& product);
  // A stored product as answers show it: its secrets as flags only.
  static Json public_product(const Json& product);
  // Why an account's key or proxy cannot be used by its session; empty when it can.
  static std::string key_problem(std::string_view golden_key);
  static std::string proxy_problem(std::string_view proxy);
  // Removes the product and the mappings naming it, then its hosted file on the hub (a hub failure is ignored).
  void remove_product(const std::string& pid);
  // Hosts a file for the product on the hub and makes it a file product; the old hosted file goes. data is sent in
  // place. {product, asset}; HubError "no_product" 404 when there is no such product.
  Json attach_file(const std::string& pid, std::string_view name, std::string_view data,
                   std::string_view content_type);
  // The hub's answers, unchanged; HubError "offline" without a hub.
  Json hub_assets();
  Json hub_recent();
  Json hub_reissue(int64_t fulfillment_id);
  // Takes an item out of the pending queue with a journal line; false when no item had that order id.
  bool dismiss_pending(const std::string& order_id);
  // The pictures messages can carry: {name, size} of each file in the images folder, sorted by name.
  Json pictures() const;
  // Writes (or replaces) a picture under an already cleaned name; every running account uploads it to the
  // marketplace again when it next sends it.
  void save_picture(const std::string& name, std::string_view data);
  // Whether a picture may be stored under this name: a plain name that stays inside the images folder.
  static bool picture_name_ok(const std::string& name);
  void remove_picture(const std::string& name);
  // Folders whose files the seller may be shown in the file manager: the data directory and the backup folder.
  std::vector<std::filesystem::path> reveal_roots() const;

  // --- events
  Events& events() { return events_; }
  void set_notifier(Notifier notifier);
  void set_show_window(std::function<void()> show);

  // --- settings, accounts, journal (for the local API and the shell)
  const Settings& settings() const { return settings_; }
  Json settings_public() const;
  uint64_t settings_rev() const;
  void update_settings(const Json& patch);
  void set_setting(const std::string& key, Json value);
  // Read-modify-write of one setting under the store's lock (its default when absent): fn changes the value and
  // returns true to have it saved. Tools that merge into a list use it so no concurrent change is lost.
  bool change_setting(const std::string& key, const std::function<bool(Json&)>& fn);
  Json add_account(const std::string& name, const std::string& golden_key);
  void update_account(const std::string& aid, const Json& patch);
  void remove_account(const std::string& aid);
  // Logs in through the account's proxy with a session of its own (the worker's pacing is not touched).
  Json check_proxy(const std::string& aid);
  std::vector<Json> journal_recent(size_t limit, int64_t since = 0) const;
  int64_t journal_last_seq() const;
  // The hub as the interface shows it: the client version block, the connection status, the manifest and its
  // revision (null and 0 without a hub).
  Json client_block() const;
  Json hub_status() const;
  Json manifest() const;
  int64_t manifest_rev() const;
  // An engine failure the seller can act on, in the seller's words: the marketplace's (502 "funpay") and the key
  // store's (503 "key_store"); nullopt for any other error.
  struct SellerError {
    int status;
    std::string code, message;
  };
  static std::optional<SellerError> seller_error(std::exception_ptr error);
  Ledger& ledger() { return *ledger_; }
  const EngineOptions& options() const { return options_; }

  // --- lots
  LotCatalogue& lots() { return *lots_; }
  BulkRunner& bulk() { return *bulk_; }
  DumpingRunner& dumping() { return *dumping_; }
  // A product's stock changed: its lots follow in the background.
  void stock_changed(const std::string& pid);
  // Replaces what a stock change or a sale sets off (tests watch them); an empty hook keeps the built-in one.
  struct LotHooks {
    std::function<void(const std::string& pid)> stock_changed;
    std::function<void(const std::string& aid, const std::string& title, const Json& product)> after_sale;
  };
  void set_lot_hooks(LotHooks hooks);
  // Waits for the background lot work set off by stock changes and sales (tests).
  void drain_lot_work();
  // What the workers hand a sale's lot work to.
  LotWork& lot_work();
  // What the lot tools were built with.
  LotDeps lot_deps() { return {*this, settings_, memory_, events_, *this, options_}; }
  Memory& memory() { return memory_; }
  // AI-suggested lot texts from the hub; throws HubError ("offline" without a hub).
  Json assist(const Json& payload);

  // --- the pending queue and documents
  // The question with what the buyer is viewing, as the account's worker knows it now.
  void add_question(const std::string& aid, const std::string& node, const std::string& buyer, const std::string& text,
                    const std::string& reason);
  Json pending() const;
  int64_t pending_rev() const;
  Json snapshot(bool light = false) const;
  Json stats() const;
  // The display name of an account: its worker's name, else its id.
  std::string display_name(const std::string& aid) const;
  bool service_msgs() const { return settings_.flag("service_msgs"); }

  // --- the shared ports, each of its owner; the parts of every account get them through their context
  SharedPorts shared() { return {*pending_, *catalogue_, *delivery_, *ledger_, assistant_, alerts_, directory_}; }
  Catalogue& catalogue() { return *catalogue_; }
  // The same, one by one, for the local API, the tools and the tests.
  void add_pending(const std::string& aid, const Json& order, const std::optional<Json>& product,
                   const std::string& reason, bool quiet = false, const Json& fields = Json::object()) {
    pending_->add_pending(aid, order, product, reason, quiet, fields);
  }
  void remove_pending(const std::string& order_id) { pending_->remove_pending(order_id); }
  void add_question(const std::string& aid, const std::string& node, const std::string& buyer, const std::string& text,
                    const std::string& reason, const std::string& viewing) {
    pending_->add_question(aid, node, buyer, text, reason, viewing);
  }
  std::optional<Json> mapping_for(const std::string& title) const { return catalogue_->mapping_for(title); }
  std::optional<Json> product(const std::string& slug) const { return catalogue_->product(slug); }
  std::optional<Json> local_product(const std::string& pid) const override { return catalogue_->local_product(pid); }
  Json local_products() const { return catalogue_->local_products(); }
  bool blacklisted(const std::string& name) const { return catalogue_->blacklisted(name); }
  Json seller_vars(const Json& values = Json::object()) const { return catalogue_->seller_vars(values); }
  Json rules() const { return catalogue_->rules(); }
  std::string lot_title(const std::string& aid, const std::string& link) const {
    return catalogue_->lot_title(aid, link);
  }
  std::optional<std::filesystem::path> image_path(const std::string& name) const {
    return catalogue_->image_path(name);
  }
  Json deliver_local(const Json& product, const Json& order, const Json& answers = Json::object()) {
    return delivery_->deliver_local(product, order, answers);
  }
  std::string deliver_text(const Json& result) const { return delivery_->deliver_text(result); }
  int buyer_refunds(const std::string& aid, const std::string& buyer) { return ledger_->buyer_refunds(aid, buyer); }
  std::optional<funpay::parse::CategoryMap> games_map() { return directory_.games_map(); }
  std::string funpay_base() const { return funpay_base_; }

  // --- AccountSessions (the ledger's reads and live accounts come with it)
  std::vector<AccountSession> sessions() const override;
  std::optional<AccountSession> session(const std::string& aid) const override;
  std::vector<funpay::Category> categories(const std::string& aid) const override;
  void refresh_categories(const std::string& aid) override;
  void run(const std::string& aid, Need need, const std::function<void(Marketplace&)>& op) override;

 private:
  void _reap_locked();
  std::shared_ptr<AccountWorker> _running(const std::string& aid) const;
  // The worker of an account fit for lot work; throws HubError "account_down" (409) otherwise.
  std::shared_ptr<AccountWorker> _lot_ready(const std::string& aid) const;
  std::shared_ptr<Marketplace> _marketplace(const std::string& aid) const;
  void _notice(const Event& e);

  Store& store_;
  HubClient* hub_;
  Journal& journal_;
  State& state_;
  StateMemory memory_;
  const std::string funpay_base_;
  const EngineOptions options_;
  Settings settings_;
  Events events_;
  // The owners of the shared ports.
  std::unique_ptr<PendingList> pending_;
  std::unique_ptr<StoreCatalogue> catalogue_;
  std::unique_ptr<LocalDelivery> delivery_;
  std::unique_ptr<Ledger> ledger_;
  HubAssistant assistant_;
  ShellAlerts alerts_;
  MarketDirectory directory_;

  mutable std::mutex notice_mu_;
  Notifier notifier_;
  mutable std::mutex mu_;  // the roster
  std::vector<std::pair<std::string, std::shared_ptr<AccountWorker>>> workers_;  // start order
  std::vector<std::shared_ptr<AccountWorker>> retired_;  // stopped, their threads still finishing
  std::unique_ptr<LotCatalogue> lots_;
  std::unique_ptr<BulkRunner> bulk_;
  std::unique_ptr<LotAdjustments> adjustments_;
  std::unique_ptr<DumpingRunner> dumping_;
};

}  // namespace zf
