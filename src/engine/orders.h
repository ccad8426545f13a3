// The order side of an account: the sweep of the sales list, routing of each new order to a delivery, a manual
// delivery, the questionnaire or the seller's queue, the delivery itself, confirmation reminders and the after-sale
// hook. The sweep runs on the worker's thread; deliver and manual_done are also called from the local API and the
// Telegram remote.
#pragma once
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.h"
#include "engine/ports.h"

namespace zf {

inline constexpr int SWEEP_PAGES = 6;
inline constexpr size_t REMINDED_KEEP = 500;
inline constexpr double DELIVERED_KEEP = 1209600;  // 14 days

class OrderDesk {
 public:
  explicit OrderDesk(AccountContext& context);

  // Starts the buyer questionnaire of an order (set by the worker before it starts).
  std::function<void(const Json& order, const Json& product)> ask;
  // Hands the lot work of a new order of a mapped product on, with the product it was routed with (set by the worker
  // before it starts; called only while restore_after_sale is on).
  std::function<void(const Json& order, const Json& product)> sold;

  // One sweep: new orders of the sales list are booked, announced and routed. A stop is honoured between orders;
  // the seen orders are written after each one, so a kill repeats at most the order in flight.
  void check_orders();
  // The delivery result; an empty node means the chat is read from the order page. Any thread.
  Json deliver(const Json& order, const Json& product, const Json& answers = Json::object(),
               const std::string& node = {});
  // Marks a manual pending item delivered; true when the "done" message reached the buyer. Any thread.
  bool manual_done(const Json& item, const std::string& text = {});
  // One reminder per order to confirm it, once confirm_remind_hours have passed since its delivery.
  void remind_confirm(const Json& rows);

 private:
  // Books, announces and routes one new order.
  void _new_order(const Json& order);
  // Routes the order; the product its title maps to, looked up once for the routing and the after-sale step.
  std::optional<Json> _route_order(Json order);
  Json _manual_start(const Json& order, const Json& product, const Json& answers, const std::string& node);
  void _after_sale(const Json& order, const Json& product);
  void _delivered_now(const std::string& order_id);
  std::string _chat_of(const std::string& order_id);

  AccountContext& x_;
  std::mutex state_mu_;  // delivered_at and reminded: read, changed and written back one at a time
};

}  // namespace zf
