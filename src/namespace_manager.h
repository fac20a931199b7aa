// NamespaceManager: the namespaces of one database directory and the store
// of each, created and deleted together. Every upsert, query and delete goes
// through the namespace's status and quota checks, its rate limiter and its
// counters before it reaches the store, and every change is saved at once.
//
// Directory layout: {base}/{id} is one namespace; it holds "namespace.json"
// beside the files of the namespace's store. Ids must be a single plain path
// component, so nothing is ever created or removed outside {base}.
//
// Thread safety: every operation may be called from any thread. Two
// read-write locks guard the two maps; where both are held, the namespace
// map's is taken first. Store work for upsert and delete runs under the store
// map's exclusive lock, queries under its shared lock. No lock is held when a
// result is returned.

#pragma once

#include <cstdint>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "src/namespace.h"
#include "src/store/error.h"
#include "src/store/mod.h"
#include "src/store/types.h"

namespace tarnwell {

// Statistics of one namespace; the record counts come from its store at the
// time of the call.
struct NamespaceStats {
  std::string namespace_id;
  std::uint64_t vector_count = 0;  // records not marked deleted
  std::uint64_t active_count = 0;  // the same number
  std::uint64_t deleted_count = 0;
  std::uint64_t dimension = 0;  // 0 while the store never held a vector
  double quota_utilization = 0.0;
  std::uint64_t total_requests = 0;
  std::uint64_t total_queries = 0;
  std::uint64_t total_upserts = 0;
  std::uint64_t total_deletes = 0;
  NamespaceStatus status = NamespaceStatus::Active;
};

// Checks that `id` can name a directory inside the database: one plain path
// component. Fails with "Invalid namespace id ..." for an empty id, "." or
// "..", and ids containing '/', '\\' or NUL.
Status ValidateNamespaceId(std::string_view id);

class NamespaceManager {
 public:
  // Creates `base` and its missing parents (the I/O error on failure). Starts
  // with no namespaces: existing subdirectories are not read. Leftovers of
  // deletions that were interrupted are removed.
  static Result<std::unique_ptr<NamespaceManager>> Open(std::filesystem::path base);

  NamespaceManager(const NamespaceManager&) = delete;
  NamespaceManager& operator=(const NamespaceManager&) = delete;

  // Registers the namespace `id` with its store in {base}/{id}: writes
  // "namespace.json" (fresh counters) and opens the store saved there, or an
  // empty one. Without `quotas` the defaults apply. Fails with "Namespace
  // already exists: {id}" when the id is registered or being created by
  // another caller; a failure on disk registers nothing.
  Status create_namespace(const std::string& id, std::string name,
                          std::optional<NamespaceQuotas> quotas = std::nullopt);
  // A copy of the namespace, or "Namespace not found: {id}".
  Result<Namespace> get_namespace(std::string_view id) const;
  // Copies of all namespaces, in no particular order.
  std::vector<Namespace> list_namespaces() const;
  // Marks the namespace PendingDeletion, rewrites its "namespace.json",
  // unregisters it and removes its directory. The directory is first renamed
  // aside, so an interrupted deletion never leaves a half namespace under its
  // id. If that rename fails the namespace stays registered (PendingDeletion)
  // and the deletion can be retried.
  Status delete_namespace(std::string_view id);

  // Admits (status, quota, rate limit), counts, upserts into the store, saves
  // it and refreshes vector_count. An admitted upsert counts in total_upserts
  // even if the store then refuses it.
  Status upsert(std::string_view namespace_id, std::string record_id, std::vector<float> vector,
                Metadata metadata);
  // Admits, counts and runs the query; active_queries is raised only while
  // the store works.
  Result<std::vector<Neighbor>> query(std::string_view namespace_id, const Query& query);
  // The namespace's delete of one record: only Active namespaces ("Namespace
  // is not active"), rate limited, counted, saved, vector_count refreshed.
  Status remove(std::string_view namespace_id, std::string_view record_id);
  Result<NamespaceStats> get_stats(std::string_view namespace_id) const;

  const std::filesystem::path& base_path() const { return base_; }
  const NamespaceQuotas& default_quotas() const { return default_quotas_; }

 private:
  explicit NamespaceManager(std::filesystem::path base) : base_(std::move(base)) {}

  // Writes `ns` as {base}/{id}/"namespace.json", replacing the file.
  Status WriteRecord(const Namespace& ns) const;
  // Sets vector_count of `id`, if it is still registered.
  void RefreshVectorCount(std::string_view id, std::uint64_t count);
  // Applies `change` to the namespace's store under the store lock, saves the
  // store if the change succeeded, and refreshes the namespace's vector count.
  // Returns the change's error, or else the save's.
  Status ChangeAndSave(std::string_view namespace_id,
                       const std::function<Status(Tarnwell&)>& change);
  // Moves {base}/{id} to a name no id can take; returns that path.
  Result<std::filesystem::path> MoveAside(std::string_view id) const;

  const NamespaceQuotas default_quotas_;
  const std::filesystem::path base_;

  // Lock order: namespaces_mu_ before stores_mu_.
  mutable std::shared_mutex namespaces_mu_;
  // State below is protected by namespaces_mu_.
  std::unordered_map<std::string, Namespace> namespaces_;
  // Ids whose creation is under way: taken with the existence check, so two
  // creators of one id cannot both succeed.
  std::unordered_set<std::string> creating_;

  mutable std::shared_mutex stores_mu_;
  // State below is protected by stores_mu_.
  std::unordered_map<std::string, Tarnwell> stores_;
};

}  // namespace tarnwell
