// A writer killed at any instant leaves config.json and state.json whole: the old content or the new.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "base/files.h"
#include "store/state.h"
#include "store/store.h"
#include "tmpdir.h"

using namespace zf;

namespace {

// The payload repeats the counter so a torn or mixed file shows as a mismatch.
Json payload(int n) {
  Json lines = Json::array();
  for (int i = 0; i < 300; ++i) lines.push_back("line-" + std::to_string(n) + "-" + std::to_string(i));
  return {{"n", n}, {"lines", lines}};
}

int check(const std::filesystem::path& file, const char* key) {
  auto text = files::read(file);
  if (!text) return -1;  // never written yet
  auto j = json::parse(*text);
  EXPECT_TRUE(j && j->is_object()) << file;
  if (!j || !j->is_object() || !j->contains(key)) return -1;
  const Json& v = (*j)[key];
  int n = v["n"].get<int>();
  EXPECT_EQ(v, payload(n)) << file;
  return n;
}

}  // namespace

TEST(CrashSafety, KilledWriterNeverLeavesATornFile) {
  TmpDir dir;
  std::mt19937 rng(12345);
  int last_cfg = -1, last_state = -1;
  // On a loaded machine a short window may end before the first write: widen it while nothing moves.
  int extra_us = 0;
  for (int round = 0; round < 200; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Store store(dir / "config.json");
      State state(dir / "state.json");
      for (int n = std::max(last_cfg, last_state) + 1;; ++n) {
        store.set("probe", payload(n));
        state.set("probe", payload(n));
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(1000, 40000)(rng) + extra_us));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    int cfg = check(dir / "config.json", "probe");
    int st = check(dir / "state.json", "probe");
    // Content only moves forward: the previous or a newer complete version.
    EXPECT_GE(cfg, last_cfg);
    EXPECT_GE(st, last_state);
    extra_us = cfg == last_cfg ? std::min(extra_us * 2 + 10000, 2000000) : extra_us / 2;
    last_cfg = cfg;
    last_state = st;
    if (HasFailure()) break;
  }
  EXPECT_GT(last_cfg, 0);
}
