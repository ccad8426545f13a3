// Engine events: each thing that happens is published once as one typed event; the journal, the desktop notifier,
// the Telegram remote and the interface's event stream each receive it as subscribers and take the part they show.
// Each subscriber has its own bounded queue and thread, so a slow disk or notifier never holds the account worker that
// published: a full queue drops the event for that subscriber alone. Only the journal is called on the publishing
// thread (see EventDelivery::sync). A failing subscriber is logged and never reaches the publisher.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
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

enum class EventDelivery {
  // On the subscriber's own thread from its bounded queue. A full queue drops the event for this subscriber (counted,
  // logged once per overflow) instead of holding the publisher.
  queued,
  // On the publishing thread, before publish returns and before any queued subscriber sees the event. For the
  // journal alone: a line must never be dropped, it must be written before the publisher goes on (an order's line is
  // on disk before the order is acted on further, and a crash loses no line that was handed over), and the
  // interface's stream, woken by the event, reads the line from the journal. The journal's append is one short
  // write; a disk slow enough to matter holds the worker as the order's own state writes would anyway.
  sync,
};

struct SubscribeOptions {
  std::string name = "subscriber";  // for the log and the thread's name ("zf-ev-<name>")
  EventDelivery delivery = EventDelivery::queued;
  size_t capacity = 1000;  // queued events at most
};

class Events {
 public:
  using Handler = std::function<void(const Event&)>;
  explicit Events(std::function<double()> now = {});
  ~Events();  // stop()
  Events(const Events&) = delete;
  Events& operator=(const Events&) = delete;

  // Handler gets every event whose type is in mask, in the order each publisher published them. Returns the id for
  // unsubscribe.
  int subscribe(uint32_t mask, Handler handler, SubscribeOptions options = {});
  // The handler has handled what was queued for it and is never called again once this returns (unless called from
  // the handler itself, which then ends after its current event).
  void unsubscribe(int id);
  // Hands the event to every subscriber and returns at once, the sync ones done; returns the event as delivered (id
  // and time set).
  Event publish(Event e);
  // Waits until every queued subscriber has handled what was published before the call. Not from a handler.
  void flush();
  // Lets every queued subscriber handle what is queued, then ends their threads. Later events reach only the sync
  // subscribers: what a queued one would do with them (a notice, a remote message) belongs to a running program.
  void stop();
  // Events the subscriber lost to its full queue.
  int64_t dropped(int id) const;

 private:
  struct Sub;
  using Subs = std::vector<std::shared_ptr<Sub>>;
  static void _run(Sub& s);
  static void _call(const Sub& s, const Event& e);
  static void _close(Sub& s);  // takes no more events
  static void _end(Sub& s);    // waits for its thread to handle what is queued and end

  std::function<double()> now_;
  mutable std::mutex mu_;
  std::shared_ptr<const Subs> subs_;  // replaced whole on a change: publish copies one pointer
  bool stopped_ = false;
  int next_sub_ = 1;
  std::atomic<int64_t> next_{1};
};

}  // namespace zf
