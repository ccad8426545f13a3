/*
 * Checks what the journal and the state store keep across a restart, mostly by writing through one
 * object and opening a second one on the same file. The journal tests follow the sequence number:
 * it is restored from the loaded lines, goes on from there, and serves as the cursor for reading
 * newer entries. Damaged input is written to the file before the object is built, because loading
 * and compaction happen in the constructor. The state test also compares the file's exact text, so
 * key order matters there.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "base/files.h"
#include "store/journal.h"
#include "store/state.h"
#include "tmpdir.h"

using namespace zf;

TEST(Journal, SequenceSurvivesRestartAndBufferIsBounded) {
  TmpDir dir;
  auto file = dir / "journal.jsonl";
  {
    Journal j(file);
    for (int i = 0; i < 2500; ++i) j.add("info", "e" + std::to_string(i + 1));
  }
  Journal j(file);
  auto all = j.recent(2000);
  // Of the entries 1 to 2500 the newest 2000 are 501 to 2500, returned oldest first.
  ASSERT_EQ(all.size(), 2000u);
  EXPECT_EQ(all.front()["seq"], 501);
  EXPECT_EQ(all.back()["seq"], 2500);
  EXPECT_EQ(j.add("raise", "r", "acc", {{"node", "12"}})["seq"], 2501);
  // The second argument is exclusive: only entries with a higher seq are returned, and 2501 is the
  // last.
  EXPECT_TRUE(j.recent(10, 2501).empty());
  auto raises = j.recent(200, 0, {"raise"});
  ASSERT_EQ(raises.size(), 1u);
  EXPECT_EQ(raises[0]["account"], "acc");
  EXPECT_EQ(raises[0]["node"], "12");
  EXPECT_EQ(j.recent(3).size(), 3u);
  EXPECT_EQ(j.recent(3).back()["seq"], 2501);
}

TEST(Journal, EntryShapeAndTolerantLoad) {
  TmpDir dir;
  auto file = dir / "journal.jsonl";
  // Three lines: a valid entry, text that is not JSON, and JSON that is not an object. Only the
  // first is loaded, and numbering goes on from its 7.
  files::append(file, "{\"seq\": 7, \"kind\": \"info\", \"text\": \"old\"}\nnot json\n[1]\n");
  Journal j(file);
  EXPECT_EQ(j.recent().size(), 1u);
  std::string long_text;
  for (int i = 0; i < 800; ++i) long_text += "ж";
  auto e = j.add("warn", long_text, "", {{"level", "err"}, {"seq", 99}});
  EXPECT_EQ(e["seq"], 8);  // a writer's field never overrides the fixed ones
  // The 800 characters are cut to 500, and each takes two bytes, so the cut counts characters and
  // not bytes.
  EXPECT_EQ(e["text"].get<std::string>().size(), 500u * 2);
  std::vector<std::string> keys;
  for (auto& [k, v] : e.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"seq", "at", "kind", "text", "account", "level"}));
  auto last_line = files::read(file).value();
  EXPECT_NE(last_line.find("\"level\":\"err\""), std::string::npos);
  // The closing newline lets the next appended entry start on its own line.
  EXPECT_EQ(last_line.back(), '\n');
}

// Lines edited by hand: one whose seq is text, missing or not a whole number is not loaded, so it neither makes
// recent() throw nor hides the entries before it.
TEST(Journal, LinesWithoutAWholeNumberSeqAreSkipped) {
  struct Case {
    const char* name;
    const char* line;
  } cases[] = {
      {"seq as text", R"({"seq": "2", "kind": "info", "text": "edited"})"},
      {"no seq", R"({"kind": "info", "text": "edited"})"},
      {"fractional seq", R"({"seq": 2.5, "kind": "info", "text": "edited"})"},
      {"null seq", R"({"seq": null, "kind": "info", "text": "edited"})"},
  };
  for (auto& c : cases) {
    TmpDir dir;
    auto file = dir / "journal.jsonl";
    files::append(file, std::string(R"({"seq": 1, "kind": "info", "text": "first"})") + "\n" + c.line + "\n" +
                            R"({"seq": 3, "kind": "info", "text": "third"})" + "\n");
    Journal j(file);
    std::vector<Json> got;
    ASSERT_NO_THROW(got = j.recent()) << c.name;
    ASSERT_EQ(got.size(), 2u) << c.name;
    EXPECT_EQ(got[0]["text"], "first") << c.name;
    EXPECT_EQ(got[1]["text"], "third") << c.name;
    EXPECT_EQ(j.recent(200, 1).size(), 1u) << c.name;
    // Numbering continues after the last good entry, 3, whatever the skipped line held.
    EXPECT_EQ(j.add("info", "next")["seq"], 4) << c.name;
  }
}

TEST(Journal, CompactsAnOversizedFileAtStart) {
  TmpDir dir;
  auto file = dir / "journal.jsonl";
  {
    // The inner scope closes the stream, so all 20001 lines are on disk before the journal reads
    // them.
    std::ofstream out(file);
    for (int i = 1; i <= 20001; ++i) out << "{\"seq\":" << i << ",\"kind\":\"info\",\"text\":\"x\"}\n";
  }
  Journal j(file);
  size_t lines = 0;
  std::ifstream in(file);
  for (std::string l; std::getline(in, l);) ++lines;
  EXPECT_EQ(lines, Journal::MAX_LINES);
  // The next number follows the last seq, not the count of lines left after compaction.
  EXPECT_EQ(j.add("info", "y")["seq"], 20002);
}

TEST(State, LoadGetSetUpdate) {
  TmpDir dir;
  auto file = dir / "state.json";
  // Valid JSON, but not an object: the state starts empty instead of failing.
  files::atomic_write(file, "[1,2,3]");
  {
    State s(file);
    EXPECT_EQ(s.get("pending", Json::array()), Json::array());
    EXPECT_EQ(s.get("absent"), nullptr);
    s.set("seen_msgs:a1", {{"node1", "5"}});
    auto copy = s.get("seen_msgs:a1");
    copy["node2"] = "9";  // changing a copy changes nothing
    EXPECT_FALSE(s.get("seen_msgs:a1").contains("node2"));
    s.update({{"baseline:a1", 1.5}, {"pending", Json::array({{{"id", "x"}, {"title", "ёж"}}})}});
    s.set("seen_msgs:a1", {{"node1", "6"}});  // rewriting a key keeps its place
  }
  auto text = files::read(file).value();
  // The second set of seen_msgs:a1 changed its value but left it first, and update added its keys
  // without dropping that one.
  EXPECT_EQ(text, R"({"seen_msgs:a1":{"node1":"6"},"baseline:a1":1.5,"pending":[{"id":"x","title":"ёж"}]})");
  State again(file);
  EXPECT_EQ(again.get("baseline:a1"), 1.5);
  EXPECT_EQ(again.snapshot(), json::parse(text).value());
  files::atomic_write(file, "{broken");
  EXPECT_EQ(State(file).snapshot(), Json::object());
}
