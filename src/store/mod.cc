#include "src/store/mod.h"

#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "graph/log.h"
#include "src/store/filter_parser.h"

namespace tarnwell {

namespace {

constexpr std::string_view kLogTarget = "tarnwell::store";

std::uint64_t SaturatingMul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<std::uint64_t>::max();
  return out;
}

}  // namespace

Tarnwell::Tarnwell(std::filesystem::path directory, Config config, HnswBackend index)
    : directory_(std::move(directory)), config_(config), index_(std::move(index)) {}
Tarnwell::Tarnwell(Tarnwell&&) noexcept = default;
Tarnwell& Tarnwell::operator=(Tarnwell&&) noexcept = default;
Tarnwell::~Tarnwell() = default;

Result<Tarnwell> Tarnwell::open(std::filesystem::path directory, Config config) {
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
  return {};
}

Status Tarnwell::remove(std::string_view id) {
  TW_TRY(index_.remove(id));
  auto it = records_.find(std::string(id));
  if (it == records_.end()) return Fail(fmt::format("Record not found: {}", id));
  if (it->second.deleted) --deleted_count_;
  records_.erase(it);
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
  if (query.vector.size() != dimension_) {
    return Fail(fmt::format("Query dimension mismatch: expected {}, got {}", dimension_,
                            query.vector.size()));
  }
  const std::uint64_t n = records_.size();
  const std::uint64_t wanted = query.filter ? SaturatingMul(query.k, 10) : query.k;
  const std::uint64_t candidates = std::min(wanted, n);
  TW_ASSIGN_OR_RETURN(std::vector<BackendHit> hits, index_.search(query.vector, candidates));
  out.reserve(std::min<std::uint64_t>(query.k, hits.size()));
  CollectNeighbors(hits, query.filter.get(), query.k, &out);
  return out;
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
