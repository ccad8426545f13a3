// Costs of persistence: a settings save, a small state change against a large state, a journal entry.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "store/journal.h"
#include "store/secrets.h"
#include "store/state.h"
#include "store/store.h"

using namespace zf;
namespace fs = std::filesystem;

namespace {

// Returns a path in a directory shared by the benchmarks of this process, without creating the
// file. It also installs the key box, so call it before building a Store. An old file is left in
// place; callers that need a clean start remove it.
fs::path scratch(const std::string& name) {
  fs::path dir = fs::temp_directory_path() / ("zf-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  secrets::set_box(platform::make_secret_box(dir / "master.key", false));
  return dir / name;
}

void BM_SettingsSave(benchmark::State& st) {
  auto file = scratch("config.json");
  // Google Benchmark may call this function several times while it settles the iteration count, so
  // each call starts without the file of the last one.
  fs::remove(file);
  Store s(file);
  Json rules = Json::array(), maps = Json::array();
  for (int i = 0; i < 100; ++i)
    rules.push_back({{"keywords", {"привет" + std::to_string(i), "цена"}}, {"reply", std::string(200, 'r')},
                     {"enabled", true}});
  for (int i = 0; i < 200; ++i) maps.push_back({{"pattern", "Лот " + std::to_string(i)}, {"product_slug", "local:x"}});
  s.update({{"autoreplies", rules}, {"mappings", maps}});
  // Fifty products of 5000 lines add up to 250,000 stock strings, far more than the rules and
  // mappings. All of this is set up before the loop and isn't timed.
  for (int p = 0; p < 50; ++p) {
    Json stock = Json::array();
    for (int i = 0; i < 5000; ++i) stock.push_back("login" + std::to_string(i) + ":password" + std::to_string(p));
    s.save_local_product({{"id", "p" + std::to_string(p)}, {"kind", "stock"}, {"stock", stock}});
  }
  // Nothing changes between the calls, so this is the cost of a repeated save of the same
  // settings.
  for (auto _ : st) s.save();
  st.counters["file_MB"] = static_cast<double>(fs::file_size(file)) / 1e6;
}
BENCHMARK(BM_SettingsSave)->Unit(benchmark::kMillisecond);

// Rows have distinct keys, ORD100000 upwards, but only 300 different buyers. The id is stored in
// the row as well as in its key.
Json ledger(int rows) {
  Json l = Json::object();
  for (int i = 0; i < rows; ++i)
    l["ORD" + std::to_string(100000 + i)] = {{"id", "ORD" + std::to_string(100000 + i)}, {"date", 1765000000.0 + i},
                                            {"buyer", "buyer" + std::to_string(i % 300)}, {"price", 149.5},
                                            {"status", "closed"}};
  return l;
}

// A state of `accounts` ledgers of `rows` rows each, plus the small key that every change touches.
State* big_state(const fs::path& file, int rows) {
  fs::remove(file);
  // The caller owns the result; both benchmarks put it in a unique_ptr.
  auto* s = new State(file);
  Json all = Json::object();
  // Four ledgers, so an argument of 2000 means 8000 rows in the state.
  for (int a = 0; a < 4; ++a) all["ledger:acc" + std::to_string(a)] = ledger(rows);
  all["seen_msgs:acc0"] = Json::object();
  s->update(all);
  return s;
}

// arg: ledger rows per account (2000 ≈ 1 MB, 20000 ≈ 10 MB).
void BM_StateSmallChange(benchmark::State& st) {
  auto file = scratch("state-" + std::to_string(st.range(0)) + ".json");
  std::unique_ptr<State> s(big_state(file, static_cast<int>(st.range(0))));
  int n = 0;
  // n grows with each pass, so the stored value differs each time, while the key is replaced by a
  // single entry and the state's size stays nearly constant.
  for (auto _ : st) s->set("seen_msgs:acc0", {{"node" + std::to_string(n % 50), std::to_string(n)}}), ++n;
  st.counters["file_MB"] = static_cast<double>(fs::file_size(file)) / 1e6;
  // Counts the full file size for each change, so the throughput is relative to the state's size
  // and not to the bytes actually written.
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * fs::file_size(file)));
}
BENCHMARK(BM_StateSmallChange)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

// Reference: the same change when the whole object is serialised again at every write.
void BM_StateSmallChangeFullDump(benchmark::State& st) {
  // The separate name keeps this file apart from the one BM_StateSmallChange uses at the same
  // size.
  auto file = scratch("naive-" + std::to_string(st.range(0)) + ".json");
  std::unique_ptr<State> s(big_state(file, static_cast<int>(st.range(0))));
  Json whole = s->snapshot();
  int n = 0;
  for (auto _ : st) {
    // Items in braces are evaluated left to right, so the first pass stores node0 with the text
    // "1".
    whole["seen_msgs:acc0"] = {{"node" + std::to_string(n++ % 50), std::to_string(n)}};
    files::atomic_write(file, json::dump(whole));
  }
}
BENCHMARK(BM_StateSmallChangeFullDump)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

// Measures adding one fixed entry with a nested order object, starting from no file. The journal
// stays open across the loop, so opening it isn't timed.
void BM_JournalAdd(benchmark::State& st) {
  auto file = scratch("journal.jsonl");
  fs::remove(file);
  Journal j(file);
  for (auto _ : st) j.add("deliver", "Заказ #ABC123 выдан: покупатель user42, товар «Аккаунт Steam»", "main",
                          {{"order", {{"id", "ABC123"}, {"buyer", "user42"}}}});
}
BENCHMARK(BM_JournalAdd)->Unit(benchmark::kMicrosecond);

}  // namespace

// Supplies main(), which reads the benchmark flags and runs the cases registered above.
BENCHMARK_MAIN();
