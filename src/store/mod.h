// Tarnwell: one vector store bound to one directory.
//
// The store keeps every record in memory, answers nearest-neighbour queries
// through its HNSW backend, optionally restricted by a metadata filter, and
// writes its state to its directory only when saved.
//
// No locks: operations marked const only read and may overlap with each
// other; every other operation needs exclusive use of the store, which the
// caller provides (the Python layer's access rule, the namespace manager's
// locks).

#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "src/store/disk.h"
#include "src/store/error.h"
#include "src/store/hnsw_backend.h"
#include "src/store/hybrid.h"
#include "src/store/types.h"

namespace tarnwell {

// One listed snapshot: its recorded name, creation time (RFC 3339, UTC) and
// record count.
struct SnapshotInfo {
  std::string name;
  std::string created_at;
  std::uint64_t record_count = 0;
  friend bool operator==(const SnapshotInfo&, const SnapshotInfo&) = default;
};

class Tarnwell {
 public:
  // Opens the store in `directory`. A directory holding "manifest.json" is
  // loaded: records, identifier maps, configuration (the caller's `config`
  // only when the manifest has none) and keyword texts, with the graph
  // rebuilt by inserting every stored vector again. Otherwise the directory
  // (and parents) is created and an empty store starts with `config`.
  // Nothing is written but the directory.
  static Result<Tarnwell> open(std::filesystem::path directory, Config config);

  Tarnwell(Tarnwell&&) noexcept;
  Tarnwell& operator=(Tarnwell&&) noexcept;
  ~Tarnwell();

  // Inserts or replaces the record `id`. The first vector fixes the store's
  // dimension. Vectors with NaN or infinite components are refused, since the
  // store's files cannot hold them. Nothing changes on failure.
  Status upsert(std::string id, std::vector<float> vector, Metadata metadata);
  // Deletes the record `id` outright (its graph point becomes a ghost) and
  // drops its indexed text.
  Status remove(std::string_view id);
  // Up to k live records closest to the query vector that match its filter,
  // closest first. Filtering happens after the search, over at most 10 * k
  // candidates, so fewer than k results may come back.
  Result<std::vector<Neighbor>> query(const Query& query) const;
  // Mixes vector similarity and BM25 keyword relevance by the query's alpha
  // (1.0 pure vector, 0.0 pure keyword), best first. Vector scores are
  // oriented so that nearer always counts as better, whatever the metric.
  Result<std::vector<Neighbor>> hybrid_query(const HybridQuery& query) const;
  // Indexes `text` for keyword search under the existing record `id`.
  Status index_text(std::string_view id, std::string_view text);
  // Writes the store's files and the graph dump into its directory as one
  // all-or-nothing save: after a failure or a crash the directory still
  // opens as the previous save. Does not change the store.
  Status save() const;

  // Writes a complete copy of the store's state to "snapshots"/{name}. The
  // name must be a single plain path component. A failed create leaves
  // nothing behind and does not take the name.
  Status create_snapshot(std::string_view name) const;
  // The snapshots in the directory, newest first.
  Result<std::vector<SnapshotInfo>> list_snapshots() const;
  // Replaces the store's state by the snapshot's, all or nothing: on failure
  // the store is unchanged. Nothing is written to disk.
  Status restore_snapshot(std::string_view name);

  // Number of records not marked deleted. Constant time.
  std::uint64_t len() const;
  bool is_empty() const { return len() == 0; }
  // Rebuilds the graph from the stored records so that the ghosts left by
  // removals and replacements stop costing memory and search time. Returns
  // the number of identifiers the index maps. Never fails: if the rebuild
  // cannot complete, the old graph stays.
  std::uint64_t optimize();

  const std::filesystem::path& directory() const { return directory_; }
  const Config& config() const { return config_; }
  std::uint64_t dimension() const { return dimension_; }
  const RecordTable& records() const { return records_; }
  const HnswBackend& index() const { return index_; }
  const KeywordIndex& keyword_index() const { return keywords_; }

 private:
  Tarnwell(std::filesystem::path directory, Config config, HnswBackend index);

  // Builds a store from loaded files: configuration, backend rebuilt from the
  // records, keyword index re-indexed from the texts.
  static Result<Tarnwell> FromLoaded(std::filesystem::path directory, Config fallback,
                                     LoadedStore loaded);
  // Stages the store's files (and the graph dump, when there is a graph) into
  // `txn` without committing; with a `tail`, "vectors.bin" is extended
  // rather than written again.
  // `resume_from` and `resumable` as for HnswBackend::save.
  Status StageInto(SaveTransaction& txn, const VectorsTail* tail = nullptr,
                   const DataResume* resume_from = nullptr,
                   DataResume* resumable = nullptr) const;

  // Appends the accepted candidates (present, not deleted, matching) to `out`,
  // in order, up to k entries. Their ids are moved out of `hits`.
  void CollectNeighbors(std::vector<BackendHit>& hits, const FilterExpr* filter,
                        std::uint64_t k, std::vector<Neighbor>* out) const;

  std::filesystem::path directory_;
  Config config_;
  std::uint64_t dimension_ = 0;
  RecordTable records_;
  // How many records of records_ are marked deleted, so that len() need not
  // walk the table. Whatever adds, replaces or erases a record keeps it in step.
  std::uint64_t deleted_count_ = 0;
  HnswBackend index_;
  KeywordIndex keywords_;
  // What the last save left in the directory, so that the next one can
  // extend "vectors.bin" with the records upserted since instead of writing
  // every record again. Defined in mod.cc.
  struct SaveTrail;
  std::unique_ptr<SaveTrail> trail_;
};

}  // namespace tarnwell
