#include "src/store/hybrid.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

using Tokens = std::vector<std::string>;

// ---------------------------------------------------------------------------
// Tokenizer

TEST(SimpleTokenizerTest, SplitsAndLowerCases) {
  const struct {
    std::string text;
    Tokens tokens;
  } cases[] = {
      {"Hello, World! Hello", {"hello", "world", "hello"}},
      {"don't", {"don", "t"}},
      {"snake_case", {"snake", "case"}},
      {"a-b.c/d:e@f[g`h{i~j", {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}},
      {"café 2024 naïve", {"café", "2024", "naïve"}},
      {"«quoted» ¿qué?", {"«quoted»", "¿qué"}},
      {"NAÏVE Apple", {"naïve", "apple"}},
      // Root locale, not Turkish: dotted capital I becomes i + U+0307.
      {"İstanbul", {"i\u0307stanbul"}},
      // Final sigma depends on what follows, across a full stop (which is
      // case-ignorable) but not across a comma or a space.
      {"ΟΔΟΣ", {"οδος"}},
      {"ΑΣ.Β", {"ασ", "β"}},
      {"ΑΣ,Β", {"ας", "β"}},
      {"ΑΣ Β", {"ας", "β"}},
      // Unicode White_Space splits, other invisible characters do not.
      {"a\u00a0b\u3000c\u2028d\u0085e\tf\ng\rh\vi\fj",
       {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}},
      {"a\u200bb", {"a\u200bb"}},
      {"a\x1c" "b", {"a\x1c" "b"}},
      {std::string("a\0b", 3), {std::string("a\0b", 3)}},
      // Ill-formed UTF-8 reads as U+FFFD, a token character.
      {"AB\xff" "cd", {"ab\ufffdcd"}},
      {"A\xe2\x82 B", {"a\ufffd", "b"}},
      {"", {}},
      {"!!!", {}},
      {" \t\n ,;  ", {}},
  };
  const SimpleTokenizer tokenizer;
  for (const auto& c : cases) {
    EXPECT_EQ(tokenizer.tokenize(c.text), c.tokens) << c.text;
  }
  EXPECT_EQ(tokenizer.tokenizer_name(), "SimpleTokenizer");
}

TEST(SimpleTokenizerTest, SwitchesOff) {
  EXPECT_EQ(SimpleTokenizer(false, true).tokenize("Hello, NAÏVE world"),
            (Tokens{"Hello", "NAÏVE", "world"}));
  EXPECT_EQ(SimpleTokenizer(true, false).tokenize("Don't, STOP\u3000now"),
            (Tokens{"don't,", "stop", "now"}));
}

TEST(SimpleTokenizerTest, VeryLongNonAsciiRunStaysOneToken) {
  // Longer than one case-mapping pass handles at once.
  std::string text;
  const std::size_t reps = (std::size_t{1} << 25) + 7;  // 2 bytes each
  text.reserve(reps * 2 + 4);
  text += "x ";
  for (std::size_t i = 0; i < reps; ++i) text += "\xc3\x89";  // É
  text += " y";
  const Tokens tokens = SimpleTokenizer().tokenize(text);
  ASSERT_EQ(tokens.size(), 3u);
  EXPECT_EQ(tokens[0], "x");
  EXPECT_EQ(tokens[2], "y");
  ASSERT_EQ(tokens[1].size(), reps * 2);
  EXPECT_EQ(tokens[1].find_first_not_of("\xc3\xa9"), std::string::npos);  // é only
  EXPECT_EQ(tokens[1].substr(0, 2), "\xc3\xa9");
}

// A tokenizer that only implements `tokenize`: every character is a token.
class CharTokenizer final : public Tokenizer {
 public:
  std::vector<std::string> tokenize(std::string_view text) const override {
    std::vector<std::string> out;
    for (char c : text) out.emplace_back(1, c);
    return out;
  }
  std::string_view tokenizer_name() const override { return "CharTokenizer"; }
};

// ---------------------------------------------------------------------------
// KeywordIndex

TEST(KeywordIndexTest, NewIndexIsEmpty) {
  KeywordIndex index;
  EXPECT_EQ(index.tokenizer().tokenizer_name(), "SimpleTokenizer");
  EXPECT_EQ(index.total_docs(), 0u);
  EXPECT_EQ(index.total_length(), 0u);
  EXPECT_EQ(index.avg_length(), 0.0f);
  EXPECT_THAT(index.documents(), IsEmpty());
  EXPECT_THAT(index.bm25_scores("anything"), IsEmpty());
}

TEST(KeywordIndexTest, IndexesTermFrequenciesAndLengths) {
  KeywordIndex index;
  index.index_text("d1", "Hello, World! Hello");
  EXPECT_EQ(index.doc_length("d1"), 3u);
  EXPECT_EQ(index.doc_length("nope"), std::nullopt);
  EXPECT_THAT(index.postings("hello"), ElementsAre(Pair("d1", 2u)));
  EXPECT_THAT(index.postings("world"), ElementsAre(Pair("d1", 1u)));
  EXPECT_THAT(index.postings("Hello"), IsEmpty());
  EXPECT_EQ(index.total_docs(), 1u);
  EXPECT_EQ(index.total_length(), 3u);
  EXPECT_EQ(index.avg_length(), 3.0f);
  EXPECT_EQ(index.documents().at("d1"), "Hello, World! Hello");

  index.index_text("d2", "hello there");
  EXPECT_THAT(index.postings("hello"), ElementsAre(Pair("d1", 2u), Pair("d2", 1u)));
  EXPECT_EQ(index.avg_length(), 2.5f);
}

TEST(KeywordIndexTest, ReindexingReplacesTheOldText) {
  KeywordIndex index;
  index.index_text("other", "red fox");
  index.index_text("d", "red green blue blue");
  index.index_text("d", "blue sky");
  EXPECT_EQ(index.total_docs(), 2u);
  EXPECT_EQ(index.total_length(), 4u);
  EXPECT_EQ(index.avg_length(), 2.0f);
  EXPECT_EQ(index.documents().at("d"), "blue sky");
  EXPECT_THAT(index.postings("green"), IsEmpty());
  EXPECT_THAT(index.postings("red"), ElementsAre(Pair("other", 1u)));
  EXPECT_THAT(index.postings("blue"), ElementsAre(Pair("d", 1u)));
  EXPECT_EQ(index.term_count(), 4u);  // red fox blue sky
  EXPECT_THAT(index.bm25_scores("green"), IsEmpty());
}

TEST(KeywordIndexTest, ScoresOfSmallCorpora) {
  {
    // The term is in every document: negative idf, length factor exactly 1.
    KeywordIndex index;
    index.index_text("d", "cat sat");
    EXPECT_THAT(index.bm25_scores("cat"), UnorderedElementsAre(Pair("d", std::log(0.5f / 1.5f))));
  }
  {
    KeywordIndex index;
    index.index_text("a", "apple");
    index.index_text("b", "banana");
    index.index_text("c", "cherry");
    const float idf = std::log(2.5f / 1.5f);
    EXPECT_NEAR(idf, 0.5108f, 1e-4f);
    EXPECT_THAT(index.bm25_scores("Apple"), UnorderedElementsAre(Pair("a", idf)));
    EXPECT_THAT(index.bm25_scores("apple apple"), UnorderedElementsAre(Pair("a", idf + idf)));
    EXPECT_THAT(index.bm25_scores("apple cherry durian"),
                UnorderedElementsAre(Pair("a", idf), Pair("c", idf)));
    EXPECT_THAT(index.bm25_scores("!!!"), IsEmpty());
    EXPECT_THAT(index.bm25_scores(""), IsEmpty());
    EXPECT_THAT(index.bm25_scores("durian"), IsEmpty());
  }
  {
    // Unequal lengths and a term frequency of 2, against the formula in
    // double precision.
    KeywordIndex index;
    index.index_text("long", "x y y z w");  // dl 5
    index.index_text("short", "y");         // dl 1
    index.index_text("mid", "p q r");       // dl 3, avgdl 3
    index.index_text("m2", "s t u");
    auto expected = [](double tf, double dl, double df) {
      const double n = 4, avgdl = 3;
      const double idf = std::log((n - df + 0.5) / (df + 0.5));
      return idf * tf * 2.2 / ((dl / avgdl * 0.75 + 0.25) * 1.2 + tf);
    };
    const auto scores = index.bm25_scores("y");
    ASSERT_EQ(scores.size(), 2u);
    EXPECT_NEAR(scores.at("long"), expected(2, 5, 2), 1e-6);
    EXPECT_NEAR(scores.at("short"), expected(1, 1, 2), 1e-6);
    EXPECT_EQ(scores.at("long"), 0.0f);  // df = N/2: idf is exactly 0
    const auto z = index.bm25_scores("z");
    EXPECT_NEAR(z.at("long"), expected(1, 5, 1), 1e-6);
    EXPECT_GT(z.at("long"), 0.0f);
  }
}

// Checks `bm25_dense(query)` against `bm25_scores(query)`: the same float,
// bit for bit, in the slot of every matched document, +0 in every other slot,
// and every indexed document in exactly one slot. `dense` is reused, so stale
// entries from an earlier call would show.
void ExpectDenseMatchesScores(const KeywordIndex& index, const std::string& query,
                              std::vector<float>& dense) {
  const auto scores = index.bm25_scores(query);
  index.bm25_dense(query, dense);
  ASSERT_EQ(dense.size(), index.slot_count()) << query;
  std::size_t docs = 0;
  std::size_t matched = 0;
  for (std::size_t slot = 0; slot < dense.size(); ++slot) {
    const auto id = index.slot_id(slot);
    auto it = id ? scores.find(std::string(*id)) : scores.end();
    if (id) ++docs;
    if (it != scores.end()) {
      ++matched;
      ASSERT_EQ(std::bit_cast<std::uint32_t>(dense[slot]), std::bit_cast<std::uint32_t>(it->second))
          << query << " in " << *id << ": " << dense[slot] << " vs " << it->second;
    } else {
      ASSERT_EQ(std::bit_cast<std::uint32_t>(dense[slot]), 0u) << query << " slot " << slot;
    }
  }
  EXPECT_EQ(docs, index.total_docs()) << query;
  EXPECT_EQ(matched, scores.size()) << query;
  EXPECT_EQ(index.slot_id(dense.size()), std::nullopt);
}

TEST(KeywordIndexTest, DenseScoresMatchTheMap) {
  std::vector<float> dense = {7.0f, 7.0f, 7.0f, 7.0f, 7.0f};
  KeywordIndex index;
  index.bm25_dense("apple", dense);  // no documents: no slots
  EXPECT_THAT(dense, IsEmpty());
  index.index_text("long", "x y y z w");
  index.index_text("short", "y");
  index.index_text("mid", "p q r");
  index.index_text("bang", "!!!");
  index.index_text("gone", "y z");
  index.remove_document("gone");  // a free slot
  ASSERT_EQ(index.slot_count(), 5u);
  // Negative, zero (idf 0 at df = N/2) and positive scores, repeated and
  // unknown terms, queries without tokens.
  for (const std::string q : {"y", "y z", "z z", "x y q", "durian", "!!!", "", "Z durian X"}) {
    ExpectDenseMatchesScores(index, q, dense);
  }
  index.index_text("new", "z");  // reuses the free slot
  EXPECT_EQ(index.slot_count(), 5u);
  for (const std::string q : {"z", "y z"}) ExpectDenseMatchesScores(index, q, dense);
}

TEST(KeywordIndexTest, CaseFoldedTermsMatch) {
  KeywordIndex index;
  index.index_text("a", "NAÏVE Apple");
  index.index_text("b", "other words");
  EXPECT_THAT(index.bm25_scores("naïve"), UnorderedElementsAre(Pair("a", ::testing::_)));
  EXPECT_EQ(index.bm25_scores("apple"), index.bm25_scores("APPLE"));
}

TEST(KeywordIndexTest, TextWithoutTokensCountsButNeverScores) {
  KeywordIndex index;
  index.index_text("p", "apple pie");
  index.index_text("bang", "!!!");
  EXPECT_EQ(index.total_docs(), 2u);
  EXPECT_EQ(index.avg_length(), 1.0f);
  EXPECT_EQ(index.doc_length("bang"), 0u);
  // df 1 of N 2: idf 0, but the document contains the term and is reported.
  EXPECT_THAT(index.bm25_scores("apple bang"), UnorderedElementsAre(Pair("p", 0.0f)));
}

TEST(KeywordIndexTest, RemovingDocuments) {
  KeywordIndex index;
  index.remove_document("ghost");  // unknown: nothing to do
  EXPECT_EQ(index.total_docs(), 0u);

  index.index_text("a", "shared alpha");
  index.index_text("b", "shared beta beta");
  index.remove_document("ghost");
  EXPECT_EQ(index.total_docs(), 2u);
  EXPECT_EQ(index.total_length(), 5u);

  index.remove_document("a");
  EXPECT_EQ(index.total_docs(), 1u);
  EXPECT_EQ(index.total_length(), 3u);
  EXPECT_EQ(index.avg_length(), 3.0f);
  EXPECT_THAT(index.postings("alpha"), IsEmpty());
  EXPECT_THAT(index.postings("shared"), ElementsAre(Pair("b", 1u)));
  EXPECT_EQ(index.term_count(), 2u);
  EXPECT_FALSE(index.documents().contains("a"));
  EXPECT_EQ(index.doc_length("a"), std::nullopt);

  index.remove_document("b");
  EXPECT_EQ(index.total_docs(), 0u);
  EXPECT_EQ(index.total_length(), 0u);
  EXPECT_EQ(index.avg_length(), 0.0f);
  EXPECT_EQ(index.term_count(), 0u);
  EXPECT_THAT(index.bm25_scores("shared"), IsEmpty());

  index.index_text("c", "shared again");
  EXPECT_THAT(index.bm25_scores("shared"), UnorderedElementsAre(Pair("c", std::log(0.5f / 1.5f))));
}

TEST(KeywordIndexTest, ArgumentsMayPointIntoTheIndex) {
  KeywordIndex index;
  index.index_text("a-rather-long-identifier-beyond-small-strings",
                   "a text long enough to live on the heap, surely, yes");
  index.index_text("b", "text two");
  // Re-index with the index's own text, then remove through a borrowed id.
  const std::string& own = index.documents().at("b");
  index.index_text("b", own);
  EXPECT_EQ(index.documents().at("b"), "text two");
  const std::vector<KeywordHit> hits = index.bm25_hits("surely");
  ASSERT_EQ(hits.size(), 1u);
  index.remove_document(hits[0].id);
  EXPECT_EQ(index.total_docs(), 1u);
  index.rebuild(index.documents());
  EXPECT_EQ(index.total_docs(), 1u);
  EXPECT_THAT(index.postings("text"), ElementsAre(Pair("b", 1u)));
}

std::string Numbered(const char* prefix, std::size_t n) {
  std::string s(prefix);
  s += std::to_string(n);
  return s;
}

// Any sequence of changes must leave the index exactly as a fresh index built
// from its final texts: same totals, same terms, same scores bit for bit. The
// large vocabulary fills the term table enough for terms to collide, grow it
// and be erased from the middle of probe runs.
TEST(KeywordIndexTest, ChangesMatchAFreshRebuild) {
  for (const int vocabulary : {10, 4000}) {
    std::vector<std::string> words = {"ant", "bee", "cat", "dog", "eel", "!", "Ant"};
    while (static_cast<int>(words.size()) < vocabulary) words.push_back(Numbered("w", words.size()));
    std::mt19937 rng(12345);
    auto random_text = [&] {
      std::string text;
      const int n = static_cast<int>(rng() % (vocabulary > 100 ? 40 : 7));
      for (int i = 0; i < n; ++i) text += words[rng() % words.size()] + " ";
      return text;
    };
    std::vector<std::string> queries = {"ant", "bee cat", "dog dog eel", "ant w7 w100", "zzz"};
    const int docs = vocabulary > 100 ? 400 : 25;
    KeywordIndex index;
    std::vector<float> dense;
    for (int step = 0; step < 2000; ++step) {
      const std::string id = Numbered("doc", rng() % docs);
      if (rng() % 3 == 0) {
        index.remove_document(id);
      } else {
        index.index_text(id, random_text());
      }
      if (step % 100 != 99) continue;
      KeywordIndex fresh;
      fresh.rebuild(index.documents());
      ASSERT_EQ(index.total_docs(), fresh.total_docs());
      ASSERT_EQ(index.total_length(), fresh.total_length());
      ASSERT_EQ(index.avg_length(), fresh.avg_length());
      ASSERT_EQ(index.term_count(), fresh.term_count());
      for (const std::string& w : words) {
        ASSERT_EQ(index.postings(w).size(), fresh.postings(w).size()) << w;
      }
      for (const std::string& q : queries) ASSERT_EQ(index.bm25_scores(q), fresh.bm25_scores(q)) << q;
      // Removals leave free slots and new documents reuse them.
      for (const std::string& q : queries) ExpectDenseMatchesScores(index, q, dense);
    }
    // Empty it completely: every term must go.
    const TextMap left = index.documents();
    for (const auto& [id, text] : left) index.remove_document(id);
    EXPECT_EQ(index.term_count(), 0u);
    EXPECT_EQ(index.total_docs(), 0u);
    for (const std::string& w : words) ASSERT_THAT(index.postings(w), IsEmpty()) << w;
  }
}

TEST(KeywordIndexTest, UsesTheGivenTokenizer) {
  KeywordIndex index(std::make_unique<CharTokenizer>());
  EXPECT_EQ(index.tokenizer().tokenizer_name(), "CharTokenizer");
  index.index_text("x", "aab");
  EXPECT_EQ(index.doc_length("x"), 3u);
  EXPECT_THAT(index.postings("a"), ElementsAre(Pair("x", 2u)));
  EXPECT_EQ(KeywordIndex(nullptr).tokenizer().tokenizer_name(), "SimpleTokenizer");
}

TEST(KeywordIndexTest, RebuildReplacesEverything) {
  KeywordIndex index;
  index.index_text("old", "gone");
  const std::vector<std::pair<std::string, std::string>> texts = {{"a", "one two"}, {"b", "two"}};
  index.rebuild(texts);
  EXPECT_EQ(index.total_docs(), 2u);
  EXPECT_EQ(index.total_length(), 3u);
  EXPECT_FALSE(index.documents().contains("old"));
  EXPECT_THAT(index.postings("gone"), IsEmpty());
  index.rebuild(TextMap{});
  EXPECT_EQ(index.total_docs(), 0u);
  EXPECT_EQ(index.term_count(), 0u);
}

// ---------------------------------------------------------------------------
// Fusion

std::vector<std::string> Ids(const std::vector<ScoredId>& fused) {
  std::vector<std::string> ids;
  for (const auto& [id, score] : fused) ids.push_back(id);
  return ids;
}

TEST(NormalizeTest, Cases) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const struct {
    const char* name;
    std::vector<ScoredId> in;
    std::vector<ScoredId> out;
  } cases[] = {
      {"empty", {}, {}},
      {"spread", {{"a", 0.9f}, {"b", 0.5f}, {"c", 0.1f}}, {{"a", 1.0f}, {"b", (0.5f - 0.1f) / (0.9f - 0.1f)}, {"c", 0.0f}}},
      {"single", {{"a", -7.0f}}, {{"a", 1.0f}}},
      {"all equal", {{"a", 2.0f}, {"b", 2.0f}}, {{"a", 1.0f}, {"b", 1.0f}}},
      {"later duplicate wins", {{"a", 0.0f}, {"b", 4.0f}, {"a", 1.0f}}, {{"a", 0.25f}, {"b", 1.0f}}},
      {"NaN is worst and ignored", {{"n", kNaN}, {"a", 1.0f}, {"b", 3.0f}}, {{"n", 0.0f}, {"a", 0.0f}, {"b", 1.0f}}},
      {"NaN beside one number", {{"n", kNaN}, {"a", 5.0f}}, {{"n", 0.0f}, {"a", 1.0f}}},
      {"all NaN", {{"n", kNaN}, {"m", kNaN}}, {{"n", 0.0f}, {"m", 0.0f}}},
      {"range overflows", {{"a", -3e38f}, {"b", 0.0f}, {"c", 3e38f}}, {{"a", 0.0f}, {"b", 0.5f}, {"c", 1.0f}}},
      {"infinite max", {{"i", kInf}, {"a", 1.0f}, {"b", 2.0f}}, {{"i", 1.0f}, {"a", 0.0f}, {"b", 0.0f}}},
      {"infinite min", {{"i", -kInf}, {"a", 1.0f}, {"b", 2.0f}}, {{"i", 0.0f}, {"a", 1.0f}, {"b", 1.0f}}},
      {"both infinite", {{"i", kInf}, {"j", -kInf}, {"a", 1.0f}}, {{"i", 1.0f}, {"j", 0.0f}, {"a", 0.5f}}},
      {"equal infinities", {{"i", kInf}, {"j", kInf}}, {{"i", 1.0f}, {"j", 1.0f}}},
  };
  for (const auto& c : cases) {
    const auto got = normalize(std::span<const ScoredId>(c.in));
    const std::unordered_map<std::string, float> want(c.out.begin(), c.out.end());
    EXPECT_EQ(got, want) << c.name;
  }
}

TEST(FuseTest, MixesNormalisedScores) {
  const std::vector<ScoredId> vec = {{"a", 0.9f}, {"b", 0.5f}, {"c", 0.1f}};
  const float half = (0.5f - 0.1f) / (0.9f - 0.1f);

  auto fused = fuse(vec, {}, 0.7f);
  EXPECT_THAT(fused, ElementsAre(Pair("a", 0.7f), Pair("b", half * 0.7f), Pair("c", 0.0f)));

  fused = fuse(vec, {{"b", 3.0f}, {"d", 1.0f}}, 0.5f);
  ASSERT_EQ(fused.size(), 4u);
  EXPECT_THAT(fused[0], Pair("b", half * 0.5f + 0.5f));
  EXPECT_THAT(fused[1], Pair("a", 0.5f));
  EXPECT_THAT(std::vector<ScoredId>(fused.begin() + 2, fused.end()),
              UnorderedElementsAre(Pair("c", 0.0f), Pair("d", 0.0f)));

  // A lone keyword hit normalises to 1, whatever its raw score.
  EXPECT_THAT(fuse({}, {{"k", -1.1f}}, 0.0f), ElementsAre(Pair("k", 1.0f)));

  // alpha 1: vector only; alpha 0: keywords only, vector-only ids at 0.
  EXPECT_THAT(Ids(fuse(vec, {{"c", 9.0f}, {"b", 1.0f}}, 1.0f)), ElementsAre("a", "b", "c"));
  fused = fuse(vec, {{"c", 9.0f}, {"b", 1.0f}}, 0.0f);
  EXPECT_THAT(fused, ElementsAre(Pair("c", 1.0f), Pair("a", 0.0f), Pair("b", 0.0f)));

  // alpha outside [0, 1] is used as given: 2v - k.
  fused = fuse(std::vector<ScoredId>{{"a", 0.9f}, {"b", 0.1f}}, {{"a", 1.0f}, {"b", 5.0f}}, 2.0f);
  EXPECT_THAT(fused, ElementsAre(Pair("a", 2.0f), Pair("b", -1.0f)));

  EXPECT_THAT(fuse({}, {}, 0.5f), IsEmpty());
}

TEST(FuseTest, EachIdOnceAndTiesKeepFirstAppearance) {
  const std::vector<ScoredId> vec = {{"x", 1.0f}, {"y", 1.0f}, {"x", 1.0f}, {"z", 1.0f}};
  EXPECT_THAT(fuse(vec, {}, 1.0f),
              ElementsAre(Pair("x", 1.0f), Pair("y", 1.0f), Pair("z", 1.0f)));
}

TEST(FuseTest, NaNNeverRanksAboveANumber) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  // A NaN vector score counts as the worst vector score; the keyword part
  // still lifts the candidate.
  const std::vector<ScoredId> vec = {{"n", kNaN}, {"a", 0.2f}, {"b", 0.4f}};
  auto fused = fuse(vec, {{"n", 2.0f}, {"a", 1.0f}}, 0.5f);
  EXPECT_THAT(fused, ElementsAre(Pair("n", 0.5f), Pair("b", 0.5f), Pair("a", 0.0f)));
  fused = fuse(vec, {}, 1.0f);
  EXPECT_THAT(fused, ElementsAre(Pair("b", 1.0f), Pair("n", 0.0f), Pair("a", 0.0f)));

  // A NaN alpha makes every fused score NaN: all ids stay, in first order.
  fused = fuse(vec, {{"k", 1.0f}}, kNaN);
  EXPECT_THAT(Ids(fused), ElementsAre("n", "a", "b", "k"));
  for (const auto& [id, score] : fused) EXPECT_TRUE(std::isnan(score)) << id;
}

// The hit-based fusion must rank exactly like the map-based one, and its
// cut must be the prefix of the full ranking.
TEST(FuseTest, HitsWithLimitMatchTheFullFusion) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  std::mt19937 rng(99);
  std::uniform_real_distribution<float> score(-3.0f, 3.0f);
  // Identifier shapes: short; long and alike in their first and last 8
  // bytes; differing only in the last byte; empty for number 0.
  auto name = [](int shape, char side, int n) {
    switch (shape) {
      case 0: return side + std::to_string(n);
      case 1: return "document/" + std::string(1, side) + std::to_string(n) + "/chunk-00";
      case 2: return std::string("same-prefix-") + side + std::string(1, static_cast<char>('A' + n % 26)) +
                     std::to_string(n / 26);
      default: return n == 0 ? std::string() : side + std::to_string(n);
    }
  };
  for (int round = 0; round < 60; ++round) {
    const int shape = round % 4;
    // Few candidates, or enough for a larger lookup table.
    const int candidates = round % 6 == 5 ? 400 : 30;
    const int distinct = round % 6 == 5 ? 300 : 25;
    std::vector<ScoredId> vec;
    for (int i = 0; i < candidates; ++i) {
      // Coarse scores make ties; some ids repeat; one NaN now and then.
      const float s = round % 5 == 0 && i == 3 ? kNaN : std::round(score(rng) * 2.0f) / 2.0f;
      vec.emplace_back(name(shape, 'v', static_cast<int>(rng() % distinct)), s);
    }
    std::unordered_map<std::string, float> keyword_map;
    std::vector<KeywordHit> hits;
    for (int i = 0; i < 40 + distinct; ++i) {
      // Odd numbers name vector candidates too (0 as well in the empty shape).
      keyword_map[name(shape, i % 2 || (shape == 3 && i == 0) ? 'v' : 'k', i)] = score(rng);
    }
    // Hits in the map's order, so that both fusions break ties alike.
    for (const auto& [id, k] : keyword_map) hits.push_back(KeywordHit{id, k});
    const float alpha = round % 7 == 0 ? 1.0f : round % 7 == 1 ? 0.0f : score(rng) / 3.0f;

    const std::vector<ScoredId> full = fuse(vec, keyword_map, alpha);
    const std::vector<ScoredId> all = FuseHits(vec, hits, alpha);
    ASSERT_EQ(all, full) << round;
    for (std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{7}, all.size() + 3}) {
      const std::vector<ScoredId> cut = FuseHits(vec, hits, alpha, limit);
      ASSERT_EQ(cut.size(), std::min(limit, all.size()));
      ASSERT_TRUE(std::equal(cut.begin(), cut.end(), all.begin())) << round << " limit " << limit;
    }
  }
}

TEST(OrientVectorScoresTest, DistancesBecomeSimilarities) {
  const std::vector<ScoredId> distances = {{"near", 0.1f}, {"mid", 0.5f}, {"far", 0.9f}};
  for (Distance metric : {Distance::kCosine, Distance::kDotProduct}) {
    std::vector<ScoredId> c = distances;
    OrientVectorScores(metric, c);
    const auto fused = fuse(c, {}, 1.0f);
    // (d_max - d) / (d_max - d_min)
    EXPECT_THAT(fused, ElementsAre(Pair("near", 1.0f), Pair("mid", (-0.5f + 0.9f) / (-0.1f + 0.9f)),
                                   Pair("far", 0.0f)));
  }
  std::vector<ScoredId> similarities = {{"a", 1.0f}, {"b", 0.25f}};
  OrientVectorScores(Distance::kEuclidean, similarities);
  EXPECT_THAT(similarities, ElementsAre(Pair("a", 1.0f), Pair("b", 0.25f)));
  EXPECT_THAT(Ids(fuse(similarities, {}, 1.0f)), ElementsAre("a", "b"));

  std::vector<ScoredId> equal = {{"a", 0.3f}, {"b", 0.3f}};
  OrientVectorScores(Distance::kCosine, equal);
  EXPECT_THAT(fuse(equal, {}, 1.0f), ElementsAre(Pair("a", 1.0f), Pair("b", 1.0f)));
}

}  // namespace
}  // namespace tarnwell
