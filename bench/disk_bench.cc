// Store file throughput: a table of 100 000 records of dimension 384 with
// small metadata (the size of a typical embedding store).
//
//   EncodeVectors   serialising "vectors.bin" in memory
//   ParseVectors    parsing "vectors.bin" into a record table
//   DomParse        the JSON library's own DOM parse of the same bytes, with
//                   nothing built from it (the reference figure)
//   WriteStore      a whole save: every file written, flushed and committed
//   ReadStore       a whole load
//   OpenStore       opening the saved directory as a store: the load plus
//                   the graph rebuilt by inserting every vector again (one
//                   iteration; the rebuild is the difference to ReadStore)
//   SaveStore       the opened store's save: files and graph dump, flushed
//                   and committed (file sizes as counters)
//
// Bytes per second are those of "vectors.bin"; file sizes are reported as
// counters. Run: build/disk/bench/disk_bench --benchmark_min_time=1

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include "src/store/disk.h"
#include "src/store/mod.h"

namespace tarnwell {
namespace {

constexpr std::size_t kRecords = 100000;
constexpr std::size_t kDimension = 384;

struct Fixture {
  RecordTable records;
  IdToIdx id_to_idx;
  IdxToId idx_to_id;
  std::string vectors_json;
  std::filesystem::path dir;

  Fixture() {
    std::mt19937 rng(42);
    std::normal_distribution<float> normal(0.0f, 0.05f);
    const char* categories[] = {"tech", "science", "sports", "art"};
    records.reserve(kRecords);
    for (std::size_t i = 0; i < kRecords; ++i) {
      Record r;
      r.id = "doc-" + std::to_string(i);
      r.vector.resize(kDimension);
      for (float& x : r.vector) x = normal(rng);
      r.metadata.fields["category"] = MetadataValue::String(categories[i % 4]);
      r.metadata.fields["year"] = MetadataValue::Int(2000 + static_cast<std::int64_t>(i % 25));
      r.metadata.fields["score"] = MetadataValue::Float(static_cast<double>(i % 100) / 7.0);
      r.created_at = 1700000000 + static_cast<std::int64_t>(i);
      id_to_idx[r.id] = i;
      idx_to_id[i] = r.id;
      records.emplace(r.id, std::move(r));
    }
    vectors_json = SerializeRecords(records).value();
    const char* base = std::getenv("TARNWELL_BENCH_DIR");
    dir = std::filesystem::path(base != nullptr ? base : "/tmp") /
          ("tarnwell_disk_bench_" + std::to_string(::getpid()));
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Fixture& Data() {
  static Fixture fixture;
  return fixture;
}

void SetBytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(Data().vectors_json.size()));
}

void BM_EncodeVectors(benchmark::State& state) {
  Fixture& f = Data();
  // In pieces, as a save writes it: no giant string in memory.
  for (auto _ : state) {
    std::size_t total = 0;
    Status s = StreamRecords(f.records, [&](std::string_view chunk) -> Status {
      total += chunk.size();
      benchmark::DoNotOptimize(chunk.data());
      return {};
    });
    if (!s.ok() || total != f.vectors_json.size()) state.SkipWithError("encode failed");
  }
  SetBytes(state);
  state.counters["vectors_bytes"] = static_cast<double>(f.vectors_json.size());
}

void BM_ParseVectors(benchmark::State& state) {
  Fixture& f = Data();
  const auto bytes = fileio::FileBytes::Copy(f.vectors_json);
  for (auto _ : state) {
    auto table = ParseRecords(bytes);
    if (!table.ok() || table->size() != kRecords) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(table);
  }
  SetBytes(state);
}

void BM_DomParse(benchmark::State& state) {
  Fixture& f = Data();
  simdjson::padded_string padded(f.vectors_json);
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element root;
    if (parser.parse(padded).get(root)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(root);
  }
  SetBytes(state);
  state.SetLabel(simdjson::get_active_implementation()->name());
}

void BM_WriteStore(benchmark::State& state) {
  Fixture& f = Data();
  const Config config;
  for (auto _ : state) {
    Status s = write_store(f.dir, f.records, f.id_to_idx, f.idx_to_id, kRecords, kDimension,
                           &config, nullptr);
    if (!s.ok()) state.SkipWithError(s.error().text().c_str());
  }
  SetBytes(state);
  for (const char* name : {kManifestFile, kVectorsFile, kMetaFile}) {
    state.counters[std::string(name) + "_bytes"] =
        static_cast<double>(std::filesystem::file_size(f.dir / name));
  }
}

// Writes the fixture's store into its directory; false (and the benchmark
// skipped) on failure.
bool WriteFixture(benchmark::State& state) {
  Fixture& f = Data();
  const Config config;
  if (write_store(f.dir, f.records, f.id_to_idx, f.idx_to_id, kRecords, kDimension, &config,
                  nullptr)
          .ok()) {
    return true;
  }
  state.SkipWithError("write failed");
  return false;
}

void BM_ReadStore(benchmark::State& state) {
  Fixture& f = Data();
  if (!WriteFixture(state)) return;
  for (auto _ : state) {
    auto loaded = read_store(f.dir);
    if (!loaded.ok()) state.SkipWithError(loaded.error().text().c_str());
    benchmark::DoNotOptimize(loaded);
  }
  SetBytes(state);
}

// The store opened from the directory ReadStore wrote, kept for SaveStore.
std::optional<Tarnwell>& OpenedStore() {
  static std::optional<Tarnwell> store;
  return store;
}

void BM_OpenStore(benchmark::State& state) {
  Fixture& f = Data();
  const Config config;
  if (!WriteFixture(state)) return;
  for (auto _ : state) {
    OpenedStore().reset();
    Result<Tarnwell> store = Tarnwell::open(f.dir, config);
    if (!store.ok()) {
      state.SkipWithError(store.error().text().c_str());
      return;
    }
    OpenedStore().emplace(std::move(*store));
  }
  state.counters["records"] = static_cast<double>(OpenedStore()->len());
}

void BM_SaveStore(benchmark::State& state) {
  Fixture& f = Data();
  if (!OpenedStore()) {
    state.SkipWithError("run OpenStore first");
    return;
  }
  for (auto _ : state) {
    Status s = OpenedStore()->save();
    if (!s.ok()) state.SkipWithError(s.error().text().c_str());
  }
  for (const auto& entry : std::filesystem::directory_iterator(f.dir)) {
    state.counters[entry.path().filename().string() + "_bytes"] =
        static_cast<double>(entry.file_size());
  }
}

BENCHMARK(BM_EncodeVectors)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ParseVectors)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DomParse)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteStore)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadStore)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenStore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_SaveStore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace tarnwell
