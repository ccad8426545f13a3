/*
 * Keeps the list of orders and buyer questions that wait for the seller, in memory and in the
 * stored state. Additions go through one replace step that drops an earlier entry with the same
 * order id and appends the new one, and removals go through take(). Each change is stored under
 * the mutex and raises a revision number, by which a reader can tell whether to fetch the list
 * again. Events are published after the mutex is released, so a listener may call back into the
 * list.
 */
#include "engine/pending.h"

#include "base/text.h"

namespace zf {
namespace {

// An item without an order, or an order without an id, yields an empty string, so all such items
// count as the same entry when replacing or removing.
std::string _order_id(const Json& item) { return json::str(item.value("order", Json::object()), "id"); }

}  // namespace

PendingList::PendingList(Memory& memory, Events& events, std::shared_ptr<const Clock> clock, NameOf name_of)
    : memory_(memory), events_(events), clock_(std::move(clock)), name_of_(std::move(name_of)) {
  // A stored value that is not an array is replaced by an empty list, so items_ can be treated as
  // an array everywhere else.
  Json stored = memory_.get("pending", Json::array());
  items_ = stored.is_array() ? stored : Json::array();
}

// The caller must hold mu_. New items are appended at the end, so trimming from the front removes
// the oldest ones first.
void PendingList::_store_locked() {
  while (items_.size() > KEEP) items_.erase(items_.begin());
  ++rev_;
  memory_.set("pending", items_);
}

// An order queued again moves to the end with its new reason, and fields of the old entry such as
// its form or text are not carried over.
void PendingList::_replace(const std::string& order_id, Json item) {
  std::lock_guard lk(mu_);
  Json kept = Json::array();
  for (auto& it : items_)
    if (_order_id(it) != order_id) kept.push_back(it);
  kept.push_back(std::move(item));
  items_ = std::move(kept);
  _store_locked();
}

void PendingList::add_pending(const std::string& aid, const Json& order, const std::optional<Json>& product,
                              const std::string& reason, bool quiet, const Json& fields) {
  std::string oid = json::str(order, "id");
  Json item = {{"account", aid},
               {"order", order},
               {"product_slug", product ? Json(json::str(*product, "slug")) : Json(nullptr)},
               {"product_title", product ? Json(json::str(*product, "title")) : Json(nullptr)},
               {"reason", reason},
               {"at", clock_->now()}};
  // Written after the standard keys, so a field of the same name overrides them.
  if (fields.is_object())
    for (auto& [k, v] : fields.items()) item[k] = v;
  _replace(oid, std::move(item));
  std::string name = name_of_ ? name_of_(aid) : aid;
  Event e = Event::line("pending", "Заказ " + oid + " ждёт продавца: " + reason, {{"order", order}});
  e.account_id = aid;
  e.account = name;
  // A quiet entry still gives a log line, but without the pending type, the notification and the
  // data.
  if (!quiet) {
    e.type = EventType::pending;
    e.notify("Заказ ждёт вас", oid + ": " + reason);
    e.data = {{"account", name},
              {"account_id", aid},
              {"order", order},
              {"reason", reason},
              {"node", json::str(fields, "node")},
              {"manual", json::flag(fields, "manual", false)}};
  }
  events_.publish(std::move(e));
}

void PendingList::remove_pending(const std::string& order_id) { take(order_id); }

// False means nothing matched, and then neither the state nor the revision changes. Since the
// search and the removal share one lock, only one of two threads taking the same order gets true.
bool PendingList::take(const std::string& order_id) {
  std::lock_guard lk(mu_);
  Json kept = Json::array();
  for (auto& item : items_)
    if (_order_id(item) != order_id) kept.push_back(item);
  if (kept.size() == items_.size()) return false;
  items_ = std::move(kept);
  _store_locked();
  return true;
}

void PendingList::add_question(const std::string& aid, const std::string& node, const std::string& buyer,
                               const std::string& text, const std::string& reason, const std::string& viewing) {
  // The made-up order id gives each chat a single open question: a second one from node 77
  // replaces the entry "chat:77". The same id, put into the "order" stub below, lets take() and
  // remove_pending() work on questions too.
  std::string oid = "chat:" + node;
  _replace(oid, {{"kind", "question"},
                 {"account", aid},
                 {"node", node},
                 {"buyer", utf8::cut(buyer, 120)},
                 {"text", utf8::cut(text, 500)},
                 {"reason", utf8::cut(reason, 200)},
                 {"at", clock_->now()},
                 {"viewing", utf8::cut(viewing, 160)},
                 {"order", {{"id", oid}, {"title", "Вопрос от " + buyer}, {"buyer", buyer}}}});
  std::string name = name_of_ ? name_of_(aid) : aid;
  Event e = Event::line("pending", "Вопрос от " + buyer + " ждёт продавца: " + utf8::cut(text, 120), {{"node", node}});
  e.type = EventType::question;
  e.account_id = aid;
  e.account = name;
  e.notify("Покупатель ждёт ответа", buyer + ": " + utf8::cut(text, 90));
  e.data = {{"account", name},
            {"account_id", aid},
            {"node", node},
            {"buyer", buyer},
            {"text", utf8::cut(text, 300)},
            {"reason", viewing.empty() ? reason : reason + " · смотрит: " + viewing}};
  events_.publish(std::move(e));
}

Json PendingList::items() const {
  std::lock_guard lk(mu_);
  return items_;
}

int64_t PendingList::rev() const {
  std::lock_guard lk(mu_);
  return rev_;
}

size_t PendingList::size() const {
  std::lock_guard lk(mu_);
  return items_.size();
}

// All three values are read under one lock, so they belong to the same state of the list. The
// light form leaves the items null and still carries the revision and count, enough for a caller
// to see whether a full read is due.
Json PendingList::view(bool light) const {
  std::lock_guard lk(mu_);
  return {{"pending", light ? Json(nullptr) : items_}, {"pending_rev", rev_}, {"pending_count", items_.size()}};
}

}  // namespace zf
