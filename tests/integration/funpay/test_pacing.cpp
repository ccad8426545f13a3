// Pacing with the production constants: however many threads share a session, its request starts reach the
// marketplace at least MIN_GAP + j apart (0.6 s at least), and a request after a quiet spell goes at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <thread>

#include "base/clock.h"
#include "tests/integration/funpay/fixture.h"

namespace zf::funpay {
namespace {

using testing::SandboxTest;

// Small tolerance for the server's own timestamps (taken when it reads a request, not when the client sends it).
constexpr double SLACK = 0.01;

class PacingTest : public SandboxTest {
 protected:
  // Arrival times of the requests logged since the last call, in order.
  std::vector<double> arrivals() {
    std::vector<double> out;
    for (auto& e : log()) out.push_back(e["at"].get<double>());
    std::sort(out.begin(), out.end());
    return out;
  }

  // threads × per_thread requests on one session, all released at once.
  std::vector<double> hammer(FunPaySession& s, int threads, int per_thread) {
    log();
    std::barrier go(threads);
    std::vector<std::jthread> ts;
    for (int t = 0; t < threads; ++t)
      ts.emplace_back([&] {
        go.arrive_and_wait();
        for (int i = 0; i < per_thread; ++i) s.get("/");
      });
    ts.clear();
    return arrivals();
  }
};

TEST_F(PacingTest, TwoThreadsOnAFreshSessionTakeTurns) {
  auto s = session(SessionOptions{.base = base()});
  ASSERT_EQ(s->min_gap(), MIN_GAP);
  log();
  double t0 = wall_now();
  std::vector<double> at = hammer(*s, 2, 1);
  ASSERT_EQ(at.size(), 2u);
  EXPECT_LT(at[0] - t0, MIN_GAP) << "the first request must go at once";
  double gap = at[1] - at[0];
  EXPECT_GE(gap, MIN_GAP + JITTER.first - SLACK);
  EXPECT_LE(gap, MIN_GAP + JITTER.second + 0.25);
}

TEST_F(PacingTest, ManyThreadsNeverStartTooClose) {
  auto s = session(SessionOptions{.base = base()});
  for (auto [threads, per_thread] : {std::pair{2, 4}, std::pair{8, 1}}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    std::vector<double> at = hammer(*s, threads, per_thread);
    ASSERT_EQ(at.size(), size_t(threads * per_thread));
    for (size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], MIN_GAP + JITTER.first - SLACK) << i;
  }
  // A request after a quiet spell of 5 s goes at once.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  log();
  double t0 = wall_now();
  s->get("/");
  std::vector<double> at = arrivals();
  ASSERT_EQ(at.size(), 1u);
  EXPECT_LT(at[0] - t0, MIN_GAP);
}

}  // namespace
}  // namespace zf::funpay
