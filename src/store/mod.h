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
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "src/store/error.h"
#include "src/store/hnsw_backend.h"
#include "src/store/types.h"

namespace tarnwell {

using RecordTable = std::unordered_map<std::string, Record>;

class Tarnwell {
 public:
  // Opens the store in `directory`: loads it when the directory holds
  // "manifest.json", otherwise creates the directory (and parents) and starts
  // an empty store with `config`. Nothing is written but the directory.
  static Result<Tarnwell> open(std::filesystem::path directory, Config config);

  Tarnwell(Tarnwell&&) noexcept;
  Tarnwell& operator=(Tarnwell&&) noexcept;
  ~Tarnwell();

  // Inserts or replaces the record `id`. The first vector fixes the store's
  // dimension. Vectors with NaN or infinite components are refused, since the
  // store's files cannot hold them. Nothing changes on failure.
  Status upsert(std::string id, std::vector<float> vector, Metadata metadata);
  // Deletes the record `id` outright (its graph point becomes a ghost).
  Status remove(std::string_view id);
  // Up to k live records closest to the query vector that match its filter,
  // closest first. Filtering happens after the search, over at most 10 * k
  // candidates, so fewer than k results may come back.
  Result<std::vector<Neighbor>> query(const Query& query) const;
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

 private:
  Tarnwell(std::filesystem::path directory, Config config, HnswBackend index);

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
};

}  // namespace tarnwell
