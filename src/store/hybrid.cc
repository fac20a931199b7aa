#include "src/store/hybrid.h"
#include "src/store/utf8.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_set>

namespace tarnwell {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b) { return b > kU64Max - a ? kU64Max : a + b; }
std::uint64_t SaturatingSub(std::uint64_t a, std::uint64_t b) { return b > a ? 0 : a - b; }

bool IsAsciiWhiteSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool IsAsciiPunctuation(unsigned c) {
  return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) ||
         (c >= 123 && c <= 126);
}


// Longest run of bytes handed to ICU at once (its lengths are 32-bit). Runs
// this long without an ASCII white space are cut at a code point boundary;
// the token continues across the cut, only the case-mapping context (the
// Greek final sigma) cannot see across it.
constexpr std::size_t kMaxUnicodeRun = std::size_t{1} << 26;

}  // namespace

// ---------------------------------------------------------------------------
// Tokenizers

void Tokenizer::TokenizeInto(std::string_view text, TokenBuffer& out) const {
  for (const std::string& token : tokenize(text)) out.Add(token);
}

SimpleTokenizer::SimpleTokenizer(bool lowercase, bool split_on_punctuation)
    : lowercase_(lowercase), split_on_punctuation_(split_on_punctuation) {
  for (unsigned c = 0; c < 128; ++c) {
    const bool split = u_isUWhiteSpace(static_cast<UChar32>(c)) ||
                       (split_on_punctuation_ && IsAsciiPunctuation(c));
    ascii_split_[c] = split ? 1 : 0;
  }
}

std::vector<std::string> SimpleTokenizer::tokenize(std::string_view text) const {
  TokenBuffer buffer;
  TokenizeInto(text, buffer);
  std::vector<std::string> tokens;
  tokens.reserve(buffer.size());
  for (std::size_t i = 0; i < buffer.size(); ++i) tokens.emplace_back(buffer[i]);
  return tokens;
}

// Lower-casing is done per run between ASCII white space. That is exact: the
// only context-dependent mapping of the root locale (final sigma) looks
// through case-ignorable characters only, and white space is not one, so no
// mapping depends on anything across such a character. Pure ASCII runs, the
// common case, skip ICU altogether.
void SimpleTokenizer::TokenizeInto(std::string_view text, TokenBuffer& out) const {
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    while (i < n && IsAsciiWhiteSpace(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t end = i;
    while (end < n && !IsAsciiWhiteSpace(static_cast<unsigned char>(text[end]))) ++end;
    if (end > i) {
      TokenizeWord(text.substr(i, end - i), out);
      out.Close();
    }
    i = end;
  }
}

void SimpleTokenizer::TokenizeWord(std::string_view word, TokenBuffer& out) const {
  bool ascii = true;
  for (char ch : word) {
    if (static_cast<unsigned char>(ch) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (!ascii) {
    while (word.size() > kMaxUnicodeRun) {
      std::size_t cut = kMaxUnicodeRun;
      // Back up to the first byte of a code point (at most 3 steps).
      for (int k = 0; k < 3 && (static_cast<unsigned char>(word[cut]) & 0xC0) == 0x80; ++k) --cut;
      TokenizeUnicodeWord(word.substr(0, cut), out);
      word.remove_prefix(cut);
    }
    TokenizeUnicodeWord(word, out);
    return;
  }
  std::string& chars = out.chars();
  for (char ch : word) {
    const auto c = static_cast<unsigned char>(ch);
    if (ascii_split_[c]) {
      out.Close();
    } else {
      chars.push_back(lowercase_ && c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : ch);
    }
  }
}

void SimpleTokenizer::TokenizeUnicodeWord(std::string_view word, TokenBuffer& out) const {
  // UTF-8 never needs more UTF-16 units than bytes.
  std::vector<UChar> utf16(word.size() + 1);
  int32_t len16 = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(utf16.data(), static_cast<int32_t>(utf16.size()), &len16, word.data(),
                       static_cast<int32_t>(word.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) {
    len16 = 0;  // Cannot happen with a large enough buffer; drop the run.
  }
  const UChar* src = utf16.data();
  std::vector<UChar> lower;
  if (lowercase_ && len16 > 0) {
    lower.resize(static_cast<std::size_t>(len16) + 16);
    for (int attempt = 0; attempt < 2; ++attempt) {
      status = U_ZERO_ERROR;
      const int32_t len = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), utf16.data(),
                                       len16, "", &status);
      if (status == U_BUFFER_OVERFLOW_ERROR) {
        lower.resize(static_cast<std::size_t>(len) + 1);
        continue;
      }
      if (U_FAILURE(status)) {
        // Leave the run as it is rather than lose it.
        break;
      }
      src = lower.data();
      len16 = len;
      break;
    }
  }
  std::string& chars = out.chars();
  int32_t i = 0;
  while (i < len16) {
    UChar32 c;
    U16_NEXT(src, i, len16, c);
    const bool split = c < 128 ? ascii_split_[c] != 0 : u_isUWhiteSpace(c) != 0;
    if (split) {
      out.Close();
    } else {
      AppendUtf8(chars, static_cast<char32_t>(c));
    }
  }
}

// ---------------------------------------------------------------------------
// KeywordIndex

KeywordIndex::KeywordIndex() : KeywordIndex(nullptr) {}

KeywordIndex::KeywordIndex(std::unique_ptr<Tokenizer> tokenizer)
    : tokenizer_(tokenizer ? std::move(tokenizer) : std::make_unique<SimpleTokenizer>()),
      score_scratch_(std::make_unique<ScoreScratch>()) {}

KeywordIndex::KeywordIndex(KeywordIndex&&) noexcept = default;
KeywordIndex& KeywordIndex::operator=(KeywordIndex&&) noexcept = default;
KeywordIndex::~KeywordIndex() = default;

void KeywordIndex::index_text(std::string_view id, std::string_view text) {
  // Tokenise first: `text` may be the very string that gets replaced below.
  scratch_.clear();
  tokenizer_->TokenizeInto(text, scratch_);

  std::uint32_t slot;
  std::optional<std::uint64_t> old_length;
  if (auto it = slot_of_.find(id); it != slot_of_.end()) {
    slot = it->second;
    TextMap::value_type* entry = slot_entry_[slot];
    RemovePostings(slot, entry->second);
    old_length = slot_length_[slot];
    entry->second = std::string(text);
  } else {
    auto [pos, inserted] = documents_.emplace(std::string(id), std::string(text));
    (void)inserted;  // slot_of_ and documents_ hold the same identifiers
    if (free_slots_.empty()) {
      slot = static_cast<std::uint32_t>(slot_entry_.size());
      slot_entry_.push_back(&*pos);
      slot_id_.push_back(pos->first);
      slot_length_.push_back(0);
      slot_length_f_.push_back(0.0f);
    } else {
      slot = free_slots_.back();
      free_slots_.pop_back();
      slot_entry_[slot] = &*pos;
      slot_id_[slot] = pos->first;
    }
    slot_of_.emplace(std::string_view(pos->first), slot);
  }

  ++version_;
  const std::uint64_t n = AddPostings(slot, scratch_);
  slot_length_[slot] = n;
  slot_length_f_[slot] = static_cast<float>(n);
  if (old_length) {
    total_length_ = SaturatingAdd(SaturatingSub(total_length_, *old_length), n);
  } else {
    total_docs_ = SaturatingAdd(total_docs_, 1);
    total_length_ = SaturatingAdd(total_length_, n);
  }
  UpdateAverage();
}

void KeywordIndex::remove_document(std::string_view id) {
  auto it = slot_of_.find(id);
  if (it == slot_of_.end()) return;
  const std::uint32_t slot = it->second;
  TextMap::value_type* entry = slot_entry_[slot];
  ++version_;
  RemovePostings(slot, entry->second);
  // `id` may point into the node erased here, so it is not used after this.
  slot_of_.erase(it);
  documents_.erase(documents_.find(entry->first));
  const std::uint64_t length = slot_length_[slot];
  slot_entry_[slot] = nullptr;
  slot_id_[slot] = {};
  slot_length_[slot] = 0;
  slot_length_f_[slot] = 0.0f;
  free_slots_.push_back(slot);

  total_length_ = SaturatingSub(total_length_, length);
  const std::uint64_t before = total_docs_;
  total_docs_ = SaturatingSub(total_docs_, 1);
  avg_length_ = before >= 2 ? static_cast<float>(total_length_) / static_cast<float>(total_docs_) : 0.0f;
}

void KeywordIndex::clear() {
  ++version_;
  slot_of_.clear();
  documents_.clear();
  terms_.clear();
  free_terms_.clear();
  term_table_.clear();
  live_terms_ = 0;
  slot_entry_.clear();
  slot_id_.clear();
  slot_length_.clear();
  slot_length_f_.clear();
  free_slots_.clear();
  total_docs_ = 0;
  total_length_ = 0;
  avg_length_ = 0.0f;
}

void KeywordIndex::UpdateAverage() {
  avg_length_ = total_docs_ == 0
                    ? 0.0f
                    : static_cast<float>(total_length_) / static_cast<float>(total_docs_);
}

std::uint64_t KeywordIndex::AddPostings(std::uint32_t slot, const TokenBuffer& tokens) {
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string_view token = tokens[i];
    std::vector<Posting>& list = FindOrAddTerm(token).postings;
    // This document's posting, once made, is the last of its list until the
    // call ends: older postings of the slot were removed before.
    if (!list.empty() && list.back().slot == slot) {
      if (list.back().tf != UINT32_MAX) ++list.back().tf;
    } else {
      list.push_back(Posting{slot, 1});
    }
  }
  return tokens.size();
}

void KeywordIndex::RemovePostings(std::uint32_t slot, std::string_view text) {
  TokenBuffer tokens;
  tokenizer_->TokenizeInto(text, tokens);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (term_table_.empty()) return;
    const std::size_t cell = FindCell(tokens[i], HashTerm(tokens[i]));
    if (term_table_[cell] == 0) continue;  // a repeated token already emptied it
    std::vector<Posting>& list = terms_[(term_table_[cell] & 0xFFFFFFFFu) - 1].postings;
    std::erase_if(list, [slot](const Posting& p) { return p.slot == slot; });
    if (list.empty()) EraseTermAt(cell);
  }
}

struct KeywordIndex::ScoreScratch {
  // Score and "reached" flag side by side: one cache line per touch.
  struct Cell {
    float acc;
    std::uint32_t reached;
  };
  std::atomic<bool> busy{false};
  std::vector<Cell> cells;
  std::vector<std::uint32_t> order;
};

// Claims the index's scratch (or a private one if it is in use), sizes it for
// `slots`, and on release puts every touched entry back to zero, even when
// the caller's sink threw.
class KeywordIndex::ScratchLease {
 public:
  ScratchLease(ScoreScratch* shared, std::size_t slots) {
    if (shared != nullptr && !shared->busy.exchange(true, std::memory_order_acquire)) {
      scratch_ = shared;
    } else {
      scratch_ = &own_;
    }
    if (scratch_->cells.size() < slots) scratch_->cells.resize(slots, ScoreScratch::Cell{0.0f, 0});
  }
  ~ScratchLease() {
    for (std::size_t i = 0; i < hits_; ++i) scratch_->cells[scratch_->order[i]] = ScoreScratch::Cell{0.0f, 0};
    if (scratch_ != &own_) scratch_->busy.store(false, std::memory_order_release);
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;

  ScoreScratch& get() { return *scratch_; }
  // Whether this is the index's own scratch (and so the caches may be used).
  bool shared() const { return scratch_ != &own_; }
  void set_hits(std::size_t hits) { hits_ = hits; }

 private:
  ScoreScratch own_;
  ScoreScratch* scratch_;
  std::size_t hits_ = 0;
};

// The known terms of one query, in query order (a repeated token appears
// each time it occurs).
struct KeywordIndex::QueryTerms {
  const Term* inline_terms[8];
  std::vector<const Term*> heap;
  const Term** terms = inline_terms;
  std::size_t found = 0;
  std::size_t total_postings = 0;
};

void KeywordIndex::ResolveTerms(std::string_view query, QueryTerms& out) const {
  if (live_terms_ == 0) return;
  TokenBuffer tokens;
  tokenizer_->TokenizeInto(query, tokens);
  if (tokens.size() > std::size(out.inline_terms)) {
    out.heap.resize(tokens.size());
    out.terms = out.heap.data();
  }
  for (std::size_t t = 0; t < tokens.size(); ++t) {
    const Term* term = FindTerm(tokens[t]);
    if (term == nullptr) continue;
    out.terms[out.found++] = term;
    out.total_postings += term->postings.size();
  }
}

template <class Add>
void KeywordIndex::AddContributions(const QueryTerms& q, bool use_cache, Add&& add) const {
  const float* const lengths = slot_length_f_.data();
  const float n_docs = static_cast<float>(total_docs_);
  const float avgdl = avg_length_;

  // The contribution of one posting. Every operation rounds to float on its
  // own, in this order.
  auto contribution = [&](float idf, const Posting& p) {
    const float dl = lengths[p.slot];
    const float tf = static_cast<float>(p.tf);
    const float norm = ((dl / avgdl) * 0.75f + 0.25f) * 1.2f + tf;
    return idf * ((tf * 2.2f) / norm);
  };
  // A document's score is the sum of its contributions in query-term order,
  // starting from 0; every entry point adds them in this order, so they all
  // give the same floats.
  for (std::size_t t = 0; t < q.found; ++t) {
    const Term& term = *q.terms[t];
    const std::vector<Posting>& list = term.postings;
    const std::size_t n = list.size();
    const float df = static_cast<float>(n);
    const float idf = std::log((n_docs - df + 0.5f) / (df + 0.5f));
    if (!use_cache) {
      for (std::size_t i = 0; i < n; ++i) add(list[i].slot, contribution(idf, list[i]));
      continue;
    }
    if (term.contrib_version != version_) {
      term.contrib.resize(n);
      for (std::size_t i = 0; i < n; ++i) term.contrib[i] = contribution(idf, list[i]);
      term.contrib_version = version_;
    }
    const float* const contrib = term.contrib.data();
    for (std::size_t i = 0; i < n; ++i) add(list[i].slot, contrib[i]);
  }
}

template <class Start, class Emit>
void KeywordIndex::Score(std::string_view query, Start&& start, Emit&& emit) const {
  QueryTerms q;
  ResolveTerms(query, q);
  if (q.found == 0) return;

  const std::size_t slots = slot_entry_.size();
  ScratchLease lease(score_scratch_.get(), slots);
  ScoreScratch& scratch = lease.get();
  const std::size_t max_hits = std::min(q.total_postings, slots);
  if (scratch.order.size() < max_hits + 1) scratch.order.resize(max_hits + 1);
  ScoreScratch::Cell* const cells = scratch.cells.data();
  std::uint32_t* const order = scratch.order.data();

  // Accumulators start at 0; `reached` marks the slots already collected in
  // `order`. Branch-free, since which posting meets a document for the first
  // time is unpredictable.
  std::size_t hits = 0;
  AddContributions(q, lease.shared(), [&](std::uint32_t slot, float term) {
    ScoreScratch::Cell& cell = cells[slot];
    cell.acc += term;
    order[hits] = slot;
    hits += cell.reached ^ 1u;
    cell.reached = 1;
  });
  lease.set_hits(hits);
  start(hits);
  // Clear each cell as it is read. Should `emit` throw, the lease clears all
  // of them again.
  for (std::size_t i = 0; i < hits; ++i) {
    ScoreScratch::Cell& cell = cells[order[i]];
    const float score = cell.acc;
    cell = ScoreScratch::Cell{0.0f, 0};
    emit(i, order[i], score);
  }
  lease.set_hits(0);
}

void KeywordIndex::bm25_dense(std::string_view query, std::vector<float>& scores) const {
  scores.assign(slot_entry_.size(), 0.0f);
  QueryTerms q;
  ResolveTerms(query, q);
  if (q.found == 0) return;
  // The lease is only the right to use the contribution caches: the
  // accumulators are the caller's array.
  ScratchLease lease(score_scratch_.get(), 0);
  float* const out = scores.data();
  AddContributions(q, lease.shared(), [out](std::uint32_t slot, float term) { out[slot] += term; });
}

std::optional<std::string_view> KeywordIndex::slot_id(std::size_t slot) const {
  if (slot >= slot_entry_.size() || slot_entry_[slot] == nullptr) return std::nullopt;
  return slot_id_[slot];
}

std::unordered_map<std::string, float> KeywordIndex::bm25_scores(std::string_view query) const {
  std::unordered_map<std::string, float> scores;
  Score(
      query, [&](std::size_t n) { scores.reserve(n); },
      [&](std::size_t, std::uint32_t slot, float score) { scores.emplace(slot_id_[slot], score); });
  return scores;
}

std::vector<KeywordHit> KeywordIndex::bm25_hits(std::string_view query) const {
  std::vector<KeywordHit> hits;
  Score(
      query, [&](std::size_t n) { hits.reserve(n); },
      [&](std::size_t, std::uint32_t slot, float score) { hits.push_back(KeywordHit{slot_id_[slot], score}); });
  return hits;
}

std::optional<std::uint64_t> KeywordIndex::doc_length(std::string_view id) const {
  auto it = slot_of_.find(id);
  if (it == slot_of_.end()) return std::nullopt;
  return slot_length_[it->second];
}

std::vector<std::pair<std::string, std::uint64_t>> KeywordIndex::postings(std::string_view term) const {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  const Term* t = FindTerm(term);
  if (t == nullptr) return out;
  out.reserve(t->postings.size());
  for (const Posting& p : t->postings) out.emplace_back(slot_entry_[p.slot]->first, p.tf);
  return out;
}

std::size_t KeywordIndex::term_count() const { return live_terms_; }

std::size_t KeywordIndex::FindCell(std::string_view text, std::uint64_t h) const {
  const std::size_t mask = term_table_.size() - 1;
  const std::uint64_t tag = h >> 32;
  for (std::size_t cell = h & mask;; cell = (cell + 1) & mask) {
    const std::uint64_t entry = term_table_[cell];
    if (entry == 0) return cell;
    if ((entry >> 32) == tag && terms_[(entry & 0xFFFFFFFFu) - 1].text == text) return cell;
  }
}

const KeywordIndex::Term* KeywordIndex::FindTerm(std::string_view text) const {
  if (term_table_.empty()) return nullptr;
  const std::uint64_t entry = term_table_[FindCell(text, HashTerm(text))];
  return entry == 0 ? nullptr : &terms_[(entry & 0xFFFFFFFFu) - 1];
}

KeywordIndex::Term& KeywordIndex::FindOrAddTerm(std::string_view text) {
  if ((live_terms_ + 1) * 2 > term_table_.size()) GrowTable();
  const std::uint64_t h = HashTerm(text);
  const std::size_t cell = FindCell(text, h);
  if (term_table_[cell] != 0) return terms_[(term_table_[cell] & 0xFFFFFFFFu) - 1];
  std::uint32_t number;
  if (free_terms_.empty()) {
    number = static_cast<std::uint32_t>(terms_.size());
    terms_.emplace_back();
  } else {
    number = free_terms_.back();
    free_terms_.pop_back();
  }
  Term& term = terms_[number];
  term.text.assign(text);
  term.hash = h;
  term.contrib_version = 0;
  term_table_[cell] = ((h >> 32) << 32) | (std::uint64_t{number} + 1);
  ++live_terms_;
  return term;
}

void KeywordIndex::EraseTermAt(std::size_t cell) {
  const auto number = static_cast<std::uint32_t>((term_table_[cell] & 0xFFFFFFFFu) - 1);
  Term& term = terms_[number];
  term.text.clear();
  term.postings.clear();
  term.contrib.clear();
  term.contrib.shrink_to_fit();
  term.contrib_version = 0;
  free_terms_.push_back(number);
  --live_terms_;
  // Backward-shift deletion: move each later entry of the probe run into the
  // hole unless its home cell lies after the hole (cyclically).
  const std::size_t mask = term_table_.size() - 1;
  std::size_t hole = cell;
  term_table_[hole] = 0;
  for (std::size_t next = (hole + 1) & mask; term_table_[next] != 0; next = (next + 1) & mask) {
    const std::size_t home = terms_[(term_table_[next] & 0xFFFFFFFFu) - 1].hash & mask;
    if (((next - home) & mask) >= ((next - hole) & mask)) {
      term_table_[hole] = term_table_[next];
      term_table_[next] = 0;
      hole = next;
    }
  }
}

void KeywordIndex::GrowTable() {
  const std::size_t size = term_table_.empty() ? 1024 : term_table_.size() * 2;
  std::vector<std::uint64_t> table(size, 0);
  const std::size_t mask = size - 1;
  for (std::uint64_t entry : term_table_) {
    if (entry == 0) continue;
    std::size_t cell = terms_[(entry & 0xFFFFFFFFu) - 1].hash & mask;
    while (table[cell] != 0) cell = (cell + 1) & mask;
    table[cell] = entry;
  }
  term_table_ = std::move(table);
}

// ---------------------------------------------------------------------------
// Fusion

namespace {

// The normalised value of `s` given the list's finite-or-infinite extremes
// (NaNs excluded); `any` is false when every score was NaN.
float NormalizedValue(float s, float lo, float hi, bool any) {
  if (std::isnan(s) || !any) return 0.0f;
  const float range = hi - lo;
  if (!(range > 0.0f)) return 1.0f;  // all equal (inf - inf is NaN: equal too)
  if (std::isfinite(range)) return (s - lo) / range;
  // The range overflowed or an end is infinite: keep the order anyway.
  if (s == hi) return 1.0f;
  if (s == lo) return 0.0f;
  if (std::isinf(hi) && std::isinf(lo)) return 0.5f;
  if (std::isinf(hi)) return 0.0f;
  if (std::isinf(lo)) return 1.0f;
  return static_cast<float>((static_cast<double>(s) - lo) / (static_cast<double>(hi) - lo));
}

template <class Range>
std::unordered_map<std::string, float> NormalizeRange(const Range& scores) {
  std::unordered_map<std::string, float> out;
  float lo = 0.0f;
  float hi = 0.0f;
  bool any = false;
  for (const auto& [id, s] : scores) {
    if (std::isnan(s)) continue;
    if (!any) {
      lo = hi = s;
      any = true;
    } else {
      lo = std::min(lo, s);
      hi = std::max(hi, s);
    }
  }
  out.reserve(std::size(scores));
  for (const auto& [id, s] : scores) out.insert_or_assign(id, NormalizedValue(s, lo, hi, any));
  return out;
}

// Descending order with NaN below every number.
bool RanksAbove(float a, float b) {
  if (std::isnan(b)) return !std::isnan(a);
  if (std::isnan(a)) return false;
  return a > b;
}

}  // namespace

std::unordered_map<std::string, float> normalize(std::span<const ScoredId> scores) {
  return NormalizeRange(scores);
}

std::unordered_map<std::string, float> normalize(const std::unordered_map<std::string, float>& scores) {
  return NormalizeRange(scores);
}

std::vector<ScoredId> fuse(std::span<const ScoredId> vector_candidates,
                           const std::unordered_map<std::string, float>& keyword_scores,
                           float alpha) {
  const std::unordered_map<std::string, float> v_norm = normalize(vector_candidates);
  const std::unordered_map<std::string, float> k_norm =
      keyword_scores.empty() ? std::unordered_map<std::string, float>{} : normalize(keyword_scores);
  const float keyword_weight = 1.0f - alpha;

  std::vector<ScoredId> fused;
  fused.reserve(v_norm.size() + k_norm.size());
  auto add = [&](const std::string& id) {
    auto v_it = v_norm.find(id);
    auto k_it = k_norm.find(id);
    const float v = v_it == v_norm.end() ? 0.0f : v_it->second;
    const float k = k_it == k_norm.end() ? 0.0f : k_it->second;
    const float v_part = v * alpha;
    const float k_part = k * keyword_weight;
    fused.emplace_back(id, v_part + k_part);
  };
  std::unordered_set<std::string_view> placed;
  placed.reserve(vector_candidates.size());
  for (const ScoredId& c : vector_candidates) {
    if (placed.insert(c.first).second) add(c.first);
  }
  for (const auto& [id, unused] : keyword_scores) {
    if (!placed.contains(id)) add(id);
  }
  std::stable_sort(fused.begin(), fused.end(),
                   [](const ScoredId& a, const ScoredId& b) { return RanksAbove(a.second, b.second); });
  return fused;
}

std::vector<ScoredId> FuseHits(std::span<const ScoredId> vector_candidates,
                               std::span<const KeywordHit> keyword_hits, float alpha,
                               std::size_t limit) {
  struct Entry {
    std::string_view id;
    float v;
    float k;
  };
  std::vector<Entry> entries;
  entries.reserve(vector_candidates.size() + keyword_hits.size());
  // Identifier -> entry of the vector candidates. Every keyword hit is
  // looked up here, so the table compares full hashes before any bytes: a
  // small std::unordered_map compares the key with every entry instead.
  // Open addressing, linear probing, at most half full; a cell holds the
  // hash and the entry number + 1 (0 for an empty cell).
  struct Cell {
    std::size_t hash;
    std::size_t entry;
  };
  std::size_t cells = 16;
  while (cells < 2 * vector_candidates.size()) cells *= 2;
  std::vector<Cell> table(cells, Cell{0, 0});
  const std::size_t mask = cells - 1;
  // The cell of `id` (hash `h`), or the empty cell where it would go.
  auto find_cell = [&](std::string_view id, std::size_t h) -> Cell& {
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      Cell& cell = table[i];
      if (cell.entry == 0 || (cell.hash == h && entries[cell.entry - 1].id == id)) return cell;
    }
  };
  const std::hash<std::string_view> hash_id;
  // Most keyword hits are not vector candidates. A bit set over a cheap key
  // (length, first and last 8 bytes) of the candidates turns most of them
  // away before the full hash: a hit whose bit is clear is no candidate.
  // Identifiers alike in those bytes only make it let more through.
  auto quick_key = [](std::string_view id) -> std::uint64_t {
    std::uint64_t head = 0;
    std::uint64_t tail = 0;
    if (!id.empty()) {
      const std::size_t n = std::min<std::size_t>(id.size(), 8);
      std::memcpy(&head, id.data(), n);
      std::memcpy(&tail, id.data() + id.size() - n, n);
    }
    return (head * 0x9E3779B97F4A7C15ull) ^ ((tail + id.size()) * 0xC2B2AE3D27D4EB4Full);
  };
  const std::size_t filter_bits = std::max<std::size_t>(1024, cells * 8);  // a power of two
  std::vector<std::uint64_t> filter(filter_bits / 64, 0);
  auto filter_bit = [&](std::string_view id) {
    const std::size_t bit = static_cast<std::size_t>(quick_key(id) >> 32) & (filter_bits - 1);
    return std::pair<std::size_t, std::uint64_t>(bit / 64, std::uint64_t{1} << (bit % 64));
  };

  auto extremes = [](auto range, auto score_of, float& lo, float& hi) {
    bool any = false;
    for (const auto& item : range) {
      const float s = score_of(item);
      if (std::isnan(s)) continue;
      lo = any ? std::min(lo, s) : s;
      hi = any ? std::max(hi, s) : s;
      any = true;
    }
    return any;
  };
  float lo = 0.0f;
  float hi = 0.0f;
  bool any = extremes(vector_candidates, [](const ScoredId& c) { return c.second; }, lo, hi);
  for (const ScoredId& c : vector_candidates) {
    const float v = NormalizedValue(c.second, lo, hi, any);
    const std::size_t h = hash_id(c.first);
    const auto [word, bit] = filter_bit(c.first);
    filter[word] |= bit;
    Cell& cell = find_cell(c.first, h);
    if (cell.entry == 0) {
      entries.push_back(Entry{c.first, v, 0.0f});
      cell = Cell{h, entries.size()};
    } else {
      entries[cell.entry - 1].v = v;  // the later pair wins
    }
  }
  any = extremes(keyword_hits, [](const KeywordHit& h) { return h.score; }, lo, hi);
  for (const KeywordHit& h : keyword_hits) {
    const float k = NormalizedValue(h.score, lo, hi, any);
    const auto [word, bit] = filter_bit(h.id);
    const Cell* cell = (filter[word] & bit) != 0 ? &find_cell(h.id, hash_id(h.id)) : nullptr;
    if (cell != nullptr && cell->entry != 0) {
      entries[cell->entry - 1].k = k;
    } else {
      entries.push_back(Entry{h.id, 0.0f, k});
    }
  }

  const float keyword_weight = 1.0f - alpha;
  std::vector<float> fused(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const float v_part = entries[i].v * alpha;
    const float k_part = entries[i].k * keyword_weight;
    fused[i] = v_part + k_part;
  }
  // Score first, then first appearance: a total order whose prefix is the
  // prefix of the stable sort.
  std::vector<std::uint32_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
  auto before = [&](std::uint32_t a, std::uint32_t b) {
    if (RanksAbove(fused[a], fused[b])) return true;
    if (RanksAbove(fused[b], fused[a])) return false;
    return a < b;
  };
  const std::size_t n = std::min(limit, order.size());
  if (n < order.size()) {
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n), order.end(), before);
  } else {
    std::sort(order.begin(), order.end(), before);
  }
  std::vector<ScoredId> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.emplace_back(std::string(entries[order[i]].id), fused[order[i]]);
  return out;
}

void OrientVectorScores(Distance metric, std::span<ScoredId> candidates) {
  if (metric != Distance::kCosine && metric != Distance::kDotProduct) return;
  for (ScoredId& c : candidates) c.second = -c.second;
}

}  // namespace tarnwell
