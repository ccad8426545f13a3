// The local API over real HTTP on loopback: a sandbox marketplace with the demo shop and the hub simulation, fresh
// stores, a Combine whose clock runs fast, and a LocalApp served on a free port. Hooks record what the API asked of
// the shell.
#pragma once
// First: Winsock must come before anything that may bring in windows.h.
#include "tests/support/sockets.h"

#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "api/app.h"
#include "base/http/client.h"
#include "base/log.h"
#include "base/text.h"
#include "base/http/server.h"
#include "engine/combine.h"
#include "engine/worker.h"
#include "hub/hub_client.h"
#include "sandbox/hub_sim.h"
#include "sandbox/sandbox.h"
#include "store/journal.h"
#include "store/state.h"
#include "store/store.h"
#include "tests/unit/store/tmpdir.h"
#include "tests/integration/engine/fast.h"

namespace zf::testing {

// The lines one logger writes while this lives, as "<level> <logger>: <message>".
class LogLines {
 public:
  explicit LogLines(const std::string& logger)
      : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)), logger_(log::get(logger)) {
    // "\n" after each line on every system (Windows' own line end is "\r\n").
    sink_->set_formatter(
        std::make_unique<spdlog::pattern_formatter>("%l %n: %v", spdlog::pattern_time_type::local, "\n"));
    logger_->sinks().push_back(sink_);
  }
  ~LogLines() { std::erase(logger_->sinks(), sink_); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;
  std::string text() {
    sink_->flush();
    return out_.str();
  }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> logger_;
};

struct Answer {
  int status = 0;
  Json body;
  http::ClientResponse raw;
};

struct ApiFixture : ::testing::Test {
  TmpDir dir;
  sandbox::HubSim hub_sim;
  sandbox::Sandbox sb;
  Json seller;
  int64_t uid = 0;
  std::unique_ptr<Store> store;
  std::unique_ptr<Journal> journal;
  std::unique_ptr<State> state;
  std::unique_ptr<HubClient> hub;
  std::unique_ptr<Combine> combine;
  std::unique_ptr<LocalApp> app;
  std::unique_ptr<http::Server> server;
  std::unique_ptr<http::Client> client;
  std::string aid;  // the demo seller's account, not started

  std::atomic<int> shows{0}, quits{0};
  std::mutex auto_mu;
  std::vector<bool> autostart_calls;
  std::function<bool(bool)> autostart_impl;  // what set_autostart does; records the call first

  // Override to change the hooks before the app is built.
  virtual void adjust(LocalApp::Hooks&) {}
  // Override for another clock or timing of the engine.
  virtual EngineOptions engine_options() { return fast_options(); }

  void SetUp() override {
    ::setenv("ZF_DATA_DIR", dir.path.string().c_str(), 1);
    sb.mount([this](http::Router& r) { hub_sim.mount(r); });
    sb.start();
    seller = sandbox::seed_demo(sb.market());
    uid = seller["user_id"].get<int64_t>();
    store = std::make_unique<Store>(dir / "config.json");
    journal = std::make_unique<Journal>(dir / "journal.jsonl");
    state = std::make_unique<State>(dir / "state.json");
    store->set("session_token", sandbox::HubSim::DEFAULT_TOKEN);
    http::ClientOptions ho;
    ho.timeout = 5;
    Store* s = store.get();
    hub = std::make_unique<HubClient>(
        [s] {
          Json t = s->get("session_token");
          return t.is_string() ? t.get<std::string>() : std::string();
        },
        sb.base(), ho);
    combine = std::make_unique<Combine>(*store, hub.get(), *journal, *state, Notifier{}, sb.base(), engine_options());
    aid = store->add_account("Main", seller["golden_key"].get<std::string>())["id"];

    LocalApp::Hooks hooks;
    hooks.on_show = [this] { ++shows; };
    hooks.on_quit = [this] { ++quits; };
    hooks.set_autostart = [this](bool on) {
      {
        std::lock_guard lk(auto_mu);
        autostart_calls.push_back(on);
      }
      return autostart_impl ? autostart_impl(on) : true;
    };
    adjust(hooks);
    app = std::make_unique<LocalApp>(*combine, std::move(hooks));
    server = std::make_unique<http::Server>(app->router());
    server->start();
    http::ClientOptions co;
    co.timeout = 40;
    client = std::make_unique<http::Client>(co);
  }
  void TearDown() override {
    server.reset();
    app.reset();
    combine.reset();
    sb.stop();
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(server->port()); }
  std::string url(const std::string& path) const { return "http://" + host() + path; }

  // Sends these bytes on a fresh connection and reads what the server answers until it closes the connection (or
  // 10 s of silence).
  std::string raw(const std::string& bytes) {
    sock_fd fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(server->port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sock_recv_timeout(fd, 10);
    std::string out;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      sock_send(fd, bytes.data(), bytes.size());
      char buf[4096];
      for (long n; (n = sock_recv(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    }
    sock_close(fd);
    return out;
  }
  const std::string& token() const { return app->token(); }

  // A request; token: nullopt sends none.
  Answer call(const std::string& method, const std::string& path, const std::optional<std::string>& body = std::nullopt,
              std::optional<std::string> tok = std::string("<token>")) {
    http::ClientRequest req;
    req.method = method;
    req.url = url(path);
    if (tok) req.headers.push_back({"X-ZF-Token", *tok == "<token>" ? token() : *tok});
    if (body) {
      req.body = *body;
      req.headers.push_back({"Content-Type", "application/json"});
    }
    Answer a;
    a.raw = client->send(req);
    a.status = a.raw.status;
    a.body = json::parse(a.raw.body).value_or(Json());
    return a;
  }
  Answer get(const std::string& path) { return call("GET", path); }
  Answer post(const std::string& path, const Json& body = Json::object()) { return call("POST", path, json::dump(body)); }
  Answer del(const std::string& path) { return call("DELETE", path); }

  std::shared_ptr<AccountWorker> running_worker(const std::string& id) { return combine->worker(id); }
  std::string worker_status(const std::string& id) {
    auto w = combine->worker(id);
    return w ? w->status() : "";
  }
};

}  // namespace zf::testing
