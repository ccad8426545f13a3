/*
 * Follows an error from crash::report, a failing thread or std::terminate to the JSON request that
 * arrives at a local hub server. The fixture installs three things the reporter draws on: a hub
 * client, a source of journal lines and a clock the test moves by hand. Reports leave on their own
 * threads, so the tests wait for pending sends before they read the server's requests. The
 * installed setup is shared by the whole process, so it has to be reset after a test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "base/version.h"
#include "base/text.h"
#include "base/threads.h"
#include "hub/hub_client.h"
#include "hub/crash.h"
#include "tests/unit/http_client/mini_server.h"

using zf::HubClient;
using zf::Json;
using zf::testing::MiniReply;
using zf::testing::MiniRequest;
using zf::testing::MiniServer;
namespace crash = zf::crash;
using namespace std::chrono_literals;

namespace {

// Time stands still until a test changes it, so the hourly limit can be tested without waiting.
// The value is atomic because a thread other than the test's may read it.
class FakeClock final : public zf::Clock {
 public:
  double now() const override { return t.load(); }
  std::atomic<double> t{1'800'000'000.0};
};

// Numbers the entries from 1, oldest first, so a test can see from the text which ones were kept.
std::vector<Json> journal_of(size_t count) {
  std::vector<Json> out;
  for (size_t i = 0; i < count; ++i)
    out.push_back(Json{{"seq", i + 1}, {"kind", "info"}, {"text", "запись " + std::to_string(i + 1)}});
  return out;
}

class Crash : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_server_ = std::make_unique<MiniServer>([](const MiniRequest&) {
      MiniReply r;
      r.body = R"({"ok":true})";
      return r;
    });
    hub_ = std::make_shared<HubClient>([] { return std::string("tok"); }, hub_server_->url(""));
    clock_ = std::make_shared<FakeClock>();
    // Hands over the newest n entries at most: with 100 entries and n = 40 the first 60 are
    // erased. The lambda captures the fixture, so it must not be called once the fixture is gone.
    crash::install(hub_, [this](size_t n) {
      auto all = journal_of(journal_size_);
      if (all.size() > n) all.erase(all.begin(), all.end() - long(n));
      return all;
    }, clock_);
  }
  // Waits first, so that reports still under way finish while the server and the journal source
  // exist, then drops the installed setup before the members are destroyed.
  void TearDown() override {
    crash::wait_sends(10s);
    crash::reset();
  }
  // Waits for the sends, then parses the bodies posted to the crash address. The result covers the
  // whole test so far, not just what came since the previous call.
  std::vector<Json> sent() {
    EXPECT_TRUE(crash::wait_sends(10s));
    std::vector<Json> out;
    for (auto& r : hub_server_->requests())
      if (r.target == "/api/v1/client/crash") out.push_back(Json::parse(r.body));
    return out;
  }

  std::unique_ptr<MiniServer> hub_server_;
  std::shared_ptr<HubClient> hub_;
  std::shared_ptr<FakeClock> clock_;
  size_t journal_size_ = 3;
};

}  // namespace

TEST_F(Crash, ReportCarriesWhereMessageJournalAndSystem) {
  crash::report("worker:Основной", std::runtime_error("всё сломалось"), "frame 1\nframe 2");
  auto reports = sent();
  ASSERT_EQ(reports.size(), 1u);
  const Json& r = reports[0];
  EXPECT_EQ(r["where"], "worker:Основной");
  // The message joins the type name of the exception and its text, so the kind of error is known
  // even when the text says little.
  EXPECT_EQ(r["message"], "std::runtime_error: всё сломалось");
  EXPECT_EQ(r["trace"], "frame 1\nframe 2");
  EXPECT_EQ(r["journal"], "info: запись 1\ninfo: запись 2\ninfo: запись 3");  // fewer than 40: all of them
  EXPECT_EQ(r["version"], zf::APP_VERSION);
#ifdef _WIN32
  EXPECT_EQ(r["os_version"].get<std::string>().rfind("Windows ", 0), 0u) << r["os_version"];
#else
  EXPECT_NE(r["os_version"].get<std::string>().find("Linux"), std::string::npos);
#endif
  EXPECT_EQ(hub_server_->last().header("Authorization"), "Bearer tok");
}

TEST_F(Crash, LongFieldsAreCutAndJournalKeepsTheNewest40) {
  journal_size_ = 100;
  std::string where(300, 'w');
  // The inputs exceed the limits: 300 against 200, over 5000 against 2000 and 25005 against 20000.
  // The trace keeps its end, which the last word marks. Length is counted in UTF-8 characters,
  // since a Cyrillic letter takes two bytes.
  crash::report(where, std::logic_error(std::string(5000, 'm')), std::string(25000, 't') + "конец");
  auto reports = sent();
  ASSERT_EQ(reports.size(), 1u);
  const Json& r = reports[0];
  EXPECT_EQ(r["where"].get<std::string>().size(), 200u);
  EXPECT_EQ(zf::utf8::length(r["message"].get<std::string>()), 2000u);
  std::string trace = r["trace"];
  EXPECT_EQ(zf::utf8::length(trace), 20000u);
  EXPECT_TRUE(trace.ends_with("конец"));
  std::string journal = r["journal"];
  // 100 entries less the newest 40 leaves 60 dropped, so the first line kept is number 61.
  EXPECT_TRUE(journal.starts_with("info: запись 61\n")) << journal.substr(0, 40);
  EXPECT_TRUE(journal.ends_with("info: запись 100"));
}

TEST_F(Crash, FivePerHourThenAgainAfterTheHour) {
  for (int i = 0; i < 6; ++i) {
    // The reports fall at 60, 120 and so on up to 360 seconds after the start. The first five use
    // up the hour's limit.
    clock_->t = clock_->t + 60;
    crash::report("main", std::runtime_error("boom " + std::to_string(i)));
  }
  // Each report leaves on its own thread, so they may arrive in any order.
  auto messages = [this] {
    std::multiset<std::string> out;
    for (auto& r : sent()) out.insert(r["message"].get<std::string>());
    return out;
  };
  std::multiset<std::string> want;
  for (int i = 0; i < 5; ++i) want.insert("std::runtime_error: boom " + std::to_string(i));  // the sixth only logged
  EXPECT_EQ(messages(), want);
  // Past an hour after the first report one slot is free again, and only one.
  clock_->t = clock_->t + 3600 - 5 * 60 + 1;
  crash::report("main", std::runtime_error("later"));
  crash::report("main", std::runtime_error("later 2"));
  want.insert("std::runtime_error: later");
  EXPECT_EQ(messages(), want);
}

TEST_F(Crash, WithoutHubOnlyLoggedAndNoSlotUsed) {
  crash::reset();
  // Six is one more than the hourly limit. Had these used up slots, the five reports after the hub
  // is installed would not all arrive.
  for (int i = 0; i < 6; ++i) crash::report("main", std::runtime_error("unsent"));
  crash::install(hub_, crash::JournalSource{}, clock_);
  for (int i = 0; i < 5; ++i) crash::report("main", std::runtime_error("sent"));
  auto reports = sent();
  ASSERT_EQ(reports.size(), 5u);
  for (auto& r : reports) EXPECT_EQ(r["message"], "std::runtime_error: sent");
  EXPECT_EQ(reports[0]["journal"], "");  // no journal: empty lines
}

TEST_F(Crash, UnreachableHubNeverReachesTheCaller) {
  // Both helpers fail at once: the hub's port is closed and the journal source throws. Neither
  // error may come out of report, which is called while another error is being handled.
  auto dead = std::make_shared<HubClient>([] { return std::string("tok"); },
                                          "http://127.0.0.1:" + std::to_string(zf::testing::closed_port()));
  crash::install(dead, crash::JournalSource([](size_t) -> std::vector<Json> { throw std::runtime_error("no journal"); }),
                 clock_);
  EXPECT_NO_THROW(crash::report("main", std::runtime_error("x")));
  EXPECT_NO_THROW(crash::report("main", std::exception_ptr{}));  // no error: nothing at all
  EXPECT_TRUE(crash::wait_sends(10s));
}

TEST_F(Crash, ThreadErrorsAreReportedButOrderlyExitIsNot) {
  // The temporary thread is joined before the next statement, so its report has already been made
  // when sent() starts to wait.
  zf::spawn_thread("zf-test", [] { throw std::out_of_range("bad index"); }).join();
  zf::spawn_thread("zf-quiet", [] { throw zf::ThreadExit(); }).join();
  zf::spawn_thread("zf-stopped", [](std::stop_token st) {
    while (!st.stop_requested()) std::this_thread::sleep_for(1ms);
  });  // the jthread's destructor stops and joins it
  std::string seen_name;
  // The join also makes the name written by the thread visible here, so the plain string needs no
  // lock.
  zf::spawn_thread("zf-named", [&] { seen_name = zf::current_thread_name(); }).join();
  EXPECT_EQ(seen_name, "zf-named");
  auto reports = sent();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["where"], "thread:zf-test");
  EXPECT_EQ(reports[0]["message"], "std::out_of_range: bad index");
  // The test passed no trace for this error, so the text must have been filled in by the reporting
  // side.
  EXPECT_FALSE(reports[0]["trace"].get<std::string>().empty());
}

// An error that ends the main thread is reported (and sent before the process dies), then the previous handler
// runs as before. The hub here prints what it receives, so the dying process's output shows the report.
TEST(CrashDeathTest, MainThreadErrorIsSentBeforeTheProcessEnds) {
  // In this style the child process runs the test program anew instead of continuing from a bare
  // fork, which could inherit locks held by threads that do not exist in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        MiniServer printer([](const MiniRequest& q) {
          // Written to stderr because that is the output a death test matches against its pattern.
          std::fprintf(stderr, "HUB GOT %s %s\n", q.target.c_str(), q.body.c_str());
          MiniReply r;
          r.body = "{}";
          return r;
        });
        auto hub = std::make_shared<HubClient>([] { return std::string("tok"); }, printer.url(""));
        crash::install(hub, crash::JournalSource{});
        try {
          throw std::runtime_error("fatal in main");
        } catch (...) {
          // Called inside the catch block, so the exception is still the current one and a
          // terminate handler can read its type and text.
          std::terminate();
        }
      },
      "HUB GOT /api/v1/client/crash .*\"where\":\"main\",\"message\":\"std::runtime_error: fatal in main\"");
}
