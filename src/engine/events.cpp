#include "engine/events.h"

#include "base/clock.h"
#include "base/log.h"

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
  e.extra = extra.is_object() ? std::move(extra) : Json::object();
  return e;
}

Event& Event::notify(std::string t, std::string text, bool with_sound) {
  title = std::move(t);
  notice = std::move(text);
  sound = with_sound;
  return *this;
}

Events::Events(std::function<double()> now) : now_(now ? std::move(now) : [] { return wall_now(); }) {}

int Events::subscribe(uint32_t mask, Handler handler) {
  std::lock_guard lk(mu_);
  int id = next_sub_++;
  subs_.push_back(Sub{id, mask, std::make_shared<Handler>(std::move(handler))});
  return id;
}

void Events::unsubscribe(int id) {
  std::lock_guard lk(mu_);
  std::erase_if(subs_, [id](const Sub& s) { return s.id == id; });
}

Event Events::publish(Event e) {
  e.id = next_.fetch_add(1);
  if (e.at == 0) e.at = now_();
  std::vector<Sub> subs;
  {
    std::lock_guard lk(mu_);
    subs = subs_;
  }
  for (auto& s : subs) {
    if (!(s.mask & mask_of(e.type))) continue;
    try {
      (*s.handler)(e);
    } catch (const std::exception& ex) {
      log::get("zf.engine")->warn("Событие {} не обработано: {}", event_name(e.type), ex.what());
    } catch (...) {
      log::get("zf.engine")->warn("Событие {} не обработано", event_name(e.type));
    }
  }
  return e;
}

}  // namespace zf
