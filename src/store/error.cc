/*
 * Builds the store's two error types. ChainedError stacks context messages over a cause that is
 * shared and never changed. StoreError picks one Kind and fills up to two strings and two
 * integers, which text() then formats into that kind's fixed message. Conversion runs one way:
 * operating-system codes, errno values and graph errors become ChainedErrors, and FromChained
 * turns a ChainedError into a kOther StoreError that keeps only its outermost message.
 */
#include "src/store/error.h"

#include <fmt/format.h>

namespace tarnwell {

ChainedError ChainedError::Wrap(std::string context, ChainedError cause) {
  ChainedError e(std::move(context));
  // The cause moves into a shared const allocation, so copies of the wrapping error share one
  // cause chain instead of duplicating it. Each Wrap adds one level, and text() of the result is
  // only `context`.
  e.cause_ = std::make_shared<const ChainedError>(std::move(cause));
  return e;
}

ChainedError ChainedError::FromErrorCode(std::error_code code) {
  return ChainedError(code.message());
}

ChainedError ChainedError::FromErrno(int errno_value) {
  // generic_category reads the value as an errno, so message() gives that errno's standard
  // description.
  return FromErrorCode(std::error_code(errno_value, std::generic_category()));
}

ChainedError ChainedError::FromGraph(GraphError error) {
  return ChainedError(std::move(error.message));
}

// This only works on an rvalue. It moves *this into the new error's cause, so call it on a
// temporary or as std::move(err).Context(...).
ChainedError ChainedError::Context(std::string context) && {
  return Wrap(std::move(context), std::move(*this));
}

using K = StoreError::Kind;

StoreError StoreError::Io(std::error_code code) { return {K::kIo, code.message()}; }
StoreError StoreError::Serialization(std::string t) { return {K::kSerialization, std::move(t)}; }
StoreError StoreError::DimensionMismatch(std::uint64_t e, std::uint64_t a) {
  // Factories fill the private constructor by position as (kind, a, b, x, y), and numeric kinds
  // leave both strings empty. For example, DimensionMismatch(128, 64) stores x_=128 and y_=64, and
  // text() prints "expected 128, got 64".
  return {K::kDimensionMismatch, {}, {}, e, a};
}
StoreError StoreError::VectorNotFound(std::string id) { return {K::kVectorNotFound, std::move(id)}; }
StoreError StoreError::InvalidFilter(std::string t) { return {K::kInvalidFilter, std::move(t)}; }
StoreError StoreError::FilterParse(std::uint64_t position, std::string message) {
  // The position goes into x_ and the message into a_, the two fields text() reads for
  // kFilterParse.
  return {K::kFilterParse, std::move(message), {}, position};
}
StoreError StoreError::IndexNotInitialized() { return {K::kIndexNotInitialized}; }
StoreError StoreError::InvalidConfig(std::string t) { return {K::kInvalidConfig, std::move(t)}; }
StoreError StoreError::Corruption(std::string location, std::string details) {
  // Location goes into a_ and details into b_, in the order the kCorruption text prints them.
  return {K::kCorruption, std::move(location), std::move(details)};
}
StoreError StoreError::SnapshotFailed(std::string t) { return {K::kSnapshotFailed, std::move(t)}; }
StoreError StoreError::SnapshotNotFound(std::string n) { return {K::kSnapshotNotFound, std::move(n)}; }
StoreError StoreError::HnswIndex(std::string t) { return {K::kHnswIndex, std::move(t)}; }
StoreError StoreError::Quantization(std::string t) { return {K::kQuantization, std::move(t)}; }
StoreError StoreError::QuantizerNotTrained() { return {K::kQuantizerNotTrained}; }
StoreError StoreError::InsufficientTrainingData(std::uint64_t needed, std::uint64_t got) {
  // Needed goes into x_ and got into y_, so the text reads "need at least x_, got y_".
  return {K::kInsufficientTrainingData, {}, {}, needed, got};
}
StoreError StoreError::HybridSearch(std::string t) { return {K::kHybridSearch, std::move(t)}; }
StoreError StoreError::TextNotIndexed(std::string id) { return {K::kTextNotIndexed, std::move(id)}; }
StoreError StoreError::EmptyQuery() { return {K::kEmptyQuery}; }
StoreError StoreError::InvalidParameter(std::string name, std::string reason) {
  return {K::kInvalidParameter, std::move(name), std::move(reason)};
}
StoreError StoreError::MemoryLimitExceeded(std::uint64_t used, std::uint64_t limit) {
  // Used bytes go into x_ and the limit into y_, matching the order of the kMemoryLimitExceeded
  // text.
  return {K::kMemoryLimitExceeded, {}, {}, used, limit};
}
StoreError StoreError::ConcurrentAccess(std::string t) { return {K::kConcurrentAccess, std::move(t)}; }
StoreError StoreError::LockFailed(std::string t) { return {K::kLockFailed, std::move(t)}; }
StoreError StoreError::PythonBinding(std::string t) { return {K::kPythonBinding, std::move(t)}; }
StoreError StoreError::FeatureNotEnabled(std::string n) { return {K::kFeatureNotEnabled, std::move(n)}; }
StoreError StoreError::Other(std::string t) { return {K::kOther, std::move(t)}; }
// Only the outermost message survives. The cause chain of `error` does not appear in the resulting
// text.
StoreError StoreError::FromChained(const ChainedError& error) { return Other(error.text()); }

std::string StoreError::text() const {
  switch (kind_) {
    case K::kIo: return fmt::format("I/O error: {}", a_);
    case K::kSerialization: return fmt::format("Serialization error: {}", a_);
    case K::kDimensionMismatch:
      return fmt::format("Invalid vector dimension: expected {}, got {}", x_, y_);
    case K::kVectorNotFound: return fmt::format("Vector with id '{}' not found", a_);
    case K::kInvalidFilter: return fmt::format("Invalid filter expression: {}", a_);
    case K::kFilterParse:
      return fmt::format("Filter parse error at position {}: {}", x_, a_);
    case K::kIndexNotInitialized: return "Index not initialized or corrupted";
    case K::kInvalidConfig: return fmt::format("Invalid configuration: {}", a_);
    case K::kCorruption:
      return fmt::format("Database corruption detected at {}: {}", a_, b_);
    case K::kSnapshotFailed: return fmt::format("Snapshot error: {}", a_);
    case K::kSnapshotNotFound: return fmt::format("Snapshot '{}' not found", a_);
    case K::kHnswIndex: return fmt::format("HNSW index error: {}", a_);
    case K::kQuantization: return fmt::format("Product Quantization error: {}", a_);
    case K::kQuantizerNotTrained: return "Quantizer not trained - call train() first";
    case K::kInsufficientTrainingData:
      return fmt::format("Insufficient training data: need at least {}, got {}", x_, y_);
    case K::kHybridSearch: return fmt::format("Hybrid search error: {}", a_);
    case K::kTextNotIndexed:
      return fmt::format("Text not indexed for id '{}' - call index_text() first", a_);
    case K::kEmptyQuery: return "Query cannot be empty";
    case K::kInvalidParameter:
      return fmt::format("Invalid parameter '{}': {}", a_, b_);
    case K::kMemoryLimitExceeded:
      return fmt::format("Memory limit exceeded: {} bytes (limit: {} bytes)", x_, y_);
    case K::kConcurrentAccess: return fmt::format("Concurrent access error: {}", a_);
    case K::kLockFailed: return fmt::format("Lock error: {}", a_);
    case K::kPythonBinding: return fmt::format("Python binding error: {}", a_);
    case K::kFeatureNotEnabled:
      // The {0} placeholder appears twice, so the one name stored in a_ is printed in both places.
      return fmt::format("Feature '{0}' not enabled - compile with --features {0}", a_);
    case K::kOther: return fmt::format("Error: {}", a_);
  }
  // This is reached only for a Kind value outside the enumerators handled above, and it yields an
  // empty text.
  return {};
}

}  // namespace tarnwell
