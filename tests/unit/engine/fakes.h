// In-memory stand-ins for the engine's ports: a marketplace that answers from scripted data and records every call,
// and shared ports that record what the parts hand them. Parts and workers run against them in milliseconds.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "engine/assistant.h"
#include "engine/ports.h"
#include "engine/worker.h"
#include "store/state.h"
#include "../store/tmpdir.h"

namespace zf::testing {

// A test fills the public fields and the overrides answer from them. Operations that stand for a
// request first go through call(), which logs the name and may throw the injected fault, and only
// then touch the scripted data. connected(), base() and user_id() are plain answers that are
// neither logged nor subject to faults.
struct FakeMarketplace : Marketplace {
  // Guards the log, the fault and the scripted answers, since workers call from their own threads.
  // It is not recursive, so an operation must let call() return before taking it.
  std::mutex mu;
  bool online = true;
  int64_t uid = 1;
  // Stamps the entries in calls. WorkerRig puts its scaled clock here, so recorded times are in
  // the same engine seconds that the worker sees.
  std::shared_ptr<const Clock> clock = system_clock();
  // Called first by every operation with its name: a test throws from it to inject a fault.
  void set_fault(std::function<void(const std::string& op)> f) {
    std::lock_guard lk(mu);
    fault = std::move(f);
  }
  std::vector<std::pair<std::string, double>> calls;  // operation, engine time
  std::function<void(const std::string& op)> fault;

  std::vector<funpay::Category> categories;
  funpay::parse::RaiseResult raise_result{true, "", 0, {}, false};
  std::string sras;
  // Each element answers one poll and is used up by it; once the queue is empty, polls return
  // nothing new.
  std::deque<std::vector<Json>> polls;
  // Sales pages in reading order, page 0 first. sales() does not use them up, so each read starts
  // again from page 0.
  std::vector<std::vector<funpay::parse::SalesRow>> pages;
  int fail_from_page = -1;  // this page and later ones cannot be read
  std::map<std::string, std::string> chats;  // order id → chat node
  std::map<std::string, int64_t> amounts;    // order id → quantity in the order details
  std::pair<bool, std::string> send_answer{true, ""};
  std::vector<std::pair<std::string, std::string>> sent;  // node, text

  void call(const std::string& op) {
    std::function<void(const std::string&)> f;
    {
      std::lock_guard lk(mu);
      // Logged before the fault runs, so an attempt that fails is counted in times() too.
      calls.emplace_back(op, clock->now());
      // The fault is copied under the lock and run after it is released. It may therefore call
      // times() or set_fault(), or block for a while, without deadlocking the fake, and a throw
      // leaves the operation before it has changed anything.
      f = fault;
    }
    if (f) f(op);
  }
  // Engine times of the calls with exactly this name, in call order. Subtracting neighbours gives
  // the pauses a worker kept between attempts.
  std::vector<double> times(const std::string& op) {
    std::lock_guard lk(mu);
    std::vector<double> out;
    for (auto& [o, t] : calls)
      if (o == op) out.push_back(t);
    return out;
  }
  std::vector<std::string> texts_to(const std::string& node) {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (auto& [n, t] : sent)
      if (n == node) out.push_back(t);
    return out;
  }

  bool connected() const override { return online; }
  std::string base() const override { return "https://funpay.test"; }
  // While offline the user id is 0, whatever uid holds.
  int64_t user_id() const override { return online ? uid : 0; }
  funpay::parse::AppData bootstrap() override {
    call("bootstrap");
    return {uid, "csrf", "en"};
  }
  std::vector<funpay::Category> my_categories(const std::optional<funpay::parse::CategoryMap>&) override {
    call("categories");
    std::lock_guard lk(mu);
    return categories;
  }
  funpay::parse::RaiseResult raise_category(const std::string&, const std::string&) override {
    call("raise");
    std::lock_guard lk(mu);
    return raise_result;
  }
  std::string sras_info() override {
    call("sras");
    std::lock_guard lk(mu);
    return sras;
  }
  std::vector<Json> poll_objects(funpay::TagsMap&, const std::vector<std::string>&) override {
    call("poll");
    std::lock_guard lk(mu);
    if (polls.empty()) return {};
    auto out = std::move(polls.front());
    polls.pop_front();
    return out;
  }
  std::vector<funpay::parse::ContactRow> contacts() override {
    call("contacts");
    return {};
  }
  std::vector<funpay::parse::MessageRow> chat_messages(const std::string&) override {
    call("messages");
    return {};
  }
  std::pair<bool, std::string> send_message(const std::string& node, const std::string& text) override {
    call("send");
    std::lock_guard lk(mu);
    // A refused message appears in calls but not in sent, so texts_to() lists only what the
    // marketplace accepted.
    if (send_answer.first) sent.emplace_back(node, text);
    return send_answer;
  }
  int64_t upload_chat_image(const std::string&, const std::string&) override {
    call("upload");
    return 77;
  }
  bool send_image(const std::string& node, int64_t id) override {
    call("image");
    std::lock_guard lk(mu);
    // Pictures share the list with texts: the id 77 given by upload_chat_image shows up as "[img
    // 77]", which keeps the order of texts and pictures checkable.
    sent.emplace_back(node, "[img " + std::to_string(id) + "]");
    return true;
  }
  std::map<int64_t, std::optional<funpay::Viewing>> buyers_viewing(const std::vector<int64_t>&) override {
    call("viewing");
    return {};
  }
  std::string offer_title(const std::string&) override {
    call("offer_title");
    return {};
  }
  // Reads pages until the scripted ones or max_pages run out, stop is satisfied, or a page fails.
  // With three pages and fail_from_page = 1, the result holds the rows of page 0 with complete set
  // to false and error "404". With no pages scripted the loop never starts, so even fail_from_page
  // = 0 gives an empty result and no exception.
  funpay::SalesRead sales(int max_pages, const funpay::SalesStop& stop) override {
    call("sales");
    std::lock_guard lk(mu);
    funpay::SalesRead out;
    // A max_pages of zero or less still reads one page.
    for (int i = 0; i < static_cast<int>(pages.size()) && i < std::max(max_pages, 1); ++i) {
      // stop judges the page just read, before the next one is tried, so a read that ends at page
      // 0 never meets a failure set for page 1. It runs with mu held and must not call back into
      // methods that lock it.
      if (i > 0 && stop && stop(pages[i - 1])) break;
      if (fail_from_page >= 0 && i >= fail_from_page) {
        // A failure on the first page throws, because there are no rows to return; later failures
        // return what was gathered so far.
        if (i == 0) throw funpay::NetworkError("first page down");
        out.complete = false;
        out.error = "404";
        break;
      }
      out.rows.insert(out.rows.end(), pages[i].begin(), pages[i].end());
    }
    return out;
  }
  std::string order_chat(const std::string& order_id) override {
    // The order id is part of the operation name, so a fault or times() has to match "order_chat:"
    // plus the id.
    call("order_chat:" + order_id);
    std::lock_guard lk(mu);
    auto it = chats.find(order_id);
    // An order without a scripted chat gives an empty string, not an error.
    return it == chats.end() ? std::string() : it->second;
  }
  funpay::OrderedMap<funpay::OrderDetails> orders_info(const std::vector<std::string>& ids) override {
    call("orders_info");
    std::lock_guard lk(mu);
    funpay::OrderedMap<funpay::OrderDetails> out;
    for (auto& id : ids) {
      funpay::OrderDetails d;
      d.id = id;
      // An id missing from amounts still gets an entry, with the amount left at its default, so a
      // test can play an order whose quantity was not given.
      if (auto it = amounts.find(id); it != amounts.end()) d.amount = it->second;
      out.set(id, d);
    }
    return out;
  }
  std::vector<std::pair<std::string, std::string>> review_replies;  // order id, text
  std::vector<std::string> refunds;
  bool send_review(const std::string& order_id, const std::string& text, int) override {
    call("send_review");
    std::lock_guard lk(mu);
    review_replies.emplace_back(order_id, text);
    return true;
  }
  bool refund(const std::string& order_id) override {
    call("refund");
    std::lock_guard lk(mu);
    refunds.push_back(order_id);
    return true;
  }
  funpay::Balance balance() override {
    call("balance");
    return {};
  }
  // The lot side is tested against the sandbox; here the worker's parts only must not reach it.
  std::vector<funpay::parse::ProfileLotRow> my_lots() override {
    call("my_lots");
    return {};
  }
  std::vector<funpay::parse::CategoryLotRow> my_category_lots(const std::string&) override {
    call("my_category_lots");
    return {};
  }
  funpay::parse::LotForm lot_form(const std::string&, const std::string&) override {
    call("lot_form");
    return {};
  }
  funpay::parse::OfferSaveResult save_lot(const funpay::TextMap&, const funpay::FormValues&) override {
    call("save_lot");
    return {};
  }
  funpay::parse::OfferSaveResult delete_lot(const std::string&, const std::string&) override {
    call("delete_lot");
    return {};
  }
  std::vector<funpay::parse::PublicLotRow> public_lots(const std::string&) override {
    call("public_lots");
    return {};
  }
};

// The seller's queue: records what the parts hand the seller.
struct FakePending : PendingQueue {
  std::mutex mu;
  std::vector<Json> items, questions;
  void add_pending(const std::string& aid, const Json& order, const std::optional<Json>&, const std::string& reason,
                   bool, const Json& fields) override {
    std::lock_guard lk(mu);
    Json item = {{"account", aid}, {"order", order}, {"reason", reason}};
    // The extra fields are laid over the item last, so one named account, order or reason replaces
    // the value set above.
    for (auto& [k, v] : fields.items()) item[k] = v;
    items.push_back(item);
  }
  void remove_pending(const std::string& order_id) override {
    std::lock_guard lk(mu);
    // Removes every item of the order, whatever its reason, and leaves questions alone.
    std::erase_if(items, [&](const Json& p) { return json::str(p["order"], "id") == order_id; });
  }
  void add_question(const std::string&, const std::string& node, const std::string&, const std::string& text,
                    const std::string& reason, const std::string&) override {
    std::lock_guard lk(mu);
    questions.push_back({{"node", node}, {"text", text}, {"reason", reason}});
  }
  // Counts the queued items with exactly this reason; questions are not included.
  size_t with(const std::string& reason) {
    std::lock_guard lk(mu);
    return std::count_if(items.begin(), items.end(), [&](const Json& p) { return json::str(p, "reason") == reason; });
  }
};

// Products are "text" ones delivering their title; every order title maps to the product of the same name.
struct FakeCatalogue : Catalogue {
  // Keys need the "local:" prefix that mapping_for() puts before the order title: an order titled
  // Steam finds only "local:Steam". This map and the fields below have no lock, so fill them
  // before a worker starts reading.
  std::map<std::string, Json> products;  // slug → product view
  Json local = Json::array();            // local product records
  std::set<std::string> blocked;         // blacklisted buyers
  Json rule_list = Json::array({{{"keywords", {"привет"}}, {"reply", "Здравствуйте!"}}});  // set before the start
  // Counts lookups, including those that find nothing. It is mutable because mapping_for() is
  // const, and atomic because workers may call it while the test reads it.
  mutable std::atomic<int> mapping_reads{0};

  std::optional<Json> mapping_for(const std::string& title) const override {
    ++mapping_reads;
    if (!products.count("local:" + title)) return std::nullopt;
    return Json{{"pattern", title}, {"product_slug", "local:" + title}, {"auto", true}};
  }
  std::optional<Json> product(const std::string& slug) const override {
    auto it = products.find(slug);
    return it == products.end() ? std::nullopt : std::optional(it->second);
  }
  // Searches the records in local, not the products map, so a product that is needed both ways has
  // to be put in both.
  std::optional<Json> local_product(const std::string& pid) const override {
    for (auto& p : local)
      if (json::str(p, "id") == pid) return p;
    return std::nullopt;
  }
  Json local_products() const override { return local; }
  bool blacklisted(const std::string& name) const override { return blocked.count(name) > 0; }
  bool blacklist_add(const std::string&, const std::string&) override { return false; }
  Json seller_vars(const Json& values) const override { return values; }
  Json rules() const override { return rule_list; }
  std::string lot_title(const std::string&, const std::string&) const override { return {}; }
  std::optional<std::filesystem::path> image_path(const std::string&) const override { return std::nullopt; }
};

// Delivers "товар <order id>" unless the test says otherwise; records the orders.
struct FakeDelivery : Delivery {
  std::mutex mu;
  std::vector<Json> orders;
  // Replaces the default answer when set; it can return a failure or throw. It is read without the
  // lock, so set it before deliveries begin.
  std::function<Json(const Json& product, const Json& order)> deliver_fn;
  Json deliver_local(const Json& product, const Json& order, const Json&) override {
    {
      std::lock_guard lk(mu);
      // The order is recorded before deliver_fn runs, so a delivery that fails or throws still
      // counts as an attempt. The lock is released first, which lets deliver_fn block or look at
      // orders itself.
      orders.push_back(order);
    }
    if (deliver_fn) return deliver_fn(product, order);
    return {{"ok", true}, {"cached", false}, {"deliverable", {{"text", "товар " + json::str(order, "id")}}}};
  }
  std::string deliver_text(const Json& result) const override { return json::str(result["deliverable"], "text"); }
};

// A book with no sales in it.
struct EmptyBook : SalesBook {
  void book_sales(const std::string&, const Json&) override {}
  double buyer_top_price(const std::string&, const std::string&) override { return 0; }
  int buyer_refunds(const std::string&, const std::string&) override { return 0; }
};

// Records the window shown and the errors reported.
struct FakeAlerts : Alerts {
  // Atomic because the calls may come from worker threads while the test polls the counts.
  std::atomic<int> shown{0}, errors{0};
  void show_window() override { ++shown; }
  void report_error(const std::string&, const std::exception&) override { ++errors; }
};

// A marketplace whose category map was never read.
struct FakeDirectory : Directory {
  std::optional<funpay::parse::CategoryMap> games_map() override { return std::nullopt; }
  std::string funpay_base() const override { return "https://funpay.test"; }
};

// The shared ports of the accounts; the assistant is the hub's without a hub (no AI).
struct FakeShop {
  FakePending pending;
  FakeCatalogue catalogue;
  FakeDelivery delivery;
  EmptyBook sales;
  HubAssistant assistant{nullptr};
  FakeAlerts alerts;
  FakeDirectory directory;
  // The ports are built over the members themselves, so what a worker does can be read back from
  // pending, delivery and alerts. The shop has to outlive the workers that use it.
  SharedPorts ports() { return {pending, catalogue, delivery, sales, assistant, alerts, directory}; }
};

// A clock the test moves by hand.
struct ManualClock : Clock {
  // Time stands still until a test stores a new value; atomic so that it can do so while other
  // threads call now().
  std::atomic<double> t{1.7e9};
  double now() const override { return t.load(); }
};

// A row with a fixed price of 100 and a buyer named after the order: id A1 gives buyer_A1, so
// different ids also mean different buyers.
inline funpay::parse::SalesRow sale(const std::string& id, const std::string& title, const std::string& status = "Оплачен") {
  return {id, title, "buyer_" + id, 100, "₽", status, ""};
}

// Waits up to `seconds` of real time for cond.
inline bool soon(const std::function<bool()>& cond, double seconds = 10) {
  // Measured on the steady clock, so neither a scaled engine clock nor a change of system time
  // alters the wait.
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One last look after the deadline catches a condition that came true during the final sleep,
  // and gives a zero timeout one check.
  return cond();
}

// One account's worker over the fakes, with its settings, events and state.
struct WorkerRig {
  // Declaration order matters here, as members are destroyed in reverse: the directory outlives
  // the state file kept in it, and the settings values and their mutex outlive the lambda that
  // reads them.
  TmpDir dir;
  EngineOptions options;
  Json settings_values = Json::object();
  std::mutex settings_mu;
  // Looks a value up under the lock and returns a copy, so a test may call set() while the worker
  // runs. A key that was never set reads as JSON null.
  Settings settings{[this](std::string_view k) {
    std::lock_guard lk(settings_mu);
    auto it = settings_values.find(k);
    return it == settings_values.end() ? Json(nullptr) : *it;
  }};
  Events events;
  std::unique_ptr<State> state;
  std::unique_ptr<StateMemory> memory;
  FakeShop shop;
  std::shared_ptr<FakeMarketplace> market = std::make_shared<FakeMarketplace>();
  std::mutex ev_mu;
  std::vector<Event> seen_events;
  std::shared_ptr<AccountWorker> worker;
  // Handed to the workers that make() builds; a test that needs it must set it before make() or
  // start().
  LotWork* lot_work = nullptr;

  // baseline: the account's history snapshot was taken at an earlier start.
  explicit WorkerRig(double scale = 100, bool baseline = true) {
    options.clock = std::make_shared<ScaledClock>(scale);
    options.time_scale = scale;
    // One clock for both sides, so the times logged by the marketplace can be compared with the
    // worker's own pauses.
    market->clock = options.clock;
    state = std::make_unique<State>(dir / "state.json");
    memory = std::make_unique<StateMemory>(*state);
    // The key carries the default account id acc1. A test that makes a worker with another id has
    // to set that account's baseline itself.
    if (baseline) state->set("baseline:acc1", 1.0);
    events.subscribe(ALL_EVENTS, [this](const Event& e) {
      std::lock_guard lk(ev_mu);
      seen_events.push_back(e);
    });
  }
  ~WorkerRig() {
    if (worker) {
      // The worker stops before events does, so that what it reports while finishing still has
      // somewhere to go. Only the worker held in this member is stopped here; one obtained
      // straight from make() is for the test to stop.
      worker->request_stop();
      worker->wait_finished(10);
    }
    events.stop();  // its subscriber writes into members that go before it
  }
  void set(const std::string& k, Json v) {
    std::lock_guard lk(settings_mu);
    settings_values[k] = std::move(v);
  }
  // Builds a worker over the rig's ports without starting or keeping it. Passing previous hands
  // over the earlier worker of the account, and both then talk to the same market, so its log
  // covers the two of them.
  std::shared_ptr<AccountWorker> make(Json account = {{"id", "acc1"}, {"name", "Main"}},
                                      std::shared_ptr<AccountWorker> previous = nullptr) {
    return std::make_shared<AccountWorker>(
        account,
        AccountWorker::Deps{shop.ports(), settings, events, *memory, options, market, std::move(previous), lot_work});
  }
  void start(Json account = {{"id", "acc1"}, {"name", "Main"}}) {
    worker = make(account);
    worker->start();
  }
  size_t events_with(const std::string& part, std::optional<EventType> type = std::nullopt) {
    // Flushing comes before taking ev_mu: the subscriber needs that mutex to store an event, so
    // waiting for it with the mutex held could hang.
    events.flush();
    std::lock_guard lk(ev_mu);
    return std::count_if(seen_events.begin(), seen_events.end(), [&](const Event& e) {
      // Without a type, events of any type count; part may stand anywhere in the text and is
      // matched with its case.
      return (!type || e.type == *type) && e.text.find(part) != std::string::npos;
    });
  }
  // Returns a copy of the earliest matching event, which stays valid when later events make the
  // list grow.
  std::optional<Event> event_with(const std::string& part) {
    events.flush();
    std::lock_guard lk(ev_mu);
    for (auto& e : seen_events)
      if (e.text.find(part) != std::string::npos) return e;
    return std::nullopt;
  }
};

}  // namespace zf::testing
