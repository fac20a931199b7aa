/*
 * Tests the process-wide log sink. Before any sink is installed, TW_LOG and Span format nothing
 * and Enabled reports false. InstallSink then accepts exactly one sink, and later records pass
 * through that sink's Enabled filter before they are formatted and written. CaptureSink stores
 * each written record in a caller-owned vector. Loud counts how often its formatter runs, which
 * shows whether arguments were formatted at all.
 */
#include "graph/log.h"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwell::log {
namespace {

struct Captured {
  Level level;
  std::string target;
  std::string message;
};

// Enabled admits kDebug and above for every target except "muted", so a kTrace record or a record
// for "muted" is dropped before formatting.
class CaptureSink : public Sink {
 public:
  explicit CaptureSink(std::vector<Captured>* out) : out_(out) {}
  bool Enabled(Level level, std::string_view target) const override {
    return level >= Level::kDebug && target != "muted";
  }
  void Write(Level level, std::string_view target, std::string_view message) override {
    // The lock serialises appends to the shared vector for records written from more than one
    // thread.
    std::lock_guard<std::mutex> lock(mu_);
    out_->push_back({level, std::string(target), std::string(message)});
  }

 private:
  std::vector<Captured>* out_;
  std::mutex mu_;
};

// Holds a counter that the formatter below bumps on every format call.
struct Loud {
  int* formatted;
};

}  // namespace
}  // namespace tarnwell::log

// The formatter reuses int's format-spec parsing and always prints 1, so Loud can sit in any "{}"
// slot while counting how many times it was formatted.
template <>
struct fmt::formatter<tarnwell::log::Loud> : fmt::formatter<int> {
  auto format(const tarnwell::log::Loud& l, fmt::format_context& ctx) const {
    ++*l.formatted;
    return fmt::formatter<int>::format(1, ctx);
  }
};

namespace tarnwell::log {
namespace {

// One test: the sink is process-wide and can be installed only once.
TEST(LogTest, SilentUntilInstalledThenFilteredByLevelAndTarget) {
  int formatted = 0;
  // Span fields built with F are formatted lazily as well, so neither the log call nor the span
  // touches the counter.
  TW_LOG(kError, "t", "{}", Loud{&formatted});
  { Span s("tarnwell::store", "upsert", F("x", Loud{&formatted})); }
  EXPECT_EQ(formatted, 0);  // nothing is formatted without a sink
  EXPECT_FALSE(Enabled(Level::kError, "t"));

  std::vector<Captured> records;
  ASSERT_TRUE(InstallSink(std::make_unique<CaptureSink>(&records)));
  std::vector<Captured> ignored;
  // A second install is refused, and its vector stays empty.
  EXPECT_FALSE(InstallSink(std::make_unique<CaptureSink>(&ignored)));

  TW_LOG(kTrace, "layergraph::hnsw", "dropped {}", 1);
  TW_LOG(kInfo, "muted", "dropped {}", 2);
  TW_LOG(kInfo, "layergraph::hnsw", "Hnsw max_nb_connection {}", 16);
  {
    std::string id = "doc1";
    std::size_t dimension = 3;
    // Construction writes "name{field=value ...}: enter", with the fields in argument order and
    // separated by spaces. Leaving the scope writes "name: exit" without the fields.
    Span s("tarnwell::store", "upsert", F("id", id), F("dimension", dimension));
  }
  // Three records: the info line, then the span's enter and exit. Both dropped lines are absent.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].message, "Hnsw max_nb_connection 16");
  EXPECT_EQ(records[0].target, "layergraph::hnsw");
  EXPECT_EQ(records[0].level, Level::kInfo);
  EXPECT_EQ(records[1].message, "upsert{id=doc1 dimension=3}: enter");
  EXPECT_EQ(records[2].message, "upsert: exit");
  EXPECT_EQ(records[2].target, "tarnwell::store");
}

}  // namespace
}  // namespace tarnwell::log
