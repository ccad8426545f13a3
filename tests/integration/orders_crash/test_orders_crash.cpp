// Stock delivery is exactly-once when the program is killed at any instant. A child process runs the engine over a
// data folder while the marketplace, hosted here, takes payments at random moments; the child is killed with SIGKILL
// at random instants and started again until every order is handled. Then every line that left the stock must be in
// exactly one order's chat, no chat may hold two different lines, and the issue records must say what the chats got.
//
// ZF_CRASH_TRIALS sets the number of trials (default 100); ZF_CRASH_SEED the first trial's seed (default random: a
// seed fixes a trial's payment moments and kill gaps, not the engine's timing); ZF_CRASH_KEEP_GOING=1 runs on past a
// failed trial, to see how often one fails.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "../api/proc.h"
#include "base/files.h"
#include "base/json.h"
#include "platform/secret.h"
#include "sandbox/sandbox.h"
#include "store/secrets.h"
#include "store/state.h"
#include "store/store.h"

namespace zf::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int LINES = 60;
constexpr int ORDERS = 50;
constexpr double PAY_SPAN = 2.0;  // seconds over which the orders are paid
constexpr int KILL_MIN_MS = 30, KILL_MAX_MS = 300;
constexpr double KILL_WIDEN_MAX = 20;  // the gap's upper bound grows at most to 20 × KILL_MAX_MS
constexpr double TRIAL_LIMIT = 120;    // seconds before a trial counts as stuck

uint64_t env_number(const char* name, uint64_t def) {
  const char* v = std::getenv(name);
  if (!v || !*v) return def;
  try {
    return std::stoull(v);
  } catch (...) {
    return def;
  }
}

std::optional<Json> read_json(const fs::path& p) {
  auto text = files::read(p);
  if (!text) return std::nullopt;
  return json::parse(*text);
}

std::string tail(const fs::path& p, size_t n = 4000) {
  auto text = files::read(p).value_or("");
  return text.size() > n ? "…" + text.substr(text.size() - n) : text;
}

std::string hex(uint64_t v, int width) {
  static const char* D = "0123456789ABCDEF";
  std::string s(width, '0');
  for (int i = width - 1; i >= 0; --i, v >>= 4) s[i] = D[v & 15];
  return s;
}

std::string joined(const std::set<std::string>& s) {
  std::string out;
  for (auto& x : s) out += (out.empty() ? "" : ", ") + x;
  return out.empty() ? "nothing" : out;
}

// A trial's data folder, on tmpfs where there is one: a SIGKILL loses nothing the page cache holds, so the speed of
// fsync is not what this test looks at, and on a disk it would take most of a trial's time. Secrets are sealed under a
// key file inside it, where the child finds it too.
struct DataDir {
  fs::path path;
  explicit DataDir(uint64_t seed) {
    std::error_code ec;
    fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    path = base / ("zf-orders-crash-" + std::to_string(::getpid()) + "-" + std::to_string(seed));
    fs::remove_all(path, ec);
    fs::create_directories(path);
    secrets::set_box(platform::make_secret_box(path / "keys" / "master.key", false));
  }
  ~DataDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path operator/(const std::string& name) const { return path / name; }
};

struct Paid {
  std::string id, node;
};

struct Totals {
  int trials = 0, kills = 0, repeats = 0;
};

// One trial: its own marketplace, data folder and random choices.
class Trial {
 public:
  explicit Trial(uint64_t seed) : seed_(seed), rng_(seed), parts_(_parts()), dir_(seed) {}

  bool failed() const { return _parts() > parts_; }

  void run() {
    ASSERT_NO_FATAL_FAILURE(_setup());
    _start_payments();
    ASSERT_NO_FATAL_FAILURE(_kill_until_handled());
    ASSERT_NO_FATAL_FAILURE(_check());
  }
  int kills() const { return kills_; }
  int repeats() const { return repeats_; }

  ~Trial() {
    if (payer_.joinable()) {
      payer_.request_stop();
      payer_.join();
    }
    if (failed()) {
      // Kept for a look at the files and the child's log; the temporary folder goes away with the trial.
      fs::path keep = fs::temp_directory_path() / ("zf-orders-crash-" + std::to_string(seed_));
      std::error_code ec;
      fs::remove_all(keep, ec);
      fs::copy(dir_.path, keep, fs::copy_options::recursive, ec);
      std::cerr << "seed " << seed_ << ": data folder kept in " << keep << "\n";
    }
  }

 private:
  void _setup() {
    sb_.start();
    auto& m = sb_.market();
    Json game = m.add_game({{"name", "Steam"}});
    Json cat = m.add_category({{"game_id", game["id"]}, {"title", "Ключи Steam"}});
    Json seller = m.add_account({{"name", "seller_" + hex(seed_, 6)}});
    uid_ = seller["user_id"].get<int64_t>();
    Json lot = m.add_lot(
        {{"seller", uid_}, {"node_id", cat["node_id"]}, {"title", "Ключ Steam — случайная игра"}, {"price", 100}});
    offer_ = lot["offer_id"].get<std::string>();

    // Lines of one length, so that none is a part of another.
    for (int i = 0; i < LINES; ++i) lines_.push_back("ZK-" + hex(seed_, 8) + "-" + hex(i, 2) + "-" + hex(rng_(), 10));
    original_ = std::set<std::string>(lines_.begin(), lines_.end());
    ASSERT_EQ(original_.size(), static_cast<size_t>(LINES));

    Store store(dir_ / "config.json");
    aid_ = store.add_account("Main", seller["golden_key"].get<std::string>())["id"];
    Json stock = Json::array();
    for (auto& l : lines_) stock.push_back(l);
    pid_ = store.save_local_product(
        {{"kind", "stock"}, {"title", "Ключи"}, {"text", "Спасибо за покупку! Ваш ключ:"}, {"stock", stock}})["id"];
    Json mapping = {{"pattern", "Ключ Steam"}, {"product_slug", "local:" + pid_}, {"auto", true}};
    store.set("mappings", Json::array({mapping}));
    // Known orders before the start: none, so the one-time history snapshot is not needed.
    State state(dir_ / "state.json");
    state.set("baseline:" + aid_, 1.0);
  }

  // Pays the orders from another thread at random moments, each by a buyer of its own.
  void _start_payments() {
    std::vector<double> at(ORDERS);
    std::uniform_real_distribution<double> when(0, PAY_SPAN);
    for (auto& t : at) t = when(rng_);
    std::sort(at.begin(), at.end());
    payer_ = std::jthread([this, at](std::stop_token st) {
      auto t0 = Clock::now();
      std::mutex mu;
      std::condition_variable_any cv;
      for (int i = 0; i < ORDERS; ++i) {
        auto due = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(at[i]));
        {
          std::unique_lock lk(mu);
          cv.wait_until(lk, st, due, [] { return false; });
        }
        if (st.stop_requested()) return;
        try {
          Json o = sb_.market().pay_order(
              {{"seller", uid_}, {"buyer", "buyer_" + std::to_string(i)}, {"offer_id", offer_}, {"amount", 1}});
          std::lock_guard lk(paid_mu_);
          paid_.push_back({o["id"].get<std::string>(), o["node"].get<std::string>()});
        } catch (const std::exception& e) {
          std::lock_guard lk(paid_mu_);
          pay_error_ = e.what();
          return;
        }
      }
    });
  }

  // Failures recorded so far in the running test.
  static int _parts() { return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count(); }

  std::vector<Paid> _paid() {
    std::lock_guard lk(paid_mu_);
    return paid_;
  }

  // Stock lines in the seller's messages of each order's chat, one entry per message that carried the line.
  std::map<std::string, std::vector<std::string>> _chat_lines(const std::vector<Paid>& paid) {
    std::map<std::string, std::vector<std::string>> out;
    auto l = sb_.market().lock();
    for (auto& p : paid) {
      auto& got = out[p.id];
      auto* c = sb_.market().chat(p.node);
      if (!c) continue;
      for (auto& msg : c->messages) {
        if (msg.author != uid_) continue;
        for (auto& line : lines_)
          if (msg.text.find(line) != std::string::npos) got.push_back(line);
      }
    }
    return out;
  }

  static std::map<std::string, Json> _pending(const Json& state) {
    std::map<std::string, Json> out;
    auto it = state.find("pending");
    if (it == state.end() || !it->is_array()) return out;
    for (auto& item : *it) out[json::str(item.value("order", Json::object()), "id")] = item;
    return out;
  }

  // Paid orders not handled yet: no stock line in their chat and not waiting in the pending list.
  std::set<std::string> _open(const std::vector<Paid>& paid, const Json& state) {
    auto chats = _chat_lines(paid);
    auto pending = _pending(state);
    std::set<std::string> open;
    for (auto& p : paid)
      if (chats[p.id].empty() && !pending.count(p.id)) open.insert(p.id);
    return open;
  }

  bool _done() {
    auto paid = _paid();
    if (paid.size() < ORDERS) return false;
    auto state = read_json(dir_ / "state.json");
    return state && state->is_object() && _open(paid, *state).empty();
  }

  void _kill_until_handled() {
    fs::path log = dir_ / "child.log";
    auto started = Clock::now();
    // A run killed before it catches up leaves orders for the next one; each kill that leaves an order open that was
    // already open when the run started widens the gap, so the engine always gets through in the end.
    double widen = 1;
    for (;;) {
      std::set<std::string> open_before;
      if (auto state = read_json(dir_ / "state.json"); state && state->is_object()) open_before = _open(_paid(), *state);
      int ms = std::uniform_int_distribution<int>(KILL_MIN_MS, static_cast<int>(KILL_MAX_MS * widen))(rng_);
      {
        Proc child({ZF_CRASH_CHILD, dir_.path.string(), sb_.base()}, log);
        ASSERT_GT(child.pid(), 0) << "the child did not start";
        // Killed at the chosen instant, or as soon as the last order is handled (no later run would do more).
        auto until = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < until && !_done())
          std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(20)));
        child.signal(SIGKILL);
        auto code = child.wait_exit(30);
        ASSERT_TRUE(code.has_value()) << "a killed child did not end";
        ASSERT_EQ(*code, -SIGKILL) << "the child ended by itself (kill " << kills_ + 1 << "):\n" << tail(log);
      }
      ++kills_;
      auto config = read_json(dir_ / "config.json");
      ASSERT_TRUE(config && config->is_object()) << "config.json after kill " << kills_ << ":\n"
                                                 << files::read(dir_ / "config.json").value_or("(missing)");
      auto state = read_json(dir_ / "state.json");
      ASSERT_TRUE(state && state->is_object()) << "state.json after kill " << kills_ << ":\n"
                                               << files::read(dir_ / "state.json").value_or("(missing)");
      {
        std::lock_guard lk(paid_mu_);
        ASSERT_TRUE(pay_error_.empty()) << "the marketplace refused a payment: " << pay_error_;
      }
      auto paid = _paid();
      auto open = _open(paid, *state);
      if (paid.size() == ORDERS && open.empty()) return;
      bool caught_up = std::none_of(open_before.begin(), open_before.end(), [&](auto& id) { return open.count(id); });
      widen = caught_up ? 1 : std::min(widen * 2, KILL_WIDEN_MAX);
      double spent = std::chrono::duration<double>(Clock::now() - started).count();
      ASSERT_LT(spent, TRIAL_LIMIT) << "after " << kills_ << " kills, " << paid.size()
                                    << " orders paid, unhandled: " << joined(open) << "\nchild log:\n"
                                    << tail(log);
    }
  }

  void _check() {
    auto config = read_json(dir_ / "config.json");
    auto state = read_json(dir_ / "state.json");
    ASSERT_TRUE(config && state);
    Json product;
    for (auto& p : config->value("products_local", Json::array()))
      if (json::str(p, "id") == pid_) product = p;
    ASSERT_TRUE(product.is_object()) << "the product is gone from config.json";

    std::set<std::string> left;
    for (auto& l : product.value("stock", Json::array())) {
      ASSERT_TRUE(l.is_string()) << l.dump();
      std::string s = l.get<std::string>();
      EXPECT_TRUE(original_.count(s)) << "a line that never was in the stock: " << s;
      EXPECT_TRUE(left.insert(s).second) << "a line twice in the stock: " << s;
    }

    auto paid = _paid();
    auto chats = _chat_lines(paid);
    auto pending = _pending(*state);
    Json issued = state->value("stock_issued", Json::object());
    ASSERT_TRUE(issued.is_object()) << issued.dump();
    std::set<std::string> nodes;
    for (auto& p : paid) nodes.insert(p.node);
    ASSERT_EQ(nodes.size(), paid.size()) << "two orders share a chat: the test's buyers are not distinct";

    std::map<std::string, std::string> owner;  // line → the order it went to
    std::set<std::string> ids;
    for (auto& p : paid) {
      ids.insert(p.id);
      std::set<std::string> got(chats[p.id].begin(), chats[p.id].end());
      repeats_ += static_cast<int>(chats[p.id].size() - got.size());
      // A message that never reached the chat waits in the pending list with its text, to be sent by hand.
      if (auto it = pending.find(p.id); it != pending.end())
        for (auto& line : lines_)
          if (json::str(it->second, "text").find(line) != std::string::npos) got.insert(line);
      EXPECT_LE(got.size(), 1u) << "order " << p.id << " got different lines: " << joined(got);
      for (auto& line : got) {
        auto [o, fresh] = owner.emplace(line, p.id);
        EXPECT_TRUE(fresh) << "line " << line << " went to orders " << o->second << " and " << p.id;
        EXPECT_FALSE(left.count(line)) << "line " << line << " went to order " << p.id << " and is still in stock";
      }
      auto rec = issued.find(pid_ + ":" + p.id);
      if (got.empty()) {
        EXPECT_TRUE(rec == issued.end()) << "order " << p.id << " has issued lines " << rec->dump()
                                         << " but none reached its chat";
        continue;
      }
      if (rec == issued.end() || !rec->is_string()) {
        ADD_FAILURE() << "order " << p.id << " got " << joined(got) << " with no issue record";
        continue;
      }
      std::set<std::string> recorded;
      std::string text = rec->get<std::string>();
      for (size_t b = 0; b <= text.size();) {
        size_t e = std::min(text.find('\n', b), text.size());
        recorded.insert(text.substr(b, e - b));
        b = e + 1;
      }
      EXPECT_EQ(recorded, got) << "order " << p.id << ": the issue record and the chat disagree";
    }
    for (auto& [key, _] : issued.items())
      EXPECT_TRUE(key.starts_with(pid_ + ":") && ids.count(key.substr(pid_.size() + 1)))
          << "an issue record for no paid order: " << key;
    for (auto& line : original_)
      EXPECT_TRUE(owner.count(line) || left.count(line)) << "line " << line << " left the stock and reached nobody";
    Json taking = state->value("stock_taking", Json::object());
    EXPECT_TRUE(!taking.is_object() || taking.empty()) << "issues left half-done: " << taking.dump();
  }

  const uint64_t seed_;
  std::mt19937_64 rng_;
  const int parts_;
  DataDir dir_;
  sandbox::Sandbox sb_;
  int64_t uid_ = 0;
  std::string offer_, pid_, aid_;
  std::vector<std::string> lines_;
  std::set<std::string> original_;
  std::mutex paid_mu_;
  std::vector<Paid> paid_;
  std::string pay_error_;
  int kills_ = 0, repeats_ = 0;
  std::jthread payer_;  // last: stopped before anything it touches goes away
};

TEST(OrdersCrash, StockLinesGoOutExactlyOnceAcrossKills) {
  uint64_t trials = env_number("ZF_CRASH_TRIALS", 100);
  uint64_t first = env_number("ZF_CRASH_SEED", std::random_device{}());
  bool keep_going = env_number("ZF_CRASH_KEEP_GOING", 0) != 0;
  std::cout << "seeds " << first << ".." << first + trials - 1 << "\n";
  Totals totals;
  std::vector<uint64_t> failed;
  auto t0 = Clock::now();
  for (uint64_t i = 0; i < trials; ++i) {
    uint64_t seed = first + i;
    SCOPED_TRACE("seed " + std::to_string(seed) + " (its choices again: ZF_CRASH_SEED=" + std::to_string(seed) +
                 " ZF_CRASH_TRIALS=1)");
    Trial trial(seed);
    trial.run();
    ++totals.trials;
    totals.kills += trial.kills();
    totals.repeats += trial.repeats();
    if (!trial.failed()) continue;
    failed.push_back(seed);
    if (!keep_going) break;
  }
  std::cout << totals.trials << " trials, " << totals.kills << " kills, " << totals.repeats
            << " repeated deliveries of a line to its own order, "
            << std::chrono::duration<double>(Clock::now() - t0).count() << " s\n";
  // The seen orders are written after each routed order: a kill repeats at most the delivery in flight.
  EXPECT_LE(totals.repeats, totals.kills);
  if (!failed.empty()) {
    std::cout << failed.size() << " failed, seeds:";
    for (auto s : failed) std::cout << " " << s;
    std::cout << "\n";
  }
}

}  // namespace
}  // namespace zf::testing
