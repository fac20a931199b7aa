// Graph build and search: M = 16, ef_construction = 200, k = 10.
//
// Data comes from files written by bench/graph_vs_peer.py when
// TARNWELL_BENCH_DATA names their directory ({name}_base.bin,
// {name}_query.bin: u64 rows, u64 dim, then f32 rows; {name}_gt.bin: u64
// rows, u64 k, then u32 ids), for the sets "l2" (DistL2) and "cos"
// (DistCosine). Without it a small clustered set is generated here.
//
// Counters: points_per_s (build), qps and recall_at_10 (search), each by wall
// time; points_per_cpu_s and qps_cpu by the process's CPU time, which a
// busy shared machine disturbs far less (for one thread only);
// qps_best and qps_cpu_best from the fastest of the search passes.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <tbb/task_arena.h>

#include "graph/hnsw.h"

namespace tarnwell {
namespace {

// The number of results asked per query, which is also the number of ground-truth ids per query
// row.
constexpr std::size_t kK = 10;

// CPU time of the whole process, so with two build threads it sums the time of both.
double CpuNow() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

struct Matrix {
  std::size_t rows = 0, dim = 0;
  std::vector<float> data;
  // Row-major: row i starts at element i * dim.
  std::span<const float> row(std::size_t i) const { return {data.data() + i * dim, dim}; }
};

struct Set {
  Matrix base, query;
  std::vector<std::uint32_t> gt;  // query.rows x kK
};

// Reads a header of two u64 values (rows, then the second dimension), then rows * dim elements of
// elem bytes each. Returns false if the file cannot be opened or any read comes up short.
bool ReadFile(const std::string& path, std::size_t elem, std::size_t& rows, std::size_t& dim,
              std::vector<char>& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::uint64_t h[2];
  f.read(reinterpret_cast<char*>(h), sizeof h);
  rows = h[0];
  dim = h[1];
  out.resize(rows * dim * elem);
  f.read(out.data(), static_cast<std::streamsize>(out.size()));
  return static_cast<bool>(f);
}

Matrix ReadMatrix(const std::string& path) {
  Matrix m;
  std::vector<char> raw;
  // Four bytes per float. The process exits on failure, because no benchmark can run without the
  // data.
  if (!ReadFile(path, 4, m.rows, m.dim, raw)) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(1);
  }
  m.data.resize(m.rows * m.dim);
  std::memcpy(m.data.data(), raw.data(), raw.size());
  return m;
}

// Makes 10 000 base points and 200 queries. L2 points are one of 32 random centres, scaled by 3,
// plus unit noise, at dimension 128. Cosine points are noise alone, normalised to length 1, at
// dimension 384.
Set Synthetic(bool cosine) {
  const std::size_t n = 10000, nq = 200, dim = cosine ? 384 : 128;
  std::mt19937 rng(42);
  std::normal_distribution<float> g;
  std::vector<std::vector<float>> centres(32, std::vector<float>(dim));
  for (auto& c : centres) for (float& x : c) x = 3 * g(rng);
  auto make = [&](std::size_t rows) {
    Matrix m{rows, dim, std::vector<float>(rows * dim)};
    for (std::size_t i = 0; i < rows; ++i) {
      const auto& c = centres[rng() % centres.size()];
      double norm = 0;
      for (std::size_t j = 0; j < dim; ++j) {
        float x = cosine ? g(rng) : c[j] + g(rng);
        m.data[i * dim + j] = x;
        norm += double(x) * x;
      }
      if (cosine) for (std::size_t j = 0; j < dim; ++j) m.data[i * dim + j] /= float(std::sqrt(norm));
    }
    return m;
  };
  // The base rows are made first and then the queries, so both draw from one generator in that
  // order.
  Set s{make(n), make(nq), {}};
  // Ground truth is found by brute force: each query against every base point, 2 million distances
  // in all.
  for (std::size_t q = 0; q < nq; ++q) {
    std::vector<std::pair<float, std::uint32_t>> d;
    for (std::size_t i = 0; i < n; ++i) {
      float v = cosine ? *DistCosine{}.eval(s.query.row(q), s.base.row(i))
                       : *DistL2{}.eval(s.query.row(q), s.base.row(i));
      d.push_back({v, std::uint32_t(i)});
    }
    // Pairs sort by distance and then by index, and only the first kK are put in order.
    std::partial_sort(d.begin(), d.begin() + kK, d.end());
    for (std::size_t k = 0; k < kK; ++k) s.gt.push_back(d[k].second);
  }
  return s;
}

// Sets are cached by name for the process lifetime. The returned reference points into a std::map,
// whose elements stay put when later names are added.
const Set& GetSet(const std::string& name) {
  static std::map<std::string, Set> sets;
  auto it = sets.find(name);
  if (it != sets.end()) return it->second;
  Set s;
  if (const char* dir = std::getenv("TARNWELL_BENCH_DATA")) {
    const std::string p = std::string(dir) + "/" + name;
    s.base = ReadMatrix(p + "_base.bin");
    s.query = ReadMatrix(p + "_query.bin");
    std::size_t rows, k;
    std::vector<char> raw;
    // The ground-truth file must have exactly kK columns; otherwise the process exits.
    if (!ReadFile(p + "_gt.bin", 4, rows, k, raw) || k != kK) std::exit(1);
    s.gt.resize(rows * k);
    std::memcpy(s.gt.data(), raw.data(), raw.size());
  } else {
    // Without the data directory, "cos" gets the cosine set and any other name gets the L2 set.
    s = Synthetic(name == "cos");
  }
  return sets.emplace(name, std::move(s)).first->second;
}

template <class D>
std::unique_ptr<Hnsw<float, D>> Build(const Set& s, int threads, double* seconds,
                                       double* cpu_seconds) {
  // Capacity is the number of base rows and the seed is fixed at 1234. The graph is created before
  // both clocks start, so creation is not counted.
  auto g = std::move(Hnsw<float, D>::Create(16, s.base.rows, 16, 200, D{}, 1234)).value();
  const double c0 = CpuNow();
  const auto t0 = std::chrono::steady_clock::now();
  // With one thread the points go in row order. Otherwise the item list is built inside the timed
  // span and parallel_insert runs in a TBB arena limited to that many threads.
  if (threads == 1) {
    for (std::size_t i = 0; i < s.base.rows; ++i) {
      if (!g->insert(s.base.row(i), i).ok()) std::abort();
    }
  } else {
    std::vector<std::pair<std::span<const float>, std::uint64_t>> items;
    for (std::size_t i = 0; i < s.base.rows; ++i) items.push_back({s.base.row(i), i});
    tbb::task_arena arena(threads);
    arena.execute([&] {
      if (!g->parallel_insert(items).ok()) std::abort();
    });
  }
  *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  *cpu_seconds = CpuNow() - c0;
  return g;
}

template <class D>
Hnsw<float, D>& Graph(const std::string& name) {
  // There is one graph per distance type, built single-threaded on the first search and then
  // shared by every ef. Only the name given on the first call decides the data.
  static std::unique_ptr<Hnsw<float, D>> g;
  if (!g) {
    double secs, cpu;
    g = Build<D>(GetSet(name), 1, &secs, &cpu);
  }
  return *g;
}

template <class D>
void BM_Build(benchmark::State& state, std::string name) {
  const Set& s = GetSet(name);
  const int threads = static_cast<int>(state.range(0));
  double total = 0, total_cpu = 0;
  for (auto _ : state) {
    double secs, cpu;
    auto g = Build<D>(s, threads, &secs, &cpu);
    total += secs;
    total_cpu += cpu;
    // Manual time counts the build alone, not the loading of the set.
    state.SetIterationTime(secs);
  }
  // For example, 10 000 points in one 0.5 s build give 20 000 points_per_s.
  state.counters["points_per_s"] = double(s.base.rows) * state.iterations() / total;
  state.counters["points_per_cpu_s"] = double(s.base.rows) * state.iterations() / total_cpu;
}

template <class D>
void BM_Search(benchmark::State& state, std::string name) {
  const Set& s = GetSet(name);
  auto& g = Graph<D>(name);
  // ef is passed to search with each of the registered values 30, 64 and 128.
  const std::size_t ef = state.range(0);
  std::size_t hits = 0, queries = 0;
  double secs = 0, cpu = 0, best_cpu = 1e300, best_wall = 1e300;
  for (auto _ : state) {
    const double c0 = CpuNow();
    const auto t0 = std::chrono::steady_clock::now();
    // The result vectors are allocated inside the timed span of each pass.
    std::vector<std::vector<GraphHit>> results(s.query.rows);
    for (std::size_t q = 0; q < s.query.rows; ++q) results[q] = std::move(g.search(s.query.row(q), kK, ef)).value();
    const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double dc = CpuNow() - c0;
    cpu += dc;
    best_cpu = std::min(best_cpu, dc);
    best_wall = std::min(best_wall, dt);
    secs += dt;
    state.SetIterationTime(dt);
    // Recall is scored after dt and dc are taken, so scoring is not counted in the timings.
    for (std::size_t q = 0; q < s.query.rows; ++q) {
      const std::uint32_t* truth = &s.gt[q * kK];
      // Each returned id that appears among the query's 10 true ids adds one hit.
      for (const GraphHit& h : results[q]) hits += std::count(truth, truth + kK, h.origin_id);
    }
    // queries accumulates over the passes: five passes of 200 queries make 1 000. With 9 500 hits,
    // recall_at_10 is 9 500 / 10 000 = 0.95.
    queries += s.query.rows;
  }
  // Queries over total wall and CPU time, for all passes together.
  state.counters["qps"] = queries / secs;
  state.counters["qps_cpu"] = queries / cpu;
  // The least disturbed pass: the steadiest figure on a busy machine.
  state.counters["qps_cpu_best"] = s.query.rows / best_cpu;
  state.counters["qps_best"] = s.query.rows / best_wall;
  state.counters["recall_at_10"] = double(hits) / (queries * kK);
}

// These wrappers fix the distance type and the set name for each registration.
void BM_BuildL2(benchmark::State& s) { BM_Build<DistL2>(s, "l2"); }
void BM_SearchL2(benchmark::State& s) { BM_Search<DistL2>(s, "l2"); }
void BM_BuildCos(benchmark::State& s) { BM_Build<DistCosine>(s, "cos"); }
void BM_SearchCos(benchmark::State& s) { BM_Search<DistCosine>(s, "cos"); }

// A build runs one iteration per thread count, reported in seconds. A search runs five passes per
// ef.
BENCHMARK(BM_BuildL2)->ArgName("threads")->Arg(1)->Arg(2)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_SearchL2)->ArgName("ef")->Arg(30)->Arg(64)->Arg(128)->Iterations(5)->UseManualTime();
BENCHMARK(BM_BuildCos)->ArgName("threads")->Arg(1)->Arg(2)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_SearchCos)->ArgName("ef")->Arg(30)->Arg(64)->Arg(128)->Iterations(5)->UseManualTime();

}  // namespace
}  // namespace tarnwell
