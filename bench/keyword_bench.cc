// Keyword index throughput on WordNet definitions (Debian's wordnet-base):
// indexing 100k short texts, tokenising alone, and scoring multi-word queries
// taken from held-out definitions. The comparison with other BM25
// implementations is bench/keyword_vs_peer.py.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "src/store/hybrid.h"

namespace tarnwell {
namespace {

// The first kDocs shuffled definitions are indexed, and the rest are held out as a source of
// queries.
constexpr std::size_t kDocs = 100'000;
constexpr std::size_t kQueries = 1'000;

struct Corpus {
  // ids[i] is the decimal string of i, parallel to docs.
  std::vector<std::string> ids;
  std::vector<std::string> docs;
  std::vector<std::string> queries;
};

const Corpus& GetCorpus() {
  static const Corpus corpus = [] {
    Corpus c;
    std::vector<std::string> all;
    for (const char* name : {"data.noun", "data.verb", "data.adj", "data.adv"}) {
      // A file that is missing just yields no lines. Its absence shows up later as an empty
      // corpus, not as an error.
      std::ifstream in(std::string("/usr/share/wordnet/") + name);
      std::string line;
      while (std::getline(in, line)) {
        // Lines that start with two spaces are skipped. From the other lines, the text after the
        // first "| " is kept.
        if (line.starts_with("  ")) continue;
        const auto bar = line.find("| ");
        if (bar != std::string::npos) all.push_back(line.substr(bar + 2));
      }
    }
    std::mt19937 rng(1);
    // A fixed seed keeps the indexed and held-out split the same on every run.
    std::shuffle(all.begin(), all.end(), rng);
    // With kDocs or fewer definitions, the corpus stays empty and every benchmark skips through
    // HaveCorpus. At least one held-out definition is needed for queries.
    if (all.size() <= kDocs) return c;
    c.docs.assign(all.begin(), all.begin() + kDocs);
    for (std::size_t i = 0; i < kDocs; ++i) c.ids.push_back(std::to_string(i));
    // Queries: 2 to 4 consecutive tokens of held-out definitions.
    const SimpleTokenizer tokenizer;
    while (c.queries.size() < kQueries) {
      // A held-out definition is chosen at random, with an index in [kDocs, all.size()).
      const auto tokens = tokenizer.tokenize(all[kDocs + rng() % (all.size() - kDocs)]);
      // The query width is 2, 3 or 4 tokens.
      const std::size_t width = 2 + rng() % 3;
      // Definitions too short for the width are passed over, and the loop runs until it has
      // kQueries queries.
      if (tokens.size() < width) continue;
      // The start is in [0, size - width]: 7 tokens at width 3 allow starts 0 to 4.
      const std::size_t start = rng() % (tokens.size() - width + 1);
      std::string q;
      for (std::size_t i = start; i < start + width; ++i) q += tokens[i] + " ";
      c.queries.push_back(q);
    }
    return c;
  }();
  return corpus;
}

bool HaveCorpus(benchmark::State& state) {
  if (GetCorpus().docs.empty()) {
    state.SkipWithError("WordNet definitions not found under /usr/share/wordnet");
    return false;
  }
  return true;
}

const KeywordIndex& GetIndex() {
  // The index is built once over the whole corpus, before any scoring loop, so its construction is
  // never timed there.
  static const KeywordIndex index = [] {
    KeywordIndex i;
    const Corpus& c = GetCorpus();
    for (std::size_t d = 0; d < c.docs.size(); ++d) i.index_text(c.ids[d], c.docs[d]);
    return i;
  }();
  return index;
}

void BM_Tokenize(benchmark::State& state) {
  if (!HaveCorpus(state)) return;
  const Corpus& c = GetCorpus();
  const SimpleTokenizer tokenizer;
  TokenBuffer tokens;
  for (auto _ : state) {
    for (const std::string& d : c.docs) {
      // One buffer is cleared and reused for each document, so the timing leaves out most
      // allocation.
      tokens.clear();
      tokenizer.TokenizeInto(d, tokens);
      benchmark::DoNotOptimize(tokens.size());
    }
  }
  // Items are documents tokenised, kDocs per iteration.
  state.SetItemsProcessed(state.iterations() * c.docs.size());
}
BENCHMARK(BM_Tokenize)->Unit(benchmark::kMillisecond);

void BM_Index(benchmark::State& state) {
  if (!HaveCorpus(state)) return;
  const Corpus& c = GetCorpus();
  for (auto _ : state) {
    KeywordIndex index;
    for (std::size_t d = 0; d < c.docs.size(); ++d) index.index_text(c.ids[d], c.docs[d]);
    // Reading total_length keeps the built index observed.
    benchmark::DoNotOptimize(index.total_length());
    state.PauseTiming();  // not the teardown
    { KeywordIndex gone = std::move(index); }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * c.docs.size());
}
BENCHMARK(BM_Index)->Unit(benchmark::kMillisecond);

void BM_Bm25Hits(benchmark::State& state) {
  if (!HaveCorpus(state)) return;
  const Corpus& c = GetCorpus();
  const KeywordIndex& index = GetIndex();
  std::size_t hits = 0;
  for (auto _ : state) {
    for (const std::string& q : c.queries) hits += index.bm25_hits(q).size();
  }
  state.SetItemsProcessed(state.iterations() * c.queries.size());
  // The average number of hits per query, over every pass.
  state.counters["hits/query"] = static_cast<double>(hits) / (state.iterations() * c.queries.size());
}
BENCHMARK(BM_Bm25Hits)->Unit(benchmark::kMillisecond);

// The dense per-slot array, reused across queries (the form a caller that
// scores every document wants).
void BM_Bm25Dense(benchmark::State& state) {
  if (!HaveCorpus(state)) return;
  const Corpus& c = GetCorpus();
  const KeywordIndex& index = GetIndex();
  // One score vector is handed to bm25_dense for every query. ClobberMemory makes its writes count
  // as observed.
  std::vector<float> scores;
  for (auto _ : state) {
    for (const std::string& q : c.queries) {
      index.bm25_dense(q, scores);
      benchmark::DoNotOptimize(scores.data());
      benchmark::ClobberMemory();
    }
  }
  state.SetItemsProcessed(state.iterations() * c.queries.size());
}
BENCHMARK(BM_Bm25Dense)->Unit(benchmark::kMillisecond);

// What the store's hybrid query does with the keyword side: the hit list,
// fused with 20 vector candidates and cut to 20 (k = 10).
void BM_Bm25HitsFused(benchmark::State& state) {
  if (!HaveCorpus(state)) return;
  const Corpus& c = GetCorpus();
  const KeywordIndex& index = GetIndex();
  std::vector<ScoredId> candidates;
  // There are 20 fixed candidates, ids 0, 997, ..., 18943, with scores 0 to 19, reused for every
  // query.
  for (std::size_t i = 0; i < 20; ++i) candidates.emplace_back(c.ids[i * 997], static_cast<float>(i));
  for (auto _ : state) {
    for (const std::string& q : c.queries) {
      const std::vector<KeywordHit> hits = index.bm25_hits(q);
      // Each query's hits are computed and fused inside the timed loop.
      benchmark::DoNotOptimize(FuseHits(candidates, hits, 0.5f, 20).size());
    }
  }
  state.SetItemsProcessed(state.iterations() * c.queries.size());
}
BENCHMARK(BM_Bm25HitsFused)->Unit(benchmark::kMillisecond);

void BM_Bm25ScoresMap(benchmark::State& state) {
  if (!HaveCorpus(state)) return;
  const Corpus& c = GetCorpus();
  const KeywordIndex& index = GetIndex();
  for (auto _ : state) {
    // The map-returning form, scored on the same queries for comparison with the hit list and the
    // dense array.
    for (const std::string& q : c.queries) benchmark::DoNotOptimize(index.bm25_scores(q).size());
  }
  state.SetItemsProcessed(state.iterations() * c.queries.size());
}
BENCHMARK(BM_Bm25ScoresMap)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnwell
