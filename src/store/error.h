// Error values of the store and the layers above it.
//
// ChainedError: a message, optionally in front of the error that caused it.
// Its text is the outermost message only; causes are kept for inspection.
// StoreError: the closed set of typed errors of the database layer and the
// text splitter, each with a fixed text.

#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include "graph/error.h"
#include "graph/expected.h"

namespace tarnwell {

class ChainedError {
 public:
  ChainedError() = default;
  explicit ChainedError(std::string message) : message_(std::move(message)) {}

  // Wraps `cause` under the context message `context`.
  static ChainedError Wrap(std::string context, ChainedError cause);
  // Converts an operating-system error: its description becomes the message.
  static ChainedError FromErrorCode(std::error_code code);
  static ChainedError FromErrno(int errno_value);
  // Converts an error of the graph library.
  static ChainedError FromGraph(GraphError error);

  // The outermost message: the only text ever shown for this error.
  const std::string& text() const { return message_; }
  // The underlying error, or null.
  const ChainedError* cause() const { return cause_.get(); }

  // Returns a new error with `context` as its message and this one as cause.
  ChainedError Context(std::string context) &&;

 private:
  std::string message_;
  std::shared_ptr<const ChainedError> cause_;
};

template <class T>
using Result = Expected<T, ChainedError>;
using Status = Expected<void, ChainedError>;

inline Unexpected<ChainedError> Fail(std::string message) {
  return {ChainedError(std::move(message))};
}

// The typed errors, in their order of declaration.
class StoreError {
 public:
  enum class Kind : std::uint8_t {
    kIo,
    kSerialization,
    kDimensionMismatch,
    kVectorNotFound,
    kInvalidFilter,
    kFilterParse,
    kIndexNotInitialized,
    kInvalidConfig,
    kCorruption,
    kSnapshotFailed,
    kSnapshotNotFound,
    kHnswIndex,
    kQuantization,
    kQuantizerNotTrained,
    kInsufficientTrainingData,
    kHybridSearch,
    kTextNotIndexed,
    kEmptyQuery,
    kInvalidParameter,
    kMemoryLimitExceeded,
    kConcurrentAccess,
    kLockFailed,
    kPythonBinding,
    kFeatureNotEnabled,
    kOther,
  };

  static StoreError Io(std::error_code code);
  static StoreError Serialization(std::string text);
  static StoreError DimensionMismatch(std::uint64_t expected, std::uint64_t actual);
  static StoreError VectorNotFound(std::string id);
  static StoreError InvalidFilter(std::string text);
  static StoreError FilterParse(std::uint64_t position, std::string message);
  static StoreError IndexNotInitialized();
  static StoreError InvalidConfig(std::string text);
  static StoreError Corruption(std::string location, std::string details);
  static StoreError SnapshotFailed(std::string text);
  static StoreError SnapshotNotFound(std::string name);
  static StoreError HnswIndex(std::string text);
  static StoreError Quantization(std::string text);
  static StoreError QuantizerNotTrained();
  static StoreError InsufficientTrainingData(std::uint64_t needed, std::uint64_t got);
  static StoreError HybridSearch(std::string text);
  static StoreError TextNotIndexed(std::string id);
  static StoreError EmptyQuery();
  static StoreError InvalidParameter(std::string name, std::string reason);
  static StoreError MemoryLimitExceeded(std::uint64_t used, std::uint64_t limit);
  static StoreError ConcurrentAccess(std::string text);
  static StoreError LockFailed(std::string text);
  static StoreError PythonBinding(std::string text);
  static StoreError FeatureNotEnabled(std::string name);
  static StoreError Other(std::string text);
  // `Other` carrying the text (outermost message) of a ChainedError.
  static StoreError FromChained(const ChainedError& error);

  Kind kind() const { return kind_; }
  // The variant's fixed text with its values in place.
  std::string text() const;

 private:
  StoreError(Kind kind, std::string a = {}, std::string b = {},
             std::uint64_t x = 0, std::uint64_t y = 0)
      : kind_(kind), a_(std::move(a)), b_(std::move(b)), x_(x), y_(y) {}

  Kind kind_;
  std::string a_;
  std::string b_;
  std::uint64_t x_;
  std::uint64_t y_;
};

template <class T>
using StoreResult = Expected<T, StoreError>;

}  // namespace tarnwell
