// The store's own costs, from C++: upsert and query through Tarnwell, and the
// layers beneath it on the same data (384-d random unit vectors, metadata
// {"category": one of four values, "n": i}).
//
// The *Small benchmarks fill a fresh store (or backend, or bare graph) per
// iteration with kSmallN points, after one untimed first insertion (which in
// the store also sizes the index), with every argument made beforehand, and
// report us_per_insert (CPU time). Their differences are the store's book-keeping above the
// graph; bench/store_vs_peer.py --cpp-bench times the same build from Python
// and subtracts, which leaves the binding's cost.
//
// BM_StoreQuery* search a 20 000-point store, k = 10, without and with the
// filter "category = 'tech'"; BM_StoreLen counts the records.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "graph/dist/distances.h"
#include "graph/hnsw.h"
#include "src/store/filter_parser.h"
#include "src/store/hnsw_backend.h"
#include "src/store/mod.h"

namespace tarnwell {
namespace {

constexpr std::size_t kDim = 384;
// Small enough that the graph's share of an insertion is a handful of
// distances and the layers above it show.
constexpr std::size_t kSmallN = 8;
constexpr std::size_t kQueryStoreN = 20000;
constexpr const char* kCategories[] = {"tech", "science", "sports", "art"};

std::vector<std::vector<float>> UnitVectors(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> normal;
  std::vector<std::vector<float>> out(n, std::vector<float>(kDim));
  for (auto& v : out) {
    double norm = 0;
    for (float& x : v) {
      x = normal(rng);
      norm += static_cast<double>(x) * x;
    }
    const float inv = static_cast<float>(1.0 / std::sqrt(norm));
    for (float& x : v) x *= inv;
  }
  return out;
}

Metadata MetadataFor(std::size_t i) {
  Metadata m;
  m.fields.emplace("category", MetadataValue::String(kCategories[i % 4]));
  m.fields.emplace("n", MetadataValue::Int(static_cast<std::int64_t>(i)));
  return m;
}

std::filesystem::path ScratchDir() {
  static const std::filesystem::path dir = [] {
    std::filesystem::path p = std::filesystem::temp_directory_path() /
                              ("tw-store-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(p);
    return p;
  }();
  return dir;
}

// Four different sets, cycled, so no single draw decides the figure.
const std::vector<std::vector<std::vector<float>>>& SmallSets() {
  static const auto sets = [] {
    std::vector<std::vector<std::vector<float>>> s;
    for (std::uint64_t seed = 1; seed <= 4; ++seed) s.push_back(UnitVectors(kSmallN + 1, seed));
    return s;
  }();
  return sets;
}

void SetPerInsert(benchmark::State& state) {
  state.counters["points"] = static_cast<double>(kSmallN);
  state.counters["us_per_insert"] = benchmark::Counter(
      static_cast<double>(kSmallN) / 1e6,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_StoreUpsertSmall(benchmark::State& state) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i <= kSmallN; ++i) ids.push_back("doc" + std::to_string(i));
  std::size_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto& vecs = SmallSets()[round++ % SmallSets().size()];
    std::vector<std::string> id_args = ids;
    std::vector<std::vector<float>> vec_args = vecs;
    std::vector<Metadata> meta_args;
    for (std::size_t i = 0; i <= kSmallN; ++i) meta_args.push_back(MetadataFor(i));
    auto store = std::make_unique<Result<Tarnwell>>(Tarnwell::open(ScratchDir(), Config{}));
    if (!store->ok() || !(*store)->upsert(std::move(id_args[0]), std::move(vec_args[0]),
                                          std::move(meta_args[0])).ok()) {
      state.SkipWithError("open failed");
    }
    state.ResumeTiming();
    for (std::size_t i = 1; i <= kSmallN; ++i) {
      Status s = (*store)->upsert(std::move(id_args[i]), std::move(vec_args[i]),
                               std::move(meta_args[i]));
      if (!s.ok()) state.SkipWithError("upsert failed");
    }
    state.PauseTiming();
    store.reset();  // freed off the clock
    state.ResumeTiming();
  }
  SetPerInsert(state);
}
BENCHMARK(BM_StoreUpsertSmall)->Unit(benchmark::kMillisecond);

void BM_BackendInsertSmall(benchmark::State& state) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i <= kSmallN; ++i) ids.push_back("doc" + std::to_string(i));
  std::size_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto& vecs = SmallSets()[round++ % SmallSets().size()];
    auto backend = std::make_unique<Result<HnswBackend>>(HnswBackend::New(kDim, Distance::kCosine));
    if (!(*backend)->insert(ids[0], vecs[0]).ok()) state.SkipWithError("insert failed");
    state.ResumeTiming();
    for (std::size_t i = 1; i <= kSmallN; ++i) {
      if (!(*backend)->insert(ids[i], vecs[i]).ok()) state.SkipWithError("insert failed");
    }
    state.PauseTiming();
    backend.reset();
    state.ResumeTiming();
  }
  SetPerInsert(state);
}
BENCHMARK(BM_BackendInsertSmall)->Unit(benchmark::kMillisecond);

void BM_GraphInsertSmall(benchmark::State& state) {
  std::size_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto& vecs = SmallSets()[round++ % SmallSets().size()];
    auto graph = std::make_unique<GraphResult<std::unique_ptr<Hnsw<float, DistCosine>>>>(
        Hnsw<float, DistCosine>::Create(
        HnswBackend::kMaxNbConnection, HnswBackend::kMaxElements, HnswBackend::kMaxLayer,
        HnswBackend::kEfConstruction, DistCosine{}));
    if (!(**graph)->insert(vecs[0], 0).ok()) state.SkipWithError("insert failed");
    state.ResumeTiming();
    for (std::size_t i = 1; i <= kSmallN; ++i) {
      if (!(**graph)->insert(vecs[i], i).ok()) state.SkipWithError("insert failed");
    }
    state.PauseTiming();
    graph.reset();
    state.ResumeTiming();
  }
  SetPerInsert(state);
}
BENCHMARK(BM_GraphInsertSmall)->Unit(benchmark::kMillisecond);

// One store shared by the query benchmarks, built on first use.
struct QueryFixture {
  std::unique_ptr<Tarnwell> store;
  std::vector<std::vector<float>> queries;
  std::shared_ptr<const FilterExpr> filter;
};

QueryFixture& Fixture() {
  static QueryFixture* fixture = [] {
    auto* f = new QueryFixture;
    Result<Tarnwell> store = Tarnwell::open(ScratchDir(), Config{});
    f->store = std::make_unique<Tarnwell>(std::move(*store));
    std::vector<std::vector<float>> vecs = UnitVectors(kQueryStoreN, 99);
    for (std::size_t i = 0; i < vecs.size(); ++i) {
      Status s = f->store->upsert("doc" + std::to_string(i), std::move(vecs[i]), MetadataFor(i));
      if (!s.ok()) std::abort();
    }
    f->queries = UnitVectors(500, 7);
    f->filter = std::make_shared<const FilterExpr>(*parse_filter("category = 'tech'"));
    return f;
  }();
  return *fixture;
}

void RunQueries(benchmark::State& state, bool filtered) {
  QueryFixture& f = Fixture();
  std::size_t i = 0;
  for (auto _ : state) {
    Query q;
    q.vector = f.queries[i++ % f.queries.size()];
    q.k = 10;
    if (filtered) q.filter = f.filter;
    Result<std::vector<Neighbor>> r = f.store->query(q);
    if (!r.ok() || r->empty()) state.SkipWithError("query failed");
    benchmark::DoNotOptimize(r);
  }
}

void BM_StoreQuery(benchmark::State& state) { RunQueries(state, false); }
BENCHMARK(BM_StoreQuery)->Unit(benchmark::kMicrosecond);
void BM_StoreQueryFiltered(benchmark::State& state) { RunQueries(state, true); }
BENCHMARK(BM_StoreQueryFiltered)->Unit(benchmark::kMicrosecond);

void BM_StoreLen(benchmark::State& state) {
  QueryFixture& f = Fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.store->len());
}
BENCHMARK(BM_StoreLen)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tarnwell
