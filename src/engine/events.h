// Engine events: each thing that happens is published once as one typed event; the journal, the desktop notifier,
// the Telegram remote and the interface's event stream each receive it as subscribers and take the part they show.
// Subscribers run on the publishing thread, one after another, and must not block: a slow consumer queues the event
// for itself. A failing subscriber is logged and never reaches the publisher.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"

namespace zf {

enum class EventType : uint32_t {
  note = 1u << 0,  // a journal line only
  order = 1u << 1,
  delivered = 1u << 2,
  pending = 1u << 3,
  question = 1u << 4,
  message = 1u << 5,
  wake = 1u << 6,
  trouble = 1u << 7,
  sras = 1u << 8,
  stock_empty = 1u << 9,
  confirmed = 1u << 10,
  review = 1u << 11,
};

inline constexpr uint32_t ALL_EVENTS = ~0u;
// The types the seller's Telegram bot is told about.
inline constexpr uint32_t REMOTE_EVENTS = ALL_EVENTS & ~static_cast<uint32_t>(EventType::note);

inline constexpr uint32_t mask_of(EventType t) { return static_cast<uint32_t>(t); }
// The event's kind as the remote names it ("order", "stock_empty", ...).
const char* event_name(EventType t);

struct Event {
  EventType type = EventType::note;
  int64_t id = 0;  // set by publish: grows by one per event
  double at = 0;   // set by publish when zero
  std::string account_id, account;  // the account and its display name; empty for the whole program

  // The journal line: kind ("info", "warn", "order", ...), text and further fields. No kind: no line.
  std::string kind, text;
  Json extra = Json::object();
  // The desktop notice. No title: no notice.
  std::string title, notice;
  bool sound = false;
  // What the remote receives for its types.
  Json data = nullptr;

  static Event line(std::string kind, std::string text, Json extra = Json::object());
  // Adds a desktop notice; returns the event for chaining.
  Event& notify(std::string title, std::string text, bool with_sound = true);
};

class Events {
 public:
  using Handler = std::function<void(const Event&)>;
  explicit Events(std::function<double()> now = {});

  // Handler gets every event whose type is in mask. Returns the id for unsubscribe.
  int subscribe(uint32_t mask, Handler handler);
  void unsubscribe(int id);
  // Delivers to every subscriber; returns the event as delivered (id and time set).
  Event publish(Event e);

 private:
  struct Sub {
    int id;
    uint32_t mask;
    std::shared_ptr<Handler> handler;
  };
  std::function<double()> now_;
  mutable std::mutex mu_;
  std::vector<Sub> subs_;
  int next_sub_ = 1;
  std::atomic<int64_t> next_{1};
};

}  // namespace zf
