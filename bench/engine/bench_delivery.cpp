// Cost of one stock delivery (issue record, take from the stock, journal) on a seller's realistic files: settings
// with 50 stock products of 5000 lines, and a state that already remembers `arg` issued orders.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "engine/combine.h"
#include "store/journal.h"
#include "store/secrets.h"
#include "store/state.h"
#include "store/store.h"

using namespace zf;
namespace fs = std::filesystem;

namespace {

Json lines(int p, int from, int n) {
  Json stock = Json::array();
  for (int i = from; i < from + n; ++i) stock.push_back("login" + std::to_string(i) + ":password" + std::to_string(p));
  return stock;
}

void BM_StockDelivery(benchmark::State& st) {
  fs::path dir = fs::temp_directory_path() / ("zf-bench-delivery-" + std::to_string(::getpid()) + "-" +
                                              std::to_string(st.range(0)));
  fs::remove_all(dir);
  fs::create_directories(dir);
  secrets::set_box(platform::make_secret_box(dir / "master.key", false));
  Store store(dir / "config.json");
  Journal journal(dir / "journal.jsonl");
  State state(dir / "state.json");
  for (int p = 0; p < 50; ++p)
    store.save_local_product({{"id", "p" + std::to_string(p)}, {"kind", "stock"}, {"title", "Товар"},
                              {"text", "Ваш аккаунт: $product"}, {"stock", lines(p, 0, 5000)}});
  Json issued = Json::object();
  for (int64_t i = 0; i < st.range(0); ++i) json::append_unique(issued, "p1:OLD" + std::to_string(i), "old line");
  state.set("stock_issued", issued);
  Combine c(store, nullptr, journal, state);
  Json product = {{"slug", "local:p0"}, {"title", "Товар"}, {"kind", "stock"}};
  int n = 0;
  for (auto _ : st) {
    Json order = {{"id", "ORD" + std::to_string(n++)}, {"title", "Аккаунт"}, {"buyer", "buyer"}, {"price", 100}};
    benchmark::DoNotOptimize(c.deliver_local(product, order));
  }
  st.counters["config_MB"] = static_cast<double>(fs::file_size(dir / "config.json")) / 1e6;
  st.counters["state_MB"] = static_cast<double>(fs::file_size(dir / "state.json")) / 1e6;
  fs::remove_all(dir);
}
// Fewer iterations than lines in stock: every delivery finds a line.
BENCHMARK(BM_StockDelivery)->Arg(0)->Arg(20000)->Iterations(300)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
