// The ports of the engine: the only ways an account's parts (chat, orders, questionnaire, reviews, codes) reach the
// outside. The engine builds one set per account and hands it to each part; a part never sees the worker or the
// Combine, so it can be tested against an in-memory marketplace and shop.
//
//   Marketplace  the account's marketplace: the funpay operations over its one paced session
//   Outbox       texts, rich texts with entities and pictures into a chat (outbox.h)
//   Settings     typed readers of the seller's settings, with the defaults in one place
//   Events       one typed event published once; journal, notifier, remote and interface subscribe (events.h)
//   PendingQueue, Catalogue, Delivery, SalesBook, Assistant, Alerts, Directory
//                what the engine shares between accounts, each port implemented by the owner of its data
//   Memory       what the program remembers across restarts (state.json), key by key
//
// The marketplace's error family (funpay/errors.h) is part of the Marketplace port: SessionExpired and Challenge go up
// to the worker loop, NetworkError backs off.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json.h"
#include "engine/events.h"
#include "engine/options.h"
#include "funpay/account_ops.h"
#include "funpay/lot_ops.h"
#include "funpay/errors.h"
#include "funpay/parse.h"

namespace zf {

class State;
class Outbox;

// ---------------------------------------------------------------- memory across restarts

class Memory {
 public:
  virtual ~Memory() = default;
  // A copy of the stored value, or def when the key is absent.
  virtual Json get(std::string_view key, const Json& def = nullptr) const = 0;
  virtual bool has(std::string_view key) const = 0;
  virtual void set(std::string_view key, Json value) = 0;
  // Stores every key of the map in one write.
  virtual void update(const Json& values) = 0;
};

// The program's State behind the Memory port.
class StateMemory final : public Memory {
 public:
  explicit StateMemory(State& state) : state_(state) {}
  Json get(std::string_view key, const Json& def = nullptr) const override;
  bool has(std::string_view key) const override;
  void set(std::string_view key, Json value) override;
  void update(const Json& values) override;

 private:
  State& state_;
};

// ---------------------------------------------------------------- the account's marketplace

class Marketplace {
 public:
  virtual ~Marketplace() = default;
  // False when the account has no key: nothing can be asked of the marketplace then.
  virtual bool connected() const = 0;
  // Why an account is not connected, in the seller's words; empty for an account without a key.
  virtual std::string down_reason() const { return {}; }
  virtual std::string base() const = 0;
  virtual int64_t user_id() const = 0;

  virtual funpay::parse::AppData bootstrap() = 0;
  virtual std::vector<funpay::Category> my_categories(const std::optional<funpay::parse::CategoryMap>& map) = 0;
  virtual funpay::parse::RaiseResult raise_category(const std::string& game_id, const std::string& node_id) = 0;
  virtual std::string sras_info() = 0;

  virtual std::vector<Json> poll_objects(funpay::TagsMap& tags, const std::vector<std::string>& nodes) = 0;
  virtual std::vector<funpay::parse::ContactRow> contacts() = 0;
  virtual std::vector<funpay::parse::MessageRow> chat_messages(const std::string& node) = 0;
  virtual std::pair<bool, std::string> send_message(const std::string& node, const std::string& text) = 0;
  virtual int64_t upload_chat_image(const std::string& bytes, const std::string& name) = 0;
  virtual bool send_image(const std::string& node, int64_t file_id) = 0;
  virtual std::map<int64_t, std::optional<funpay::Viewing>> buyers_viewing(const std::vector<int64_t>& ids) = 0;
  virtual std::string offer_title(const std::string& offer_id) = 0;

  virtual funpay::SalesRead sales(int pages, const funpay::SalesStop& stop) = 0;
  virtual std::string order_chat(const std::string& order_id) = 0;
  virtual funpay::OrderedMap<funpay::OrderDetails> orders_info(const std::vector<std::string>& ids) = 0;
  // The seller's public answer to an order's review; false when the marketplace refused it.
  virtual bool send_review(const std::string& order_id, const std::string& text, int rating) = 0;
  // Returns the buyer's money; FunPayError with the marketplace's reason when refused.
  virtual bool refund(const std::string& order_id) = 0;
  virtual funpay::Balance balance() = 0;

  // Lots: the profile's active lots, every own lot of one category, the edit form (of a new lot when offer is
  // empty), saving and deleting through it, and a category's public offers.
  virtual std::vector<funpay::parse::ProfileLotRow> my_lots() = 0;
  virtual std::vector<funpay::parse::CategoryLotRow> my_category_lots(const std::string& node) = 0;
  virtual funpay::parse::LotForm lot_form(const std::string& node, const std::string& offer) = 0;
  virtual funpay::parse::OfferSaveResult save_lot(const funpay::TextMap& hidden, const funpay::FormValues& values) = 0;
  virtual funpay::parse::OfferSaveResult delete_lot(const std::string& node, const std::string& offer) = 0;
  virtual std::vector<funpay::parse::PublicLotRow> public_lots(const std::string& node) = 0;
};

// ---------------------------------------------------------------- settings

// Typed readers of the seller's settings. A value of the wrong type reads as the key's default.
class Settings {
 public:
  using Source = std::function<Json(std::string_view key)>;
  explicit Settings(Source source) : source_(std::move(source)) {}

  bool flag(std::string_view key) const;
  double number(std::string_view key) const;
  std::string text(std::string_view key) const;
  // Always an array.
  Json list(std::string_view key) const;
  // Always an object.
  Json object(std::string_view key) const;

  // Every setting the engine reads, with the value it takes when the stored one is absent or of another type.
  static const Json& defaults();

 private:
  Json _get(std::string_view key) const;
  Source source_;
};

// ---------------------------------------------------------------- what the accounts share, port by port
// Each port is implemented by the owner of its data; the Combine creates the owners and hands them to the workers.

// The seller's queue ("ждут вас"). Owner: PendingList (engine/pending.h).
class PendingQueue {
 public:
  virtual ~PendingQueue() = default;
  // fields: further members of the item (node, form, text, manual, params).
  virtual void add_pending(const std::string& aid, const Json& order, const std::optional<Json>& product,
                           const std::string& reason, bool quiet = false, const Json& fields = Json::object()) = 0;
  virtual void remove_pending(const std::string& order_id) = 0;
  virtual void add_question(const std::string& aid, const std::string& node, const std::string& buyer,
                            const std::string& text, const std::string& reason, const std::string& viewing) = 0;
};

// The seller's products, rules, blacklist, variables and pictures. Owner: StoreCatalogue (engine/catalogue.h).
class Catalogue {
 public:
  virtual ~Catalogue() = default;
  // Products: the mapping of a lot title, the product view of a slug, a local product's record.
  virtual std::optional<Json> mapping_for(const std::string& title) const = 0;
  virtual std::optional<Json> product(const std::string& slug) const = 0;
  virtual std::optional<Json> local_product(const std::string& pid) const = 0;
  // Every local product record, in the seller's order.
  virtual Json local_products() const = 0;
  virtual bool blacklisted(const std::string& name) const = 0;
  // Appends {name, reason, at} to the blacklist unless the name is on it (without case) or the list is full
  // (BLACKLIST_GUARD_CAP); true when it was appended.
  virtual bool blacklist_add(const std::string& name, const std::string& reason) = 0;
  // The seller's variables (status, last seen, signature) over the given ones.
  virtual Json seller_vars(const Json& values = Json::object()) const = 0;
  // Enabled auto-reply rules in their order.
  virtual Json rules() const = 0;
  // The title of the account's lot a marketplace link points at; empty when unknown.
  virtual std::string lot_title(const std::string& aid, const std::string& link) const = 0;
  virtual std::optional<std::filesystem::path> image_path(const std::string& name) const = 0;
};

// What a buyer gets for the seller's own products. Owner: LocalDelivery (engine/local_delivery.h).
class Delivery {
 public:
  virtual ~Delivery() = default;
  // The result record of a delivery; throws HubError (no_product 404, stock_empty 409, no_file 409, disk_full 507,
  // the hub's own).
  virtual Json deliver_local(const Json& product, const Json& order, const Json& answers) = 0;
  // The chat text of a delivery's result, as the seller's settings shape it.
  virtual std::string deliver_text(const Json& result) const = 0;
};

// The sales book. Owner: Ledger (engine/ledger.h).
class SalesBook {
 public:
  virtual ~SalesBook() = default;
  // Books the rows of a sales read.
  virtual void book_sales(const std::string& aid, const Json& rows) = 0;
  // The highest price in roubles the buyer paid this account.
  virtual double buyer_top_price(const std::string& aid, const std::string& buyer) = 0;
  // How many of the buyer's orders in this account's book were refunded.
  virtual int buyer_refunds(const std::string& aid, const std::string& buyer) = 0;
};

// Answers written by an AI. Owner: HubAssistant (engine/assistant.h).
class Assistant {
 public:
  virtual ~Assistant() = default;
  // An answer to a buyer's message ({reply} or {handoff, reason}): null when no AI is set up; throws HubError.
  virtual Json ai_reply(const Json& payload) = 0;
  // An answer to a review ({reply}): null when no AI is set up; throws HubError.
  virtual Json ai_review(const Json& payload) = 0;
  // True for an error code that means the AI is paused for the seller (limits, budget), not a failure of this chat.
  virtual bool ai_paused(const std::string& code) const = 0;
  // True once per `every` seconds for all accounts: the AI-pause warning is the assistant's, not a chat's.
  virtual bool ai_notice_due(double now, double every) = 0;
};

// What goes past the engine to the seller's desktop and to the makers. Owner: ShellAlerts (engine/alerts.h).
class Alerts {
 public:
  virtual ~Alerts() = default;
  virtual void show_window() = 0;
  // An error the engine caught but should never have seen: logged and reported to the makers.
  virtual void report_error(const std::string& where, const std::exception& error) = 0;
};

// The marketplace as a whole: its category map and address. Owner: MarketDirectory (engine/directory.h).
class Directory {
 public:
  virtual ~Directory() = default;
  // The marketplace's category map, cached; nullopt when it was never read.
  virtual std::optional<funpay::parse::CategoryMap> games_map() = 0;
  virtual std::string funpay_base() const = 0;
};

// The shared ports as the engine hands them to each account's worker.
struct SharedPorts {
  PendingQueue& pending;
  Catalogue& catalogue;
  Delivery& delivery;
  SalesBook& sales;
  Assistant& assistant;
  Alerts& alerts;
  Directory& directory;
};

// ---------------------------------------------------------------- the account's own pieces

// The account record as last set: name and switches. Any thread.
class AccountInfo {
 public:
  explicit AccountInfo(Json account);
  void set(Json account);
  Json get() const;
  // A switch of the account; absent or not a boolean reads as on.
  bool flag(std::string_view name) const;

 private:
  mutable std::mutex mu_;
  Json acc_;
};

// Counters shown in the snapshot and summed by the Combine.
struct Counters {
  std::atomic<int64_t> raised{0}, replied{0}, orders{0}, delivered{0}, errors{0};
};

// The stop and resume events of a worker. Every wait of its parts honours the stop.
class Lifeline {
 public:
  explicit Lifeline(double time_scale = 1) : scale_(time_scale) {}
  void request_stop();
  bool stopping() const { return stopping_; }
  // Waits engine seconds; false when the stop came first.
  bool wait(double seconds);
  // The challenge pause: clear() before the pause shows, then wait_resume() until resume() or the stop.
  void clear_resume();
  void resume();
  void wait_resume();
  // A challenge or an expired key met by another thread on this account's session: the worker loop takes it up.
  void report_halt(std::exception_ptr halt);
  std::exception_ptr take_halt();
  // A halt is reported and the worker has not taken it up yet.
  bool halted() const;

 private:
  double scale_;
  // A plain flag and condition variable under one mutex: the stop-token waits of condition_variable_any were seen
  // to deadlock against request_stop in the Windows build.
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool resume_ = false;
  std::exception_ptr halt_;
};

// What the account has already acted on: orders seen, the last message id of each chat. Persisted per account.
class SeenMemory {
 public:
  SeenMemory(Memory& memory, std::string aid, const EngineOptions& options);
  void load();

  bool seen(const std::string& order_id) const;
  void mark(const std::string& order_id);
  void forget(const std::string& order_id);

  // The last message id known in a chat; nullopt for a chat never seen.
  std::optional<int64_t> last_msg(const std::string& node) const;
  // Raises a chat's last known id to `top` (a new chat is remembered with it).
  void note_msg(const std::string& node, int64_t top);

  // Writes both memories, pruned to their caps (the oldest orders and chats go first).
  void persist();

 private:
  Memory& state_;
  const std::string aid_;
  const EngineOptions& options_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, double> orders_;
  std::unordered_map<std::string, int64_t> msgs_;
  std::deque<std::string> msgs_order_;
};

// The journal and events of one account.
class AccountLog {
 public:
  AccountLog(Events& bus, std::string aid, std::string name) : bus_(bus), aid_(std::move(aid)), name_(std::move(name)) {}
  // A journal line of the account.
  void log(const std::string& kind, const std::string& text, const Json& extra = Json::object());
  // Publishes with the account filled in. A line of level "err" counts as a failure of the account.
  void publish(Event e);
  // A failure the seller sees only in the count (a network error the worker retries).
  void note_error(double at);
  // Failures noted since the given time; only the last hour is kept.
  int64_t errors_since(double since) const;

 private:
  Events& bus_;
  const std::string aid_, name_;
  mutable std::mutex mu_;
  std::deque<double> errors_;
};

// Everything a part of an account gets.
struct AccountContext {
  std::string aid;
  std::string name;
  AccountInfo& account;
  Marketplace& market;
  Outbox& outbox;
  const Settings& settings;
  AccountLog& log;
  PendingQueue& pending;
  Catalogue& catalogue;
  Delivery& delivery;
  SalesBook& sales;
  Assistant& assistant;
  Alerts& alerts;
  Directory& directory;
  Memory& state;
  SeenMemory& seen;
  Counters& counters;
  Lifeline& life;
  const EngineOptions& options;

  double now() const { return options.clock->now(); }
};

// The blacklist grows by the review guard only while it holds fewer entries than this.
inline constexpr size_t BLACKLIST_GUARD_CAP = 2000;

// Closed or refunded when the lower-case status contains one of these.
inline const char* const CLOSED_STATUSES[] = {"закрыт", "возврат", "closed", "refund"};
bool is_closed_status(const std::string& status);

}  // namespace zf
