// The store's adapter over the HNSW graph.
//
// The graph cannot delete or update a point, so the backend gives every
// inserted vector a fresh numeric id and keeps two maps between the store's
// string ids and those numbers. The maps are the truth: a graph point whose
// numeric id maps to no string id is dead (a ghost) and never appears in
// results; it stays in the graph until the backend is rebuilt.
//
// No locks: insert, remove, set_mappings and rebuild need exclusive use of
// the backend; search may run concurrently with itself.

#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "src/store/error.h"
#include "src/store/types.h"

namespace tarnwell {

struct DataResume;  // graph/hnswio.h

using IdToIdx = std::unordered_map<std::string, std::uint64_t>;
using IdxToId = std::unordered_map<std::uint64_t, std::string>;

// One search result of the backend: a live string id and its score.
struct BackendHit {
  std::string id;
  float score;
};

class HnswBackend {
 public:
  // Graph parameters, fixed whatever the store's configuration says.
  static constexpr std::uint32_t kMaxNbConnection = 16;
  static constexpr std::uint64_t kMaxElements = 100000;
  static constexpr std::uint32_t kMaxLayer = 16;
  static constexpr std::uint32_t kEfConstruction = 200;
  static constexpr std::uint32_t kEfSearch = 30;

  // An empty backend for `metric`; fails for a metric the graph does not
  // support. A dimension of 0 accepts vectors of any length.
  static Result<HnswBackend> New(std::uint64_t dimension, Distance metric);
  // As New, adopting the given maps and counter.
  static Result<HnswBackend> with_mappings(std::uint64_t dimension, Distance metric,
                                           IdToIdx id_to_idx, IdxToId idx_to_id,
                                           std::uint64_t next_idx);

  HnswBackend(HnswBackend&&) noexcept;
  HnswBackend& operator=(HnswBackend&&) noexcept;
  ~HnswBackend();

  // Replaces the maps and the counter; the graph is untouched.
  void set_mappings(IdToIdx id_to_idx, IdxToId idx_to_id, std::uint64_t next_idx);

  // Inserts `vector` under `id`; an id inserted before now maps to the new
  // point and its old point becomes a ghost. Nothing changes on failure.
  Status insert(std::string_view id, std::span<const float> vector);
  // Inserts each (id, vector) in order; stops at and returns the first error.
  Status rebuild(std::span<const std::pair<std::string_view, std::span<const float>>> records);
  // Forgets `id`; its point becomes a ghost. Fails with "ID not found: {id}".
  Status remove(std::string_view id);
  // Up to k live hits, closest first, scored by the metric. Ghost hits are
  // dropped without replacement.
  Result<std::vector<BackendHit>> search(std::span<const float> query, std::uint64_t k) const;
  // Writes the graph dump under `path`: the parent directory of `path` holds
  // the files and its final component is their basename (path "d/hnsw.idx"
  // gives d/hnsw.idx.hnsw.graph and d/hnsw.idx.hnsw.data). Fails with "Invalid
  // path: no parent directory" or "Invalid path: no file name", or with the
  // dump's error (for example "entry point not initialized" for a graph that
  // never held a point). Only reads; may overlap with search. `resume_from`
  // and `resumable` as for DumpHnsw: a later save of the same graph
  // (graph_serial() unchanged) may write only the end of the data file.
  Status save(const std::filesystem::path& path, const DataResume* resume_from = nullptr,
              DataResume* resumable = nullptr) const;
  // Tells graphs apart: every graph this process creates gets its own.
  std::uint64_t graph_serial() const { return graph_serial_; }

  const IdToIdx& id_to_idx() const { return id_to_idx_; }
  const IdxToId& idx_to_id() const { return idx_to_id_; }
  std::uint64_t next_idx() const { return next_idx_; }
  std::uint64_t dimension() const { return dimension_; }
  Distance metric() const { return metric_; }
  // Number of live ids.
  std::uint64_t len() const { return id_to_idx_.size(); }
  // Number of points in the graph, ghosts included.
  std::uint64_t nb_point() const;

  class Graph;  // the type-erased graph for the metric (implementation detail)

 private:
  HnswBackend(std::uint64_t dimension, Distance metric, std::unique_ptr<Graph> graph);

  std::uint64_t dimension_;
  Distance metric_;
  std::unique_ptr<Graph> graph_;
  std::uint64_t graph_serial_ = 0;
  IdToIdx id_to_idx_;
  IdxToId idx_to_id_;
  std::uint64_t next_idx_ = 0;
};

}  // namespace tarnwell
