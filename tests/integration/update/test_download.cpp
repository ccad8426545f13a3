// The archive download: size bounds, resumption, restarts, broken and stalled transfers, cancelling.
#include "tests/integration/update/update_fixture.h"

using namespace zf;
using namespace zf::testing;
using Fault = sandbox::HubSim::ArchiveFault;

namespace {

// Every test gets its own hub simulator and folders from the fixture, but tests that loop over
// cases share them between cases. So each case clears the events, empties the work folder and
// counts requests from the size the range list had before.
struct DownloadTest : UpdateFixture {};

// Matches a whole text, not a part of one. It serves where other status texts may come before or
// after the expected one.
bool has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

}  // namespace

TEST_F(DownloadTest, StatedSizesOutOfBoundsAreRefusedBeforeAnyData) {
  struct Case {
    const char* name;
    // With 0 no part file is written, so the request asks for the whole file and the hub answers
    // 200.
    uint64_t part;  // bytes already downloaded (a 206 then states the total)
    int64_t stated;
    const char* text;
  } cases[] = {
      {"200 states 4 MiB", 0, 4 * MiB, "Размер файла подозрительный (4.0 МБ)"},
      {"200 states 500 MiB", 0, 500 * MiB, "Размер файла подозрительный (500.0 МБ)"},
      {"206 states 500 MiB", 1 * MiB, 500 * MiB, "Размер файла подозрительный (500.0 МБ)"},
  };
  // The real archive is 6 MiB, a size the downloader accepts in the other tests, so only the
  // stated total can cause the refusal.
  hub_sim.set_archive(ids::random_bytes(6 * MiB), "2.2.0");
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    fs::remove_all(work());
    std::string part(c.part, 'p');
    if (c.part) write_file(work() / "update.zip.part", part);
    // The hub's list of ranges grows across the cases, so the check below is relative to this
    // count.
    size_t before = hub_sim.archive_ranges().size();
    Fault f;
    f.stated_total = c.stated;
    hub_sim.push_archive_fault(f);

    auto u = make_updater(fast_options());
    EXPECT_FALSE(u->download(archive_url()));
    EXPECT_EQ(texts("failed"), std::vector<std::string>{c.text});
    EXPECT_TRUE(texts("progress").empty());
    EXPECT_EQ(hub_sim.archive_ranges().size(), before + 1);  // no second attempt
    // A refusal must not cost the user the bytes already there: the old part stays byte for byte,
    // and without one no empty file is left.
    if (c.part) EXPECT_EQ(read_file(u->part_file()), part);
    else EXPECT_FALSE(fs::exists(u->part_file()));
    EXPECT_FALSE(fs::exists(u->zip_file()));
  }
}

TEST_F(DownloadTest, PartFileResumesOn206AndStartsOverOn200) {
  // With 10 MiB present the request starts at offset 10485760. A 206 then brings the last 2 MiB,
  // while a 200 brings all 12 MiB.
  std::string archive = ids::random_bytes(12 * MiB);
  hub_sim.set_archive(archive, "2.2.0");
  struct Case {
    const char* name;
    bool server_ignores_range;
    std::string part;  // what lies in the part file before
  } cases[] = {
      {"206 resumes", false, archive.substr(0, 10 * MiB)},
      // The part file is not a prefix of this archive: appending to it would be caught by the digest, starting over
      // gives the right file.
      {"200 starts over", true, std::string(10 * MiB, 'x')},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    fs::remove_all(work());
    write_file(work() / "update.zip.part", c.part);
    // This setting stays on until it is changed, unlike a pushed fault, which is used up by one
    // request.
    hub_sim.set_ignore_range(c.server_ignores_range);
    size_t before = hub_sim.archive_ranges().size();

    auto u = make_updater(fast_options());
    ASSERT_TRUE(u->download(archive_url())) << ::testing::PrintToString(texts("failed"));
    auto ranges = hub_sim.archive_ranges();
    ASSERT_EQ(ranges.size(), before + 1);
    EXPECT_EQ(ranges.back(), "bytes=10485760-");
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two binary strings of 12 MiB.
    EXPECT_TRUE(read_file(u->zip_file()) == archive);
    EXPECT_FALSE(fs::exists(u->part_file()));
    auto progress = texts("progress");
    ASSERT_FALSE(progress.empty());
    EXPECT_TRUE(progress.front().starts_with("Скачиваю ")) << progress.front();
    // The total is the size of the whole file in both cases, not the 2 MiB that a 206 still has to
    // send.
    EXPECT_TRUE(progress.front().ends_with(" из 12.0 МБ")) << progress.front();
  }
  hub_sim.set_ignore_range(false);
}

TEST_F(DownloadTest, BrokenStalledAndRefusedTransfersAreRetried) {
  std::string archive = ids::random_bytes(6 * MiB);
  hub_sim.set_archive(archive, "2.2.0");
  Fault cut, stall, unavailable, short_of_total;
  // 3 MiB is 3145728 bytes, the offset the next request must ask for and the "3.0 МБ" in the
  // status text.
  cut.cut_after = 3 * MiB;
  short_of_total.stated_total = 7 * MiB;
  // The delay must stay longer than the net timeout of 1 s set in the loop, or the answer would
  // arrive and nothing would be retried.
  stall.delay_ms = 3000;
  unavailable.status = 503;
  struct Case {
    const char* name;
    std::string part;
    std::vector<Fault> faults;
    // An empty string stands for a request without the header, that is, a download from the first
    // byte.
    std::vector<std::string> ranges;  // the Range header of each request
    std::string status;               // a status text that must have been shown
    // Seconds paused before the retries. Starting over after a 416 adds no pause, so a case can
    // have more retries than waits: the short 206 makes three requests with one wait.
    std::vector<double> waits;
  } cases[] = {
      {"broken mid-body resumes where it broke", "", {cut}, {"", "bytes=3145728-"},
       "Связь прервалась, продолжаю с 3.0 МБ…", {1}},
      {"stalled answer times out and is retried", "", {stall}, {"", ""}, "Связь прервалась, продолжаю с 0.0 МБ…", {1}},
      {"503 twice, then the file", "", {unavailable, unavailable}, {"", "", ""}, "Связь прервалась, продолжаю с 0.0 МБ…",
       {1, 2}},
      // The 206 ends before the total it stated: one more attempt after 1 s, which the server refuses with 416.
      {"short 206 tops up, then 416 starts over", archive.substr(0, 1 * MiB), {short_of_total},
       {"bytes=1048576-", "bytes=6291456-", ""}, "Докачиваю: 6.0 МБ из 7.0 МБ…", {1}},
      {"416 for a part longer than the file starts over at once", std::string(7 * MiB, 'x'), {},
       {"bytes=7340032-", ""}, "Начинаю скачивание заново…", {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    waits.clear();
    fs::remove_all(work());
    if (!c.part.empty()) write_file(work() / "update.zip.part", c.part);
    // Each request takes one fault in the order pushed; when none is left the hub serves the
    // archive normally.
    for (auto& f : c.faults) hub_sim.push_archive_fault(f);
    size_t before = hub_sim.archive_ranges().size();

    auto o = fast_options();
    o.net_timeout = 1;
    auto u = make_updater(o);
    ASSERT_TRUE(u->download(archive_url())) << ::testing::PrintToString(texts("failed"));
    auto ranges = hub_sim.archive_ranges();
    // Only the requests of this case are compared, in order, so an extra or missing attempt fails
    // too.
    EXPECT_EQ(std::vector<std::string>(ranges.begin() + long(before), ranges.end()), c.ranges);
    EXPECT_TRUE(has(texts("status"), c.status)) << ::testing::PrintToString(texts("status"));
    EXPECT_EQ(waits, c.waits);
    EXPECT_TRUE(read_file(u->zip_file()) == archive);
  }
}

TEST_F(DownloadTest, SixFailedAttemptsGiveUpWithTheDoublingWaits) {
  hub_sim.set_archive(ids::random_bytes(6 * MiB), "2.2.0");
  sandbox::HubSim::ArchiveFault unavailable;
  unavailable.status = 503;
  // Exactly as many faults as allowed attempts: a seventh request would get the good archive and
  // the download would succeed.
  for (int i = 0; i < 6; ++i) hub_sim.push_archive_fault(unavailable);
  auto u = make_updater(fast_options());
  EXPECT_FALSE(u->download(archive_url()));
  EXPECT_EQ(texts("failed"), std::vector<std::string>{"Не удалось скачать: HTTP 503"});
  // Six attempts have five pauses between them. They double from 1 to 8, and the fifth is held at
  // 10 instead of 16.
  EXPECT_EQ(waits, (std::vector<double>{1, 2, 4, 8, 10}));
  EXPECT_EQ(hub_sim.archive_ranges().size(), 6u);
}

TEST_F(DownloadTest, SmallFileRefusedAndCancelKeepsThePartFile) {
  // A whole file of 1 MiB is no update archive.
  hub_sim.set_archive(ids::random_bytes(1 * MiB), "2.2.0");
  // Here the hub states the true size, so the refusal comes from the file itself being too small,
  // not from a fault.
  auto small = make_updater(fast_options());
  EXPECT_FALSE(small->download(archive_url()));
  EXPECT_EQ(texts("failed"), std::vector<std::string>{"Размер файла подозрительный (1.0 МБ)"});

  // Cancelled at the first progress: the pieces written stay for the next run, no archive appears.
  std::string archive = ids::random_bytes(12 * MiB);
  hub_sim.set_archive(archive, "2.2.0");
  events.clear();
  fs::remove_all(work());
  // The callback needs the updater that is being built with it, so it goes through this pointer,
  // which must be set before the download starts.
  update::Updater* self = nullptr;
  auto u = std::make_unique<update::Updater>(
      "2.1.0", data_dir(), install_dir() / EXE,
      [&](const std::string& kind, const Json& data) {
        // Events are still passed to the fixture's recorder; without that the texts checked below
        // would be empty.
        recorder()(kind, data);
        if (kind == "progress") self->cancel();
      },
      fast_options());
  self = u.get();
  EXPECT_FALSE(u->download(archive_url()));
  EXPECT_EQ(texts("cancelled"), std::vector<std::string>{"Отменено"});
  EXPECT_TRUE(texts("failed").empty());
  ASSERT_TRUE(fs::exists(u->part_file()));
  auto kept = fs::file_size(u->part_file());
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, archive.size());
  // The kept bytes must be an exact prefix, because the next run takes the file's length as the
  // offset to continue from.
  EXPECT_EQ(read_file(u->part_file()), archive.substr(0, kept));
  EXPECT_FALSE(fs::exists(u->zip_file()));
}
