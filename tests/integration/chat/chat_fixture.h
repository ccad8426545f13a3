// The engine fixture plus the hub simulation on the same loopback server, and helpers that play the buyer and the
// seller in the sandbox's chats.
#pragma once
#include <atomic>

#include "../engine/fixture.h"
#include "engine/chat.h"
#include "hub/hub_client.h"
#include "sandbox/hub_sim.h"

namespace zf::testing {

struct ChatFixture : EngineFixture {
  sandbox::HubSim hub_sim;
  std::unique_ptr<HubClient> hub;
  std::atomic<int> windows{0};

  void SetUp() override {
    sb.mount([this](http::Router& r) { hub_sim.mount(r); });
    EngineFixture::SetUp();
    http::ClientOptions o;
    o.timeout = 5;
    hub = std::make_unique<HubClient>([] { return std::string(sandbox::HubSim::DEFAULT_TOKEN); }, sb.base(), o);
  }
  void TearDown() override {
    combine.reset();
    EngineFixture::TearDown();
  }

  // A Combine with the hub, started; returns once the worker runs.
  void start(EngineOptions o = fast_options()) {
    make_combine(std::move(o), hub.get());
    combine->set_show_window([this] { ++windows; });
    combine->start();
    ASSERT_TRUE(eventually([&] { return status() == "running"; })) << status();
  }
  AccountWorker& worker() { return *combine->worker(aid); }

  int64_t user(const std::string& name) {
    auto l = sb.market().lock();
    auto& m = sb.market();
    for (auto& [id, n] : m.users)
      if (n == name) return id;
    int64_t id = m.next_id++;
    m.users[id] = name;
    return id;
  }
  // The chat with a buyer (created empty when missing).
  std::string node_of(const std::string& buyer) {
    int64_t b = user(buyer);
    auto l = sb.market().lock();
    return sb.market().chat_between(uid, b).node;
  }
  // Buyer messages that appear at once, as one batch.
  std::string buyer_batch(const std::string& buyer, std::vector<std::string> texts) {
    int64_t b = user(buyer);
    auto l = sb.market().lock();
    auto& c = sb.market().chat_between(uid, b);
    for (auto& t : texts) sb.market().post(c, b, t);
    return c.node;
  }
  std::string buyer_says(const std::string& buyer, const std::string& text) {
    return buyer_batch(buyer, {text});
  }
  // The seller writing on the site by hand.
  void seller_says(const std::string& node, const std::string& text) {
    auto l = sb.market().lock();
    sb.market().post(*sb.market().chat(node), uid, text);
  }
  // The seller's messages in a chat, oldest first; pictures as "[img <id>]".
  std::vector<std::string> seller_texts(const std::string& node) {
    auto l = sb.market().lock();
    std::vector<std::string> out;
    if (auto* c = sb.market().chat(node))
      for (auto& m : c->messages)
        if (m.author == uid) out.push_back(m.image_id ? "[img " + std::to_string(m.image_id) + "]" : m.text);
    return out;
  }
  std::vector<double> seller_times(const std::string& node) {
    auto l = sb.market().lock();
    std::vector<double> out;
    if (auto* c = sb.market().chat(node))
      for (auto& m : c->messages)
        if (m.author == uid) out.push_back(m.at);
    return out;
  }
  // Completed polls of the account, counted by the runner requests that ask for the order counters.
  size_t polls() {
    size_t n = 0;
    for (auto& e : request_log())
      if (e["path"] == "/runner/" && json::str(e, "body").find("orders_counters") != std::string::npos) ++n;
    return n;
  }
  // Returns once two more polls have started: whatever the poll in progress was doing is over.
  void settle() {
    size_t n = polls();
    ASSERT_TRUE(eventually([&] { return polls() >= n + 2; }));
  }
  // Waits until the worker journalled the buyer's message ("<who>: <text>").
  void handled(const std::string& who_text) {
    ASSERT_TRUE(eventually([&] { return journal_with("msg", who_text) > 0; })) << who_text;
  }
  size_t events(const std::string& kind, const std::string& node) {
    std::lock_guard lk(remote->mu);
    return std::count_if(remote->events.begin(), remote->events.end(),
                         [&](auto& e) { return e.first == kind && json::str(e.second, "node") == node; });
  }
  void set(const std::string& key, Json value) { store->set(key, std::move(value)); }
};

inline const std::string HELLO_REPLY =
    "Здравствуйте! Я на связи — спрашивайте, отвечу быстро. Если уже оплатили, выдача идёт автоматически.";
inline const std::string WAIT_REPLY =
    "Обычно выдача занимает считаные минуты после оплаты. Если прошло больше — напишите здесь, проверю сразу.";

}  // namespace zf::testing
