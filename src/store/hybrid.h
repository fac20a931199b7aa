// Keyword search and the fusion of vector and keyword rankings.
//
// KeywordIndex keeps, per record identifier, the last text indexed for it and
// what BM25 scoring needs (postings, document lengths, totals). Only the texts
// are meant to be persisted; everything else is rebuilt from them.
//
// `normalize` and `fuse` mix a list of vector candidates with a map of keyword
// scores into one ranking; `OrientVectorScores` first turns the index's scores
// into "larger is better" for the store's metric.
//
// Nothing here takes a lock. The const members of KeywordIndex may run
// concurrently with each other; every non-const member needs exclusive access.

#pragma once

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "src/store/types.h"

namespace tarnwell {

// Tokens of one text, stored back to back in one buffer so that tokenising a
// document allocates nothing once the buffer has grown.
class TokenBuffer {
 public:
  void clear() {
    chars_.clear();
    ends_.clear();
  }
  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::string_view operator[](std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(chars_).substr(begin, ends_[i] - begin);
  }

  // Appends one token. Empty tokens are ignored.
  void Add(std::string_view token) {
    if (token.empty()) return;
    chars_.append(token);
    ends_.push_back(chars_.size());
  }
  // Lets a tokenizer build the next token in place: append its bytes to
  // `chars()`, then call `Close()` (which ignores an empty token).
  std::string& chars() { return chars_; }
  void Close() {
    if (chars_.size() > (ends_.empty() ? 0 : ends_.back())) ends_.push_back(chars_.size());
  }

 private:
  std::string chars_;
  std::vector<std::size_t> ends_;
};

// Turns a text into tokens. Implementations must be deterministic and
// thread-safe for concurrent calls on one object.
class Tokenizer {
 public:
  virtual ~Tokenizer() = default;

  // The tokens of `text` in the order they occur, duplicates kept.
  virtual std::vector<std::string> tokenize(std::string_view text) const = 0;
  // A name identifying the tokenizer ("SimpleTokenizer").
  virtual std::string_view tokenizer_name() const = 0;

  // Appends the tokens of `text` to `out` (which is not cleared). Yields
  // exactly the tokens of `tokenize`; the default goes through it, and
  // tokenizers on a hot path override it to avoid one string per token.
  virtual void TokenizeInto(std::string_view text, TokenBuffer& out) const;
};

// Lower-cases a text (Unicode full case mapping, root locale) and splits it at
// every Unicode White_Space character and, with `split_on_punctuation`, at
// every printable ASCII character that is neither a letter, a digit nor the
// space; split characters are dropped and empty pieces skipped. Everything
// else, non-ASCII punctuation included, is a token character.
//
// Input is UTF-8. Ill-formed byte sequences are read as U+FFFD (so they never
// split and never merge tokens); a text that is valid UTF-8 is never altered
// beyond the case mapping.
class SimpleTokenizer final : public Tokenizer {
 public:
  explicit SimpleTokenizer(bool lowercase = true, bool split_on_punctuation = true);

  std::vector<std::string> tokenize(std::string_view text) const override;
  std::string_view tokenizer_name() const override { return "SimpleTokenizer"; }
  void TokenizeInto(std::string_view text, TokenBuffer& out) const override;

  bool lowercase() const { return lowercase_; }
  bool split_on_punctuation() const { return split_on_punctuation_; }

 private:
  // Handles one run of bytes that holds no ASCII White_Space character.
  void TokenizeWord(std::string_view word, TokenBuffer& out) const;
  void TokenizeUnicodeWord(std::string_view word, TokenBuffer& out) const;

  bool lowercase_;
  bool split_on_punctuation_;
  // For each ASCII byte: 1 splits, 0 is a token character.
  unsigned char ascii_split_[128];
};

// One BM25 hit. `id` points into the index and is valid until the index next
// changes.
struct KeywordHit {
  std::string_view id;
  float score = 0.0f;
};

// Identifier -> text, the texts of a keyword index.
using TextMap = std::unordered_map<std::string, std::string>;

// BM25 keyword index (k1 = 1.2, b = 0.75) over texts keyed by record
// identifier. All scoring arithmetic is single precision in a fixed order, so
// scores are reproducible bit for bit.
//
// Totals never wrap: `total_length` saturates at both ends and `total_docs`
// stops at 0.
//
// Scoring caches each posting's contribution until the next change (up to 4
// bytes per posting), so repeated queries on an unchanged index only add up
// cached floats. A query costs O(postings of its terms), never O(documents).
// For queries that match many documents, `bm25_hits` with `FuseHits` avoids
// building a map of owned identifiers.
class KeywordIndex {
 public:
  // An empty index with a SimpleTokenizer (lower-casing, splitting on
  // punctuation).
  KeywordIndex();
  // An empty index with the given tokenizer (a null one means the default).
  explicit KeywordIndex(std::unique_ptr<Tokenizer> tokenizer);
  KeywordIndex(KeywordIndex&&) noexcept;
  KeywordIndex& operator=(KeywordIndex&&) noexcept;
  KeywordIndex(const KeywordIndex&) = delete;
  KeywordIndex& operator=(const KeywordIndex&) = delete;
  ~KeywordIndex();

  // Indexes `text` under `id`, replacing the text indexed before for `id`.
  // A text without tokens still counts as a document, of length 0. Never
  // fails.
  void index_text(std::string_view id, std::string_view text);

  // Forgets the document `id`. It is not an error if `id` is not indexed.
  void remove_document(std::string_view id);

  // BM25 score of every document that contains at least one token of
  // `query`. A token repeated in the query counts each time. The idf is
  // ln((N - df + 0.5) / (df + 0.5)), negative for terms found in more than
  // half of the documents. Empty for a query without tokens or an index
  // without terms.
  std::unordered_map<std::string, float> bm25_scores(std::string_view query) const;

  // The same scores as `bm25_scores`, as a flat list (in the order the
  // documents were first reached) whose ids borrow from the index: cheaper
  // when the caller only walks them once.
  std::vector<KeywordHit> bm25_hits(std::string_view query) const;

  // The same scores as a dense array, the cheapest form for a query that
  // matches many documents: `scores` is resized to `slot_count()` and
  // `scores[s]` is the score of the document in slot `s`, bit for bit the
  // value `bm25_scores` gives it, or 0 when the document has no token of
  // the query (or the slot is free). A matched document can score 0 (or
  // less) too, so 0 alone does not tell whether a document matched. Costs
  // O(documents) to clear the array plus O(postings of the query's terms);
  // passing the same vector again avoids reallocating it.
  void bm25_dense(std::string_view query, std::vector<float>& scores) const;

  // Number of document slots: every indexed document has one, numbered from
  // 0; a removed document's slot is free until a new document reuses it.
  // Slots stay as they are until the index next changes.
  std::size_t slot_count() const { return slot_entry_.size(); }
  // The identifier of the document in `slot` (borrowed from the index, valid
  // until it next changes), or nullopt for a free or out-of-range slot.
  std::optional<std::string_view> slot_id(std::size_t slot) const;

  // Empties the index and indexes every (id, text) pair of `texts` in their
  // order. The resulting scores do not depend on that order. `texts` may be
  // this index's own `documents()`.
  template <class PairRange>
  void rebuild(const PairRange& texts) {
    if constexpr (std::is_same_v<PairRange, TextMap>) {
      if (&texts == &documents_) {
        const TextMap copy = texts;
        rebuild(copy);
        return;
      }
    }
    clear();
    for (const auto& [id, text] : texts) index_text(id, text);
  }

  // Forgets every document.
  void clear();

  // Identifier -> text last indexed for it. This is what gets persisted.
  const TextMap& documents() const { return documents_; }
  // Number of tokens of the document `id`, or nullopt if it is not indexed.
  std::optional<std::uint64_t> doc_length(std::string_view id) const;
  // The postings of `term` as (identifier, term frequency) in the order the
  // documents were indexed; empty for an unknown term.
  std::vector<std::pair<std::string, std::uint64_t>> postings(std::string_view term) const;
  // Number of distinct terms with at least one posting.
  std::size_t term_count() const;

  std::uint64_t total_docs() const { return total_docs_; }
  std::uint64_t total_length() const { return total_length_; }
  float avg_length() const { return avg_length_; }
  const Tokenizer& tokenizer() const { return *tokenizer_; }

 private:
  // Eight bytes, so that scoring streams half the memory. A term frequency
  // saturates at 2^32 - 1, which only a text of more than 8 GiB could reach
  // (and single-precision scoring cannot tell such counts apart anyway).
  struct Posting {
    std::uint32_t slot;
    std::uint32_t tf;
  };
  // The postings of one term, and a cache of each posting's BM25
  // contribution. The contributions depend on every document (through N and
  // the average length), so they are valid only while `contrib_version`
  // equals the index's `version_`; only the holder of the score scratch
  // reads or writes them. A Term whose `postings` are empty is free.
  struct Term {
    std::string text;
    std::uint64_t hash = 0;
    std::vector<Posting> postings;
    mutable std::vector<float> contrib;
    mutable std::uint64_t contrib_version = 0;
  };

  // Term lookup: an open-addressing table (linear probing, at most half
  // full) of entries (upper 32 bits of the hash << 32 | term number + 1),
  // 0 for an empty cell. One probe usually touches one cache line of the
  // table and the term itself.
  static std::uint64_t HashTerm(std::string_view s) { return std::hash<std::string_view>{}(s); }
  // The cell holding `text` (hash `h`), or the empty cell where it would go.
  std::size_t FindCell(std::string_view text, std::uint64_t h) const;
  const Term* FindTerm(std::string_view text) const;
  Term& FindOrAddTerm(std::string_view text);
  // Frees the term in `cell` and closes the gap in its probe sequence.
  void EraseTermAt(std::size_t cell);
  void GrowTable();

  // Removes the postings of the document in `slot`, found through the tokens
  // of its indexed text.
  void RemovePostings(std::uint32_t slot, std::string_view text);
  // Appends one posting per distinct token of `text_tokens` for `slot` and
  // returns the number of tokens.
  std::uint64_t AddPostings(std::uint32_t slot, const TokenBuffer& tokens);
  void UpdateAverage();
  // Looks up the known tokens of `query`.
  struct QueryTerms;
  void ResolveTerms(std::string_view query, QueryTerms& out) const;
  // Calls `add(slot, contribution)` for every posting of the terms, term by
  // term, from the contribution caches when `use_cache`.
  template <class Add>
  void AddContributions(const QueryTerms& terms, bool use_cache, Add&& add) const;
  // Runs the scoring loop, calls `start(number of hits)` once and then
  // `emit(i, slot, score)` for each hit i = 0, 1, ...
  template <class Start, class Emit>
  void Score(std::string_view query, Start&& start, Emit&& emit) const;

  // Per-slot accumulators of one scoring pass, kept between passes with all
  // entries back at zero so that a query costs O(postings), not O(documents).
  // One pass at a time claims it through `busy`, and with it the right to use
  // the Terms' contribution caches; a concurrent pass uses buffers of its own
  // and computes every contribution afresh (with the same result).
  struct ScoreScratch;
  class ScratchLease;

  std::unique_ptr<Tokenizer> tokenizer_;
  TextMap documents_;
  std::vector<Term> terms_;
  std::vector<std::uint32_t> free_terms_;
  std::vector<std::uint64_t> term_table_;  // size a power of two, or empty
  std::size_t live_terms_ = 0;
  // Every indexed document has a dense slot number. Postings name documents
  // by slot; slots of removed documents are reused. `slot_entry_` points at
  // the document's node in `documents_` (node addresses survive rehashing)
  // and is null for a free slot.
  std::unordered_map<std::string_view, std::uint32_t> slot_of_;
  std::vector<TextMap::value_type*> slot_entry_;
  std::vector<std::string_view> slot_id_;  // the node's key, for scoring
  std::vector<std::uint64_t> slot_length_;
  std::vector<float> slot_length_f_;  // slot_length_ as float, for scoring
  std::vector<std::uint32_t> free_slots_;

  // Bumped by every change; never 0, so a fresh Term's cache is stale.
  std::uint64_t version_ = 1;
  std::uint64_t total_docs_ = 0;
  std::uint64_t total_length_ = 0;
  float avg_length_ = 0.0f;

  TokenBuffer scratch_;  // reused by the non-const members
  std::unique_ptr<ScoreScratch> score_scratch_;
};

// ---------------------------------------------------------------------------
// Fusion of vector and keyword scores.

using ScoredId = std::pair<std::string, float>;

// Min-max normalisation of a list of scores to [0, 1]: (score - min) / (max -
// min), or 1.0 for every entry when all scores are equal. When an identifier
// occurs twice, the later entry wins.
//
// NaN rule: a NaN score takes no part in min and max and is normalised to 0.0,
// the worst value, exactly as if the identifier were absent from the list.
// Infinite scores keep the order: the maximum maps to 1.0 and the minimum to
// 0.0 even when max - min overflows, and the others are placed by their
// distance to the ends (0.0 below an infinite maximum, 1.0 above an infinite
// minimum, 0.5 between two opposite infinities).
std::unordered_map<std::string, float> normalize(std::span<const ScoredId> scores);
std::unordered_map<std::string, float> normalize(
    const std::unordered_map<std::string, float>& scores);

// Mixes vector candidates (larger score is better: see OrientVectorScores)
// and keyword scores: fused = v * alpha + k * (1 - alpha), with v and k the
// normalised scores (0 for an identifier missing from that side). Returns
// each identifier once, largest fused score first; the sort is stable, ties
// keep the order of first appearance (vector candidates in their order, then
// keyword-only identifiers in the iteration order of `keyword_scores`). A NaN fused score (only a NaN or infinite alpha
// makes one) ranks after every number. Never fails.
std::vector<ScoredId> fuse(std::span<const ScoredId> vector_candidates,
                           const std::unordered_map<std::string, float>& keyword_scores,
                           float alpha);

// The same ranking as `fuse` with the keyword scores as `bm25_hits` gives
// them (each identifier at most once), cut to its first `limit` entries. Ties
// keep the order of first appearance: vector candidates in their order, then
// keyword-only identifiers in hit order. Costs O(n log limit) for n fused
// identifiers and copies only the identifiers it returns, which is what the
// store's hybrid query needs when a broad query matches many documents.
std::vector<ScoredId> FuseHits(std::span<const ScoredId> vector_candidates,
                               std::span<const KeywordHit> keyword_hits, float alpha,
                               std::size_t limit = static_cast<std::size_t>(-1));

// Turns the vector index's scores for `metric` into similarities (larger is
// closer), in place, so that `fuse` favours the nearer candidates. Cosine and
// DotProduct scores are distances and get negated, which makes the
// normalised vector part (d_max - d) / (d_max - d_min); Euclidean scores are
// already similarities and stay as they are, as do the scores of metrics
// the index does not support.
void OrientVectorScores(Distance metric, std::span<ScoredId> candidates);

}  // namespace tarnwell
