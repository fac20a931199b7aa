/*
 * Keeps two maps under two locks: the namespace records and the open store of each namespace,
 * keyed by the same id. Creation validates the id, claims it in `creating_`, writes the directory
 * and "namespace.json", opens the store and only then registers both entries. Each upsert, query
 * and remove first passes admission and counting under the namespace lock, then works on the store
 * under the store lock. Deletion marks the record, renames its directory to a trash name,
 * unregisters it and removes the trash outside the locks; Open clears trash left by interrupted
 * deletions.
 */
#include "src/namespace_manager.h"

#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "src/store/file_io.h"

namespace tarnwell {

namespace {

// A deleted namespace's directory is first renamed to this prefix followed by
// a number. The backslash makes it a name that no valid id can take, so a
// half-removed directory can never be mistaken for a namespace.
constexpr std::string_view kTrashPrefix = ".tarnwell-deleting\\";

// Error results for an id absent from the namespace map or from the store map.
Unexpected<ChainedError> NotFound(std::string_view id) {
  return Fail(fmt::format("Namespace not found: {}", id));
}
Unexpected<ChainedError> StoreNotFound(std::string_view id) {
  return Fail(fmt::format("Store not found for namespace: {}", id));
}

// Wraps a filesystem error code as the returned error.
Unexpected<ChainedError> IoFail(std::error_code ec) {
  return {ChainedError::FromErrorCode(ec)};
}

}  // namespace

// The first matching rule gives the reason, so "a/b\\c" reports "it contains '/'" only. `{:?}`
// prints the id quoted and escaped, which keeps a NUL or backslash readable in the message.
Status ValidateNamespaceId(std::string_view id) {
  const char* reason = nullptr;
  if (id.empty()) {
    reason = "it is empty";
  } else if (id == "." || id == "..") {
    reason = "'.' and '..' are not allowed";
  } else if (id.find('/') != std::string_view::npos) {
    reason = "it contains '/'";
  } else if (id.find('\\') != std::string_view::npos) {
    reason = "it contains '\\'";
  } else if (id.find('\0') != std::string_view::npos) {
    reason = "it contains a NUL character";
  }
  if (reason == nullptr) return {};
  return Fail(fmt::format("Invalid namespace id {:?}: {}; an id must be a single directory name",
                          id, reason));
}

Result<std::unique_ptr<NamespaceManager>> NamespaceManager::Open(std::filesystem::path base) {
  TW_TRY(fileio::CreateDirectories(base));
  // Remove what interrupted deletions left behind; failures only leave more
  // for the next time.
  std::error_code ec;
  // Iteration stops at the first error, including failing to open `base`; Open still succeeds and
  // simply removes less.
  for (std::filesystem::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(kTrashPrefix)) {
      std::error_code ignored;
      std::filesystem::remove_all(it->path(), ignored);
    }
  }
  return std::unique_ptr<NamespaceManager>(new NamespaceManager(std::move(base)));
}

// The file is replaced, then synced before closing; a failure at any step returns that step's
// error and no further step runs.
Status NamespaceManager::WriteRecord(const Namespace& ns) const {
  TW_ASSIGN_OR_RETURN(std::string json, ns.ToJson());
  TW_ASSIGN_OR_RETURN(fileio::OutputFile file,
                      fileio::OutputFile::Create(base_ / ns.id / kNamespaceFile));
  TW_TRY(file.Append(json));
  return file.SyncAndClose();
}

// Takes the namespace lock exclusively; the id may have been deleted since the store was changed,
// in which case nothing is updated.
void NamespaceManager::RefreshVectorCount(std::string_view id, std::uint64_t count) {
  std::unique_lock lock(namespaces_mu_);
  auto it = namespaces_.find(std::string(id));
  if (it != namespaces_.end()) it->second.usage.vector_count = count;
}

Result<std::filesystem::path> NamespaceManager::MoveAside(std::string_view id) const {
  const std::filesystem::path from = base_ / std::string(id);
  // Tries trash names with suffix 0, 1, 2, ... until one rename succeeds; a rename that does not
  // happen moves on to the next number, while an error ends the loop.
  for (int n = 0;; ++n) {
    std::filesystem::path to = base_ / fmt::format("{}{}", kTrashPrefix, n);
    TW_ASSIGN_OR_RETURN(bool moved, fileio::RenameNoReplace(from, to));
    if (!moved) continue;
    // Make the rename durable before anything inside is removed, so that a
    // crash cannot bring back the old name over a half-removed directory.
    TW_TRY(fileio::SyncDirectory(base_));
    return to;
  }
}

Status NamespaceManager::create_namespace(const std::string& id, std::string name,
                                          std::optional<NamespaceQuotas> quotas) {
  TW_TRY(ValidateNamespaceId(id));
  {
    // The existence check also claims the id, so that a second creator of the
    // same id fails here instead of replacing the first one's namespace.
    std::unique_lock lock(namespaces_mu_);
    // Checking both the map and the claims under one exclusive lock makes the check and the claim
    // a single step.
    if (namespaces_.contains(id) || creating_.contains(id)) {
      return Fail(fmt::format("Namespace already exists: {}", id));
    }
    creating_.insert(id);
  }
  bool registered = false;
  // Drops the claim on every early return; on success `registered` is set and the claim was
  // already erased under the same locks that registered the namespace.
  struct Release {
    NamespaceManager* self;
    const std::string& id;
    const bool& registered;
    ~Release() {
      if (registered) return;
      std::unique_lock lock(self->namespaces_mu_);
      self->creating_.erase(id);
    }
  } release{this, id, registered};

  // The manager's defaults are used only when the caller passed no quotas.
  Namespace ns = Namespace::Create(id, std::move(name), quotas.value_or(default_quotas_));
  const std::filesystem::path dir = base_ / id;
  std::error_code ec;
  // `symlink_status` does not follow links, so a link is seen as a link, not as its target; a
  // missing path is the normal case and is not an error.
  const std::filesystem::file_status st = std::filesystem::symlink_status(dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return IoFail(ec);
  if (std::filesystem::exists(st) && !std::filesystem::is_directory(st)) {
    // A symbolic link would lead the namespace's files out of the database.
    return Fail(fmt::format("Cannot create namespace {}: {} exists and is not a directory", id,
                            dir.string()));
  }
  // An existing directory is reused, so a store saved there earlier is opened with its records
  // while the record file is rewritten with fresh counters.
  TW_TRY(fileio::CreateDirectories(dir));
  TW_TRY(WriteRecord(ns));
  // A failure here leaves the directory and record file on disk but registers nothing, and the
  // guard frees the id.
  TW_ASSIGN_OR_RETURN(Tarnwell store, Tarnwell::open(dir, Config{}));

  // Both locks in the declared order, namespace map first, so registration of record and store
  // appears as one step to every reader.
  std::unique_lock ns_lock(namespaces_mu_);
  std::unique_lock store_lock(stores_mu_);
  creating_.erase(id);
  namespaces_.insert_or_assign(id, std::move(ns));
  stores_.insert_or_assign(id, std::move(store));
  registered = true;
  return {};
}

Result<Namespace> NamespaceManager::get_namespace(std::string_view id) const {
  std::shared_lock lock(namespaces_mu_);
  auto it = namespaces_.find(std::string(id));
  if (it == namespaces_.end()) return NotFound(id);
  return it->second;
}

std::vector<Namespace> NamespaceManager::list_namespaces() const {
  std::shared_lock lock(namespaces_mu_);
  std::vector<Namespace> out;
  out.reserve(namespaces_.size());
  for (const auto& [id, ns] : namespaces_) out.push_back(ns);
  return out;
}

Status NamespaceManager::delete_namespace(std::string_view id) {
  std::filesystem::path trash;
  {
    std::unique_lock ns_lock(namespaces_mu_);
    auto it = namespaces_.find(std::string(id));
    if (it == namespaces_.end()) return NotFound(id);
    Namespace& ns = it->second;
    // Set before any disk work: if writing the record or renaming fails, the namespace stays
    // registered and refuses upsert, query and delete.
    ns.status = NamespaceStatus::PendingDeletion;
    ns.updated_at = UnixSecondsNow();

    const std::filesystem::path dir = base_ / ns.id;
    std::error_code ec;
    // A symbolic link counts as existing, so it is renamed aside like a directory rather than
    // followed.
    const bool dir_exists = std::filesystem::exists(std::filesystem::symlink_status(dir, ec));
    if (ec && ec != std::errc::no_such_file_or_directory) return IoFail(ec);
    // A directory that is already gone (removed from outside) leaves nothing
    // to record or remove; the namespace is still unregistered.
    if (dir_exists) {
      TW_TRY(WriteRecord(ns));
      // Renamed aside under the locks: once the id is free again, no
      // directory stands under its name.
      TW_ASSIGN_OR_RETURN(trash, MoveAside(id));
    }
    // Taken inside the namespace lock, keeping the lock order; erasing the store drops it without
    // a final save.
    std::unique_lock store_lock(stores_mu_);
    stores_.erase(ns.id);  // closed without saving
    namespaces_.erase(it);
  }
  // Removal runs with no lock held; a failure leaves the trash directory, which the next Open
  // removes.
  if (trash.empty()) return {};
  std::error_code ec;
  std::filesystem::remove_all(trash, ec);
  if (ec) return IoFail(ec);
  return {};
}

Status NamespaceManager::upsert(std::string_view namespace_id, std::string record_id,
                                std::vector<float> vector, Metadata metadata) {
  {
    std::unique_lock lock(namespaces_mu_);
    auto it = namespaces_.find(std::string(namespace_id));
    if (it == namespaces_.end()) return NotFound(namespace_id);
    Namespace& ns = it->second;
    // Status and quota are checked before the rate limiter, so a refused upsert is not counted as
    // a request; the namespace lock is released before the store is changed.
    TW_TRY(ns.check_upsert(1));
    TW_TRY(ns.usage.record_request(ns.quotas));
    ns.usage.total_upserts += 1;
  }
  return ChangeAndSave(namespace_id, [&](Tarnwell& store) {
    return store.upsert(std::move(record_id), std::move(vector), std::move(metadata));
  });
}

// A failing change returns through TW_TRY before the save and the refresh, so vector_count is left
// as it was.
Status NamespaceManager::ChangeAndSave(std::string_view namespace_id,
                                       const std::function<Status(Tarnwell&)>& change) {
  Status saved;
  std::uint64_t live;
  {
    std::unique_lock lock(stores_mu_);
    auto it = stores_.find(std::string(namespace_id));
    if (it == stores_.end()) return StoreNotFound(namespace_id);
    Tarnwell& store = it->second;
    TW_TRY(change(store));
    saved = store.save();
    live = store.len();
  }
  // Refreshed even when the save failed: the store in memory has changed.
  RefreshVectorCount(namespace_id, live);
  return saved;
}

Result<std::vector<Neighbor>> NamespaceManager::query(std::string_view namespace_id,
                                                      const Query& query) {
  {
    std::unique_lock lock(namespaces_mu_);
    auto it = namespaces_.find(std::string(namespace_id));
    if (it == namespaces_.end()) return NotFound(namespace_id);
    Namespace& ns = it->second;
    // The namespace lock is released before the store is searched; active_queries is raised here
    // and lowered by `end_query`.
    TW_TRY(ns.check_query(query.k));
    TW_TRY(ns.usage.record_request(ns.quotas));
    ns.usage.active_queries += 1;
    ns.usage.total_queries += 1;
  }
  // Lowers active_queries again on every way out, exceptions included.
  struct EndQuery {
    NamespaceManager* self;
    std::string_view id;
    ~EndQuery() {
      std::unique_lock lock(self->namespaces_mu_);
      auto it = self->namespaces_.find(std::string(id));
      if (it != self->namespaces_.end() && it->second.usage.active_queries > 0) {
        it->second.usage.active_queries -= 1;
      }
    }
  } end_query{this, namespace_id};

  // Shared lock: queries on stores run concurrently with one another but not with upserts or
  // removes.
  std::shared_lock lock(stores_mu_);
  auto it = stores_.find(std::string(namespace_id));
  if (it == stores_.end()) return StoreNotFound(namespace_id);
  Result<std::vector<Neighbor>> result = it->second.query(query);
  lock.unlock();  // before end_query takes the namespace lock
  return result;
}

Status NamespaceManager::remove(std::string_view namespace_id, std::string_view record_id) {
  {
    std::unique_lock lock(namespaces_mu_);
    auto it = namespaces_.find(std::string(namespace_id));
    if (it == namespaces_.end()) return NotFound(namespace_id);
    Namespace& ns = it->second;
    // Only the status is checked; removes have no quota or batch limit to test.
    if (ns.status != NamespaceStatus::Active) return Fail("Namespace is not active");
    TW_TRY(ns.usage.record_request(ns.quotas));
    ns.usage.total_deletes += 1;
  }
  return ChangeAndSave(namespace_id, [&](Tarnwell& store) { return store.remove(record_id); });
}

Result<NamespaceStats> NamespaceManager::get_stats(std::string_view namespace_id) const {
  // Both shared locks are held while the stats are assembled, so store counts and namespace
  // counters come from one moment.
  std::shared_lock ns_lock(namespaces_mu_);
  auto ns_it = namespaces_.find(std::string(namespace_id));
  if (ns_it == namespaces_.end()) return NotFound(namespace_id);
  std::shared_lock store_lock(stores_mu_);
  auto store_it = stores_.find(std::string(namespace_id));
  if (store_it == stores_.end()) return StoreNotFound(namespace_id);
  const Namespace& ns = ns_it->second;
  const Tarnwell& store = store_it->second;

  NamespaceStats stats;
  stats.namespace_id = std::string(namespace_id);
  stats.active_count = store.len();
  // `records()` still holds records marked deleted while `len()` counts live ones; e.g. 10 records
  // with 3 marked gives deleted_count 7 - wait: 10 - 7 live = 3 deleted.
  stats.deleted_count = store.records().size() - stats.active_count;
  stats.vector_count = stats.active_count;
  stats.dimension = store.dimension();
  stats.quota_utilization = ns.quota_utilization();
  stats.total_requests = ns.usage.total_requests;
  stats.total_queries = ns.usage.total_queries;
  stats.total_upserts = ns.usage.total_upserts;
  stats.total_deletes = ns.usage.total_deletes;
  stats.status = ns.status;
  return stats;
}

}  // namespace tarnwell
