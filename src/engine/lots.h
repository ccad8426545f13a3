// LotCatalogue: the seller's lots per account as the program knows them, and the operations that change them through
// the account's running session. The snapshot is refreshed from the profile page (one request, active lots only) and
// completed by a background sweep over the categories' own pages (inactive lots, server and amount included), one
// page at a time at the session's pace. It also keeps the lots of stock products in step with their stock.
#pragma once
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/serial_tasks.h"
#include "engine/options.h"
#include "engine/ports.h"
#include "engine/sessions.h"

namespace zf {

// The seller's local products as lot work reads them.
class ProductLookup {
 public:
  virtual ~ProductLookup() = default;
  virtual std::optional<Json> local_product(const std::string& pid) const = 0;
};

// What the lot tools are built with: the started accounts' sessions and the engine's shared pieces.
struct LotDeps {
  AccountSessions& sessions;
  const Settings& settings;
  Memory& memory;
  Events& events;
  const ProductLookup& products;
  const EngineOptions& options;
};

struct LotItem {
  std::string offer_id, node_id, title;
  double price = 0;
  std::string currency, server, amount;
  bool active = true;
  Json to_json() const;
};

struct LotGroup {
  std::string node_id, title, game, game_id;
  std::vector<LotItem> items;
  double at = 0;
  bool full = false;  // the category's own page was read: inactive lots included
  Json to_json() const;
};

// A refused save in one line: the marketplace's field errors ("<field>: <error>" joined by "; "), else its message,
// else "площадка отказала".
std::string save_refusal(const funpay::parse::OfferSaveResult& r);

class LotCatalogue {
 public:
  static constexpr double LOTS_TTL = 120;   // seconds a profile reading stays fresh
  static constexpr size_t NODES_KEEP = 200;  // remembered nodes of lots saved through the program
  using GamesMap = std::function<std::optional<funpay::parse::CategoryMap>()>;

  // games: the marketplace's category map, for the game and title of a category first met.
  LotCatalogue(LotDeps deps, GamesMap games);
  ~LotCatalogue();  // ends the sweeps and the stock synchronisations
  LotCatalogue(const LotCatalogue&) = delete;
  LotCatalogue& operator=(const LotCatalogue&) = delete;

  // The snapshot; a stale one (or force) is refreshed from the profile first and the sweep starts.
  Json lots(const std::string& aid, bool force = false);
  Json lots_snapshot(const std::string& aid) const;
  // Reads the profile and merges it into the snapshot; copies of the fresh (active) items.
  std::vector<LotItem> active_lots(const std::string& aid);
  // Reads one category's own page and replaces its group.
  void refresh_lot_node(const std::string& aid, const std::string& node);
  std::vector<std::string> lot_nodes(const std::string& aid) const;
  void remember_lot_node(const std::string& aid, const std::string& node);

  funpay::parse::LotForm lot_form(const std::string& aid, const std::string& node, const std::string& offer);
  funpay::parse::OfferSaveResult save_lot(const std::string& aid, const std::string& node, const std::string& offer,
                                          const funpay::FormValues& values, bool refresh = true);
  // save_lot with a form just read by the caller (one request fewer when a change starts from the current form).
  funpay::parse::OfferSaveResult save_with_form(const std::string& aid, const std::string& node,
                                                const std::string& offer, const funpay::parse::LotForm& form,
                                                const funpay::FormValues& values, bool refresh = true);
  funpay::parse::OfferSaveResult delete_lot(const std::string& aid, const std::string& node, const std::string& offer);
  funpay::parse::OfferSaveResult set_lot_active(const std::string& aid, const std::string& node,
                                                const std::string& offer, bool active, bool refresh = true);
  funpay::parse::OfferSaveResult copy_lot(const std::string& from, const std::string& node, const std::string& offer,
                                          const std::string& to);

  // Starts the stock synchronisation of a product in the background (one at a time).
  void stock_changed(const std::string& pid);
  // The synchronisation itself, on the calling thread.
  void sync_stock(const std::string& pid);
  // Waits for queued stock synchronisations (tests).
  void drain_stock() { stock_tasks_.drain(); }

  // Readers for the other lot tools, under the catalogue's lock.
  // The title of an offer in the snapshot, empty when unknown.
  std::string title_of(const std::string& aid, const std::string& offer) const;
  struct View {
    double profile_at = 0;
    std::vector<LotItem> items;  // every item of every group
  };
  std::optional<View> view(const std::string& aid) const;
  // Write a changed price or quantity into the snapshot's item.
  void set_price(const std::string& aid, const std::string& offer, double price);
  void set_amount(const std::string& aid, const std::string& offer, const std::string& amount);
  // Seeds an account's snapshot, as if read from the profile at `at` (tests and a restore of a saved view).
  void put(const std::string& aid, std::vector<LotGroup> groups, double at);

  // Throws HubError "account_down" (409) unless the account is fit for lot work.
  void require(const std::string& aid) { x_.sessions.require(aid, AccountSessions::Need::lots); }

 private:
  struct Sweep {
    bool running = false;
    int done = 0, total = 0;
    double at = 0;
  };
  struct Entry {
    std::map<std::string, LotGroup> groups;
    double profile_at = 0;
    Sweep sweep;
  };
  struct SweepThread {
    std::atomic<bool> restart{false};
    std::atomic<bool> alive{true};
    std::jthread thread;
  };
  struct Meta {
    std::string title, game, game_id;
  };

  Meta _meta(const std::string& aid, const std::string& node, const std::string& offered_title);
  Json _snapshot_locked(const Entry& e) const;
  void _start_sweep(const std::string& aid);
  void _sweep(const std::string& aid, SweepThread& me, std::stop_token st);
  void _patch(const std::string& aid, const std::string& offer, const std::function<void(LotItem&)>& f);
  void _refresh_quietly(const std::string& aid, const std::string& node, const char* what);
  double _now() const;

  // An operation on the account's marketplace, fit for lot work.
  template <typename F>
  auto _market(const std::string& aid, F&& op) {
    return x_.sessions.with_market(aid, std::forward<F>(op), AccountSessions::Need::lots);
  }

  LotDeps x_;
  GamesMap games_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;
  std::map<std::string, std::shared_ptr<SweepThread>> sweeps_;
  std::mutex nodes_mu_;  // the read-change-write of lot_nodes:<aid>
  SerialTasks stock_tasks_{"zf-stock-lots"};
};

}  // namespace zf
