// Filter evaluation per record, and the cost of parsing a filter once.
//
//   build/<dir>/bench/filter_bench --benchmark_min_time=0.2

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "src/store/filter_parser.h"

namespace tarnwell {
namespace {

// 10 000 records with six typical fields; values vary so that filters both
// pass and fail.
std::vector<Metadata> MakeRecords() {
  // The categories are taken by i % 5, so "category = 'tech'" holds for one record in five.
  static const char* kCategories[] = {"tech", "news", "sports", "science", "arts"};
  std::vector<Metadata> records(10000);
  for (std::size_t i = 0; i < records.size(); ++i) {
    MetadataMap& f = records[i].fields;
    f.emplace("category", MetadataValue::String(kCategories[i % 5]));
    // price cycles through 0..199, and price_text holds the same number as a string ending in
    // ".5", so the third filter compares a string field with a number.
    f.emplace("price", MetadataValue::Unsigned(i % 200));
    f.emplace("price_text", MetadataValue::String(std::to_string(i % 200) + ".5"));
    f.emplace("title", MetadataValue::String("Document number " + std::to_string(i) +
                                             " about a subject of some length"));
    // in_stock is true for every third record.
    f.emplace("in_stock", MetadataValue::Bool(i % 3 == 0));
    // The first tag is "sale" only when i is a multiple of 7, where i % 7 is zero; otherwise it is
    // "new".
    f.emplace("tags", MetadataValue::Array({MetadataValue::String(i % 7 ? "new" : "sale"),
                                            MetadataValue::String("blue")}));
  }
  return records;
}

const std::vector<Metadata>& Records() {
  // The records are built once, on the first call, and shared by both benchmarks.
  static const std::vector<Metadata> records = MakeRecords();
  return records;
}

// Indexed by the benchmark argument. The matching benchmark runs all six filters, and the parse
// benchmark runs only filters 0 and 4. No record has a field named "missing", so filter 5 depends
// only on in_stock.
const char* const kFilters[] = {
    "category = 'tech'",
    "price >= 10 AND price < 100",
    "price_text > 50",
    "category IN ['a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'science', 'arts']",
    "(price >= 10 AND tags CONTAINS 'sale') OR category IN ['tech', 'news'] "
    "OR NOT title STARTSWITH 'Document number 1'",
    "missing = 1 OR in_stock = true",
};

void BM_MatchPerRecord(benchmark::State& state) {
  const char* text = kFilters[state.range(0)];
  // The filter is parsed once, outside the loop, so only matching is timed.
  auto expr = parse_filter(text);
  if (!expr.ok()) {
    state.SkipWithError(expr.error().text().c_str());
    return;
  }
  const std::vector<Metadata>& records = Records();
  std::size_t accepted = 0, i = 0;
  for (auto _ : state) {
    // Each iteration matches one record and wraps after 10 000. The bool results are summed so
    // that the calls feed an observed value.
    accepted += matches(*expr, records[i]);
    if (++i == records.size()) i = 0;
  }
  benchmark::DoNotOptimize(accepted);
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(text);
}
BENCHMARK(BM_MatchPerRecord)->DenseRange(0, 5);

void BM_ParseFilter(benchmark::State& state) {
  const char* text = kFilters[state.range(0)];
  for (auto _ : state) {
    auto expr = parse_filter(text);
    benchmark::DoNotOptimize(expr);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(text);
}
BENCHMARK(BM_ParseFilter)->Arg(0)->Arg(4);

}  // namespace
}  // namespace tarnwell
