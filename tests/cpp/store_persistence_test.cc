// Saving, reopening, keyword and hybrid operations, and snapshots of a store.

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/store/file_io.h"
#include "src/store/filter_parser.h"
#include "src/store/mod.h"

namespace tarnwell {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Reads the whole file as raw bytes, so the tests can edit stored files as text and compare dumps
// byte for byte.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Truncates first, so the new bytes replace the file's whole content rather than overwriting just
// its start.
void WriteFile(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Keeps the result order, so ElementsAre checks the ranking as well as which records came back.
std::vector<std::string> Ids(const std::vector<Neighbor>& results) {
  std::vector<std::string> ids;
  for (const auto& n : results) ids.push_back(n.id);
  return ids;
}

// Builds metadata with a single "category" string field, the field that filters such as category =
// 'food' match on.
Metadata Meta(std::string category) {
  Metadata m;
  m.fields.emplace("category", MetadataValue::String(std::move(category)));
  return m;
}

// Gives each test its own directory under the temp path, named by process id and test name, so
// concurrent runs and separate tests never share store files.
class PersistenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           fmt::format("tarnwell_persist_{}_{}", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything left by an earlier run that crashed, so every test starts with no store
    // files.
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Config only shapes a directory with no saved manifest; once a manifest exists, the saved
  // configuration is used instead.
  Tarnwell Open(Config config = {}) {
    Result<Tarnwell> store = Tarnwell::open(dir_, config);
    EXPECT_TRUE(store.ok()) << (store.ok() ? "" : store.error().text());
    return std::move(*store);
  }

  // A graph dump is the pair of files the index writes under the base name "hnsw.idx"; both must
  // exist for a dump to count.
  bool HasDump() const {
    return fs::exists(dir_ / "hnsw.idx.hnsw.graph") && fs::exists(dir_ / "hnsw.idx.hnsw.data");
  }

  // In a child process: opens the store, applies `change` (false: the child
  // gives up, with status 3) and saves, exiting with status 0 at the
  // `stop_at`-th file-system step of the save, or 1 if the save finished
  // before it. Puts the child's exit status in `*exit_status`.
  void SaveKilledAt(int stop_at, const std::function<bool(Tarnwell&)>& change, int* exit_status) {
    // Forking lets the child leave through _exit in the middle of a save, like a crash, while the
    // test process survives to reopen the directory; _exit runs no destructors, so nothing is
    // flushed or tidied up.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Result<Tarnwell> store = Tarnwell::open(dir_, Config{});
      // Status 3 marks a child that failed before the save started, which the parent treats as a
      // test failure rather than as a kill point.
      if (!store.ok() || !change(*store)) ::_exit(3);
      int step = 0;
      // The hook is installed only after `change` has run, so file steps taken while opening or
      // inside `change` (such as a save it makes itself) are not counted.
      fileio::SetFaultHookForTesting([&](fileio::FileOp, const fs::path&) {
        if (++step == stop_at) ::_exit(0);
        return std::error_code();
      });
      (void)store->save();
      ::_exit(1);
    }
    // The parent only reads the child's status; all checks on the directory happen afterwards, in
    // the calling test.
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child ended by a signal has no exit status to read, so it fails here.
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 3);
    *exit_status = WEXITSTATUS(status);
  }

  fs::path dir_;
};

TEST_F(PersistenceTest, SaveAndReopenKeepsEverything) {
  {
    // Euclidean distance is chosen here, unlike the default, so reopening with a default Config
    // shows whether the saved metric is kept.
    Tarnwell store = Open(Config{Distance::kEuclidean, 16, 200});
    ASSERT_TRUE(store.upsert("a", {1, 0}, Meta("x")).ok());
    ASSERT_TRUE(store.upsert("b", {0, 1}, Meta("y")).ok());
    // Replacing "a" changes both its vector and its metadata, and the reload must bring back only
    // the newer values.
    ASSERT_TRUE(store.upsert("a", {1, 0.5f}, Meta("z")).ok());
    ASSERT_TRUE(store.index_text("b", "hello world").ok());
    ASSERT_TRUE(store.save().ok());
    EXPECT_TRUE(HasDump());
    // Added after the last save and never saved, so dropping the store loses it and the reopened
    // store has two records.
    ASSERT_TRUE(store.upsert("unsaved", {1, 1}, {}).ok());
  }
  // The manifest's configuration wins over the caller's.
  Tarnwell store = Open(Config{});
  // The reopen passes a default Config, yet the saved Euclidean metric comes back.
  EXPECT_EQ(store.config().distance, Distance::kEuclidean);
  EXPECT_EQ(store.dimension(), 2u);
  ASSERT_EQ(store.records().size(), 2u);
  EXPECT_EQ(store.records().at("a").vector, (std::vector<float>{1, 0.5f}));
  EXPECT_EQ(store.records().at("a").metadata, Meta("z"));
  EXPECT_EQ(store.keyword_index().documents().at("b"), "hello world");
  // Numbering continues after the saved counter; the graph holds no ghost.
  EXPECT_EQ(store.index().nb_point(), 2u);
  EXPECT_GE(store.index().next_idx(), 5u);
  // Asks for the single nearest record to the exact vector "a" was replaced with.
  Query q{{1, 0.5f}, 1, nullptr};
  EXPECT_THAT(Ids(*store.query(q)), ElementsAre("a"));
}

// Flags a saved record as deleted by editing "vectors.bin" as text, then checks that loading and
// saving keep the record and keep it hidden.
TEST_F(PersistenceTest, RecordsMarkedDeletedInTheFilesAreKeptButNeverCountedOrReturned) {
  {
    Tarnwell store = Open();
    ASSERT_TRUE(store.upsert("live", {1, 0}, {}).ok());
    ASSERT_TRUE(store.upsert("gone", {0.9f, 0.1f}, {}).ok());
    ASSERT_TRUE(store.save().ok());
  }
  std::string vectors = ReadFile(dir_ / "vectors.bin");
  const std::size_t at = vectors.find("\"id\":\"gone\"");
  ASSERT_NE(at, std::string::npos);
  const std::size_t flag = vectors.find("\"deleted\":false", at);
  ASSERT_NE(flag, std::string::npos);
  // 15 is the length of "deleted":false with its quotes, so the whole flag is swapped for the true
  // form.
  vectors.replace(flag, 15, "\"deleted\":true");
  WriteFile(dir_ / "vectors.bin", vectors);
  // The second round opens files written by the first round's save, showing that the deleted flag
  // survives a save.
  for (int round = 0; round < 2; ++round) {  // and again after saving it back
    Tarnwell store = Open();
    // records() still holds the deleted entry, while len() counts only live ones.
    EXPECT_EQ(store.records().size(), 2u);
    EXPECT_EQ(store.len(), 1u);
    EXPECT_TRUE(store.records().at("gone").deleted);
    // The query vector is exactly the deleted record's, and k is 5, yet only the live record comes
    // back.
    Query q{{0.9f, 0.1f}, 5, nullptr};
    EXPECT_THAT(Ids(*store.query(q)), ElementsAre("live"));
    ASSERT_TRUE(store.save().ok());
  }
  // Replacing a deleted record brings it back to life.
  Tarnwell store = Open();
  // An upsert of a deleted id counts it as live again.
  ASSERT_TRUE(store.upsert("gone", {0, 1}, {}).ok());
  EXPECT_EQ(store.len(), 2u);
}

// A manifest that does not parse must fail the open, with a fixed message that keeps the loader's
// own error as its cause.
TEST_F(PersistenceTest, LoadErrorsKeepTheLoaderErrorAsCause) {
  fs::create_directories(dir_);
  WriteFile(dir_ / "manifest.json", "{not json");
  Result<Tarnwell> store = Tarnwell::open(dir_, Config{});
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().text(), "Failed to load existing store");
  ASSERT_NE(store.error().cause(), nullptr);
}

TEST_F(PersistenceTest, AManifestWithAnUnsupportedMetricFailsWithTheIndexMessage) {
  {
    Tarnwell store = Open();
    ASSERT_TRUE(store.upsert("a", {1, 0}, {}).ok());
    ASSERT_TRUE(store.save().ok());
  }
  std::string manifest = ReadFile(dir_ / "manifest.json");
  // The default configuration writes its metric as "Cosine"; 8 is the length of that name with its
  // quotes.
  const std::size_t at = manifest.find("\"Cosine\"");
  ASSERT_NE(at, std::string::npos);
  manifest.replace(at, 8, "\"Manhattan\"");
  WriteFile(dir_ / "manifest.json", manifest);
  Result<Tarnwell> store = Tarnwell::open(dir_, Config{});
  ASSERT_FALSE(store.ok());
  EXPECT_THAT(store.error().text(),
              ::testing::StartsWith("Distance metric Manhattan is not yet supported"));
}

// Checks that removing every record still lets later saves succeed, and that they delete the text
// index file and the dump files.
TEST_F(PersistenceTest, AStoreEmptiedOfRecordsStillSaves) {
  {
    Tarnwell store = Open();
    ASSERT_TRUE(store.upsert("a", {1, 0}, {}).ok());
    ASSERT_TRUE(store.index_text("a", "some words").ok());
    ASSERT_TRUE(store.save().ok());
    ASSERT_TRUE(fs::exists(dir_ / "text_index.json"));
    // Removing the only record also drops its text, so the keyword index is empty from here on.
    ASSERT_TRUE(store.remove("a").ok());
    ASSERT_TRUE(store.save().ok());
  }
  {
    // Its graph has no point although the dimension is 2: the save skips the
    // dump and removes the dump files that describe the old graph.
    Tarnwell store = Open();
    // The dimension stays fixed after every record is gone.
    EXPECT_EQ(store.dimension(), 2u);
    EXPECT_EQ(store.index().nb_point(), 0u);
    ASSERT_TRUE(store.save().ok());
    EXPECT_FALSE(HasDump());
    EXPECT_FALSE(fs::exists(dir_ / "text_index.json"));
    EXPECT_TRUE(store.keyword_index().documents().empty());
  }
  Tarnwell store = Open();
  EXPECT_TRUE(store.records().empty());
  EXPECT_TRUE(store.keyword_index().documents().empty());
}

// A store that never received a vector still writes a manifest, but no graph dump.
TEST_F(PersistenceTest, AStoreWithoutVectorsSavesWithoutDump) {
  Tarnwell store = Open();
  ASSERT_TRUE(store.save().ok());
  EXPECT_TRUE(fs::exists(dir_ / "manifest.json"));
  EXPECT_FALSE(HasDump());
}

TEST_F(PersistenceTest, KeywordIndexFollowsRecords) {
  Tarnwell store = Open();
  // Text may be indexed only for an id that has a record.
  Status missing = store.index_text("nobody", "text");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "Cannot index text for non-existent document: nobody");
  ASSERT_TRUE(store.upsert("a", {1, 0}, {}).ok());
  ASSERT_TRUE(store.upsert("b", {0, 1}, {}).ok());
  ASSERT_TRUE(store.index_text("a", "red apple").ok());
  ASSERT_TRUE(store.index_text("b", "green apple").ok());
  // Removing a record also drops its text, so the keyword "red" can no longer reach "a".
  ASSERT_TRUE(store.remove("a").ok());
  EXPECT_EQ(store.keyword_index().documents().count("a"), 0u);
  // A weight of 0 for the vector part makes this a purely keyword ranking.
  HybridQuery q{{1, 0}, "red", 5, 0.0f, nullptr};
  Result<std::vector<Neighbor>> results = store.hybrid_query(q);
  ASSERT_TRUE(results.ok());
  for (const Neighbor& n : *results) EXPECT_NE(n.id, "a");
}

// With a weight of 1 for the vector part, the ranking follows the metric alone, for each supported
// metric.
TEST_F(PersistenceTest, HybridQueryPureVectorRanksNearestFirstForEveryMetric) {
  for (Distance metric : {Distance::kCosine, Distance::kEuclidean, Distance::kDotProduct}) {
    // Each metric opens an empty directory, so no earlier manifest fixes the metric.
    fs::remove_all(dir_);
    Tarnwell store = Open(Config{metric, 16, 200});
    ASSERT_TRUE(store.upsert("near", {0.6f, 0.1f}, {}).ok());
    ASSERT_TRUE(store.upsert("mid", {0.4f, 0.4f}, {}).ok());
    ASSERT_TRUE(store.upsert("far", {0.0f, 0.6f}, {}).ok());
    // Against (0.6, 0), Euclidean distances are 0.1, about 0.45 and about 0.85, dot products 0.36,
    // 0.24 and 0, and the angles grow from small to 45° to 90°, so all three metrics rank near,
    // mid, far.
    HybridQuery q{{0.6f, 0.0f}, "", 3, 1.0f, nullptr};
    std::vector<Neighbor> results = *store.hybrid_query(q);
    EXPECT_THAT(Ids(results), ElementsAre("near", "mid", "far")) << DistanceName(metric);
    // Scores are expected to span exactly 1 for the best of the three results and 0 for the worst.
    EXPECT_FLOAT_EQ(results[0].score, 1.0f);
    EXPECT_FLOAT_EQ(results[2].score, 0.0f);
  }
}

TEST_F(PersistenceTest, HybridQueryMixesKeywordsAndFilters) {
  Tarnwell store = Open();
  ASSERT_TRUE(store.upsert("a", {1, 0}, Meta("tech")).ok());
  ASSERT_TRUE(store.upsert("b", {0.9f, 0.1f}, Meta("food")).ok());
  ASSERT_TRUE(store.upsert("c", {0, 1}, Meta("tech")).ok());
  ASSERT_TRUE(store.index_text("c", "machine learning systems").ok());
  ASSERT_TRUE(store.index_text("b", "cooking").ok());
  // Pure keyword: the only hit comes first, the others follow at 0.
  HybridQuery q{{1, 0}, "machine learning", 3, 0.0f, nullptr};
  // Only "c" contains the keywords, so it gets score 1 and the others trail at 0.
  std::vector<Neighbor> results = *store.hybrid_query(q);
  ASSERT_FALSE(results.empty());
  EXPECT_EQ(results[0].id, "c");
  EXPECT_FLOAT_EQ(results[0].score, 1.0f);
  // The filter is applied on top of the keyword ranking and leaves only the "food" record.
  q.filter = std::make_shared<const FilterExpr>(*parse_filter("category = 'food'"));
  EXPECT_THAT(Ids(*store.hybrid_query(q)), ElementsAre("b"));
  // k of 0 gives an empty result, not an error.
  q.k = 0;
  EXPECT_TRUE(store.hybrid_query(q)->empty());
  // A three-component query against a two-dimensional store is refused with both dimensions in the
  // message.
  HybridQuery wrong{{1, 0, 0}, "", 1, 0.5f, nullptr};
  EXPECT_EQ(store.hybrid_query(wrong).error().text(), "Query dimension mismatch: expected 2, got 3");
}

// A child process saves a new state and is killed at the n-th file-system
// step of the save; the directory must then open as the old or the new state.
TEST_F(PersistenceTest, ASaveKilledAtAnyStepLeavesTheOldOrTheNewState) {
  {
    // The old state is one record with indexed text, saved before the kill loop starts.
    Tarnwell store = Open();
    ASSERT_TRUE(store.upsert("old", {1, 0}, {}).ok());
    ASSERT_TRUE(store.index_text("old", "old text").ok());
    ASSERT_TRUE(store.save().ok());
  }
  int outcomes_old = 0, outcomes_new = 0;
  // Each round kills the save one step later than the round before; 200 is only an upper bound on
  // the number of steps.
  for (int stop_at = 1; stop_at < 200; ++stop_at) {
    int status = 0;
    // The new state removes "old", adds five records and indexes text for one of them, so a
    // half-written save would show as a mix of records and texts.
    ASSERT_NO_FATAL_FAILURE(SaveKilledAt(stop_at, [](Tarnwell& store) {
      (void)store.remove("old");
      for (int i = 0; i < 5; ++i) (void)store.upsert(fmt::format("new{}", i), {0, 1}, {});
      (void)store.index_text("new0", "new text");
      return true;
    }, &status));
    Tarnwell store = Open();
    // The presence of "old" tells which state loaded; the checks that follow require the records
    // and keyword index to match that state exactly.
    if (store.records().count("old") == 1) {
      EXPECT_EQ(store.records().size(), 1u);
      EXPECT_EQ(store.keyword_index().documents().at("old"), "old text");
      ++outcomes_old;
    } else {
      EXPECT_EQ(store.records().size(), 5u);
      EXPECT_EQ(store.keyword_index().documents().size(), 1u);
      EXPECT_EQ(store.keyword_index().documents().at("new0"), "new text");
      ++outcomes_new;
    }
    // Status 1 means the save finished before reaching stop_at, so every step has already been
    // interrupted in some round.
    if (status == 1) break;  // every step has been interrupted once
    // Put the old state back for the next round.
    if (store.records().count("old") == 0) {
      fs::remove_all(dir_);
      Tarnwell fresh = Open();
      ASSERT_TRUE(fresh.upsert("old", {1, 0}, {}).ok());
      ASSERT_TRUE(fresh.index_text("old", "old text").ok());
      ASSERT_TRUE(fresh.save().ok());
    }
  }
  // Both outcomes must appear; otherwise the sweep never hit a step on one side of the point where
  // the new state becomes visible.
  EXPECT_GT(outcomes_old, 0);
  EXPECT_GT(outcomes_new, 0);
}

// Saves after upserts write only the new records over the end of
// "vectors.bin"; whatever mix of upserts, replacements and removals came
// before, reopening the directory must give exactly the store's records.
TEST_F(PersistenceTest, SavesAfterUpsertsExtendTheVectorsFileAndReloadExactly) {
  Tarnwell store = Open();
  // Compares every record of a fresh open with the live store, and reads the raw files to compare
  // the id-to-index map and the next index counter as well.
  auto expect_reload_matches = [&] {
    Tarnwell reopened = Open();
    ASSERT_EQ(reopened.records().size(), store.records().size());
    for (const auto& [id, record] : store.records()) {
      auto it = reopened.records().find(id);
      ASSERT_NE(it, reopened.records().end()) << id;
      EXPECT_EQ(it->second.vector, record.vector) << id;
      EXPECT_EQ(it->second.metadata, record.metadata) << id;
    }
    // read_store parses the directory without building a store, so the counter and map come
    // straight from the files.
    Result<LoadedStore> files = read_store(dir_);
    ASSERT_TRUE(files.ok());
    EXPECT_EQ(files->id_to_idx, store.index().id_to_idx());
    EXPECT_EQ(files->next_idx, store.index().next_idx());
  };
  auto inode = [&] { return fileio::Identify(dir_ / "vectors.bin").value().inode; };

  // The first save writes the file whose inode later saves are compared against.
  ASSERT_TRUE(store.save().ok());  // an empty array to start from
  expect_reload_matches();
  std::uint64_t first = inode();
  // Into the empty array, then after existing records, then a replacement.
  ASSERT_TRUE(store.upsert("a", {1, 0}, Meta("x")).ok());
  ASSERT_TRUE(store.save().ok());
  expect_reload_matches();
  ASSERT_TRUE(store.upsert("b", {0, 1}, Meta("y")).ok());
  ASSERT_TRUE(store.upsert("c", {1, 1}, {}).ok());
  ASSERT_TRUE(store.upsert("b", {0.5f, 1}, Meta("z")).ok());
  ASSERT_TRUE(store.save().ok());
  expect_reload_matches();
  ASSERT_TRUE(store.upsert("a", {2, 0}, Meta("w")).ok());
  ASSERT_TRUE(store.save().ok());
  expect_reload_matches();
  // Three saves after it, including one that replaced "a", must have kept the same inode, since
  // the file was extended in place and never swapped for a new one.
  EXPECT_EQ(inode(), first) << "the file was written again instead of extended";
  // A removal makes the next save write the whole file again.
  ASSERT_TRUE(store.remove("c").ok());
  // After a removal the file is written whole, as a new file, so the inode changes.
  ASSERT_TRUE(store.save().ok());
  expect_reload_matches();
  EXPECT_NE(inode(), first);
  first = inode();
  ASSERT_TRUE(store.upsert("d", {3, 3}, {}).ok());
  ASSERT_TRUE(store.save().ok());
  expect_reload_matches();
  // Extending works again on the file the full rewrite produced.
  EXPECT_EQ(inode(), first);
}

// Saves after upserts write only the end of the dump's data file; the files
// must still be exactly those of a dump written whole.
TEST_F(PersistenceTest, TheGraphDumpAfterManySavesEqualsOneWrittenWhole) {
  // Upserts 80 points into 70 ids, so i from 70 to 79 replaces p0 to p9 and leaves ten ghost
  // points in the graph.
  Tarnwell store = Open();
  const fs::path data = dir_ / "hnsw.idx.hnsw.data";
  std::uint64_t inode = 0;
  for (int i = 0; i < 80; ++i) {
    const float x = static_cast<float>(i);
    // Each point is (x, 1 + x², 3 − x); for example, i = 2 gives (2, 5, 1), so no two points are
    // equal.
    ASSERT_TRUE(store.upsert(fmt::format("p{}", i % 70), {x, 1 + x * x, 3 - x}, {}).ok());
    ASSERT_TRUE(store.save().ok());
    // The data file first exists after the first save; its inode is the reference for the
    // remaining 79 saves.
    if (i == 0) inode = fileio::Identify(data).value().inode;
  }
  EXPECT_EQ(fileio::Identify(data).value().inode, inode) << "the data file was written whole";
  const fs::path whole = dir_ / "whole";
  fs::create_directories(whole);
  // Writes a complete dump of the same index into a side directory, to serve as the reference for
  // the incrementally written files.
  ASSERT_TRUE(store.index().save(whole / "hnsw.idx").ok());
  EXPECT_EQ(ReadFile(data), ReadFile(whole / "hnsw.idx.hnsw.data"));
  EXPECT_EQ(ReadFile(dir_ / "hnsw.idx.hnsw.graph"), ReadFile(whole / "hnsw.idx.hnsw.graph"));
}

TEST_F(PersistenceTest, ReplacingOneRecordOverAndOverKeepsTheVectorsFileSmall) {
  Tarnwell store = Open();
  // Four records give the size of a file holding only live entries.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(store.upsert(fmt::format("r{}", i), {1, 2}, {}).ok());
  ASSERT_TRUE(store.save().ok());
  const std::uint64_t full = fs::file_size(dir_ / "vectors.bin");
  // Each save after replacing r0 adds one entry; with entries of about full/4 bytes, 50 appends
  // without compaction would add about 12 times the full size.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(store.upsert("r0", {static_cast<float>(i), 2}, {}).ok());
    ASSERT_TRUE(store.save().ok());
    // Replaced entries are dropped by a full save once they outnumber the
    // live ones.
    EXPECT_LE(fs::file_size(dir_ / "vectors.bin"), 3 * full);
  }
  // After all the appends and rewrites, the last value of r0 (i = 49) must be the one that loads.
  Tarnwell reopened = Open();
  EXPECT_EQ(reopened.records().at("r0").vector, (std::vector<float>{49, 2}));
}

// A second store saved into the same directory in between: the first
// store's next save must not extend a file it did not write.
TEST_F(PersistenceTest, AVectorsFileWrittenBySomeoneElseIsReplacedNotExtended) {
  // The first store stays open while another store saves into the same directory.
  Tarnwell first = Open();
  ASSERT_TRUE(first.upsert("a", {1, 0}, {}).ok());
  ASSERT_TRUE(first.save().ok());
  {
    // The second store loads the saved "a", adds "intruder" and saves, replacing the files the
    // first store wrote.
    Tarnwell other = Open();
    ASSERT_TRUE(other.upsert("intruder", {0, 1}, {}).ok());
    ASSERT_TRUE(other.save().ok());
  }
  ASSERT_TRUE(first.upsert("b", {1, 1}, {}).ok());
  ASSERT_TRUE(first.save().ok());
  Tarnwell reopened = Open();
  EXPECT_EQ(reopened.records().size(), 2u);
  // The first store's next save writes its own records whole, so the intruder is gone and the file
  // holds only "a" and "b".
  EXPECT_EQ(reopened.records().count("intruder"), 0u);
  EXPECT_EQ(reopened.records().count("b"), 1u);
}

// As above, for a save that extends "vectors.bin": killed at any step, the
// directory opens as the state before it or the state after it.
TEST_F(PersistenceTest, AnExtendingSaveKilledAtAnyStepLeavesTheOldOrTheNewState) {
  // The old state is two saved records; "kept" is never touched, so it must load in every outcome.
  auto write_old_state = [&] {
    fs::remove_all(dir_);
    Tarnwell fresh = Open();
    ASSERT_TRUE(fresh.upsert("old", {1, 0}, {}).ok());
    ASSERT_TRUE(fresh.upsert("kept", {1, 1}, {}).ok());
    ASSERT_TRUE(fresh.save().ok());
  };
  write_old_state();
  int outcomes_old = 0, outcomes_new = 0;
  for (int stop_at = 1; stop_at < 200; ++stop_at) {
    int status = 0;
    ASSERT_NO_FATAL_FAILURE(SaveKilledAt(stop_at, [](Tarnwell& store) {
      // This save runs before the hook is installed, so the child's store matches the directory,
      // and the killed save is the one that extends the vectors file.
      if (!store.save().ok()) return false;
      (void)store.upsert("old", {0, 1}, {});
      for (int i = 0; i < 3; ++i) (void)store.upsert(fmt::format("new{}", i), {0, 2}, {});
      return true;
    }, &status));
    Tarnwell store = Open();
    ASSERT_EQ(store.records().count("old"), 1u);
    ASSERT_EQ(store.records().count("kept"), 1u);
    // The vector of "old" tells the states apart: (1, 0) before the save and (0, 1) after it.
    if (store.records().at("old").vector == std::vector<float>{1, 0}) {
      EXPECT_EQ(store.records().size(), 2u);
      ++outcomes_old;
    } else {
      EXPECT_EQ(store.records().at("old").vector, (std::vector<float>{0, 1}));
      EXPECT_EQ(store.records().size(), 5u);
      // After the replacement of "old", the map from ids to graph indices still holds exactly one
      // entry per record.
      EXPECT_EQ(store.index().id_to_idx().size(), 5u);
      ++outcomes_new;
    }
    // A save after the recovery leaves a directory that loads the same way.
    ASSERT_TRUE(store.save().ok());
    EXPECT_EQ(Open().records().size(), store.records().size());
    if (status == 1) break;
    // Only the new state (five records) needs the old one rebuilt before the next round.
    if (store.records().size() != 2u) write_old_state();
  }
  EXPECT_GT(outcomes_old, 0);
  EXPECT_GT(outcomes_new, 0);
}

// Shares the persistence fixture; each snapshot test again gets its own directory.
class SnapshotTest : public PersistenceTest {};

TEST_F(SnapshotTest, CreateListRestore) {
  Tarnwell store = Open();
  EXPECT_TRUE(store.list_snapshots()->empty());
  ASSERT_TRUE(store.create_snapshot("empty").ok());
  // A snapshot of a store with no vectors has no graph dump.
  EXPECT_FALSE(fs::exists(dir_ / "snapshots" / "empty" / "hnsw.idx.hnsw.graph"));
  ASSERT_TRUE(store.upsert("a", {1, 0}, Meta("x")).ok());
  ASSERT_TRUE(store.index_text("a", "alpha").ok());
  ASSERT_TRUE(store.create_snapshot("one").ok());
  EXPECT_TRUE(fs::exists(dir_ / "snapshots" / "one" / "hnsw.idx.hnsw.graph"));
  ASSERT_TRUE(store.upsert("b", {0, 1}, {}).ok());
  ASSERT_TRUE(store.create_snapshot("two").ok());
  // Snapshots are written under "snapshots" without saving the store's own files, so no manifest
  // exists in the main directory.
  EXPECT_FALSE(fs::exists(dir_ / "manifest.json"));  // a snapshot does not save

  // Listed newest first, so the snapshot taken last comes first.
  std::vector<SnapshotInfo> list = *store.list_snapshots();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "two");
  EXPECT_EQ(list[0].record_count, 2u);
  EXPECT_EQ(list[1].name, "one");
  EXPECT_EQ(list[2].name, "empty");
  EXPECT_EQ(list[2].record_count, 0u);

  // A second restore of the same snapshot must give the same state, so restoring leaves the
  // snapshot unchanged.
  for (int round = 0; round < 2; ++round) {  // restoring twice gives the same state
    ASSERT_TRUE(store.restore_snapshot("one").ok());
    EXPECT_EQ(store.len(), 1u);
    EXPECT_EQ(store.keyword_index().documents().at("a"), "alpha");
    // "b" was added after snapshot "one", so only "a" remains to be found.
    Query q{{0, 1}, 5, nullptr};
    EXPECT_THAT(Ids(*store.query(q)), ElementsAre("a"));
  }
  // Restoring a snapshot taken before any vector resets the dimension to 0.
  ASSERT_TRUE(store.restore_snapshot("empty").ok());
  EXPECT_EQ(store.dimension(), 0u);
  EXPECT_TRUE(store.keyword_index().documents().empty());
}

TEST_F(SnapshotTest, DescriptionFileLayout) {
  Tarnwell store = Open();
  ASSERT_TRUE(store.upsert("a", {1, 0, 0}, {}).ok());
  // The name holds a non-ASCII character, which must appear in the JSON as raw UTF-8 bytes.
  ASSERT_TRUE(store.create_snapshot("snäp").ok());
  const std::string json = ReadFile(dir_ / "snapshots" / "snäp" / "snapshot.json");
  // Requires two-space indentation, keys in alphabetical order, and a UTC time with no fraction or
  // with 3, 6 or 9 fractional digits and a +00:00 offset.
  const std::regex layout(
      "\\{\n  \"created_at\": \"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{3}|\\.\\d{6}|\\.\\d{9})?"
      "\\+00:00\",\n  \"dimension\": 3,\n  \"name\": \"snäp\",\n  \"record_count\": 1\n\\}");
  EXPECT_TRUE(std::regex_match(json, layout)) << json;
}

TEST_F(SnapshotTest, Errors) {
  Tarnwell store = Open();
  ASSERT_TRUE(store.upsert("a", {1, 0}, {}).ok());
  ASSERT_TRUE(store.create_snapshot("s").ok());
  // Creating a snapshot under a name already used is refused.
  EXPECT_EQ(store.create_snapshot("s").error().text(),
            "Snapshot 's' already exists. Use a different name or delete the old snapshot.");
  EXPECT_EQ(store.restore_snapshot("nope").error().text(),
            "Snapshot 'nope' not found. Use list_snapshots() to see available snapshots.");
  // Removing the snapshot's manifest makes the restore fail as corrupted.
  fs::remove(dir_ / "snapshots" / "s" / "manifest.json");
  ASSERT_TRUE(store.upsert("b", {0, 1}, {}).ok());
  EXPECT_EQ(store.restore_snapshot("s").error().text(),
            "Snapshot 's' is corrupted (missing manifest)");
  // The failed restore left the store as it was, with both records.
  EXPECT_EQ(store.len(), 2u);
  // The NUL case needs the length 3, since the one-argument constructor would stop at the NUL and
  // give just "a".
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "../x", "a/b", "/abs", "a\\b", std::string("a\0b", 3)}) {
    Status created = store.create_snapshot(bad);
    ASSERT_FALSE(created.ok()) << bad;
    EXPECT_THAT(created.error().text(), ::testing::StartsWith("Invalid snapshot name '"));
    EXPECT_FALSE(store.restore_snapshot(bad).ok());
  }
  // "../x" would resolve to dir_/x; the refused create must not have made it.
  EXPECT_FALSE(fs::exists(dir_ / "x"));
}

TEST_F(SnapshotTest, AFailedCreateLeavesNoSnapshotAndDoesNotTakeTheName) {
  Tarnwell store = Open();
  ASSERT_TRUE(store.upsert("a", {1, 0}, {}).ok());
  // The hook is process-wide; it fails only the creation of the snapshot's description file, with
  // a disk-full error.
  fileio::SetFaultHookForTesting([](fileio::FileOp op, const fs::path& p) {
    return op == fileio::FileOp::kCreate && p.filename() == "snapshot.json"
               ? std::make_error_code(std::errc::no_space_on_device)
               : std::error_code();
  });
  Status failed = store.create_snapshot("s");
  // Cleared straight away, so the second create below runs with no injected faults.
  fileio::SetFaultHookForTesting(nullptr);
  ASSERT_FALSE(failed.ok());
  EXPECT_FALSE(fs::exists(dir_ / "snapshots" / "s"));
  // Only "snapshots" may remain in the store directory: no half-built snapshot or staging
  // directory is left behind.
  for (const auto& entry : fs::directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().filename(), "snapshots");  // no staging left behind
  }
  // The failed attempt did not use up the name, so a later create with it succeeds.
  EXPECT_TRUE(store.create_snapshot("s").ok());
}

TEST_F(SnapshotTest, ARestoreThatFailsToLoadChangesNothing) {
  Tarnwell store = Open();
  ASSERT_TRUE(store.upsert("a", {1, 0}, {}).ok());
  ASSERT_TRUE(store.create_snapshot("s").ok());
  // Corrupts the snapshot's vectors file after it was written, so the restore fails while loading.
  WriteFile(dir_ / "snapshots" / "s" / "vectors.bin", "[{]");
  ASSERT_TRUE(store.upsert("b", {0, 1}, {}).ok());
  EXPECT_FALSE(store.restore_snapshot("s").ok());
  // The live store keeps the record added after the snapshot, so the failed load changed nothing.
  EXPECT_EQ(store.len(), 2u);
}

TEST_F(SnapshotTest, ListingFallbacks) {
  Tarnwell store = Open();
  // A directory without snapshot.json and a loose file under "snapshots" do not appear in the
  // list.
  fs::create_directories(dir_ / "snapshots" / "no_file");
  fs::create_directories(dir_ / "snapshots" / "partial");
  WriteFile(dir_ / "snapshots" / "stray.txt", "x");
  // A missing name becomes "unknown", and a non-integer record_count such as 5.0 becomes 0.
  WriteFile(dir_ / "snapshots" / "partial" / "snapshot.json",
            "{\"created_at\": \"2020-01-01T00:00:00+00:00\", \"record_count\": 5.0}");
  fs::create_directories(dir_ / "snapshots" / "negative");
  // A non-string created_at becomes "unknown", and a negative count becomes 0.
  WriteFile(dir_ / "snapshots" / "negative" / "snapshot.json",
            "{\"name\": \"neg\", \"created_at\": 7, \"record_count\": -1}");
  fs::create_directories(dir_ / "snapshots" / "big");
  // The largest 64-bit unsigned count is kept unchanged.
  WriteFile(dir_ / "snapshots" / "big" / "snapshot.json",
            "{\"name\": \"big\", \"created_at\": \"2021\", \"record_count\": 18446744073709551615}");
  // The three readable descriptions give three entries, sorted by comparing created_at as bytes.
  std::vector<SnapshotInfo> list = *store.list_snapshots();
  // Newest first, comparing created_at as bytes: "unknown" > "2021" > "2020-...".
  EXPECT_THAT(list, ElementsAre(SnapshotInfo{"neg", "unknown", 0},
                                SnapshotInfo{"big", "2021", 18446744073709551615ull},
                                SnapshotInfo{"unknown", "2020-01-01T00:00:00+00:00", 0}));
  // A description that does not parse at all fails the whole listing instead of being skipped.
  WriteFile(dir_ / "snapshots" / "partial" / "snapshot.json", "{broken");
  EXPECT_FALSE(store.list_snapshots().ok());
}

}  // namespace
}  // namespace tarnwell
