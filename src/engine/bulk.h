// Bulk lot operations: one background job per account that switches chosen lots on or off, deletes them or replaces
// a text in their titles, descriptions and payment messages, with a preview first; and two automatic adjustments:
// lots the marketplace switched off on a sale come back on while stock lasts, and the quantity of stock lots follows
// the stock. Every change goes through the lot catalogue, so the requests are paced by the account's session.
#pragma once
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/serial_tasks.h"
#include "engine/lots.h"
#include "engine/sessions.h"
#include "funpay/lot_ops.h"

namespace zf {

// The text fields a replace can change: key → form field.
inline constexpr std::pair<const char*, const char*> BULK_FIELDS[] = {
    {"summary_ru", "fields[summary][ru]"},         {"summary_en", "fields[summary][en]"},
    {"desc_ru", "fields[desc][ru]"},               {"desc_en", "fields[desc][en]"},
    {"payment_msg_ru", "fields[payment_msg][ru]"}, {"payment_msg_en", "fields[payment_msg][en]"},
};

struct FieldChange {
  std::string field, before, after;  // whole texts
};

// The changes a replace makes in one lot's form values (chosen form fields in order, non-empty texts only).
// job: find, replace, fields (keys; empty = all), ignore_case (default true).
std::vector<FieldChange> lot_changes(const funpay::FormValues& values, const Json& job);

class BulkRunner {
 public:
  static constexpr size_t STATUS_RESULTS = 300;  // results a status shows (the last ones)
  static constexpr const char* BUSY = "предыдущая массовая операция ещё идёт";

  BulkRunner(LotDeps deps, LotCatalogue& lots);
  ~BulkRunner();  // cancels the jobs and waits for them
  BulkRunner(const BulkRunner&) = delete;
  BulkRunner& operator=(const BulkRunner&) = delete;

  // Starts a job; throws HubError "busy" (409) while the account's job runs.
  Json start(const std::string& aid, const std::string& kind, const Json& job);
  Json status(const std::string& aid) const;
  void cancel(const std::string& aid);
  // The lots bulk jobs switched off and did not switch on again: [{node, offer}].
  Json mass_off(const std::string& aid) const;
  Json preview_replace(const std::string& aid, const Json& job);
  // Waits until the account's job has ended (tests, shutdown).
  void wait(const std::string& aid);

 private:
  struct Job {
    bool running = false, cancel = false;
    int done = 0, total = 0;
    Json results = Json::array();
    std::string kind;
    double at = 0;
    std::jthread thread;
  };
  void _run(const std::string& aid, const std::string& kind, Json items, Json job);
  Json _status_locked(const Job& j, size_t keep) const;
  Json _act(const std::string& aid, const std::string& kind, const Json& item, const Json& job);

  LotDeps x_;
  LotCatalogue& lots_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::unique_ptr<Job>> jobs_;
};

// Lots the marketplace switched off on the sale of `title`, a lot mapped to `product` (its product view), switched on
// again while the product has stock; the number switched on. Never throws: what went wrong is journalled.
int restore_after_sale(const LotDeps& x, LotCatalogue& lots, const std::string& aid, const std::string& title,
                       const Json& product);
// The quantity of the account's lots that sell the stock product follows its stock; the number of lots changed.
int sync_amount(const LotDeps& x, LotCatalogue& lots, const std::string& aid, const std::string& pid,
                const Json& mappings);

// The lot work sales and stock changes set off, each kind on a background thread of its own: a product's lots follow
// its stock (through the catalogue), lots switched off on a sale come back on.
class LotAdjustments final : public LotWork {
 public:
  // Replace what a stock change or a sale sets off (tests watch them); an empty hook keeps the built-in one.
  struct Hooks {
    std::function<void(const std::string& pid)> stock_changed;
    std::function<void(const std::string& aid, const std::string& title, const Json& product)> after_sale;
  };

  LotAdjustments(LotDeps deps, LotCatalogue& lots) : x_(deps), lots_(lots) {}
  void set_hooks(Hooks hooks);
  void stock_changed(const std::string& pid) override;
  void after_sale(const std::string& aid, const std::string& title, const Json& product) override;
  // Waits for the queued restores and stock synchronisations (tests).
  void drain();

 private:
  LotDeps x_;
  LotCatalogue& lots_;
  std::mutex mu_;
  Hooks hooks_;
  SerialTasks restores_{"zf-restore"};
};

}  // namespace zf
