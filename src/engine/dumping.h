// Price auto-dumping: one rule per lot keeps its price just under the cheapest comparable competitor of its category,
// within the seller's bounds. A loop checks each enabled rule at its interval; one public page read per category and
// account serves every rule of it for PAGE_TTL; a price change goes through the lot catalogue and the journal.
#pragma once
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "engine/lots.h"
#include "funpay/parse.h"

namespace zf {

class Store;

// The rows of a category's public list that count as competitors of the rule's lot.
std::vector<funpay::parse::PublicLotRow> competitors(const std::vector<funpay::parse::PublicLotRow>& rows,
                                                     const Json& rule, int64_t own_id);
// The price the rule aims at and why.
std::pair<double, std::string> target_price(const Json& rule, const std::vector<funpay::parse::PublicLotRow>& comps);
// The rule as it will be stored; throws HubError "bad_request" (400) for a rule that cannot be.
Json clean_dumping_rule(const Json& input);

class DumpingRunner {
 public:
  static constexpr int MIN_INTERVAL = 5;    // minutes
  static constexpr double PAGE_TTL = 60;    // seconds a public page serves every rule of its category
  static constexpr double PERIOD = 30;      // seconds between ticks
  static constexpr int MAX_FAILS = 3;       // failures in a row that switch a rule off
  static constexpr size_t MAX_RULES = 500;

  // The rules are kept in the store's settings.
  DumpingRunner(LotDeps deps, LotCatalogue& lots, Store& store);
  ~DumpingRunner();
  DumpingRunner(const DumpingRunner&) = delete;
  DumpingRunner& operator=(const DumpingRunner&) = delete;

  Json rules() const;
  Json save(const Json& input);
  void remove(const std::string& id);
  void start();
  void stop();
  // Checks the rules that are due (or only the forced one, whatever its switches); the number of prices changed.
  int tick(const std::optional<std::string>& forced = std::nullopt);
  Json preview(const Json& input);

 private:
  int _apply(const Json& rule);
  std::vector<funpay::parse::PublicLotRow> _page(const std::string& aid, const std::string& node);
  void _store_rules(Json rules);
  void _update(const std::string& id, const Json& fields);
  void _fail(const Json& rule, const std::string& note);
  void _loop(uint64_t run);
  double _now() const;

  LotDeps x_;
  LotCatalogue& lots_;
  Store& store_;
  mutable std::mutex rules_mu_;  // every read-change-write of the stored list
  std::mutex cache_mu_;
  std::map<std::pair<std::string, std::string>, std::pair<double, std::vector<funpay::parse::PublicLotRow>>> pages_;
  // A plain condition variable and the wanted run under one mutex: the stop-token waits of condition_variable_any
  // were seen to deadlock against request_stop in the Windows build. A loop ends once it is no longer the wanted run.
  std::mutex loop_mu_;
  std::condition_variable loop_cv_;
  uint64_t wanted_run_ = 0, last_run_ = 0;  // 0: no loop wanted
  std::jthread thread_;
};

}  // namespace zf
