// Test-only C entry points into the keyword index, loaded by the Python
// oracle test and the keyword benchmark through ctypes. Documents are named
// by decimal numbers so that scores come back as (document number, score)
// arrays. Every function returns -1 on failure and never throws.

#include <charconv>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "src/store/hybrid.h"

using tarnwell::KeywordHit;
using tarnwell::KeywordIndex;
using tarnwell::SimpleTokenizer;
using tarnwell::TokenBuffer;

namespace {

KeywordIndex* AsIndex(void* handle) { return static_cast<KeywordIndex*>(handle); }

}  // namespace

extern "C" {

// A new empty index, or null. Release it with tw_kw_destroy.
void* tw_kw_create(void) { return new (std::nothrow) KeywordIndex(); }

void tw_kw_destroy(void* handle) { delete AsIndex(handle); }

// Indexes n documents: ids[i] -> texts[i], NUL-terminated UTF-8. Returns n.
int64_t tw_kw_index_many(void* handle, const char* const* ids, const char* const* texts, int64_t n) {
  try {
    KeywordIndex* index = AsIndex(handle);
    for (int64_t i = 0; i < n; ++i) index->index_text(ids[i], texts[i]);
    return n;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

int64_t tw_kw_remove(void* handle, const char* id) {
  AsIndex(handle)->remove_document(id);
  return 0;
}

int64_t tw_kw_total_docs(void* handle) { return static_cast<int64_t>(AsIndex(handle)->total_docs()); }

// Scores `query`; writes up to `cap` hits as document numbers and scores.
// Returns the number of hits, or -1 when a hit's id is not a decimal number,
// when there are more than `cap` hits, or when memory runs out.
int64_t tw_kw_scores(void* handle, const char* query, int64_t* doc_out, float* score_out, int64_t cap) {
  try {
    const auto scores = AsIndex(handle)->bm25_scores(query);
    if (static_cast<int64_t>(scores.size()) > cap) return -1;
    int64_t i = 0;
    for (const auto& [id, score] : scores) {
      int64_t number = 0;
      auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), number);
      if (ec != std::errc() || end != id.data() + id.size()) return -1;
      doc_out[i] = number;
      score_out[i] = score;
      ++i;
    }
    return i;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

// Scores each of n queries, for timing. mode 0 builds the identifier -> score
// map, mode 1 the borrowed hit list; both return the total number of hits.
// mode 2 fills one dense array reused for every query, mode 3 a new dense
// array per query; both return the total number of slots.
int64_t tw_kw_score_many(void* handle, const char* const* queries, int64_t n, int mode) {
  try {
    const KeywordIndex* index = AsIndex(handle);
    int64_t total = 0;
    std::vector<float> dense;
    for (int64_t i = 0; i < n; ++i) {
      switch (mode) {
        case 0:
          total += static_cast<int64_t>(index->bm25_scores(queries[i]).size());
          break;
        case 1:
          total += static_cast<int64_t>(index->bm25_hits(queries[i]).size());
          break;
        case 2:
          index->bm25_dense(queries[i], dense);
          total += static_cast<int64_t>(dense.size());
          break;
        default: {
          std::vector<float> fresh;
          index->bm25_dense(queries[i], fresh);
          total += static_cast<int64_t>(fresh.size());
        }
      }
    }
    return total;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

// Dense scores of `query`: writes score_out[s] for every slot s if there
// are at most `cap` slots. Returns the number of slots, or -1 when memory
// runs out.
int64_t tw_kw_dense(void* handle, const char* query, float* score_out, int64_t cap) {
  try {
    std::vector<float> dense;
    AsIndex(handle)->bm25_dense(query, dense);
    const auto slots = static_cast<int64_t>(dense.size());
    if (slots <= cap) std::memcpy(score_out, dense.data(), dense.size() * sizeof(float));
    return slots;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

// The document number in `slot`, or -1 for a free slot or an id that is not
// a decimal number.
int64_t tw_kw_slot_doc(void* handle, int64_t slot) {
  if (slot < 0) return -1;
  const auto id = AsIndex(handle)->slot_id(static_cast<std::size_t>(slot));
  if (!id) return -1;
  int64_t number = 0;
  auto [end, ec] = std::from_chars(id->data(), id->data() + id->size(), number);
  if (ec != std::errc() || end != id->data() + id->size()) return -1;
  return number;
}

// Tokenises `text` with the index's default tokenizer and writes the tokens,
// each followed by '\n', to `out` if they fit in `cap` bytes. Returns the
// number of bytes needed.
int64_t tw_tokenize(const char* text, char* out, int64_t cap) {
  try {
    static const SimpleTokenizer tokenizer;
    TokenBuffer tokens;
    tokenizer.TokenizeInto(text, tokens);
    std::string joined;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      joined.append(tokens[i]);
      joined.push_back('\n');
    }
    const auto needed = static_cast<int64_t>(joined.size());
    if (needed <= cap) std::memcpy(out, joined.data(), joined.size());
    return needed;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

}  // extern "C"
