// VecDatabase and Collection: a directory of named collections, each one
// namespace of a NamespaceManager (the collection's name is the namespace id)
// created with the default quotas. Errors are StoreError::Other carrying the
// text of the manager's error ("Error: {message}").
//
// A database and every Collection handed out from it share one manager by
// reference counting, so a Collection stays usable after the database object
// is gone. Handles are not registered anywhere: two handles on one name act on
// the same namespace, and a handle on a deleted collection fails with
// "Namespace not found: {name}".
//
// Thread safety: all operations may be called concurrently. They hold the
// manager's lock shared; the manager's own locks order the rest.

#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "src/namespace_manager.h"
#include "src/store/error.h"
#include "src/store/types.h"

namespace tarnwell {

// The manager of one database behind the database's read-write lock.
struct LockedManager {
  explicit LockedManager(std::unique_ptr<NamespaceManager> m) : manager(std::move(m)) {}
  // Held shared by every operation; nothing takes it exclusively today.
  std::shared_mutex lock;
  const std::unique_ptr<NamespaceManager> manager;
};

class Collection {
 public:
  Collection(std::string name, std::shared_ptr<LockedManager> manager);

  const std::string& name() const { return name_; }
  const std::string& namespace_id() const { return name_; }

  // Inserts or replaces one record and saves the collection's store.
  StoreResult<void> upsert(std::string id, std::vector<float> vector, Metadata metadata);
  StoreResult<std::vector<Neighbor>> query(const Query& query);
  // The collection's delete of one record; saves the store.
  StoreResult<void> remove(std::string_view id);
  StoreResult<NamespaceStats> stats() const;
  // Records not marked deleted: the vector_count of stats().
  StoreResult<std::uint64_t> count() const;

 private:
  std::string name_;
  std::shared_ptr<LockedManager> manager_;
};

class VecDatabase {
 public:
  // Opens the database in `path`, creating the directory and its parents.
  // Collections already on disk are not registered until create_collection
  // names them again.
  static StoreResult<VecDatabase> open(std::filesystem::path path);

  // Registers the collection `name` with the default quotas; its store is the
  // one saved in {path}/{name}, or a new one. Fails for a registered name and
  // for a name that is not a single plain directory name.
  StoreResult<Collection> create_collection(std::string_view name);
  // A handle on the registered collection `name`, or nullopt; never fails.
  std::optional<Collection> get_collection(std::string_view name) const;
  // The registered names, in no particular order.
  std::vector<std::string> list_collections() const;
  // Unregisters the collection and removes its directory with everything in
  // it.
  StoreResult<void> delete_collection(std::string_view name);

  const std::filesystem::path& path() const { return path_; }

 private:
  VecDatabase(std::filesystem::path path, std::shared_ptr<LockedManager> manager)
      : path_(std::move(path)), manager_(std::move(manager)) {}

  std::filesystem::path path_;
  std::shared_ptr<LockedManager> manager_;
};

}  // namespace tarnwell
