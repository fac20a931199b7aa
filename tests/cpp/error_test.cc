/*
 * Checks the error types. ChainedError keeps a chain of messages whose text is only the outermost
 * one, and cause() walks inward until it reaches null. StoreError maps each factory to a Kind and
 * a fixed text template. Result with TW_ASSIGN_OR_RETURN stops at the first failure and passes
 * that error up unchanged.
 */
#include "src/store/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

TEST(ChainedErrorTest, TextIsOutermostMessageOnly) {
  ChainedError parse("expected value at line 1 column 1");
  // Wrap puts the new message outside and keeps parse as its cause.
  ChainedError open = ChainedError::Wrap("Failed to load existing store", parse);
  EXPECT_EQ(open.text(), "Failed to load existing store");
  ASSERT_NE(open.cause(), nullptr);
  EXPECT_EQ(open.cause()->text(), "expected value at line 1 column 1");
  EXPECT_EQ(open.cause()->cause(), nullptr);

  // Context on an rvalue adds one more outer layer, so the original parse message is now two
  // causes deep.
  ChainedError twice = std::move(open).Context("outer");
  EXPECT_EQ(twice.text(), "outer");
  EXPECT_EQ(twice.cause()->cause()->text(), "expected value at line 1 column 1");
}

TEST(ChainedErrorTest, PlatformErrorsUseTheirOwnDescription) {
  // FromErrno takes its text from the platform's generic_category message and has no cause.
  ChainedError e = ChainedError::FromErrno(ENOENT);
  EXPECT_EQ(e.text(), std::error_code(ENOENT, std::generic_category()).message());
  EXPECT_EQ(e.cause(), nullptr);
  EXPECT_EQ(ChainedError::FromGraph(GraphError{"entry point not initialized"}).text(),
            "entry point not initialized");
}

TEST(StoreErrorTest, EveryVariantText) {
  const std::error_code io(ENOENT, std::generic_category());
  // One row per factory, with its expected kind and full text.
  const struct {
    StoreError error;
    StoreError::Kind kind;
    std::string text;
  } cases[] = {
      {StoreError::Io(io), StoreError::Kind::kIo, "I/O error: " + io.message()},
      {StoreError::Serialization("bad"), StoreError::Kind::kSerialization, "Serialization error: bad"},
      {StoreError::DimensionMismatch(3, 2), StoreError::Kind::kDimensionMismatch,
       "Invalid vector dimension: expected 3, got 2"},
      {StoreError::VectorNotFound("a"), StoreError::Kind::kVectorNotFound, "Vector with id 'a' not found"},
      {StoreError::InvalidFilter("x"), StoreError::Kind::kInvalidFilter, "Invalid filter expression: x"},
      {StoreError::FilterParse(7, "Unexpected end"), StoreError::Kind::kFilterParse,
       "Filter parse error at position 7: Unexpected end"},
      {StoreError::IndexNotInitialized(), StoreError::Kind::kIndexNotInitialized,
       "Index not initialized or corrupted"},
      {StoreError::InvalidConfig("m"), StoreError::Kind::kInvalidConfig, "Invalid configuration: m"},
      {StoreError::Corruption("/tmp/x", "bad crc"), StoreError::Kind::kCorruption,
       "Database corruption detected at /tmp/x: bad crc"},
      {StoreError::SnapshotFailed("s"), StoreError::Kind::kSnapshotFailed, "Snapshot error: s"},
      {StoreError::SnapshotNotFound("s1"), StoreError::Kind::kSnapshotNotFound, "Snapshot 's1' not found"},
      {StoreError::HnswIndex("h"), StoreError::Kind::kHnswIndex, "HNSW index error: h"},
      {StoreError::Quantization("q"), StoreError::Kind::kQuantization, "Product Quantization error: q"},
      {StoreError::QuantizerNotTrained(), StoreError::Kind::kQuantizerNotTrained,
       "Quantizer not trained - call train() first"},
      {StoreError::InsufficientTrainingData(256, 10), StoreError::Kind::kInsufficientTrainingData,
       "Insufficient training data: need at least 256, got 10"},
      {StoreError::HybridSearch("h"), StoreError::Kind::kHybridSearch, "Hybrid search error: h"},
      {StoreError::TextNotIndexed("d"), StoreError::Kind::kTextNotIndexed,
       "Text not indexed for id 'd' - call index_text() first"},
      {StoreError::EmptyQuery(), StoreError::Kind::kEmptyQuery, "Query cannot be empty"},
      {StoreError::InvalidParameter("chunk_size", "must be > 0"), StoreError::Kind::kInvalidParameter,
       "Invalid parameter 'chunk_size': must be > 0"},
      {StoreError::MemoryLimitExceeded(1234567, 1000000), StoreError::Kind::kMemoryLimitExceeded,
       "Memory limit exceeded: 1234567 bytes (limit: 1000000 bytes)"},
      {StoreError::ConcurrentAccess("c"), StoreError::Kind::kConcurrentAccess, "Concurrent access error: c"},
      {StoreError::LockFailed("l"), StoreError::Kind::kLockFailed, "Lock error: l"},
      {StoreError::PythonBinding("p"), StoreError::Kind::kPythonBinding, "Python binding error: p"},
      {StoreError::FeatureNotEnabled("simd"), StoreError::Kind::kFeatureNotEnabled,
       "Feature 'simd' not enabled - compile with --features simd"},
      {StoreError::Other("boom"), StoreError::Kind::kOther, "Error: boom"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.text(), c.text);
  }
  // The count catches a row that drops out of the table unnoticed.
  EXPECT_EQ(std::size(cases), 25u);
}

TEST(StoreErrorTest, FromChainedShowsOnlyTheOutermostMessage) {
  ChainedError inner("disk full");
  // FromChained gives kOther and puts Error: before the outer message only; the inner disk full
  // never appears.
  StoreError e = StoreError::FromChained(ChainedError::Wrap("Namespace not found: ns", inner));
  EXPECT_EQ(e.kind(), StoreError::Kind::kOther);
  EXPECT_EQ(e.text(), "Error: Namespace not found: ns");
}

// Fails on odd input; even input halves exactly.
Result<int> Half(int v) {
  if (v % 2 != 0) return Fail("odd");
  return v / 2;
}

Result<int> Quarter(int v) {
  // Each macro returns the failed Result at once, so a later step never runs.
  TW_ASSIGN_OR_RETURN(int h, Half(v));
  TW_ASSIGN_OR_RETURN(int q, Half(h));
  return q;
}

TEST(ResultTest, PropagatesTheFirstError) {
  // 8 halves to 4 and then to 2.
  EXPECT_EQ(*Quarter(8), 2);
  // 6 halves to 3, then Half(3) fails with odd, which Quarter returns unchanged.
  Result<int> r = Quarter(6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "odd");
}

}  // namespace
}  // namespace tarnwell
