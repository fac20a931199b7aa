// Distance kernels: ns per pair, one pair at a time (the sequential loop),
// batched (one query against 32 stored vectors, one SIMD lane per pair), and
// the sketch bounds that spare a search most exact evaluations (the bound
// kernel and its decision, per pair).
#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "graph/dist/distances.h"
#include "graph/dist/kernel_traits.h"
#include "graph/dist/kernels.h"

namespace tarnwell {
namespace {

// Each query is measured against these 32 stored vectors; the single-pair benchmark cycles through
// the same 32, so the single and batched figures cover the same pairs.
constexpr std::size_t kBatch = 32;

// The query and the stored vectors are drawn from one fixed seed, so every run and every distance
// type sees identical values for a given dimension.
struct Data {
  std::vector<float> q;
  std::vector<std::vector<float>> b;
  explicit Data(std::size_t d) : q(d), b(kBatch, std::vector<float>(d)) {
    std::mt19937 rng(1);
    std::normal_distribution<float> g(0.0f, 0.05f);
    for (float& x : q) x = g(rng);
    for (auto& v : b) for (float& x : v) x = g(rng);
  }
};

template <class D>
void BM_Single(benchmark::State& state) {
  // state.range(0) is the dimension registered by the macro below: 128, 384 or 768.
  Data data(state.range(0));
  using K = DistanceKernel<float, D>;
  // Each operand carries its pointer, its length and the kernel's norm, computed once before the
  // loop so that only the pair evaluation is timed.
  const Operand<float> q{data.q.data(), data.q.size(), K::Norm(data.q)};
  std::vector<Operand<float>> ops;
  for (const auto& v : data.b) ops.push_back({v.data(), v.size(), K::Norm(v)});
  // j runs 0..31 and wraps, so consecutive iterations never evaluate the same pair twice in a row.
  std::size_t j = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(K::Pair(D{}, q, ops[j]));
    j = (j + 1) % kBatch;
  }
  // kIsRate divides the iteration count by the elapsed time and kInvert turns that into seconds
  // per pair: 1e8 iterations in 2 s give 5e7 per second, shown as 20 ns.
  state.counters["ns_per_pair"] = benchmark::Counter(
      static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

template <class D>
void BM_Batch(benchmark::State& state) {
  Data data(state.range(0));
  using K = DistanceKernel<float, D>;
  const Operand<float> q{data.q.data(), data.q.size(), K::Norm(data.q)};
  std::vector<Operand<float>> ops;
  for (const auto& v : data.b) ops.push_back({v.data(), v.size(), K::Norm(v)});
  // Batch fills one distance per stored vector in a single call.
  float out[kBatch];
  for (auto _ : state) {
    K::Batch(D{}, q, ops.data(), kBatch, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetLabel(std::string(dist::ActiveKernels().name));
  // The count is iterations times kBatch, so the figure stays per pair: 1e6 calls in 0.5 s are
  // 3.2e7 pairs, about 15.6 ns each.
  state.counters["ns_per_pair"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kBatch),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

template <class D>
void BM_SketchBound(benchmark::State& state) {
  Data data(state.range(0));
  using K = DistanceKernel<float, D>;
  const std::size_t n = data.q.size();
  const Operand<float> q{data.q.data(), n, K::Norm(data.q)};
  // One code byte per dimension for each stored vector, plus its SketchMeta; all are encoded
  // before timing.
  std::vector<std::vector<std::uint8_t>> codes(kBatch, std::vector<std::uint8_t>(n));
  std::vector<dist::SketchMeta> metas(kBatch);
  std::vector<const std::uint8_t*> cp;
  std::vector<const dist::SketchMeta*> mp;
  std::vector<double> norms;
  for (std::size_t j = 0; j < kBatch; ++j) {
    dist::EncodeSketch(data.b[j].data(), n, codes[j].data(), &metas[j]);
    cp.push_back(codes[j].data());
    mp.push_back(&metas[j]);
    norms.push_back(K::Norm(data.b[j]));
  }
  bool reject[kBatch];
  dist::SketchQueryPrep prep;
  // The query is prepared once; if SketchQuery finds no usable bounds, the benchmark is reported
  // as skipped.
  if (!K::SketchQuery(q, prep)) state.SkipWithError("query admits no bounds");
  for (auto _ : state) {
    // All 32 pairs get the same 0.5f argument, and reject receives one decision per stored vector.
    K::SketchRejects(q, prep, cp.data(), mp.data(), norms.data(), kBatch, 0.5f, reject);
    benchmark::DoNotOptimize(reject);
  }
  state.SetLabel(std::string(dist::ActiveKernels().name));
  state.counters["ns_per_pair"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kBatch),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Registers the single and batched variants at all three dimensions; the sketch bounds are
// registered separately, for L2 and cosine only.
#define TW_DIST_BENCH(D)                                       \
  BENCHMARK(BM_Single<D>)->Arg(128)->Arg(384)->Arg(768);       \
  BENCHMARK(BM_Batch<D>)->Arg(128)->Arg(384)->Arg(768);

TW_DIST_BENCH(DistL2)
TW_DIST_BENCH(DistDot)
TW_DIST_BENCH(DistCosine)
BENCHMARK(BM_SketchBound<DistL2>)->Arg(128)->Arg(384)->Arg(768);
BENCHMARK(BM_SketchBound<DistCosine>)->Arg(128)->Arg(384)->Arg(768);

}  // namespace
}  // namespace tarnwell
