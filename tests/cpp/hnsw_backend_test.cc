/*
 * Tests HnswBackend, which maps string ids to numbered graph points. Each insert takes the number
 * in next_idx and repoints id_to_idx and idx_to_id, so a replaced or removed id leaves its old
 * point in the graph, and searches skip it. The checks cover refused metrics, scores per metric,
 * dimension checks, and a rebuild from records over saved mappings. They also cover
 * distance-domain failures and saving the graph as two dump files named after the given path.
 */
#include "src/store/hnsw_backend.h"

#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "graph/hnswio.h"

namespace tarnwell {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;

// Keeps the hits in result order, so ElementsAre checks the ranking as well as the members.
std::vector<std::string> Ids(const std::vector<BackendHit>& hits) {
  std::vector<std::string> ids;
  for (const auto& h : hits) ids.push_back(h.id);
  return ids;
}

TEST(HnswBackendTest, UnsupportedMetricsAreRefusedWithTheirName) {
  // Each of these six metrics must be refused by both constructors. StartsWith lets the message go
  // on after the list of supported metrics.
  for (Distance d : {Distance::kManhattan, Distance::kHamming, Distance::kJaccard,
                     Distance::kChebyshev, Distance::kCanberra, Distance::kBrayCurtis}) {
    Result<HnswBackend> b = HnswBackend::New(2, d);
    ASSERT_FALSE(b.ok());
    EXPECT_THAT(b.error().text(),
                ::testing::StartsWith("Distance metric " + std::string(DistanceName(d)) +
                                      " is not yet supported by the HNSW backend. Supported "
                                      "metrics: Cosine, Euclidean, DotProduct. "));
    // The mapping constructor refuses the same metrics even when the id and index maps agree.
    EXPECT_FALSE(HnswBackend::with_mappings(2, d, {{"a", 0}}, {{0, "a"}}, 1).ok());
  }
}

TEST(HnswBackendTest, ReplacingAnIdLeavesAGhostAndReportsTheNewVector) {
  HnswBackend b = *HnswBackend::New(2, Distance::kCosine);
  ASSERT_TRUE(b.insert("a", std::vector<float>{1, 0}).ok());
  ASSERT_TRUE(b.insert("a", std::vector<float>{0, 1}).ok());
  // nb_point counts graph points, ghosts included, while len counts live ids. The second insert
  // took number 1, and number 0 now has no id.
  EXPECT_EQ(b.nb_point(), 2u);
  EXPECT_EQ(b.len(), 1u);
  EXPECT_EQ(b.next_idx(), 2u);
  EXPECT_EQ(b.id_to_idx().at("a"), 1u);
  EXPECT_EQ(b.idx_to_id().count(0), 0u);
  // Five hits are asked for, but the ghost point 0 is reported as nothing, so only the live vector
  // comes back.
  std::vector<BackendHit> hits = *b.search(std::vector<float>{0, 1}, 5);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, "a");
  // Under cosine the score is a distance: the identical direction scores 0.
  EXPECT_FLOAT_EQ(hits[0].score, 0.0f);
}

TEST(HnswBackendTest, RemoveForgetsTheIdOnce) {
  HnswBackend b = *HnswBackend::New(2, Distance::kCosine);
  ASSERT_TRUE(b.insert("a", std::vector<float>{1, 0}).ok());
  ASSERT_TRUE(b.remove("a").ok());
  EXPECT_TRUE(b.search(std::vector<float>{1, 0}, 5)->empty());
  // A second remove of the same id fails with the id in the message.
  Status again = b.remove("a");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), "ID not found: a");
}

// Both metrics must rank the three points the same way from {1,0}, but the score scales run in
// opposite directions.
TEST(HnswBackendTest, ScoresFollowTheMetric) {
  for (Distance metric : {Distance::kEuclidean, Distance::kCosine}) {
    HnswBackend b = *HnswBackend::New(2, metric);
    ASSERT_TRUE(b.insert("near", std::vector<float>{1, 0}).ok());
    ASSERT_TRUE(b.insert("mid", std::vector<float>{1, 1}).ok());
    ASSERT_TRUE(b.insert("far", std::vector<float>{0, 1}).ok());
    std::vector<BackendHit> hits = *b.search(std::vector<float>{1, 0}, 3);
    EXPECT_THAT(Ids(hits), ElementsAre("near", "mid", "far"));
    if (metric == Distance::kEuclidean) {
      // Under Euclidean the score is a similarity, 1/(1+d): "near" is at d = 0, so it scores 1.
      EXPECT_EQ(hits[0].score, 1.0f);
      EXPECT_GT(hits[0].score, hits[1].score);
      EXPECT_GT(hits[1].score, hits[2].score);
      // "mid" at {1,1} is at distance 1 from {1,0}, so its score is 1/(1+1) = 0.5.
      EXPECT_EQ(hits[1].score, 1.0f / (1.0f + 1.0f));
    } else {
      // Under cosine a smaller score is nearer, and it grows with the angle to the query.
      EXPECT_EQ(hits[0].score, 0.0f);
      EXPECT_LT(hits[0].score, hits[1].score);
      EXPECT_LT(hits[1].score, hits[2].score);
    }
  }
}

// A zero vector has no direction. Its cosine score is taken as 0, so it ranks ahead of "x" even
// though "x" points away from the query.
TEST(HnswBackendTest, ZeroVectorScoresZeroUnderCosine) {
  HnswBackend b = *HnswBackend::New(2, Distance::kCosine);
  ASSERT_TRUE(b.insert("x", std::vector<float>{1, 1}).ok());
  ASSERT_TRUE(b.insert("zero", std::vector<float>{0, 0}).ok());
  std::vector<BackendHit> hits = *b.search(std::vector<float>{-1, 0.5}, 2);
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].id, "zero");
  EXPECT_EQ(hits[0].score, 0.0f);
}

// Removed points stay in the graph. The backend filters them out of the graph's hits afterwards
// and does not fetch more hits to reach k.
TEST(HnswBackendTest, DeadHitsAreDroppedWithoutReplacement) {
  HnswBackend b = *HnswBackend::New(1, Distance::kEuclidean);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(b.insert(fmt::format("p{}", i), std::vector<float>{float(i)}).ok());
  }
  ASSERT_TRUE(b.remove("p0").ok());
  ASSERT_TRUE(b.remove("p1").ok());
  // The 5 nearest points to 0 include the two dead ones.
  EXPECT_THAT(Ids(*b.search(std::vector<float>{0}, 5)), ElementsAre("p2", "p3", "p4"));
}

TEST(HnswBackendTest, DimensionRules) {
  // Dimension 0 accepts a vector of any length.
  HnswBackend any = *HnswBackend::New(0, Distance::kEuclidean);
  EXPECT_TRUE(any.insert("a", std::vector<float>{1, 2, 3}).ok());
  HnswBackend two = *HnswBackend::New(2, Distance::kEuclidean);
  Status s = two.insert("a", std::vector<float>{1, 2, 3});
  ASSERT_FALSE(s.ok());
  // A fixed dimension refuses other lengths before a number is taken or a point is added, as the
  // next two checks show.
  EXPECT_EQ(s.error().text(), "Vector dimension mismatch: expected 2, got 3");
  EXPECT_EQ(two.next_idx(), 0u);
  EXPECT_EQ(two.nb_point(), 0u);
}

TEST(HnswBackendTest, RebuildContinuesNumberingAndDropsSavedIdsOfReinsertedRecords) {
  // The saved maps hold numbers 3 and 4, and numbering resumes at 5.
  HnswBackend b = *HnswBackend::with_mappings(1, Distance::kEuclidean,
                                             {{"a", 3}, {"stale", 4}}, {{3, "a"}, {4, "stale"}}, 5);
  std::vector<float> va{1}, vb{2};
  std::vector<std::pair<std::string_view, std::span<const float>>> records = {{"a", va}, {"b", vb}};
  // Records get fresh numbers from next_idx: "a" becomes 5 and "b" becomes 6, and number 3 loses
  // its id.
  ASSERT_TRUE(b.rebuild(records).ok());
  EXPECT_EQ(b.next_idx(), 7u);
  EXPECT_EQ(b.id_to_idx().at("a"), 5u);
  EXPECT_EQ(b.id_to_idx().at("b"), 6u);
  EXPECT_EQ(b.idx_to_id().count(3), 0u);
  // A saved id without a record stays mapped, without a point.
  EXPECT_EQ(b.id_to_idx().at("stale"), 4u);
  // The rebuilt graph holds points for the records only, not for saved ids such as "stale".
  EXPECT_EQ(b.nb_point(), 2u);
  EXPECT_THAT(Ids(*b.search(std::vector<float>{1}, 5)), ElementsAre("a", "b"));
}

TEST(HnswBackendTest, DotProductAboveOneFailsWithoutRecordingANegativeDistance) {
  HnswBackend b = *HnswBackend::New(2, Distance::kDotProduct);
  ASSERT_TRUE(b.insert("a", std::vector<float>{0.6f, 0.0f}).ok());
  ASSERT_TRUE(b.insert("b", std::vector<float>{0.0f, 0.6f}).ok());
  // {3,3} has a dot product of 1.8 with "a", which would be a negative distance, so the insert
  // fails and "big" gets no mapping.
  Status s = b.insert("big", std::vector<float>{3.0f, 3.0f});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(b.id_to_idx().count("big"), 0u);
  // The number is not reused, so a refused point left in the graph can never
  // stand for a later record.
  EXPECT_EQ(b.next_idx(), 3u);
  ASSERT_TRUE(b.insert("c", std::vector<float>{0.5f, 0.5f}).ok());
  // The next accepted record takes number 3, the one after the number the refused insert used.
  EXPECT_EQ(b.id_to_idx().at("c"), 3u);
  Result<std::vector<BackendHit>> hits = b.search(std::vector<float>{0.5f, 0.5f}, 3);
  ASSERT_TRUE(hits.ok());
  // Every reported score stays non-negative.
  for (const BackendHit& h : *hits) EXPECT_GE(h.score, 0.0f);
  // The query {5,5} has a dot product above 1 with the stored points, so the whole search fails
  // instead of returning partial hits.
  EXPECT_FALSE(b.search(std::vector<float>{5.0f, 5.0f}, 3).ok());
}

// Gives each test its own directory, named after the test, and empties it before and after the
// test.
class HnswBackendSaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) /
           (std::string("backend_save_") +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clearing first keeps files left by an earlier run from breaking the emptiness checks.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

// Reloads a dump through HnswIo with the distance type D. It checks the point count and the graph
// parameters 16 and 200 that the backend builds with.
template <class D>
void ExpectReloadable(const std::filesystem::path& dir, std::string_view basename,
                      std::size_t points) {
  auto g = HnswIo(dir, std::string(basename)).load_hnsw<float, D>();
  ASSERT_TRUE(g.ok()) << g.error().message;
  EXPECT_EQ((*g)->nb_point(), points);
  EXPECT_EQ((*g)->max_nb_connection(), 16u);
  EXPECT_EQ((*g)->ef_construction(), 200u);
}

// The file name of the save path becomes the dump's base name, and ".hnsw.graph" and ".hnsw.data"
// are appended to it.
TEST_F(HnswBackendSaveTest, WritesTheDumpOfTheMetricsDistanceUnderTheFileName) {
  for (Distance metric : {Distance::kCosine, Distance::kEuclidean, Distance::kDotProduct}) {
    SCOPED_TRACE(DistanceName(metric));
    HnswBackend b = *HnswBackend::New(2, metric);
    ASSERT_TRUE(b.insert("a", std::vector<float>{0.6f, 0.0f}).ok());
    ASSERT_TRUE(b.insert("a", std::vector<float>{0.0f, 0.6f}).ok());  // ghosts are dumped too
    ASSERT_TRUE(b.remove("a").ok());
    ASSERT_TRUE(b.save(dir_ / "hnsw.idx").ok());
    EXPECT_TRUE(std::filesystem::exists(dir_ / "hnsw.idx.hnsw.graph"));
    EXPECT_TRUE(std::filesystem::exists(dir_ / "hnsw.idx.hnsw.data"));
    // The reload must use the distance type that matches the metric. The dump still holds both of
    // id "a"'s points after the remove.
    switch (metric) {
      case Distance::kCosine: ExpectReloadable<DistCosine>(dir_, "hnsw.idx", 2); break;
      case Distance::kEuclidean: ExpectReloadable<DistL2>(dir_, "hnsw.idx", 2); break;
      default: ExpectReloadable<DistDot>(dir_, "hnsw.idx", 2); break;
    }
  }
}

TEST_F(HnswBackendSaveTest, PathsWithoutParentOrFileNameAreRefused) {
  HnswBackend b = *HnswBackend::New(1, Distance::kEuclidean);
  ASSERT_TRUE(b.insert("a", std::vector<float>{1}).ok());
  const struct {
    std::filesystem::path path;
    std::string error;
  } cases[] = {
      {"", "Invalid path: no parent directory"},
      {"/", "Invalid path: no parent directory"},
      {dir_ / "..", "Invalid path: no file name"},
      {dir_ / "sub" / "", "Invalid path: no file name"},
      {dir_ / std::string("bad\xff\xfename"), "Invalid path: no file name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    Status s = b.save(c.path);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), c.error);
  }
  // None of the refused paths wrote anything.
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

TEST_F(HnswBackendSaveTest, ABareNameIsSavedInTheWorkingDirectory) {
  HnswBackend b = *HnswBackend::New(1, Distance::kEuclidean);
  ASSERT_TRUE(b.insert("a", std::vector<float>{1}).ok());
  const std::filesystem::path cwd = std::filesystem::current_path();
  // The working directory is restored before any assertion, so a failed ASSERT cannot leave the
  // process inside dir_.
  std::filesystem::current_path(dir_);
  Status s = b.save("hnsw.idx");
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(s.ok()) << s.error().text();
  ExpectReloadable<DistL2>(dir_, "hnsw.idx", 1);
}

TEST_F(HnswBackendSaveTest, DumpErrorsAreTheSavesErrors) {
  // Saving a graph with no points fails with the dump's own error text.
  HnswBackend empty = *HnswBackend::New(3, Distance::kCosine);
  Status s = empty.save(dir_ / "hnsw.idx");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "entry point not initialized");

  HnswBackend b = *HnswBackend::New(1, Distance::kEuclidean);
  ASSERT_TRUE(b.insert("a", std::vector<float>{1}).ok());
  ::testing::internal::CaptureStdout();
  s = b.save(dir_ / "missing" / "hnsw.idx");
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(s.ok());
  // The error names the graph file the dump could not open, under the missing directory.
  EXPECT_EQ(s.error().text(), "HnswIo::reload_hnsw : could not open file " +
                                  (dir_ / "missing" / "hnsw.idx.hnsw.graph").string());
}

}  // namespace
}  // namespace tarnwell
