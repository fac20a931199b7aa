/*
 * Tests a store that is never saved: opening creates only its directory, upsert fixes the
 * dimension and refuses bad vectors, removal deletes records outright, query walks the graph's
 * candidates while skipping deleted and filtered-out records, and optimize drops the ghost points
 * that replacements leave behind. Each test opens a fresh store two directory levels below a
 * per-test temporary directory that the fixture removes before and after it runs.
 */
#include "src/store/mod.h"

#include <cmath>
#include <filesystem>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/store/filter_parser.h"

namespace tarnwell {
namespace {

// Opens stores at dir_/a/b, two levels that do not exist yet, so opening must create nested
// directories.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("tarnwell_store_test_{}_{}", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  Tarnwell Open(Config config = {}) {
    // Error text is reported through a non-fatal expectation so the failing test shows the reason.
    Result<Tarnwell> store = Tarnwell::open(dir_ / "a" / "b", config);
    EXPECT_TRUE(store.ok()) << (store.ok() ? "" : store.error().text());
    return std::move(*store);
  }

  static Metadata Meta(std::string category) {
    Metadata m;
    m.fields.emplace("category", MetadataValue::String(std::move(category)));
    return m;
  }

  std::filesystem::path dir_;
};

TEST_F(StoreTest, OpenCreatesTheDirectoryAndNothingElse) {
  Tarnwell store = Open();
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "a" / "b"));
  // Opening writes no file; files appear only when the store is saved.
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "a" / "b"));
  EXPECT_EQ(store.dimension(), 0u);
  EXPECT_TRUE(store.is_empty());
}

TEST_F(StoreTest, OpenFailsWhenTheDirectoryCannotBeCreated) {
  std::filesystem::create_directories(dir_);
  { std::FILE* f = std::fopen((dir_ / "file").c_str(), "w"); std::fclose(f); }
  // "file" is a regular file, so a directory beneath it cannot be created.
  Result<Tarnwell> store = Tarnwell::open(dir_ / "file" / "sub", Config{});
  ASSERT_FALSE(store.ok());
  // The message names the full path that could not be created, and the underlying file-system
  // error is kept as the cause.
  EXPECT_EQ(store.error().text(), "Failed to create directory: " + (dir_ / "file" / "sub").string());
  ASSERT_NE(store.error().cause(), nullptr);
}

// An unsupported metric fails the open even when no stored files exist.
TEST_F(StoreTest, UnsupportedMetricFailsTheOpen) {
  Config config;
  config.distance = Distance::kManhattan;
  Result<Tarnwell> store = Tarnwell::open(dir_, config);
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().text().rfind("Distance metric Manhattan is not yet supported", 0), 0u);
}

TEST_F(StoreTest, UpsertStampsANewRecordAndReplacesAnOldOne) {
  Tarnwell store = Open();
  // created_at must fall between this time and the time read after the upsert.
  const std::int64_t before = UnixNow();
  ASSERT_TRUE(store.upsert("a", {1, 0}, Meta("x")).ok());
  const Record& r = store.records().at("a");
  EXPECT_FALSE(r.deleted);
  EXPECT_FALSE(r.deleted_at.has_value());
  EXPECT_FALSE(r.expires_at.has_value());
  EXPECT_GE(r.created_at, before);
  EXPECT_LE(r.created_at, UnixNow());
  EXPECT_EQ(store.dimension(), 2u);

  // A second upsert of the same id replaces the record rather than adding one.
  ASSERT_TRUE(store.upsert("a", {0, 1}, Meta("y")).ok());
  EXPECT_EQ(store.len(), 1u);
  EXPECT_EQ(store.records().at("a").vector, (std::vector<float>{0, 1}));
  // The old point stays in the graph until an optimize, so the graph holds two points for one live
  // record.
  EXPECT_EQ(store.index().nb_point(), 2u);  // the first point is now a ghost
  // The empty identifier and empty metadata are valid.
  EXPECT_TRUE(store.upsert("", {1, 1}, Metadata{}).ok());
}

// A refused vector must leave the records and the dimension untouched.
TEST_F(StoreTest, RefusedUpsertsChangeNothing) {
  Tarnwell store = Open();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The expected messages name the index of the first bad component and print it as nan or -inf.
  const struct {
    std::vector<float> vector;
    std::string message;
  } cases[] = {
      {{}, "Cannot insert zero-dimension vector. Vectors must have at least one dimension."},
      {{nan, 1}, "Vector component 0 is nan; NaN and infinite components cannot be stored"},
      {{1, -inf}, "Vector component 1 is -inf; NaN and infinite components cannot be stored"},
  };
  for (const auto& c : cases) {
    Status s = store.upsert("a", c.vector, {});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), c.message);
    // Only an accepted vector fixes the dimension, so after three refusals it is still 0 and the
    // next vector sets it.
    EXPECT_EQ(store.dimension(), 0u);  // a refused first vector fixes nothing
  }
  ASSERT_TRUE(store.upsert("a", {1, 2}, {}).ok());
  Status s = store.upsert("b", {1, 2, 3}, {});
  ASSERT_FALSE(s.ok());
  // Once the dimension is 2, a three-component vector is refused and the record count stays at 1.
  EXPECT_EQ(s.error().text(), "Vector dimension mismatch: expected 2, got 3");
  EXPECT_EQ(store.records().size(), 1u);
}

TEST_F(StoreTest, RemoveDeletesOutright) {
  Tarnwell store = Open();
  ASSERT_TRUE(store.upsert("a", {1, 0}, {}).ok());
  ASSERT_TRUE(store.upsert("b", {0, 1}, {}).ok());
  // A replaced id still counts once toward len().
  ASSERT_TRUE(store.upsert("a", {1, 1}, {}).ok());
  EXPECT_EQ(store.len(), 2u);
  ASSERT_TRUE(store.remove("b").ok());
  EXPECT_EQ(store.len(), 1u);
  ASSERT_TRUE(store.remove("a").ok());
  EXPECT_TRUE(store.records().empty());
  EXPECT_TRUE(store.is_empty());
  // Removing an id that is already gone is an error naming that id.
  Status s = store.remove("a");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "ID not found: a");
}

TEST_F(StoreTest, QueryWalksCandidatesSkippingDeletedAndUnmatchedRecords) {
  Tarnwell store = Open(Config{Distance::kEuclidean, 16, 200});
  // Record ri sits at position i on a line, and every third record (r0, r3, ...) is "tech", so
  // Euclidean distances from 0 are simply i.
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(store.upsert(fmt::format("r{}", i), {float(i)}, Meta(i % 3 == 0 ? "tech" : "food")).ok());
  }
  Query q;
  q.vector = {0};
  q.k = 3;
  std::vector<Neighbor> plain = *store.query(q);
  ASSERT_EQ(plain.size(), 3u);
  EXPECT_EQ(plain[0].id, "r0");
  EXPECT_EQ(plain[2].id, "r2");

  // Skipping the "food" records leaves the nearest "tech" ones, r0, r3 and r6.
  q.filter = std::make_shared<const FilterExpr>(*parse_filter("category = 'tech'"));
  std::vector<Neighbor> filtered = *store.query(q);
  ASSERT_EQ(filtered.size(), 3u);
  EXPECT_EQ(filtered[0].id, "r0");
  EXPECT_EQ(filtered[1].id, "r3");
  EXPECT_EQ(filtered[2].id, "r6");
  EXPECT_EQ(filtered[1].metadata, Meta("tech"));

  // With a filter only 10 * k candidates are examined: one match that lies
  // beyond them is not found.
  q.k = 1;
  // With k = 1, only 10 candidates are examined: r0 to r9, at distances 0 to 9. "far" lies at
  // 29.5, beyond them, so nothing matches.
  q.filter = std::make_shared<const FilterExpr>(*parse_filter("category = 'none'"));
  ASSERT_TRUE(store.upsert("far", {29.5f}, Meta("none")).ok());
  EXPECT_TRUE(store.query(q)->empty());

  Query wrong;
  wrong.vector = {1, 2};
  wrong.k = 1;
  Result<std::vector<Neighbor>> r = store.query(wrong);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "Query dimension mismatch: expected 1, got 2");
}

// With no vector stored, the dimension is still open, so even a huge k and a filter give an empty
// result instead of a mismatch error.
TEST_F(StoreTest, QueryOfAStoreWithoutVectorsIsEmptyForAnyVector) {
  Tarnwell store = Open();
  Query q;
  q.vector = {1, 2, 3};
  q.k = std::numeric_limits<std::uint64_t>::max();
  q.filter = std::make_shared<const FilterExpr>(*parse_filter("a = 1"));
  EXPECT_TRUE(store.query(q)->empty());
}

TEST_F(StoreTest, OptimizeRemovesGhostsAndKeepsResults) {
  Tarnwell store = Open();
  // i % 20 maps 50 upserts onto 20 ids, so r0 to r9 are written three times and r10 to r19 twice,
  // leaving 50 graph points.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(store.upsert(fmt::format("r{}", i % 20), {float(i), 1.0f}, {}).ok());
  }
  ASSERT_TRUE(store.remove("r0").ok());
  EXPECT_EQ(store.index().nb_point(), 50u);
  // After r0 is removed, 19 live records remain, and optimize reports 19 to match.
  EXPECT_EQ(store.optimize(), 19u);
  EXPECT_EQ(store.index().nb_point(), 19u);
  EXPECT_EQ(store.len(), 19u);
  Query q;
  q.vector = {49.0f, 1.0f};
  q.k = 1;
  // r9's last vector was written at i = 49, so it sits exactly at the query point.
  EXPECT_EQ((*store.query(q))[0].id, "r9");
}

}  // namespace
}  // namespace tarnwell
