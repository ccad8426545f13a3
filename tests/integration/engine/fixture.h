// A sandbox marketplace with the demo shop, fresh stores and a Combine whose clock runs 100 times faster.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "engine/combine.h"
#include "engine/worker.h"
#include "sandbox/sandbox.h"
#include "store/journal.h"
#include "store/state.h"
#include "store/store.h"
#include "../../unit/store/tmpdir.h"
#include "fast.h"

namespace zf::testing {

// What an events subscriber for the Telegram bot receives: the kind and data of each remote event.
struct RecordingRemote {
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> events;
  std::function<void()> settle;  // waits until the bus has handed over what was published
  void emit(const std::string& kind, const Json& data) {
    std::lock_guard lk(mu);
    events.emplace_back(kind, data);
  }
  size_t count(const std::string& kind) {
    // Settling comes before the lock: flush hands waiting events to emit, which takes mu itself,
    // so flushing with mu held could deadlock.
    if (settle) settle();
    std::lock_guard lk(mu);
    return std::count_if(events.begin(), events.end(), [&](auto& e) { return e.first == kind; });
  }
};

// SetUp seeds the shop and opens the stores but builds no Combine, so a test can still edit
// accounts or set faults. Combine holds references to the three stores; being declared after them,
// it is also destroyed before them.
struct EngineFixture : ::testing::Test {
  TmpDir dir;
  sandbox::Sandbox sb;
  Json seller;
  int64_t uid = 0;
  std::unique_ptr<Store> store;
  std::unique_ptr<Journal> journal;
  std::unique_ptr<State> state;
  std::unique_ptr<Combine> combine;
  std::shared_ptr<RecordingRemote> remote = std::make_shared<RecordingRemote>();
  std::mutex notes_mu;
  std::vector<std::string> notes;
  std::string aid;

  void SetUp() override {
    ::setenv("ZF_DATA_DIR", dir.path.string().c_str(), 1);
    sb.start();
    seller = sandbox::seed_demo(sb.market());
    uid = seller["user_id"].get<int64_t>();
    open_stores();
    aid = store->add_account("Main", seller["golden_key"].get<std::string>())["id"];
  }
  void TearDown() override {
    // Combine goes first: its callbacks use this fixture, and its workers send requests to the
    // sandbox that stops next.
    combine.reset();
    sb.stop();
  }
  // A second call reopens the same files, as a program restart would. It destroys the old stores,
  // so reset combine first or its references dangle.
  void open_stores() {
    store = std::make_unique<Store>(dir / "config.json");
    journal = std::make_unique<Journal>(dir / "journal.jsonl");
    state = std::make_unique<State>(dir / "state.json");
  }
  void make_combine(EngineOptions o = fast_options(), HubClient* hub = nullptr) {
    combine = std::make_unique<Combine>(
        *store, hub, *journal, *state,
        [this](const std::string& title, const std::string& text, bool) {
          std::lock_guard lk(notes_mu);
          notes.push_back(title + " / " + text);
        },
        sb.base(), std::move(o));
    // The lambda holds its own shared_ptr to the recorder. A second make_combine subscribes the
    // same recorder, so counts run on across a restart.
    combine->events().subscribe(REMOTE_EVENTS, [r = remote](const Event& e) {
      if (!e.data.is_null()) r->emit(event_name(e.type), e.data);
    });
    // Reads combine at call time, so after a rebuild it flushes the new one; count needs a live
    // Combine.
    remote->settle = [this] { combine->events().flush(); };
  }
  size_t notes_with(const std::string& part) {
    combine->events().flush();
    std::lock_guard lk(notes_mu);
    return std::count_if(notes.begin(), notes.end(), [&](auto& n) { return n.find(part) != std::string::npos; });
  }
  // An empty kind matches any kind and an empty part any text, within the entries that
  // recent(2000) returns.
  size_t journal_with(const std::string& kind, const std::string& part) {
    size_t n = 0;
    for (auto& e : journal->recent(2000))
      if ((kind.empty() || e["kind"] == kind) && json::str(e, "text").find(part) != std::string::npos) ++n;
    return n;
  }
  // Gives an empty string while the account has no worker, so polling it is fine before start or
  // after stop.
  std::string status() {
    auto w = combine->worker(aid);
    return w ? w->status() : "";
  }
  // The log's last number serves as a cursor: pass it to request_log for what came later, or
  // compare two readings to show that nothing was sent.
  int64_t requests() { return sb.market().log_json(0)["last"].get<int64_t>(); }
  Json request_log(int64_t since = 0) { return sb.market().log_json(since)["items"]; }
};

}  // namespace zf::testing
