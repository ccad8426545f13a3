// Our page parsers on generated pages of realistic size. run.sh puts the same pages through a
// BeautifulSoup + lxml reader (how popular seller bots read them) and prints both side by side.
//   bench_parsers                       Google Benchmark run
//   bench_parsers --write-pages DIR     writes the pages for the peer
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "bench/parsers/pages.h"
#include "funpay/parse.h"

using namespace zf;
using namespace zf::funpay::parse;

namespace {

struct Page {
  const char* file;
  std::function<std::string()> make;
};
const Page kPages[] = {
    {"public_2000.html", [] { return bench::public_category_page(2000); }},
    {"sales_500.html", [] { return bench::sales_page(500); }},
    {"lot_form_60.html", [] { return bench::lot_edit_page(60); }},
    {"chats_300.html", [] { return bench::chat_list_page(300); }},
};

template <typename F>
void run(benchmark::State& state, const std::string& page, F&& parse) {
  size_t rows = 0;
  for (auto _ : state) {
    auto r = parse(page);
    rows = r;
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(page.size()));
  state.counters["rows"] = double(rows);
  state.counters["page_kb"] = double(page.size()) / 1024;
}

void BM_public_lots_2000(benchmark::State& state) {
  static const std::string page = kPages[0].make();
  run(state, page, [](const std::string& p) { return public_lots(p).size(); });
}
void BM_orders_500(benchmark::State& state) {
  static const std::string page = kPages[1].make();
  run(state, page, [](const std::string& p) { return orders(p).size() + !orders_next(p).empty(); });
}
void BM_lot_form_60(benchmark::State& state) {
  static const std::string page = kPages[2].make();
  run(state, page, [](const std::string& p) { return lot_form(p).fields.size(); });
}
void BM_contacts_300(benchmark::State& state) {
  static const std::string page = kPages[3].make();
  run(state, page, [](const std::string& p) { return contacts(p).size(); });
}

// Linear time on hostile input: 1 MB of row openings that never close, through every row reader.
void BM_unclosed_rows_1mb(benchmark::State& state) {
  std::string page;
  while (page.size() < (1u << 20))
    page += "<a href=\"https://funpay.com/lots/offer?id=1\" class=\"tc-item\" data-f-x=\"1\"><div class=\"tc-price\" ";
  run(state, page, [](const std::string& p) {
    return public_lots(p).size() + user_lots(p).size() + orders(p).size() + contacts(p).size() + lot_form(p).fields.size();
  });
}

BENCHMARK(BM_public_lots_2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_orders_500)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_lot_form_60)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_contacts_300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_unclosed_rows_1mb)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--write-pages") == 0) {
    for (const auto& p : kPages) {
      std::ofstream(std::string(argv[2]) + "/" + p.file, std::ios::binary) << p.make();
    }
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
