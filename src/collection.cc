/*
 * Implements Collection and VecDatabase as thin forwards to the shared NamespaceManager: each
 * operation takes the LockedManager's lock in shared mode, calls the manager with the collection's
 * name as namespace id, and converts the manager's Result into a StoreResult. Collections copy the
 * shared_ptr, so each one keeps the manager alive.
 */
#include "src/collection.h"

#include <mutex>

#include <fmt/format.h>

namespace tarnwell {

namespace {

// A failed manager Result becomes a StoreError built from its chained error; a success passes its
// value through, or an empty value when T is void.
template <class T>
StoreResult<T> ToStoreResult(Result<T> r) {
  if (!r.ok()) return MakeUnexpected(StoreError::FromChained(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(r).value();
  }
}

}  // namespace

Collection::Collection(std::string name, std::shared_ptr<LockedManager> manager)
    : name_(std::move(name)), manager_(std::move(manager)) {}

StoreResult<void> Collection::upsert(std::string id, std::vector<float> vector,
                                     Metadata metadata) {
  std::shared_lock lock(manager_->lock);
  return ToStoreResult(
      manager_->manager->upsert(name_, std::move(id), std::move(vector), std::move(metadata)));
}

StoreResult<std::vector<Neighbor>> Collection::query(const Query& query) {
  std::shared_lock lock(manager_->lock);
  return ToStoreResult(manager_->manager->query(name_, query));
}

StoreResult<void> Collection::remove(std::string_view id) {
  std::shared_lock lock(manager_->lock);
  return ToStoreResult(manager_->manager->remove(name_, id));
}

StoreResult<NamespaceStats> Collection::stats() const {
  std::shared_lock lock(manager_->lock);
  return ToStoreResult(manager_->manager->get_stats(name_));
}

StoreResult<std::uint64_t> Collection::count() const {
  // Goes through stats(), so it takes the shared lock itself and its errors pass through
  // unchanged.
  TW_ASSIGN_OR_RETURN(NamespaceStats stats, this->stats());
  return stats.vector_count;
}

StoreResult<VecDatabase> VecDatabase::open(std::filesystem::path path) {
  TW_ASSIGN_OR_RETURN(std::unique_ptr<NamespaceManager> manager,
                      ToStoreResult(NamespaceManager::Open(path)));
  return VecDatabase(std::move(path), std::make_shared<LockedManager>(std::move(manager)));
}

StoreResult<Collection> VecDatabase::create_collection(std::string_view name) {
  std::shared_lock lock(manager_->lock);
  // The namespace's display name is "Collection: {name}"; if creation fails, no Collection handle
  // is returned.
  TW_TRY(ToStoreResult(manager_->manager->create_namespace(
      std::string(name), fmt::format("Collection: {}", name), NamespaceQuotas{})));
  return Collection(std::string(name), manager_);
}

std::optional<Collection> VecDatabase::get_collection(std::string_view name) const {
  std::shared_lock lock(manager_->lock);
  // Any lookup error counts as absent, so every failure turns into nullopt.
  if (!manager_->manager->get_namespace(name).ok()) return std::nullopt;
  return Collection(std::string(name), manager_);
}

std::vector<std::string> VecDatabase::list_collections() const {
  std::shared_lock lock(manager_->lock);
  std::vector<std::string> names;
  // Each id is moved out of the returned namespaces, which are discarded afterwards.
  for (Namespace& ns : manager_->manager->list_namespaces()) names.push_back(std::move(ns.id));
  return names;
}

StoreResult<void> VecDatabase::delete_collection(std::string_view name) {
  std::shared_lock lock(manager_->lock);
  return ToStoreResult(manager_->manager->delete_namespace(name));
}

}  // namespace tarnwell
