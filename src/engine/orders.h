// The order side of an AccountWorker: the sweep of the sales list, routing of each new order to a delivery, a
// manual delivery, the questionnaire or the seller's queue, the delivery itself, confirmation reminders and the
// after-sale hook. The sweep runs on the worker's thread; deliver and manual_done are also called from the local API
// and the Telegram remote.
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"

namespace zf {

class AccountWorker;
class Combine;

inline constexpr int SWEEP_PAGES = 6;
inline constexpr size_t REMINDED_KEEP = 500;
inline constexpr double DELIVERED_KEEP = 1209600;  // 14 days

class OrderDesk {
 public:
  explicit OrderDesk(AccountWorker& worker);

  void _check_orders();
  void _route_order(Json order);
  Json deliver(const Json& order, const Json& product, const Json& answers, const std::string& node);
  Json _manual_start(const Json& order, const Json& product, const Json& answers, const std::string& node);
  bool manual_done(const Json& item, const std::string& text);
  void _remind_confirm(const Json& rows);
  void _after_sale(const Json& order);

 private:
  void _delivered_now(const std::string& order_id);
  std::string _chat_of(const std::string& order_id);

  AccountWorker& w_;
  Combine& c_;
  std::mutex state_mu_;  // delivered_at and reminded: read, changed and written back one at a time
};

}  // namespace zf
