// The seller's queue ("ждут вас"): orders and questions the program handed to the seller, kept across restarts
// (state.json "pending", the newest KEEP). Every change is announced on the event bus. Any thread.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/json.h"
#include "engine/events.h"
#include "engine/ports.h"

namespace zf {

class PendingList final : public PendingQueue {
 public:
  static constexpr size_t KEEP = 500;
  // The display name of an account in the events (its worker's name, else its id).
  using NameOf = std::function<std::string(const std::string& aid)>;

  PendingList(Memory& memory, Events& events, std::shared_ptr<const Clock> clock, NameOf name_of);

  void add_pending(const std::string& aid, const Json& order, const std::optional<Json>& product,
                   const std::string& reason, bool quiet = false, const Json& fields = Json::object()) override;
  void remove_pending(const std::string& order_id) override;
  void add_question(const std::string& aid, const std::string& node, const std::string& buyer, const std::string& text,
                    const std::string& reason, const std::string& viewing) override;

  // Takes the item of an order (or "chat:<node>" for a question) out; false when there was none.
  bool take(const std::string& order_id);
  Json items() const;
  int64_t rev() const;
  size_t size() const;
  // The items (null when light), the revision and the count, read together.
  Json view(bool light) const;

 private:
  // Puts the item in place of the one with the same order id; stored and counted as a new revision.
  void _replace(const std::string& order_id, Json item);
  void _store_locked();

  Memory& memory_;
  Events& events_;
  std::shared_ptr<const Clock> clock_;
  NameOf name_of_;
  mutable std::mutex mu_;
  Json items_;
  int64_t rev_ = 0;
};

}  // namespace zf
