/*
 * Tests NamespaceManager on a fresh directory per test, covering id validation, creation and
 * deletion on disk, request counters, quotas and rate limits, and recovery from injected file
 * errors. ManagerTest builds a private root from the process id and test name, opens a manager on
 * root/db, and routes upserts, queries and usage reads through small helpers. fileio's fault hook
 * injects errors into chosen file operations, and TearDown always clears it. Counters are kept in
 * memory: reopening the manager starts with no namespaces, and recreating an id reloads its stored
 * vectors with zeroed counters.
 */
#include "src/namespace_manager.h"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/store/file_io.h"

namespace tarnwell {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// Binary mode keeps the bytes exact, so the file can be compared with ToJson's text.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Lists direct children only, in directory order, which is unspecified; callers therefore match
// with UnorderedElementsAre.
std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

template <class R>
std::string ErrorText(const R& r) {
  // The "<ok>" text lets success and error results be compared as strings in one EXPECT_EQ.
  return r.ok() ? "<ok>" : r.error().text();
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs and separate tests apart. remove_all clears
    // anything left by an earlier crashed run, and base_ is left for Open to create.
    root_ = fs::temp_directory_path() /
            ("tw_manager_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    base_ = root_ / "db";
    manager_ = Open();
  }
  void TearDown() override {
    // Clearing the hook here keeps a failed test from injecting errors into the tests after it.
    fileio::SetFaultHookForTesting(nullptr);
    fs::remove_all(root_);
  }

  std::unique_ptr<NamespaceManager> Open() {
    Result<std::unique_ptr<NamespaceManager>> m = NamespaceManager::Open(base_);
    EXPECT_TRUE(m.ok()) << ErrorText(m);
    // Returns null after recording the failure, so a broken Open fails the test without throwing.
    return m.ok() ? std::move(*m) : nullptr;
  }

  Status Upsert(std::string_view ns, std::string id, std::vector<float> v) {
    return manager_->upsert(ns, std::move(id), std::move(v), Metadata{});
  }
  Result<std::vector<Neighbor>> QueryK(std::string_view ns, std::vector<float> v, std::uint64_t k) {
    Query q;
    q.vector = std::move(v);
    q.k = k;
    return manager_->query(ns, q);
  }
  // Dereferences the lookup without checking it, so it is used only for ids that exist.
  NamespaceUsage Usage(std::string_view ns) { return manager_->get_namespace(ns)->usage; }

  fs::path root_;
  fs::path base_;
  std::unique_ptr<NamespaceManager> manager_;
};

TEST_F(ManagerTest, CreateWritesRecordAndRefusesDuplicates) {
  ASSERT_TRUE(manager_->create_namespace("docs", "Collection: docs").ok());
  Result<Namespace> ns = manager_->get_namespace("docs");
  ASSERT_TRUE(ns.ok());
  EXPECT_EQ(ns->name, "Collection: docs");
  EXPECT_EQ(ns->quotas, NamespaceQuotas{});
  EXPECT_EQ(ns->status, NamespaceStatus::Active);
  // The on-disk record is byte-identical to the pretty JSON of the in-memory namespace.
  EXPECT_EQ(ReadFile(base_ / "docs" / "namespace.json"), *ns->ToJson());

  // The refused duplicate leaves the first record and its name untouched.
  EXPECT_EQ(ErrorText(manager_->create_namespace("docs", "other")),
            "Namespace already exists: docs");
  EXPECT_EQ(manager_->get_namespace("docs")->name, "Collection: docs");
  EXPECT_EQ(manager_->list_namespaces().size(), 1u);

  // Every routed operation on an unknown id reports the same not-found text.
  EXPECT_EQ(ErrorText(manager_->get_namespace("nope")), "Namespace not found: nope");
  EXPECT_EQ(ErrorText(manager_->get_stats("nope")), "Namespace not found: nope");
  EXPECT_EQ(ErrorText(manager_->delete_namespace("nope")), "Namespace not found: nope");
  EXPECT_EQ(ErrorText(Upsert("nope", "a", {1})), "Namespace not found: nope");
  EXPECT_EQ(ErrorText(QueryK("nope", {1}, 1)), "Namespace not found: nope");
  EXPECT_EQ(ErrorText(manager_->remove("nope", "a")), "Namespace not found: nope");
}

// Checks run in the order empty, "." or "..", '/', '\\', NUL. The id is quoted in the message with
// backslashes doubled and NUL shown as \x00, and every message gets the same suffix. Delete does
// not validate; it simply reports the id as not found.
TEST_F(ManagerTest, IdsThatAreNotOneDirectoryNameAreRefused) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "Invalid namespace id \"\": it is empty"},
      {".", "Invalid namespace id \".\": '.' and '..' are not allowed"},
      {"..", "Invalid namespace id \"..\": '.' and '..' are not allowed"},
      {"../x", "Invalid namespace id \"../x\": it contains '/'"},
      {"/", "Invalid namespace id \"/\": it contains '/'"},
      {"/tmp/abs", "Invalid namespace id \"/tmp/abs\": it contains '/'"},
      {"a/b", "Invalid namespace id \"a/b\": it contains '/'"},
      {"..\\x", "Invalid namespace id \"..\\\\x\": it contains '\\'"},
      {std::string("a\0b", 3), "Invalid namespace id \"a\\x00b\": it contains a NUL character"},
  };
  for (const auto& [id, message] : cases) {
    EXPECT_EQ(ErrorText(manager_->create_namespace(id, "n")),
              message + "; an id must be a single directory name");
    EXPECT_EQ(ErrorText(manager_->delete_namespace(id)), "Namespace not found: " + id);
  }
  // No refused id created anything, either inside base_ or next to it.
  EXPECT_TRUE(Entries(base_).empty());
  EXPECT_THAT(Entries(root_), UnorderedElementsAre("db"));
  // Names that merely look odd are plain directory names.
  for (const std::string id : {"...", ".hidden", "a b", "x..", "\xc3\xa9t\xc3\xa9"}) {
    EXPECT_TRUE(manager_->create_namespace(id, "n").ok()) << id;
    EXPECT_TRUE(fs::is_directory(base_ / id)) << id;
  }
}

// The symlink named "link" points outside the database. Creation must fail with the create-error
// prefix and write nothing into the target.
TEST_F(ManagerTest, SymlinkInsideTheDatabaseIsNotFollowed) {
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, base_ / "link");
  EXPECT_THAT(ErrorText(manager_->create_namespace("link", "n")),
              StartsWith("Cannot create namespace link: "));
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(ManagerTest, ConcurrentCreatorsOfOneIdCannotBothSucceed) {
  for (int round = 0; round < 20; ++round) {
    const std::string id = "ns" + std::to_string(round);
    std::atomic<int> ready{0};
    std::atomic<int> succeeded{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      // Each thread spins until all four are ready, so the creates overlap as much as possible.
      // Exactly one of them may win, and the others must see the already-exists error.
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < 4) {
        }
        Status s = manager_->create_namespace(id, "creator " + std::to_string(t));
        if (s.ok()) {
          succeeded.fetch_add(1);
        } else {
          EXPECT_EQ(s.error().text(), "Namespace already exists: " + id);
        }
      });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(succeeded.load(), 1) << id;
  }
  // The 20 rounds leave exactly 20 namespaces, one per id.
  EXPECT_EQ(manager_->list_namespaces().size(), 20u);
}

TEST_F(ManagerTest, CountersFollowUpsertQueryAndDelete) {
  ASSERT_TRUE(manager_->create_namespace("docs", "d").ok());
  Result<NamespaceStats> fresh = manager_->get_stats("docs");
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh->namespace_id, "docs");
  EXPECT_EQ(fresh->vector_count, 0u);
  EXPECT_EQ(fresh->dimension, 0u);
  // get_stats itself is not a counted request, so a fresh namespace still reports 0 requests.
  EXPECT_EQ(fresh->quota_utilization, 0.0);
  EXPECT_EQ(fresh->total_requests, 0u);

  ASSERT_TRUE(Upsert("docs", "a", {1, 0}).ok());
  ASSERT_TRUE(Upsert("docs", "b", {0, 1}).ok());
  ASSERT_TRUE(Upsert("docs", "b", {0.5f, 1}).ok());  // a replacement
  // Replacing "b" keeps the count at 2 but still counts as an upsert.
  EXPECT_EQ(Usage("docs").vector_count, 2u);

  Result<std::vector<Neighbor>> hits = QueryK("docs", {1, 0}, 5);
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].id, "a");

  ASSERT_TRUE(manager_->remove("docs", "a").ok());
  EXPECT_EQ(ErrorText(manager_->remove("docs", "a")), "ID not found: a");
  Result<NamespaceStats> stats = manager_->get_stats("docs");
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->vector_count, 1u);
  EXPECT_EQ(stats->active_count, 1u);
  EXPECT_EQ(stats->deleted_count, 0u);
  EXPECT_EQ(stats->dimension, 2u);
  // 1 remaining vector out of the default max_vectors of 1000000 gives 1e-6.
  EXPECT_EQ(stats->quota_utilization, 1e-6);
  EXPECT_EQ(stats->total_upserts, 3u);
  EXPECT_EQ(stats->total_queries, 1u);
  EXPECT_EQ(stats->total_deletes, 2u);  // the refused delete was admitted
  // 3 upserts, 1 query and 2 deletes give 6. The stats and usage reads add nothing.
  EXPECT_EQ(stats->total_requests, 6u);
  EXPECT_EQ(stats->status, NamespaceStatus::Active);
  const NamespaceUsage usage = Usage("docs");
  EXPECT_EQ(usage.vector_count, 1u);
  EXPECT_EQ(usage.active_queries, 0u);
  // Counters live in memory: the file keeps the creation-time record.
  EXPECT_NE(ReadFile(base_ / "docs" / "namespace.json").find("\"total_requests\": 0,"),
            std::string::npos);
}

// The first upsert fixes the dimension at 2. A later mismatch is refused by the store after the
// request has been admitted, so it counts as an upsert or query and a request while vector_count
// stays 1.
TEST_F(ManagerTest, StoreFailuresStillCountButChangeNoVectorCount) {
  ASSERT_TRUE(manager_->create_namespace("docs", "d").ok());
  ASSERT_TRUE(Upsert("docs", "a", {1, 0}).ok());
  EXPECT_EQ(ErrorText(Upsert("docs", "x", {1, 0, 0})), "Vector dimension mismatch: expected 2, got 3");
  EXPECT_EQ(ErrorText(QueryK("docs", {1}, 3)), "Query dimension mismatch: expected 2, got 1");
  const NamespaceUsage usage = Usage("docs");
  EXPECT_EQ(usage.total_upserts, 2u);
  EXPECT_EQ(usage.total_queries, 1u);
  EXPECT_EQ(usage.total_requests, 3u);
  EXPECT_EQ(usage.active_queries, 0u);
  EXPECT_EQ(usage.vector_count, 1u);
}

TEST_F(ManagerTest, VectorQuotaRefusesReplacementsAndQueriesWhenFull) {
  NamespaceQuotas quotas;
  quotas.max_vectors = 3;
  ASSERT_TRUE(manager_->create_namespace("small", "s", quotas).ok());
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(Upsert("small", id, {1, 2}).ok());
  // The quota check adds the incoming count to the current 3 without regard to replacement, so
  // even re-upserting "a" is refused at the limit.
  EXPECT_EQ(ErrorText(Upsert("small", "a", {2, 1})),
            "Upsert would exceed vector quota: 3 + 1 > 3");
  // Once vector_count reaches max_vectors, queries are refused too. The vector-quota message wins
  // over the k > 1000 limit, and refused calls count nothing.
  EXPECT_EQ(ErrorText(QueryK("small", {1, 2}, 1)), "Vector quota exceeded: 3 / 3 vectors");
  EXPECT_EQ(ErrorText(QueryK("small", {1, 2}, 1001)), "Vector quota exceeded: 3 / 3 vectors");
  const NamespaceUsage usage = Usage("small");
  EXPECT_EQ(usage.total_upserts, 3u);  // refusals count nothing
  EXPECT_EQ(usage.total_queries, 0u);
  EXPECT_EQ(usage.total_requests, 3u);
  EXPECT_EQ(manager_->get_stats("small")->quota_utilization, 1.0);
  ASSERT_TRUE(manager_->remove("small", "a").ok());
  // Removing one vector brings the count to 2 of 3, so queries pass again.
  EXPECT_TRUE(QueryK("small", {1, 2}, 1).ok());
}

TEST_F(ManagerTest, RateLimitCoversEveryRoutedOperation) {
  NamespaceQuotas quotas;
  quotas.max_requests_per_second = 2.0;
  ASSERT_TRUE(manager_->create_namespace("slow", "s", quotas).ok());
  ASSERT_TRUE(manager_->create_namespace("other", "o", quotas).ok());
  // Queries cost no save, so a burst of them reaches the limit at once; the
  // refusals that follow fall in the same window.
  Result<std::vector<Neighbor>> refused = QueryK("slow", {1}, 1);
  // The bound only stops the loop if the limit were never reached. The assertion below then
  // reports the last result.
  for (int i = 0; i < 100000 && refused.ok(); ++i) refused = QueryK("slow", {1}, 1);
  EXPECT_EQ(ErrorText(refused), "Rate limit exceeded: 2 requests/second");
  const NamespaceUsage before = Usage("slow");
  EXPECT_EQ(ErrorText(Upsert("slow", "a", {1})), "Rate limit exceeded: 2 requests/second");
  EXPECT_EQ(ErrorText(manager_->remove("slow", "a")), "Rate limit exceeded: 2 requests/second");
  const NamespaceUsage after = Usage("slow");
  // Refused upsert and remove leave the request total unchanged and leave no query marked active.
  EXPECT_EQ(after.total_requests, before.total_requests);
  EXPECT_EQ(after.total_upserts, 0u);
  EXPECT_EQ(after.total_deletes, 0u);
  EXPECT_EQ(after.active_queries, 0u);
  // Another namespace has its own window.
  EXPECT_TRUE(Upsert("other", "a", {1}).ok());
}

// Deletion leaves no directory behind, not even a renamed one. The id then reads as not found
// until it is recreated with an empty store.
TEST_F(ManagerTest, DeleteRemovesTheDirectoryAndLeavesNothingAside) {
  ASSERT_TRUE(manager_->create_namespace("docs", "d").ok());
  ASSERT_TRUE(manager_->create_namespace("keep", "k").ok());
  ASSERT_TRUE(Upsert("docs", "a", {1, 0}).ok());
  ASSERT_TRUE(manager_->delete_namespace("docs").ok());
  EXPECT_THAT(Entries(base_), UnorderedElementsAre("keep"));
  EXPECT_EQ(ErrorText(manager_->get_stats("docs")), "Namespace not found: docs");
  EXPECT_EQ(ErrorText(manager_->delete_namespace("docs")), "Namespace not found: docs");
  // The id is free again, with a fresh, empty store.
  ASSERT_TRUE(manager_->create_namespace("docs", "d").ok());
  EXPECT_EQ(manager_->get_stats("docs")->vector_count, 0u);
}

TEST_F(ManagerTest, FailedRenameKeepsTheNamespacePendingDeletion) {
  ASSERT_TRUE(manager_->create_namespace("docs", "d").ok());
  ASSERT_TRUE(Upsert("docs", "a", {1, 0}).ok());
  // Only the rename of base_/docs fails. Other file operations, including the save that marks the
  // namespace, go through.
  fileio::SetFaultHookForTesting([&](fileio::FileOp op, const fs::path& path) {
    return op == fileio::FileOp::kRename && path == base_ / "docs"
               ? std::make_error_code(std::errc::io_error)
               : std::error_code();
  });
  EXPECT_EQ(ErrorText(manager_->delete_namespace("docs")),
            std::make_error_code(std::errc::io_error).message());
  fileio::SetFaultHookForTesting(nullptr);

  // Delete marks and saves the PendingDeletion status before the rename, so the failed rename
  // leaves that status in memory and on disk.
  EXPECT_EQ(manager_->get_namespace("docs")->status, NamespaceStatus::PendingDeletion);
  EXPECT_NE(ReadFile(base_ / "docs" / "namespace.json").find("\"status\": \"PendingDeletion\""),
            std::string::npos);
  // Upsert, query and remove each report inactivity in their own wording.
  EXPECT_EQ(ErrorText(Upsert("docs", "b", {1, 0})), "Namespace is not active: PendingDeletion");
  EXPECT_EQ(ErrorText(QueryK("docs", {1, 0}, 1)), "Namespace is pending deletion");
  EXPECT_EQ(ErrorText(manager_->remove("docs", "a")), "Namespace is not active");
  EXPECT_EQ(manager_->get_stats("docs")->status, NamespaceStatus::PendingDeletion);

  // Once the hook is cleared, a second delete completes and base_ ends empty.
  ASSERT_TRUE(manager_->delete_namespace("docs").ok());
  EXPECT_TRUE(Entries(base_).empty());
}

TEST_F(ManagerTest, LeftoversOfInterruptedDeletesAreNeverNamespaces) {
  ASSERT_TRUE(manager_->create_namespace("docs", "d").ok());
  // What a deletion killed after its rename leaves behind.
  const fs::path leftover = base_ / ".tarnwell-deleting\\0";
  fs::create_directories(leftover / "inner");
  ASSERT_TRUE(manager_->delete_namespace("docs").ok());  // takes the next free name
  EXPECT_THAT(Entries(base_), UnorderedElementsAre(leftover.filename().string()));
  // Reopening removes the leftover.
  manager_ = Open();
  EXPECT_TRUE(Entries(base_).empty());
}

// A namespace whose directory is gone can still be deleted, and its record is dropped.
TEST_F(ManagerTest, DeleteOfANamespaceWhoseDirectoryVanished) {
  ASSERT_TRUE(manager_->create_namespace("docs", "d").ok());
  fs::remove_all(base_ / "docs");
  EXPECT_TRUE(manager_->delete_namespace("docs").ok());
  EXPECT_TRUE(manager_->list_namespaces().empty());
}

TEST_F(ManagerTest, ReopenedManagerStartsEmptyAndRecreationRestoresRecords) {
  ASSERT_TRUE(manager_->create_namespace("docs", "d").ok());
  ASSERT_TRUE(Upsert("docs", "a", {1, 0}).ok());
  ASSERT_TRUE(Upsert("docs", "b", {0, 1}).ok());
  ASSERT_TRUE(QueryK("docs", {1, 0}, 1).ok());

  // Reopening loads no namespaces, even though their directories remain on disk.
  manager_ = Open();
  EXPECT_TRUE(manager_->list_namespaces().empty());
  EXPECT_EQ(ErrorText(manager_->get_namespace("docs")), "Namespace not found: docs");

  ASSERT_TRUE(manager_->create_namespace("docs", "again").ok());
  Result<NamespaceStats> stats = manager_->get_stats("docs");
  // get_stats takes vector_count from the reloaded store, which holds both vectors. Counters such
  // as total_queries start again from 0.
  EXPECT_EQ(stats->vector_count, 2u);
  EXPECT_EQ(stats->total_queries, 0u);
  // vector_count is refreshed only by changes, so the reloaded records are
  // not counted until the next upsert or delete.
  EXPECT_EQ(Usage("docs").vector_count, 0u);
  Result<std::vector<Neighbor>> hits = QueryK("docs", {0, 1}, 1);
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].id, "b");
  // Recreation rewrites namespace.json with the new name.
  EXPECT_NE(ReadFile(base_ / "docs" / "namespace.json").find("\"name\": \"again\""),
            std::string::npos);
}

TEST_F(ManagerTest, FailedSaveStillRefreshesTheCountOfTheStoreInMemory) {
  ASSERT_TRUE(manager_->create_namespace("docs", "d").ok());
  // Every file create fails with no space, which makes the save after the upsert fail.
  fileio::SetFaultHookForTesting([](fileio::FileOp op, const fs::path&) {
    return op == fileio::FileOp::kCreate ? std::make_error_code(std::errc::no_space_on_device)
                                         : std::error_code();
  });
  EXPECT_FALSE(Upsert("docs", "a", {1, 0}).ok());
  fileio::SetFaultHookForTesting(nullptr);
  // The vector is still in the in-memory store, so both the usage count and the stats count show 1
  // even though the upsert reported failure.
  EXPECT_EQ(Usage("docs").vector_count, 1u);
  EXPECT_EQ(manager_->get_stats("docs")->vector_count, 1u);
}

TEST(ManagerOpen, BaseThatCannotBeCreated) {
  // A regular file stands where a parent directory is needed, so creating file/db fails with
  // not_a_directory.
  const fs::path file = fs::temp_directory_path() / ("tw_manager_file_" + std::to_string(::getpid()));
  std::ofstream(file) << "x";
  Result<std::unique_ptr<NamespaceManager>> m = NamespaceManager::Open(file / "db");
  // The file is removed before the assertions so it is cleaned up even when they fail.
  fs::remove(file);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().text(), std::make_error_code(std::errc::not_a_directory).message());
}

}  // namespace
}  // namespace tarnwell
