/*
 * Passes each published event to the subscribers whose mask includes its type. publish takes a
 * snapshot of the subscriber list, calls the sync handlers itself and then puts a copy into the
 * queue of each queued subscriber, whose own thread runs _run. The list is replaced, never edited,
 * so handlers run without the bus mutex and may publish in turn. Closing is a flag followed by a
 * join: a thread empties its queue before it ends.
 */
#include "engine/events.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>

#include "base/clock.h"
#include "base/log.h"
#include "base/threads.h"

namespace zf {

const char* event_name(EventType t) {
  switch (t) {
    case EventType::note: return "note";
    case EventType::order: return "order";
    case EventType::delivered: return "delivered";
    case EventType::pending: return "pending";
    case EventType::question: return "question";
    case EventType::message: return "message";
    case EventType::wake: return "wake";
    case EventType::trouble: return "trouble";
    case EventType::sras: return "sras";
    case EventType::stock_empty: return "stock_empty";
    case EventType::confirmed: return "confirmed";
    case EventType::review: return "review";
  }
  return "note";
}

Event Event::line(std::string kind, std::string text, Json extra) {
  Event e;
  e.kind = std::move(kind);
  e.text = std::move(text);
  // Anything but an object is replaced by an empty one, so readers can rely on extra having
  // fields.
  e.extra = extra.is_object() ? std::move(extra) : Json::object();
  return e;
}

Event& Event::notify(std::string t, std::string text, bool with_sound) {
  title = std::move(t);
  notice = std::move(text);
  sound = with_sound;
  return *this;
}

struct Events::Sub {
  int id = 0;
  uint32_t mask = 0;
  SubscribeOptions options;
  Handler handler;

  mutable std::mutex mu;
  std::condition_variable ready;  // the thread: an event queued, or closing
  std::condition_variable idle;   // flush: an event handled
  std::deque<Event> queue;
  bool closing = false;
  bool overflow = false;  // the queue filled up and has not emptied since
  // queued_total counts accepted events only. Drops are kept apart, or handled could never catch
  // up and flush would wait forever.
  int64_t queued_total = 0, handled = 0, dropped = 0;
  std::thread::id thread_id;
  std::mutex join_mu;  // stop and unsubscribe may both end the thread
  std::jthread thread;
};

Events::Events(std::function<double()> now)
    : now_(now ? std::move(now) : [] { return wall_now(); }), subs_(std::make_shared<const Subs>()) {}

Events::~Events() { stop(); }

int Events::subscribe(uint32_t mask, Handler handler, SubscribeOptions options) {
  auto s = std::make_shared<Sub>();
  s->mask = mask;
  s->options = std::move(options);
  // With a capacity of zero every event would be dropped.
  s->options.capacity = std::max<size_t>(s->options.capacity, 1);
  s->handler = std::move(handler);
  std::lock_guard lk(mu_);
  s->id = next_sub_++;
  if (s->options.delivery == EventDelivery::queued) {
    if (stopped_) {
      s->closing = true;  // a late subscriber of a stopped bus gets nothing, as the others
    } else {
      // The lambda holds a shared pointer, so the Sub outlives its removal from the list for as
      // long as its thread runs.
      s->thread = spawn_thread("zf-ev-" + s->options.name, [s] { _run(*s); });
      // flush reads thread_id under this mutex, so it is written under it too.
      std::lock_guard slk(s->mu);
      s->thread_id = s->thread.get_id();
    }
  }
  // Copied and swapped: a publisher still walking the old list is not disturbed.
  auto next = std::make_shared<Subs>(*subs_);
  next->push_back(s);
  subs_ = std::move(next);
  return s->id;
}

void Events::unsubscribe(int id) {
  std::shared_ptr<Sub> s;
  {
    std::lock_guard lk(mu_);
    auto next = std::make_shared<Subs>(*subs_);
    for (auto it = next->begin(); it != next->end(); ++it)
      if ((*it)->id == id) {
        s = *it;
        next->erase(it);
        break;
      }
    if (!s) return;
    subs_ = std::move(next);
  }
  // Done after mu_ is released: a handler finishing its queue may call publish, which needs mu_,
  // and the join would then never end.
  _close(*s);
  _end(*s);
}

Event Events::publish(Event e) {
  e.id = next_.fetch_add(1);
  if (e.at == 0) e.at = now_();
  std::shared_ptr<const Subs> subs;
  {
    std::lock_guard lk(mu_);
    subs = subs_;
  }
  // The sync ones first: a queued subscriber woken by the event finds its journal line written.
  for (auto& s : *subs)
    if (s->options.delivery == EventDelivery::sync && (s->mask & mask_of(e.type))) _call(*s, e);
  for (auto& s : *subs) {
    if (s->options.delivery != EventDelivery::queued || !(s->mask & mask_of(e.type))) continue;
    bool first_drop = false;
    {
      std::lock_guard lk(s->mu);
      if (s->closing) continue;
      // The new event is the one lost, not the oldest. With capacity 2 the third waiting event is
      // dropped and logged; further drops are only counted until the queue has emptied.
      if (s->queue.size() >= s->options.capacity) {
        ++s->dropped;
        first_drop = !s->overflow;
        s->overflow = true;
      } else {
        s->queue.push_back(e);
        ++s->queued_total;
      }
    }
    if (first_drop)
      log::get("zf.engine")->warn("Подписчик событий «{}» не успевает: очередь из {} полна, новые события для него "
                                  "отбрасываются",
                                  s->options.name, s->options.capacity);
    else
      s->ready.notify_one();
  }
  return e;
}

void Events::flush() {
  std::shared_ptr<const Subs> subs;
  {
    std::lock_guard lk(mu_);
    subs = subs_;
  }
  for (auto& s : *subs) {
    if (s->options.delivery != EventDelivery::queued) continue;
    std::unique_lock lk(s->mu);
    // A handler's own thread would wait for itself, and an empty id means that no thread was ever
    // started to handle anything.
    if (s->thread_id == std::this_thread::get_id() || s->thread_id == std::thread::id()) continue;
    // Fixed at the time of the call: with 7 queued and 5 handled it waits for 7, whatever is
    // queued later.
    int64_t target = s->queued_total;
    s->idle.wait(lk, [&] { return s->handled >= target; });
  }
}

void Events::stop() {
  std::shared_ptr<const Subs> subs;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    subs = subs_;
  }
  // All are closed before any is joined, so the queues drain side by side rather than one after
  // another.
  for (auto& s : *subs) _close(*s);
  for (auto& s : *subs) _end(*s);
}

int64_t Events::dropped(int id) const {
  std::shared_ptr<const Subs> subs;
  {
    std::lock_guard lk(mu_);
    subs = subs_;
  }
  for (auto& s : *subs)
    if (s->id == id) {
      std::lock_guard lk(s->mu);
      return s->dropped;
    }
  return 0;
}

void Events::_close(Sub& s) {
  {
    // Set under the mutex so that a thread between testing its condition and falling asleep cannot
    // miss the wake-up.
    std::lock_guard lk(s.mu);
    s.closing = true;
  }
  s.ready.notify_all();
}

void Events::_end(Sub& s) {
  // A second caller waits here until the first has joined, then finds nothing joinable and
  // returns.
  std::lock_guard lk(s.join_mu);
  if (!s.thread.joinable()) return;
  if (s.thread.get_id() == std::this_thread::get_id())
    s.thread.detach();  // from its own handler: the thread ends after this event, holding its Sub
  else
    s.thread.join();
}

void Events::_run(Sub& s) {
  std::unique_lock lk(s.mu);
  for (;;) {
    s.ready.wait(lk, [&] { return !s.queue.empty() || s.closing; });
    if (s.queue.empty()) return;  // closing, and everything queued was handled
    Event e = std::move(s.queue.front());
    s.queue.pop_front();
    // Released while the handler runs, so publishers can go on queueing.
    lk.unlock();
    _call(s, e);
    lk.lock();
    // Counted after the handler returns, so flush does not report an event that is still being
    // handled.
    ++s.handled;
    if (s.queue.empty() && s.overflow) {
      s.overflow = false;
      log::get("zf.engine")->info("Подписчик событий «{}» догнал очередь; отброшено событий всего: {}",
                                  s.options.name, s.dropped);
    }
    s.idle.notify_all();
  }
}

void Events::_call(const Sub& s, const Event& e) {
  // An exception would otherwise reach the publisher from a sync handler, or end the program from
  // a queued one.
  try {
    s.handler(e);
  } catch (const std::exception& ex) {
    log::get("zf.engine")->warn("Событие {} не обработано: {}", event_name(e.type), ex.what());
  } catch (...) {
    log::get("zf.engine")->warn("Событие {} не обработано", event_name(e.type));
  }
}

}  // namespace zf
