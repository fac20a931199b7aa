// Namespace: the administrative record of one tenant of a database directory
// (one collection): identity, quotas, usage counters and status, the
// admission checks run before each operation, the per-second rate limiter,
// and the record's "namespace.json" file.
//
// Plain values with no locks: the namespace manager owns every Namespace
// inside its locked map and calls these functions under that lock.

#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "src/store/error.h"

namespace tarnwell {

inline constexpr char kNamespaceFile[] = "namespace.json";

enum class NamespaceStatus : std::uint8_t {
  Active,           // everything allowed, subject to quotas
  Suspended,        // upsert, query and delete refused
  ReadOnly,         // queries allowed; upsert and delete refused
  PendingDeletion,  // upsert, query and delete refused; set while deleting
};

// "Active", "Suspended", "ReadOnly" or "PendingDeletion".
std::string_view NamespaceStatusName(NamespaceStatus status);
std::optional<NamespaceStatus> NamespaceStatusFromName(std::string_view name);

// Limits of one namespace; an absent limit is not enforced. A default
// constructed value holds the limits every collection receives.
struct NamespaceQuotas {
  std::optional<std::uint64_t> max_vectors = 1000000;
  std::optional<std::uint64_t> max_storage_bytes = 10737418240ULL;  // 10 GiB
  std::optional<double> max_requests_per_second = 100.0;
  std::optional<std::uint64_t> max_concurrent_queries = 10;
  std::optional<std::uint64_t> max_dimension = 4096;  // kept, never checked
  std::optional<std::uint64_t> max_results_per_query = 1000;
  std::optional<std::uint64_t> max_batch_size = 1000;

  // Every limit absent.
  static NamespaceQuotas Unlimited();

  friend bool operator==(const NamespaceQuotas&, const NamespaceQuotas&) = default;
};

// Running counters of one namespace. All times are Unix seconds.
struct NamespaceUsage {
  std::uint64_t vector_count = 0;  // live records, refreshed after changes
  std::uint64_t storage_bytes = 0;  // never updated by any operation
  std::uint64_t total_requests = 0;
  std::uint64_t requests_current_window = 0;
  std::uint64_t window_start = 0;
  std::uint64_t active_queries = 0;
  std::uint64_t total_queries = 0;
  std::uint64_t total_upserts = 0;
  std::uint64_t total_deletes = 0;
  std::optional<std::uint64_t> last_request_at;

  // The rate limiter, with fixed one-second windows starting at whole
  // seconds. Admits the request and counts it, or fails with "Rate limit
  // exceeded: {limit} requests/second" and changes nothing. A clock that goes
  // backwards keeps the current window. A NaN limit refuses every request.
  Status record_request(const NamespaceQuotas& quotas);
  // The same, at the given time instead of the system clock.
  Status record_request(const NamespaceQuotas& quotas, std::uint64_t now);

  friend bool operator==(const NamespaceUsage&, const NamespaceUsage&) = default;
};

struct Namespace {
  std::string id;  // the key, and the name of the namespace's directory
  std::string name;
  std::optional<std::string> description;
  NamespaceQuotas quotas;
  NamespaceUsage usage;
  NamespaceStatus status = NamespaceStatus::Active;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  std::map<std::string, std::string> metadata;

  // A new Active namespace with zero usage, created now (or at `now`).
  static Namespace Create(std::string id, std::string name, NamespaceQuotas quotas);
  static Namespace Create(std::string id, std::string name, NamespaceQuotas quotas,
                          std::uint64_t now);

  // Admission of an upsert of `count` vectors: fails with "Namespace is not
  // active: {status}", "Upsert would exceed vector quota: ..." or "Batch size
  // exceeds limit: ...", the first failing check deciding. Reaching the vector
  // quota exactly is allowed.
  Status check_upsert(std::uint64_t count) const;
  // Admission of a query for k results (ReadOnly namespaces may query). A
  // namespace holding exactly its vector quota refuses queries.
  Status check_query(std::uint64_t k) const;
  // The greatest of 0.0, vector_count / max_vectors and storage_bytes /
  // max_storage_bytes, over the limits that are set (0 / 0 is ignored).
  double quota_utilization() const;

  // The record as pretty-printed JSON: the nine fields in declaration order,
  // absent values as null, max_requests_per_second always with a fraction.
  // Fails only for texts that are not valid UTF-8.
  Result<std::string> ToJson() const;
  // Reads what ToJson writes. Errors name the first field that is missing or
  // has the wrong type.
  static Result<Namespace> FromJson(std::string_view json);

  friend bool operator==(const Namespace&, const Namespace&) = default;
};

// Current Unix time in whole seconds (0 for a clock before the epoch).
std::uint64_t UnixSecondsNow();

// The shortest plain decimal text (no exponent) that reads back as `value`,
// without a fractional part when it is whole: 100.0 -> "100", 2.5 -> "2.5".
// NaN and infinities as "NaN", "inf", "-inf".
std::string FormatPlainDecimal(double value);

}  // namespace tarnwell
