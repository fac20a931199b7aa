#include "src/store/mod.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "graph/log.h"
#include "graph/hnswio.h"
#include "src/store/filter_parser.h"

namespace tarnwell {

namespace {

constexpr std::string_view kLogTarget = "tarnwell::store";

// A query vector must have the store's dimension.
Status CheckQueryDimension(std::uint64_t dimension, std::size_t got) {
  if (got == dimension) return {};
  return Fail(fmt::format("Query dimension mismatch: expected {}, got {}", dimension, got));
}

std::uint64_t SaturatingMul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<std::uint64_t>::max();
  return out;
}

}  // namespace

// Saving a store of n records writes every record again, so a store saved
// after each of n upserts would write O(n^2) bytes. Instead, while the
// directory's "vectors.bin" is still the file this store's last save left
// there, a save writes only the records upserted since, over the file's
// closing bracket (a reader keeps the last record of an identifier). A
// removal, a failed save, a file changed by someone else, or a file that has
// come to hold more replaced entries than live ones makes the next save a
// full one.
struct Tarnwell::SaveTrail {
  std::mutex mu;  // saves of one store may overlap (they only read it)
  bool valid = false;
  fileio::FileIdentity vectors;      // the file as the last save left it
  std::vector<std::string> pending;  // upserted since, first upsert first
  std::unordered_set<std::string> pending_set;
  std::uint64_t superseded = 0;      // entries of the file replaced by later ones

  // The graph dump's data file likewise: valid while it is the file the last
  // save left and the graph is the one that save dumped.
  bool dump_valid = false;
  std::uint64_t dump_graph = 0;      // HnswBackend::graph_serial()
  fileio::FileIdentity dump_data;
  DataResume dump_resume;

  void NoteUpsert(const std::string& id, bool replaced) {
    if (!valid) return;
    if (pending_set.insert(id).second) pending.push_back(id);
    if (replaced) ++superseded;
  }
  void Reset() {
    valid = false;
    dump_valid = false;
    pending.clear();
    pending_set.clear();
    superseded = 0;
  }
};

Tarnwell::Tarnwell(std::filesystem::path directory, Config config, HnswBackend index)
    : directory_(std::move(directory)),
      config_(config),
      index_(std::move(index)),
      trail_(std::make_unique<SaveTrail>()) {}
Tarnwell::Tarnwell(Tarnwell&&) noexcept = default;
Tarnwell& Tarnwell::operator=(Tarnwell&&) noexcept = default;
Tarnwell::~Tarnwell() = default;

Result<Tarnwell> Tarnwell::open(std::filesystem::path directory, Config config) {
  Result<bool> exists = StoreExists(directory);
  if (exists.ok() && *exists) {
    Result<LoadedStore> loaded = read_store(directory);
    if (!loaded.ok()) {
      return MakeUnexpected(
          ChainedError::Wrap("Failed to load existing store", std::move(loaded).error()));
    }
    return FromLoaded(std::move(directory), config, std::move(*loaded));
  }
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) {
    return MakeUnexpected(ChainedError::Wrap(
        fmt::format("Failed to create directory: {}", directory.string()),
        ChainedError::FromErrorCode(ec)));
  }
  TW_ASSIGN_OR_RETURN(HnswBackend index, HnswBackend::New(0, config.distance));
  return Tarnwell(std::move(directory), config, std::move(index));
}

Result<Tarnwell> Tarnwell::FromLoaded(std::filesystem::path directory, Config fallback,
                                      LoadedStore loaded) {
  const Config config = loaded.manifest.config.value_or(fallback);
  const std::uint64_t dimension = loaded.manifest.dimension;
  TW_ASSIGN_OR_RETURN(HnswBackend index, HnswBackend::New(dimension, config.distance));
  index.set_mappings(std::move(loaded.id_to_idx), std::move(loaded.idx_to_id), loaded.next_idx);
  std::vector<std::pair<std::string_view, std::span<const float>>> pairs;
  pairs.reserve(loaded.records.size());
  for (const auto& [id, record] : loaded.records) pairs.emplace_back(id, record.vector);
  TW_TRY(index.rebuild(pairs));
  Tarnwell store(std::move(directory), config, std::move(index));
  store.dimension_ = dimension;
  store.records_ = std::move(loaded.records);
  // Only files bring records marked deleted.
  for (const auto& [id, record] : store.records_) store.deleted_count_ += record.deleted ? 1 : 0;
  if (loaded.texts) {
    for (const auto& [id, text] : *loaded.texts) store.keywords_.index_text(id, text);
  }
  return store;
}

Status Tarnwell::upsert(std::string id, std::vector<float> vector, Metadata metadata) {
  log::Span span(kLogTarget, "upsert", log::F("id", id), log::F("dimension", vector.size()));
  if (vector.empty()) {
    return Fail("Cannot insert zero-dimension vector. Vectors must have at least one dimension.");
  }
  if (dimension_ != 0 && vector.size() != dimension_) {
    return Fail(fmt::format("Vector dimension mismatch: expected {}, got {}", dimension_,
                            vector.size()));
  }
  for (std::size_t i = 0; i < vector.size(); ++i) {
    if (!std::isfinite(vector[i])) {
      return Fail(fmt::format(
          "Vector component {} is {}; NaN and infinite components cannot be stored", i,
          vector[i]));
    }
  }
  if (dimension_ == 0) {
    // The first vector fixes the dimension; the index is created for it.
    TW_ASSIGN_OR_RETURN(HnswBackend fresh, HnswBackend::New(vector.size(), config_.distance));
    TW_TRY(fresh.insert(id, vector));
    index_ = std::move(fresh);
    dimension_ = vector.size();
  } else {
    TW_TRY(index_.insert(id, vector));
  }
  Record record;
  record.id = id;
  record.vector = std::move(vector);
  record.metadata = std::move(metadata);
  record.created_at = UnixNow();
  // try_emplace leaves `id` alone when the key exists.
  auto [it, fresh] = records_.try_emplace(std::move(id));
  if (!fresh && it->second.deleted) --deleted_count_;
  it->second = std::move(record);
  trail_->NoteUpsert(it->first, !fresh);
  return {};
}

Status Tarnwell::remove(std::string_view id) {
  TW_TRY(index_.remove(id));
  auto it = records_.find(std::string(id));
  if (it == records_.end()) return Fail(fmt::format("Record not found: {}", id));
  if (it->second.deleted) --deleted_count_;
  records_.erase(it);
  trail_->Reset();  // the record must leave the file too
  keywords_.remove_document(id);
  return {};
}

void Tarnwell::CollectNeighbors(std::vector<BackendHit>& hits, const FilterExpr* filter,
                                std::uint64_t k, std::vector<Neighbor>* out) const {
  for (BackendHit& hit : hits) {
    if (out->size() >= k) break;
    auto it = records_.find(hit.id);
    if (it == records_.end() || it->second.deleted) continue;
    if (filter != nullptr && !matches(*filter, it->second.metadata)) continue;
    out->push_back(Neighbor{std::move(hit.id), hit.score, it->second.metadata});
  }
}

Result<std::vector<Neighbor>> Tarnwell::query(const Query& query) const {
  log::Span span(kLogTarget, "query", log::F("k", query.k),
                 log::F("has_filter", query.filter != nullptr),
                 log::F("dimension", query.vector.size()));
  std::vector<Neighbor> out;
  if (dimension_ == 0) return out;
  TW_TRY(CheckQueryDimension(dimension_, query.vector.size()));
  const std::uint64_t n = records_.size();
  const std::uint64_t wanted = query.filter ? SaturatingMul(query.k, 10) : query.k;
  const std::uint64_t candidates = std::min(wanted, n);
  TW_ASSIGN_OR_RETURN(std::vector<BackendHit> hits, index_.search(query.vector, candidates));
  out.reserve(std::min<std::uint64_t>(query.k, hits.size()));
  CollectNeighbors(hits, query.filter.get(), query.k, &out);
  return out;
}

Result<std::vector<Neighbor>> Tarnwell::hybrid_query(const HybridQuery& query) const {
  log::Span span(kLogTarget, "hybrid_query", log::F("k", query.k),
                 log::F("has_keywords", !query.keywords.empty()), log::F("alpha", query.alpha));
  std::vector<Neighbor> out;
  if (dimension_ == 0) return out;
  TW_TRY(CheckQueryDimension(dimension_, query.vector.size()));
  const std::uint64_t n = records_.size();
  const std::uint64_t wanted = SaturatingMul(query.k, query.filter ? 10 : 2);
  TW_ASSIGN_OR_RETURN(std::vector<BackendHit> hits,
                      index_.search(query.vector, std::min(wanted, n)));
  std::vector<ScoredId> candidates;
  candidates.reserve(hits.size());
  for (BackendHit& hit : hits) candidates.emplace_back(std::move(hit.id), hit.score);
  // The index scores Cosine and DotProduct as distances; the fusion wants
  // larger to mean nearer.
  OrientVectorScores(config_.distance, candidates);
  std::vector<KeywordHit> keyword_hits;
  if (!query.keywords.empty()) keyword_hits = keywords_.bm25_hits(query.keywords);
  // Only the first 2 * k fused pairs are examined (the product wraps), so
  // only those are ranked and copied.
  const std::uint64_t limit = query.k * 2;
  std::vector<ScoredId> fused = FuseHits(candidates, keyword_hits, query.alpha,
                                         static_cast<std::size_t>(limit));
  const std::uint64_t examined = std::min<std::uint64_t>(limit, fused.size());
  for (std::uint64_t i = 0; i < examined && out.size() < query.k; ++i) {
    const auto& [id, score] = fused[i];
    auto it = records_.find(id);
    if (it == records_.end() || it->second.deleted) continue;
    if (query.filter && !matches(*query.filter, it->second.metadata)) continue;
    out.push_back(Neighbor{id, score, it->second.metadata});
  }
  return out;
}

Status Tarnwell::index_text(std::string_view id, std::string_view text) {
  if (records_.find(std::string(id)) == records_.end()) {
    return Fail(fmt::format("Cannot index text for non-existent document: {}", id));
  }
  keywords_.index_text(id, text);
  return {};
}

Status Tarnwell::StageInto(SaveTransaction& txn, const VectorsTail* tail,
                           const DataResume* resume_from, DataResume* resumable) const {
  const TextMap& texts = keywords_.documents();
  TW_TRY(txn.StageStore(StoreContents{records_, index_.id_to_idx(), index_.idx_to_id(),
                                      index_.next_idx(), dimension_, &config_,
                                      texts.empty() ? nullptr : &texts},
                        tail));
  if (dimension_ != 0 && index_.nb_point() != 0) {
    TW_TRY(index_.save(txn.GraphDumpStagingPath(), resume_from, resumable));
    TW_TRY(txn.AdoptGraphDump(resume_from != nullptr ? &resume_from->offset : nullptr));
  } else {
    // A graph without points has nothing to dump (its dump would fail for
    // want of an entry point); dump files of an earlier save would describe
    // a graph that no longer exists.
    txn.RemoveOnCommit(std::string(kGraphDumpBasename) + kGraphDumpGraphSuffix);
    txn.RemoveOnCommit(std::string(kGraphDumpBasename) + kGraphDumpDataSuffix);
  }
  return {};
}

Status Tarnwell::save() const {
  SaveTrail& trail = *trail_;
  std::lock_guard lock(trail.mu);
  const std::filesystem::path vectors_path = directory_ / kVectorsFile;
  const std::filesystem::path data_path =
      directory_ / (std::string(kGraphDumpBasename) + kGraphDumpDataSuffix);
  DataResume next_resume;
  Status saved = [&]() -> Status {
    TW_ASSIGN_OR_RETURN(SaveTransaction txn, SaveTransaction::Begin(directory_));
    std::optional<VectorsTail> tail;
    if (trail.valid && trail.superseded <= records_.size()) {
      Result<fileio::FileIdentity> now = fileio::Identify(vectors_path);
      // The smallest file, "[]", is two bytes; its last byte is the bracket.
      if (now.ok() && *now == trail.vectors && now->size >= 2) {
        tail = VectorsTail{now->size - 1, now->size > 2, trail.pending};
      }
    }
    std::optional<DataResume> resume;
    if (trail.dump_valid && trail.dump_graph == index_.graph_serial()) {
      Result<fileio::FileIdentity> now = fileio::Identify(data_path);
      if (now.ok() && *now == trail.dump_data) resume = trail.dump_resume;
    }
    TW_TRY(StageInto(txn, tail ? &*tail : nullptr, resume ? &*resume : nullptr, &next_resume));
    TW_TRY(txn.Commit());
    if (!tail) trail.superseded = 0;
    return {};
  }();
  const std::uint64_t superseded = trail.superseded;
  trail.Reset();
  if (!saved.ok()) return saved;
  if (Result<fileio::FileIdentity> written = fileio::Identify(vectors_path); written.ok()) {
    trail.valid = true;
    trail.vectors = *written;
    trail.superseded = superseded;
  }
  const bool dumped = dimension_ != 0 && index_.nb_point() != 0;
  if (Result<fileio::FileIdentity> written = fileio::Identify(data_path); dumped && written.ok()) {
    trail.dump_valid = true;
    trail.dump_graph = index_.graph_serial();
    trail.dump_data = *written;
    trail.dump_resume = next_resume;
  }
  return saved;
}

std::uint64_t Tarnwell::len() const { return records_.size() - deleted_count_; }

std::uint64_t Tarnwell::optimize() {
  if (dimension_ != 0) {
    Result<HnswBackend> fresh = HnswBackend::New(dimension_, config_.distance);
    if (fresh.ok()) {
      fresh->set_mappings(index_.id_to_idx(), index_.idx_to_id(), index_.next_idx());
      std::vector<std::pair<std::string_view, std::span<const float>>> pairs;
      pairs.reserve(records_.size());
      for (const auto& [id, record] : records_) pairs.emplace_back(id, record.vector);
      if (fresh->rebuild(pairs).ok()) index_ = std::move(*fresh);
    }
  }
  return index_.id_to_idx().size();
}

}  // namespace tarnwell
