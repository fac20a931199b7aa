/*
 * Implements the store's HNSW backend by hiding the metric-specific graph type behind the virtual
 * Graph interface and keeping the two id maps beside it. New picks the graph type from the metric
 * through MakeGraphFor and stamps it with a process-wide serial; with_mappings then adopts saved
 * maps. insert spends a fresh numeric id, inserts into the graph, then updates both maps, while
 * remove edits only the maps, so the point stays as a ghost. search asks the graph for hits and
 * translates numeric ids back through idx_to_id_, dropping ghosts; save splits a path into
 * directory and basename for the graph dump.
 */
#include "src/store/hnsw_backend.h"

#include <atomic>

#include <fmt/format.h>

#include "graph/api.h"
#include "graph/dist/distances.h"
#include "graph/hnsw.h"

namespace tarnwell {

// The graph behind the backend, for whichever distance the metric needs.
class HnswBackend::Graph {
 public:
  // Virtual so that destroying the unique_ptr<Graph> held by the backend destroys the GraphOf<D>
  // behind it.
  virtual ~Graph() = default;
  virtual GraphResult<void> insert(std::span<const float> data, std::uint64_t origin_id) = 0;
  virtual GraphResult<std::vector<GraphHit>> search(std::span<const float> query,
                                                    std::size_t k, std::size_t ef) const = 0;
  virtual std::size_t nb_point() const = 0;
  // Writes the dump files into `directory` under `basename`.
  virtual GraphResult<std::string> file_dump(const std::filesystem::path& directory,
                                             std::string_view basename,
                                             const DataResume* resume_from,
                                             DataResume* resumable) const = 0;
};

namespace {

// Forwards every call to its typed Hnsw<float, D>, so the backend's own code is written once for
// all metrics.
template <class D>
class GraphOf final : public HnswBackend::Graph {
 public:
  explicit GraphOf(std::unique_ptr<Hnsw<float, D>> graph) : graph_(std::move(graph)) {}
  GraphResult<void> insert(std::span<const float> data, std::uint64_t origin_id) override {
    return graph_->insert(data, origin_id);
  }
  GraphResult<std::vector<GraphHit>> search(std::span<const float> query, std::size_t k,
                                            std::size_t ef) const override {
    return graph_->search(query, k, ef);
  }
  std::size_t nb_point() const override { return graph_->nb_point(); }
  GraphResult<std::string> file_dump(const std::filesystem::path& directory,
                                     std::string_view basename, const DataResume* resume_from,
                                     DataResume* resumable) const override {
    return tarnwell::file_dump(*graph_, directory, basename, resume_from, resumable);
  }

 private:
  std::unique_ptr<Hnsw<float, D>> graph_;
};

// Builds the graph with the fixed parameters declared on HnswBackend; a creation error is wrapped
// as a ChainedError.
template <class D>
Result<std::unique_ptr<HnswBackend::Graph>> MakeGraph() {
  GraphResult<std::unique_ptr<Hnsw<float, D>>> graph = Hnsw<float, D>::Create(
      HnswBackend::kMaxNbConnection, HnswBackend::kMaxElements, HnswBackend::kMaxLayer,
      HnswBackend::kEfConstruction, D{});
  if (!graph.ok()) return MakeUnexpected(ChainedError::FromGraph(std::move(graph).error()));
  return std::unique_ptr<HnswBackend::Graph>(new GraphOf<D>(std::move(*graph)));
}

// Any metric without a case fails here with a message naming it, before any graph is created.
Result<std::unique_ptr<HnswBackend::Graph>> MakeGraphFor(Distance metric) {
  switch (metric) {
    case Distance::kCosine: return MakeGraph<DistCosine>();
    case Distance::kEuclidean: return MakeGraph<DistL2>();
    case Distance::kDotProduct: return MakeGraph<DistDot>();
    default:
      return Fail(fmt::format(
          "Distance metric {} is not yet supported by the HNSW backend. Supported metrics: "
          "Cosine, Euclidean, DotProduct. Follow the issue tracker named in the tarnwell "
          "README for updates.",
          DistanceName(metric)));
  }
}

}  // namespace

HnswBackend::HnswBackend(std::uint64_t dimension, Distance metric, std::unique_ptr<Graph> graph)
    : dimension_(dimension), metric_(metric), graph_(std::move(graph)) {}
HnswBackend::HnswBackend(HnswBackend&&) noexcept = default;
HnswBackend& HnswBackend::operator=(HnswBackend&&) noexcept = default;
HnswBackend::~HnswBackend() = default;

Result<HnswBackend> HnswBackend::New(std::uint64_t dimension, Distance metric) {
  TW_ASSIGN_OR_RETURN(std::unique_ptr<Graph> graph, MakeGraphFor(metric));
  HnswBackend backend(dimension, metric, std::move(graph));
  // Shared by every backend of the process. Adding 1 makes the first serial 1, so the member
  // default of 0 never names a real graph; relaxed order still gives distinct values because each
  // fetch_add is atomic.
  static std::atomic<std::uint64_t> graphs_made{0};
  backend.graph_serial_ = graphs_made.fetch_add(1, std::memory_order_relaxed) + 1;
  return backend;
}

Result<HnswBackend> HnswBackend::with_mappings(std::uint64_t dimension, Distance metric,
                                               IdToIdx id_to_idx, IdxToId idx_to_id,
                                               std::uint64_t next_idx) {
  TW_ASSIGN_OR_RETURN(HnswBackend backend, New(dimension, metric));
  // The fresh graph from New is kept; only the maps and the counter are replaced.
  backend.set_mappings(std::move(id_to_idx), std::move(idx_to_id), next_idx);
  return backend;
}

void HnswBackend::set_mappings(IdToIdx id_to_idx, IdxToId idx_to_id, std::uint64_t next_idx) {
  id_to_idx_ = std::move(id_to_idx);
  idx_to_id_ = std::move(idx_to_id);
  next_idx_ = next_idx;
}

Status HnswBackend::insert(std::string_view id, std::span<const float> vector) {
  // A dimension of 0 skips the length check entirely.
  if (dimension_ != 0 && vector.size() != dimension_) {
    return Fail(fmt::format("Vector dimension mismatch: expected {}, got {}", dimension_,
                            vector.size()));
  }
  // The number is spent even if the graph refuses the vector: a refused point
  // may stay in the graph, and must never be mistaken for a later insert.
  const std::uint64_t idx = next_idx_++;
  GraphResult<void> inserted = graph_->insert(vector, idx);
  if (!inserted.ok()) return MakeUnexpected(ChainedError::FromGraph(std::move(inserted).error()));
  // One lookup either way; a replaced id drops its old number.
  auto [it, fresh] = id_to_idx_.try_emplace(std::string(id), idx);
  // Example: inserting "a" gives it 0; inserting "a" again gives it 1, finds the existing entry,
  // erases 0 from idx_to_id_ so point 0 becomes a ghost, and repoints "a" to 1.
  if (!fresh) {
    idx_to_id_.erase(it->second);
    it->second = idx;
  }
  // The reverse entry is built from the map's own stored key.
  idx_to_id_.insert_or_assign(idx, it->first);
  return {};
}

Status HnswBackend::rebuild(
    std::span<const std::pair<std::string_view, std::span<const float>>> records) {
  // Records inserted before a failing one remain inserted.
  for (const auto& [id, vector] : records) TW_TRY(insert(id, vector));
  return {};
}

Status HnswBackend::remove(std::string_view id) {
  auto it = id_to_idx_.find(std::string(id));
  if (it == id_to_idx_.end()) return Fail(fmt::format("ID not found: {}", id));
  // The graph point itself stays, so nb_point still counts it.
  idx_to_id_.erase(it->second);
  id_to_idx_.erase(it);
  return {};
}

Result<std::vector<BackendHit>> HnswBackend::search(std::span<const float> query,
                                                     std::uint64_t k) const {
  std::vector<BackendHit> out;
  // With no live ids nothing is returned, even if the graph still holds ghost points.
  if (id_to_idx_.empty() || k == 0) return out;
  // More than the graph holds cannot come back; keep the search bounded.
  k = std::min<std::uint64_t>(k, graph_->nb_point());
  GraphResult<std::vector<GraphHit>> hits = graph_->search(query, k, kEfSearch);
  if (!hits.ok()) return MakeUnexpected(ChainedError::FromGraph(std::move(hits).error()));
  out.reserve(hits->size());
  for (const GraphHit& hit : *hits) {
    auto it = idx_to_id_.find(hit.origin_id);
    // Dropped ghosts are not replaced, so fewer than k hits may come back.
    if (it == idx_to_id_.end()) continue;  // a ghost
    // A Euclidean distance d becomes 1 / (d + 1): d = 0 gives 1 and d = 1 gives 0.5, so a larger
    // score means closer; other metrics keep the raw distance.
    const float score = metric_ == Distance::kEuclidean ? 1.0f / (hit.distance + 1.0f)
                                                        : hit.distance;
    out.push_back(BackendHit{it->second, score});
  }
  return out;
}

std::uint64_t HnswBackend::nb_point() const { return graph_->nb_point(); }

Status HnswBackend::save(const std::filesystem::path& path, const DataResume* resume_from,
                         DataResume* resumable) const {
  // "hnsw.idx" has the empty path (the working directory) as its parent; an
  // empty path and a root have none.
  if (path.empty() || path == path.root_path()) return Fail("Invalid path: no parent directory");
  // For "d/hnsw.idx" the directory is "d" and the basename "hnsw.idx".
  const std::filesystem::path directory = path.parent_path();
  const std::filesystem::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return Fail("Invalid path: no file name");
  std::string basename = name.string();
  // A basename that is not valid UTF-8 fails with the same message as a missing name.
  if (!hnswio::IsUtf8(basename)) return Fail("Invalid path: no file name");
  GraphResult<std::string> dumped = graph_->file_dump(directory, basename, resume_from, resumable);
  if (!dumped.ok()) return MakeUnexpected(ChainedError::FromGraph(std::move(dumped).error()));
  return {};
}

}  // namespace tarnwell
