// The sales book per account: turnover, refunds, fees and balances from the marketplace's sales list.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "engine/ports.h"

namespace zf {

class Store;
class State;
class Journal;

// What the ledger needs of the running accounts; the orchestrator implements it.
class LedgerSource {
 public:
  virtual ~LedgerSource() = default;
  // Accounts whose worker has a session, in start order: id and display name.
  virtual std::vector<std::pair<std::string, std::string>> live_accounts() = 0;
  // Sales rows of up to `pages` pages (no stop predicate). Throws HubError "account_down" when not running.
  virtual Json read_sales(const std::string& aid, int pages) = 0;
  // The balance record of the account's balance page (`rub`, `usd`, `eur`, `withdraw`).
  virtual Json read_balance(const std::string& aid) = 0;
};

class Ledger final : public SalesBook {
 public:
  static constexpr int HISTORY_PAGES = 60;
  static constexpr size_t KEEP = 20000;
  static constexpr double BALANCE_CACHE = 600;

  Ledger(Store& store, State& state, Journal& journal, LedgerSource& source,
         std::shared_ptr<const Clock> clock = system_clock());

  // Moscow-time date of a sales row; unreadable text gives the moment of reference.
  static double parse_date(std::string_view text, std::optional<double> now = std::nullopt);
  static bool _refunded(std::string_view status);
  static double _to_rub(double amount, std::string_view currency, const Json& rates);

  Json rows(const std::string& aid) const;
  // Books sales rows; returns how many orders were booked for the first time.
  int upsert(const std::string& aid, const Json& sales_rows, std::optional<double> now = std::nullopt);
  int load_history(const std::string& aid, int pages = HISTORY_PAGES);
  Json rates() const;
  double fee_pct() const;
  // Reads day totals kept per account, not the rows: cheap enough for every state document.
  Json summary(const std::optional<std::string>& aid = std::nullopt, int days = 30) const;
  Json balances();

  // --- SalesBook
  void book_sales(const std::string& aid, const Json& rows) override { upsert(aid, rows); }
  double buyer_top_price(const std::string& aid, const std::string& buyer) override;
  int buyer_refunds(const std::string& aid, const std::string& buyer) override;

 private:
  // An account's book summed per Moscow day and currency (rouble and unknown signs, dollar, euro), derived once per
  // write of the book: a summary adds up a few hundred day totals instead of converting every row of every book.
  struct DayTotals {
    long count = 0, refunds = 0;
    double sum[3] = {}, refund_sum[3] = {};
  };
  struct Totals {
    uint64_t version = 0;  // the State's version of the book they were summed from
    std::vector<std::pair<int64_t, DayTotals>> days;  // by day, oldest first
    DayTotals all;                                   // every day together: the all-time period reads no day
  };
  static std::shared_ptr<Totals> _sum_book(const Json& book, uint64_t version);
  std::shared_ptr<const Totals> _totals(const std::string& aid) const;

  Store& store_;
  State& state_;
  Journal& journal_;
  LedgerSource& source_;
  std::shared_ptr<const Clock> clock_;
  std::recursive_mutex mu_;
  mutable std::mutex totals_mu_;
  mutable std::unordered_map<std::string, std::shared_ptr<const Totals>> totals_;
};

}  // namespace zf
