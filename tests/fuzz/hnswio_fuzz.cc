// Fuzzes the reload of graph dumps: any pair of files must give a graph or an
// error value, never a crash, an out-of-bounds read or an allocation far
// beyond the input's size.
//
// Input: one selector byte (element type and distance), the graph file's
// length as a little-endian u32, the graph file, then the data file.
// With TARNWELL_FUZZ_WRITE_SEEDS=dir the binary writes valid dumps in that
// form into dir and exits (scripts/fuzz_dump.sh seeds its corpus this way).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "graph/api.h"
#include "graph/hnswio.h"

namespace {

using tarnwell::hnswio::Reader;

// Wraps a byte range as a read-only stream. An empty range opens a one-byte static buffer instead,
// since fmemopen may reject a size of zero; the Reader is still told the real size 0.
std::FILE* OpenMemory(const std::uint8_t* data, std::size_t size) {
  static char empty[1] = {0};
  if (size == 0) return fmemopen(empty, 1, "rb");
  return fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
}

// Opens both ranges as streams, wraps them in Readers labelled "graph" and "data", and loads them.
// On success the graph must have an entry point, and for element types other than NoData it must
// survive a search using the entry point's own vector.
template <class T, class D>
void Reload(const std::uint8_t* graph, std::size_t graph_size, const std::uint8_t* data,
            std::size_t data_size) {
  std::FILE* gf = OpenMemory(graph, graph_size);
  std::FILE* df = OpenMemory(data, data_size);
  // A stream that fails to open is a harness failure, not a loader result, so it stops the run.
  if (gf == nullptr || df == nullptr) std::abort();
  Reader gr(gf, graph_size, "graph");
  Reader dr(df, data_size, "data");
  auto g = tarnwell::hnswio::Load<T, D>(gr, dr, D{}, nullptr);
  if (g.ok()) {
    // A reloaded graph must be walkable.
    const auto entry = (*g)->entry_point();
    if (!entry) std::abort();
    if constexpr (!std::is_same_v<T, tarnwell::NoData>) {
      std::vector<T> query(entry->data.begin(), entry->data.end());
      (void)(*g)->search(query, 5, 10);
    }
  }
}

// Builds a small graph, dumps it into dir under the name "seed", reads both files back and frames
// them in the input layout: selector, graph length as four bytes, graph bytes, then data bytes.
template <class T, class D>
std::vector<std::uint8_t> Seed(std::uint8_t selector, const std::filesystem::path& dir,
                               std::vector<std::vector<T>> vectors) {
  auto g = std::move(*tarnwell::Hnsw<T, D>::Create(4, 100, 16, 20, D{}, 9));
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    (void)g->InsertAtLevel(vectors[i], 100 + i, static_cast<std::uint8_t>(i % 5 == 0 ? i % 3 : 0));
  }
  if (!tarnwell::file_dump(*g, dir, "seed").ok()) std::abort();
  auto read = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
  };
  const auto graph = read(dir / "seed.hnsw.graph");
  const auto data = read(dir / "seed.hnsw.data");
  std::vector<std::uint8_t> out = {selector};
  // Low byte first, so a 300-byte graph gives 0x2C, 0x01, 0x00, 0x00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(graph.size() >> (8 * i)));
  out.insert(out.end(), graph.begin(), graph.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// Selectors 0 and 1 match the float and byte cases in LLVMFuzzerTestOneInput. Both Seed calls dump
// to the same seed.hnsw.* names, and each reads its files before the next call overwrites them.
void WriteSeeds(const char* dir) {
  const std::filesystem::path d(dir);
  std::filesystem::create_directories(d);
  std::vector<std::vector<float>> fv;
  std::vector<std::vector<std::uint8_t>> bv;
  for (int i = 0; i < 12; ++i) {
    fv.push_back({static_cast<float>(i), static_cast<float>(i % 3), 0.5f});
    bv.push_back({static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i % 4)});
  }
  auto write = [&](const std::string& name, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(d / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  };
  write("seed-f32", Seed<float, tarnwell::DistL2>(0, d, fv));
  write("seed-u8", Seed<std::uint8_t, tarnwell::DistHamming>(1, d, bv));
  std::filesystem::remove(d / "seed.hnsw.graph");
  std::filesystem::remove(d / "seed.hnsw.data");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // With the variable set, the binary writes seeds and exits before any input is fuzzed.
  if (const char* dir = std::getenv("TARNWELL_FUZZ_WRITE_SEEDS")) {
    WriteSeeds(dir);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Five bytes are needed for the selector and the length header.
  if (size < 5) return 0;
  const std::uint8_t selector = data[0];
  std::size_t graph_size = static_cast<std::size_t>(data[1]) | static_cast<std::size_t>(data[2]) << 8 |
                           static_cast<std::size_t>(data[3]) << 16 |
                           static_cast<std::size_t>(data[4]) << 24;
  data += 5;
  size -= 5;
  // A header claiming more than remains is clamped, so the graph takes everything and the data
  // range is empty.
  if (graph_size > size) graph_size = size;
  const std::uint8_t* graph = data;
  const std::uint8_t* rest = data + graph_size;
  const std::size_t rest_size = size - graph_size;
  // Any byte value selects a case; for example, 4 picks float/L2 and 5 picks NoData.
  switch (selector % 3) {
    case 0: Reload<float, tarnwell::DistL2>(graph, graph_size, rest, rest_size); break;
    case 1: Reload<std::uint8_t, tarnwell::DistHamming>(graph, graph_size, rest, rest_size); break;
    default: Reload<tarnwell::NoData, tarnwell::NoDist>(graph, graph_size, rest, rest_size); break;
  }
  return 0;
}
