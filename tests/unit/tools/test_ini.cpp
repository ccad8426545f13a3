// The INI reader against the dialect of FunPay Cardinal's configuration files, and against Python's configparser
// itself (the reader Cardinal uses) on the same bytes: real users' files when present, and many generated ones.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "base/files.h"
#include "base/json.h"
#include "tests/unit/store/tmpdir.h"
#include "tools/ini.h"

namespace zf::tools {
namespace {

namespace fs = std::filesystem;

// {"sections": [[name, [[key, value], ...]], ...]} or {"error": true}, as configparser would give it.
Json dump(const std::optional<IniFile>& ini) {
  // A file that does not read becomes a value of its own, so a refusal on one side and an empty
  // result on the other do not compare equal.
  if (!ini) return {{"error", true}};
  Json sections = Json::array();
  for (auto& s : ini->sections()) {
    // Keys and values go into arrays of pairs, not into an object, so the comparison covers the
    // order of the keys as well.
    Json items = Json::array();
    for (auto& [k, v] : ini->items(s)) items.push_back(Json::array({k, v}));
    sections.push_back(Json::array({s, items}));
  }
  return {{"sections", sections}};
}

TEST(Ini, ReadsTheDialectOfCardinalsFiles) {
  // In the continuation case, "a", "b", two blank lines and "c" join to "a\nb\n\n\nc", while the
  // two blank lines before [T] are dropped. In the DEFAULT case a section lists its own keys first
  // and the inherited ones after them, and its own value wins over the inherited one.
  struct Case {
    const char* name;
    std::string text;
    std::string sections;  // the sections as JSON; empty: the file does not read
  } cases[] = {
      {"keys and spaces around the colon", "[FunPay]\nkey : value\nother:x\n",
       R"([["FunPay", [["key", "value"], ["other", "x"]]]])"},
      {"only the first colon separates", "[S]\nurl: https://a.b:8080/x\n",
       R"([["S", [["url", "https://a.b:8080/x"]]]])"},
      {"continuation lines with blank ones kept, trailing dropped", "[S]\nt : a\n\tb\n\t\n\n\tc\n\n\n[T]\n",
       R"([["S", [["t", "a\nb\n\n\nc"]]], ["T", []]])"},
      {"a comment inside a value is skipped", "[S]\nt: a\n  # no\n  b\n", R"([["S", [["t", "a\nb"]]]])"},
      {"= is no separator", "[S]\na = b: c\n", R"([["S", [["a = b", "c"]]]])"},
      {"names keep their case", "[S]\nKey: 1\nkey: 2\n", R"([["S", [["Key", "1"], ["key", "2"]]]])"},
      {"an indented header after a key is part of the value", "[S]\nk: v\n [T]\n", R"([["S", [["k", "v\n[T]"]]]])"},
      {"text after the closing bracket", "[a] tail\n[b]c]\n", R"([["a", []], ["b]c", []]])"},
      {"commas and pipes in section names", "[Лот, 5 шт | x]\nresponse: ok\n",
       R"([["Лот, 5 шт | x", [["response", "ok"]]]])"},
      {"CRLF and lone CR end lines", "[S]\r\nk: a\r\n\tb\rz: 1\r\n", R"([["S", [["k", "a\nb"], ["z", "1"]]]])"},
      {"DEFAULT keys are inherited", "[DEFAULT]\nenabled: 0\n[a]\nresponse: x\n[b]\nenabled: 1\n",
       R"([["a", [["response", "x"], ["enabled", "0"]]], ["b", [["enabled", "1"]]]])"},
      {"empty value", "[S]\nk:\nm :   \n", R"([["S", [["k", ""], ["m", ""]]]])"},
      {"no interpolation", "[S]\nk: %(x)s $username\n", R"([["S", [["k", "%(x)s $username"]]]])"},
      {"comments with ; and #", "; top\n# top\n[S]\n  ; c\nk: v ; not a comment\n",
       R"([["S", [["k", "v ; not a comment"]]]])"},
      {"duplicate section", "[S]\n[S]\n", ""},
      {"duplicate key", "[S]\nk: 1\nk: 2\n", ""},
      {"key before any section", "k: 1\n[S]\n", ""},
      {"line without a colon", "[S]\njust text\n", ""},
      {"empty key", "[S]\n: v\n", ""},
      {"empty brackets", "[]\n", ""},
      {"not UTF-8", "[S]\nk: \xff\n", ""},
      {"a byte order mark hides the first header", "\xEF\xBB\xBF[S]\nk: v\n", ""},
      {"empty file", "", "[]"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty string expects a refusal and "[]" expects a file that reads but has no sections;
    // the empty file is the second kind.
    Json want = c.sections.empty() ? Json{{"error", true}} : Json{{"sections", *json::parse(c.sections)}};
    EXPECT_EQ(dump(IniFile::parse(c.text)), want);
  }
  auto ini = IniFile::parse("[DEFAULT]\nd: 1\n[a]\nk: v\n");
  ASSERT_TRUE(ini);
  // The key is not in [a] itself and comes from DEFAULT. A section that does not exist inherits
  // nothing, and DEFAULT is not a section of its own, as the checks below show.
  EXPECT_EQ(ini->get("a", "d"), "1");
  EXPECT_EQ(ini->get("a", "k"), "v");
  EXPECT_FALSE(ini->get("a", "x"));
  EXPECT_FALSE(ini->get("missing", "d"));
  EXPECT_FALSE(ini->has_section("DEFAULT"));
}

// ---------------------------------------------------------------- against configparser

const char* PY = R"(import configparser, json, sys
out = []
for p in sys.argv[1:]:
    cp = configparser.ConfigParser(delimiters=(":",), interpolation=None)
    cp.optionxform = str
    try:
        with open(p, encoding="utf-8") as f:
            cp.read_file(f)
        out.append({"sections": [[s, [[k, cp.get(s, k)] for k in cp.options(s)]] for s in cp.sections()]})
    except (configparser.Error, UnicodeDecodeError):
        out.append({"error": True})
sys.stdout.write(json.dumps(out, ensure_ascii=False))
)";

// configparser's reading of each file, in order; nullopt when python3 cannot be run.
std::optional<Json> python_reads(const fs::path& dir, const std::vector<fs::path>& files) {
#ifdef _WIN32
  return std::nullopt;  // the Linux python3, which the Windows build under Wine cannot start
#endif
  // The script takes the paths as arguments and prints one JSON list in their order, so one start
  // of the interpreter serves all the files. It turns parse and decoding errors into {"error":
  // true} itself.
  files::atomic_write(dir / "read.py", PY);
  std::string cmd = "python3 " + (dir / "read.py").string();
  for (auto& f : files) cmd += " '" + f.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  // Reads until the pipe ends, before pclose waits for the process; a script with output still to
  // write could not finish otherwise.
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  // popen succeeds even without python3, because it only starts a shell. The missing interpreter
  // shows up here, as a nonzero exit status. Files that do not parse do not lead here, since the
  // script catches those errors.
  if (::pclose(p) != 0) return std::nullopt;
  return json::parse(out);
}

void expect_same_as_python(const fs::path& dir, const std::vector<fs::path>& files) {
  auto want = python_reads(dir, files);
  // The skip returns from this helper only; the calling test goes on with whatever follows the
  // call.
  if (!want) GTEST_SKIP() << "python3 is not available";
  // The results are matched by position, so the sizes must agree before the loop indexes them.
  ASSERT_EQ(want->size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].string());
    // Python opens the file as text and turns CRLF and lone CR into LF first, while IniFile gets
    // the raw bytes and has to handle the line endings itself. The content is printed on a
    // mismatch because the generated files go away with their temporary folder.
    EXPECT_EQ(dump(IniFile::parse(*files::read(files[i]))), (*want)[i]) << *files::read(files[i]);
  }
}

fs::path realdata() {
  const char* src = std::getenv("ZF_SOURCE_DIR");
  return fs::path(src ? src : ".") / ".." / "shared" / "realdata";
}

TEST(Ini, ReadsRealCardinalFilesAsConfigparserDoes) {
  std::vector<fs::path> found;
  // With an error code a missing folder does not throw: the loop simply does not run and the test
  // is skipped.
  std::error_code ec;
  for (auto it = fs::directory_iterator(realdata(), ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->path().filename().string().starts_with("cardinal_") && it->path().extension() == ".cfg")
      found.push_back(it->path());
  if (found.empty()) GTEST_SKIP() << "no real Cardinal files at " << realdata();
  std::sort(found.begin(), found.end());
  TmpDir dir;
  expect_same_as_python(dir.path, found);
  // Agreement alone would also hold if both readers refused a file, so reading must succeed as
  // well.
  for (auto& f : found) EXPECT_TRUE(IniFile::parse(*files::read(f))) << f;  // real files are readable
}

// Files built from the fragments where readers go wrong: indents of every kind of blank, comments and blank lines
// inside values, repeated names, the DEFAULT section, stray brackets and colons, every line ending.
TEST(Ini, ReadsGeneratedFilesAsConfigparserDoes) {
  // Some of these are headers, some are not, and the indented one depends on its place: after a
  // key it continues the value, elsewhere it opens a section.
  const std::vector<std::string> heads = {"[S]",   "[T]",   "[DEFAULT]", "[Лот, 1 шт]", "  [S2]  ",
                                          "[a]b]", "[x] y", "[]",        "[",           "[s"};
  const std::vector<std::string> keys = {"k", "K", "key", "ключ", "a b", "d", "enabled", "", " k"};
  const std::vector<std::string> values = {"v", "", "  spaced  ", "a:b", "$username 🙂", "# x", "; y", "[z]", " : "};
  // Python counts these as whitespace, including the ones that take several bytes in UTF-8. A
  // reader that knows only ASCII blanks would take such a line for unindented text and see a new
  // key where configparser sees a continuation.
  const std::vector<std::string> indents = {" ", "\t", "  ", "\xC2\xA0", "\xE3\x80\x80", "\x0C", "\xE2\x80\xA8"};
  const std::vector<std::string> ends = {"\n", "\r\n", "\r"};
  // The fixed seed lets a repeated run of the same build make the same files, so a mismatch can be
  // looked at again.
  std::mt19937 rng(20261215);
  // Returns a copy, because several calls pass a temporary list that is gone after the expression.
  // The list must not be empty, as its size is the divisor.
  auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  TmpDir dir;
  std::vector<fs::path> made;
  for (int n = 0; n < 400; ++n) {
    std::string text;
    int lines = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < lines; ++i) {
      // Two of the eight values make key lines, so these come up about twice as often as each
      // other kind.
      switch (rng() % 8) {
        case 0:
          text += pick(heads);
          break;
        case 1:
        case 2:
          text += pick(keys) + pick({":", " :", ": ", "::"}) + pick(values);
          break;
        case 3:
          text += pick(indents) + pick(values);
          break;
        case 4:
          text += pick({"", " ", "\t"});
          break;
        case 5:
          // An indented comment, key or header: inside a value the comment is skipped and the
          // others become part of the value.
          text += pick(indents) + pick({"#c", ";c", "k: v", "[S]"});
          break;
        case 6:
          text += pick({"# comment", "; comment", "no colon"});
          break;
        default:
          text += pick(indents) + pick(indents) + pick(values);
          break;
      }
      // The ending is drawn for each line, so one file can mix all three kinds.
      text += pick(ends);
    }
    // A key before the first header makes the whole file unreadable. Putting a header in front of
    // about a third of the files leaves more of them to compare by content and not just as
    // refused.
    if (rng() % 3 == 0) text = "[S]\n" + text;
    made.push_back(dir.path / ("g" + std::to_string(n) + ".cfg"));
    files::atomic_write(made.back(), text);
  }
  expect_same_as_python(dir.path, made);
}

}  // namespace
}  // namespace zf::tools
