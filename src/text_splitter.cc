#include "src/text_splitter.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>

namespace tarnwell {
namespace {

// Tried in this order; the empty separator means "between characters".
constexpr std::array<std::string_view, 7> kSeparators = {
    "\n\n", "\n", ". ", "! ", "? ", " ", ""};

inline bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence that starts at s[p], or 1 when the
// bytes there are ill-formed; `end` bounds the read. Separators are ASCII and
// ASCII bytes never occur inside a well-formed multi-byte sequence, so every
// cut made at a separator falls on a character boundary of this decoding.
inline std::size_t CharLength(const unsigned char* s, std::size_t p,
                              std::size_t end) {
  const unsigned char c = s[p];
  if (c < 0x80) return 1;
  const std::size_t avail = end - p;
  if (c >= 0xC2 && c <= 0xDF) {
    return (avail >= 2 && IsContinuation(s[p + 1])) ? 2 : 1;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (avail < 3) return 1;
    const unsigned char c1 = s[p + 1];
    const bool second_ok = c == 0xE0   ? (c1 >= 0xA0 && c1 <= 0xBF)
                           : c == 0xED ? (c1 >= 0x80 && c1 <= 0x9F)
                                       : IsContinuation(c1);
    return (second_ok && IsContinuation(s[p + 2])) ? 3 : 1;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (avail < 4) return 1;
    const unsigned char c1 = s[p + 1];
    const bool second_ok = c == 0xF0   ? (c1 >= 0x90 && c1 <= 0xBF)
                           : c == 0xF4 ? (c1 >= 0x80 && c1 <= 0x8F)
                                       : IsContinuation(c1);
    return (second_ok && IsContinuation(s[p + 2]) && IsContinuation(s[p + 3]))
               ? 4
               : 1;
  }
  return 1;
}

struct RawChunk {
  std::size_t begin;
  std::size_t end;
};

// A UTF-8 text: positions are bytes, and a piece's size is its length.
class Utf8Text {
 public:
  explicit Utf8Text(std::string_view text)
      : bytes_(reinterpret_cast<const unsigned char*>(text.data())),
        text_(text) {}

  std::size_t size() const { return text_.size(); }

  // Position of the first occurrence of `sep` in [pos, end), or `end`.
  std::size_t Find(std::string_view sep, std::size_t pos,
                   std::size_t end) const {
    const char first = sep[0];
    const char* base = text_.data();
    while (pos < end) {
      const void* hit = std::memchr(base + pos, first, end - pos);
      if (hit == nullptr) return end;
      const std::size_t at = static_cast<const char*>(hit) - base;
      if (sep.size() == 1) return at;
      if (end - at >= sep.size() &&
          std::memcmp(base + at + 1, sep.data() + 1, sep.size() - 1) == 0) {
        return at;
      }
      pos = at + 1;
    }
    return end;
  }

  std::uint64_t Measure(std::size_t begin, std::size_t end) const {
    return end - begin;
  }

  // Called on every range that is cut into character windows without being
  // measured; nothing to check in UTF-8.
  void Visit(std::size_t, std::size_t) const {}

  // Moves forward `count` characters from `pos`, stopping at `end`.
  std::size_t Advance(std::size_t pos, std::uint64_t count,
                      std::size_t end) const {
    while (count > 0 && pos < end) {
      // Eight ASCII bytes at a time while they last.
      if (count >= 8 && end - pos >= 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes_ + pos, 8);
        if ((word & 0x8080808080808080ULL) == 0) {
          pos += 8;
          count -= 8;
          continue;
        }
      }
      pos += CharLength(bytes_, pos, text_.size());
      --count;
    }
    return pos;
  }

  // Moves back `count` characters from `pos`, stopping at `begin`. Both are
  // character boundaries. A character that ends at `pos` is either one
  // well-formed sequence led by the nearest preceding non-continuation byte
  // (at most three continuation bytes back), or a single ill-formed byte; this
  // agrees with the forward decoding of CharLength.
  std::size_t StepBack(std::size_t begin, std::size_t pos,
                       std::uint64_t count) const {
    while (count > 0 && pos > begin) {
      std::size_t lead = pos - 1;
      while (lead > begin && pos - lead < 4 && IsContinuation(bytes_[lead])) {
        --lead;
      }
      if (!IsContinuation(bytes_[lead]) &&
          CharLength(bytes_, lead, text_.size()) == pos - lead) {
        pos = lead;
      } else {
        pos -= 1;
      }
      --count;
    }
    return pos;
  }

 private:
  const unsigned char* bytes_;
  std::string_view text_;
};

// Kernels over code units, written with the compiler's vector extension for
// a vector of W bytes. They are compiled for 16-byte vectors (SSE2, always
// present) and, on x86-64, a second time for 32-byte vectors with AVX2,
// chosen at run time (KernelsFor below).
template <class T, std::size_t W>
struct VecOf {
  typedef T type __attribute__((vector_size(W)));
};
template <class T, std::size_t W>
using Vec = typename VecOf<T, W>::type;

#define TW_KERNEL [[gnu::always_inline]] inline

template <class T, std::size_t W>
TW_KERNEL bool AnyLane(const Vec<T, W>& v) {
  using Words = Vec<std::uint64_t, W>;
  const Words w = reinterpret_cast<Words>(v);
  std::uint64_t any = 0;
  for (std::size_t k = 0; k < W / 8; ++k) any |= w[k];
  return any != 0;
}

// Extra UTF-8 bytes of one code point beyond the first.
template <class T>
inline unsigned ExtraBytes(T c) {
  return (c > 0x7F) + (c > 0x7FF) + (c > 0xFFFF);
}

template <class T>
inline bool IsSurrogate(T c) {
  return sizeof(T) > 1 && (static_cast<std::uint32_t>(c) & ~0x7FFu) == 0xD800;
}

// Sum of ExtraBytes over p[0, n); ORs into `*surrogate` whether a surrogate
// occurs there. Lane counters are narrow, so they are emptied into the total
// before they can overflow.
template <class T, std::size_t W>
TW_KERNEL std::uint64_t SumExtraBytesW(const T* p, std::size_t n,
                                       bool* surrogate) {
  using V = Vec<T, W>;
  constexpr std::size_t L = W / sizeof(T);
  constexpr std::size_t kMaxSteps =
      sizeof(T) == 1 ? 255 : sizeof(T) == 2 ? 32767 : (1u << 28);
  std::uint64_t extra = 0;
  std::size_t i = 0;
  V seen = {};
  while (n - i >= L) {
    const std::size_t steps = std::min((n - i) / L, kMaxSteps);
    V count = {};
    for (std::size_t s = 0; s < steps; ++s, i += L) {
      // Prose is mostly ASCII: four vectors of it are passed over at once.
      if (steps - s >= 4) {
        V a, b, c, d;
        std::memcpy(&a, p + i, sizeof a);
        std::memcpy(&b, p + i + L, sizeof b);
        std::memcpy(&c, p + i + 2 * L, sizeof c);
        std::memcpy(&d, p + i + 3 * L, sizeof d);
        if (!AnyLane<T, W>((a | b | c | d) & static_cast<T>(~0x7Fu))) {
          s += 3;
          i += 3 * L;
          continue;
        }
      }
      V v;
      std::memcpy(&v, p + i, sizeof v);
      // A true comparison is all ones, that is -1 in each lane.
      if constexpr (sizeof(T) == 1) {
        count += v >> 7;
      } else if constexpr (sizeof(T) == 2) {
        count -= reinterpret_cast<V>(v > 0x7F);
        count -= reinterpret_cast<V>(v > 0x7FF);
        seen |= reinterpret_cast<V>((v & 0xF800) == 0xD800);
      } else {
        count -= reinterpret_cast<V>(v > 0x7F);
        count -= reinterpret_cast<V>(v > 0x7FF);
        count -= reinterpret_cast<V>(v > 0xFFFF);
        seen |= reinterpret_cast<V>((v & ~0x7FFu) == 0xD800);
      }
    }
    for (std::size_t k = 0; k < L; ++k) extra += count[k];
  }
  if (AnyLane<T, W>(seen)) *surrogate = true;
  for (; i < n; ++i) {
    extra += ExtraBytes(p[i]);
    if (IsSurrogate(p[i])) *surrogate = true;
  }
  return extra;
}

template <class T, std::size_t W>
TW_KERNEL bool HasSurrogateW(const T* p, std::size_t n) {
  if constexpr (sizeof(T) == 1) {
    return false;
  } else {
    using V = Vec<T, W>;
    constexpr std::size_t L = W / sizeof(T);
    constexpr T kMask = sizeof(T) == 2 ? 0xF800 : static_cast<T>(~0x7FFu);
    std::size_t i = 0;
    for (; n - i >= L; i += L) {
      V v;
      std::memcpy(&v, p + i, sizeof v);
      if (AnyLane<T, W>(reinterpret_cast<V>((v & kMask) == 0xD800))) return true;
    }
    for (; i < n; ++i) {
      if (IsSurrogate(p[i])) return true;
    }
    return false;
  }
}

// Position of the first `c` in p[pos, end), or `end`.
template <class T, std::size_t W>
TW_KERNEL std::size_t FindUnitW(const T* p, T c, std::size_t pos,
                                std::size_t end) {
  if constexpr (sizeof(T) == 1) {
    const void* hit = std::memchr(p + pos, c, end - pos);
    return hit == nullptr ? end : static_cast<const T*>(hit) - p;
  } else {
    using V = Vec<T, W>;
    constexpr std::size_t L = W / sizeof(T);
    // Four vectors a step until one of them holds `c`, then one at a time.
    for (; end - pos >= 4 * L; pos += 4 * L) {
      V a, b, d, e;
      std::memcpy(&a, p + pos, sizeof a);
      std::memcpy(&b, p + pos + L, sizeof b);
      std::memcpy(&d, p + pos + 2 * L, sizeof d);
      std::memcpy(&e, p + pos + 3 * L, sizeof e);
      const auto hits = (a == c) | (b == c) | (d == c) | (e == c);
      if (AnyLane<T, W>(reinterpret_cast<V>(hits))) break;
    }
    for (; end - pos >= L; pos += L) {
      V v;
      std::memcpy(&v, p + pos, sizeof v);
      if (AnyLane<T, W>(reinterpret_cast<V>(v == c))) {
        while (p[pos] != c) ++pos;
        return pos;
      }
    }
    for (; pos < end; ++pos) {
      if (p[pos] == c) return pos;
    }
    return end;
  }
}

template <class T>
struct Kernels {
  std::uint64_t (*sum_extra_bytes)(const T*, std::size_t, bool*);
  bool (*has_surrogate)(const T*, std::size_t);
  std::size_t (*find_unit)(const T*, T, std::size_t, std::size_t);
};

template <class T>
std::uint64_t SumExtraBytes16(const T* p, std::size_t n, bool* surrogate) {
  return SumExtraBytesW<T, 16>(p, n, surrogate);
}
template <class T>
bool HasSurrogate16(const T* p, std::size_t n) {
  return HasSurrogateW<T, 16>(p, n);
}
template <class T>
std::size_t FindUnit16(const T* p, T c, std::size_t pos, std::size_t end) {
  return FindUnitW<T, 16>(p, c, pos, end);
}

// TARNWELL_SPLITTER_PORTABLE keeps to the 16-byte kernels, to test them on a
// processor that has AVX2.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(TARNWELL_SPLITTER_PORTABLE)
#define TW_HAVE_AVX2_KERNELS 1
template <class T>
[[gnu::target("avx2")]] std::uint64_t SumExtraBytes32(const T* p, std::size_t n,
                                                      bool* surrogate) {
  return SumExtraBytesW<T, 32>(p, n, surrogate);
}
template <class T>
[[gnu::target("avx2")]] bool HasSurrogate32(const T* p, std::size_t n) {
  return HasSurrogateW<T, 32>(p, n);
}
template <class T>
[[gnu::target("avx2")]] std::size_t FindUnit32(const T* p, T c, std::size_t pos,
                                               std::size_t end) {
  return FindUnitW<T, 32>(p, c, pos, end);
}
#endif

// The widest kernels this processor runs, chosen once.
template <class T>
const Kernels<T>& KernelsFor() {
  static const Kernels<T> kernels = [] {
#ifdef TW_HAVE_AVX2_KERNELS
    if (__builtin_cpu_supports("avx2")) {
      return Kernels<T>{SumExtraBytes32<T>, HasSurrogate32<T>, FindUnit32<T>};
    }
#endif
    return Kernels<T>{SumExtraBytes16<T>, HasSurrogate16<T>, FindUnit16<T>};
  }();
  return kernels;
}

// A text of code points, one per element: positions are code points and a
// piece's size is the length of its UTF-8 encoding, computed as it is needed.
template <class T>
class CodePointText {
 public:
  explicit CodePointText(std::span<const T> text)
      : text_(text), kernels_(KernelsFor<T>()) {}

  std::size_t size() const { return text_.size(); }
  bool saw_surrogate() const { return saw_surrogate_; }

  // Position of the first occurrence of `sep` (ASCII) in [pos, end), or
  // `end`.
  std::size_t Find(std::string_view sep, std::size_t pos,
                   std::size_t end) const {
    const T* p = text_.data();
    const T first = static_cast<unsigned char>(sep[0]);
    while (pos < end) {
      const std::size_t at = kernels_.find_unit(p, first, pos, end);
      if (at == end || sep.size() == 1) return at;
      if (end - at >= sep.size()) {
        bool rest = true;
        for (std::size_t k = 1; k < sep.size(); ++k) {
          rest = rest && p[at + k] == static_cast<unsigned char>(sep[k]);
        }
        if (rest) return at;
      }
      pos = at + 1;
    }
    return end;
  }

  std::uint64_t Measure(std::size_t begin, std::size_t end) {
    return (end - begin) +
           kernels_.sum_extra_bytes(text_.data() + begin, end - begin,
                                    &saw_surrogate_);
  }

  // Every code point is measured or visited at least once, so no surrogate
  // goes unseen.
  void Visit(std::size_t begin, std::size_t end) {
    if (!saw_surrogate_ &&
        kernels_.has_surrogate(text_.data() + begin, end - begin)) {
      saw_surrogate_ = true;
    }
  }

  std::size_t Advance(std::size_t pos, std::uint64_t count,
                      std::size_t end) const {
    return count >= end - pos ? end : pos + count;
  }

  std::size_t StepBack(std::size_t begin, std::size_t pos,
                       std::uint64_t count) const {
    return count >= pos - begin ? begin : pos - count;
  }

 private:
  std::span<const T> text_;
  const Kernels<T>& kernels_;
  bool saw_surrogate_ = false;
};

// One split of one text: the recursive boundary split into raw chunks, which
// tile the text except where character windows overlap. Each raw chunk gets
// its overlap as soon as it is found and goes straight to the sink.
template <class Text>
class SplitRun {
 public:
  SplitRun(Text* text, std::uint64_t chunk_size, std::uint64_t chunk_overlap,
           ChunkSink* sink)
      : text_(*text),
        chunk_size_(chunk_size),
        chunk_overlap_(chunk_overlap),
        sink_(*sink) {}

  // Returns false if the sink stopped the split.
  bool Run() {
    const std::size_t n = text_.size();
    // A text's UTF-8 length is at least its number of code points, so a long
    // text needs no measuring to be known too long.
    if (n <= chunk_size_ && text_.Measure(0, n) <= chunk_size_) {
      Emit(0, n);
    } else {
      Split(0, n, 0);
    }
    return !stopped_;
  }

 private:
  // Splits [begin, end), which is longer than chunk_size_ bytes, with the
  // separators from `level` on.
  void Split(std::size_t begin, std::size_t end, std::size_t level) {
    const std::string_view sep = kSeparators[level];
    if (sep.empty()) {
      text_.Visit(begin, end);
      SplitCharacters(begin, end);
      return;
    }
    // The current chunk is [cur_begin, cur_end) of cur_bytes bytes: pieces
    // are contiguous, so merging a piece only moves cur_end.
    std::size_t cur_begin = begin;
    std::size_t cur_end = begin;
    std::uint64_t cur_bytes = 0;
    std::size_t pos = begin;
    while (pos < end && !stopped_) {
      const std::size_t hit = text_.Find(sep, pos, end);
      // A piece keeps its separator; the last one runs to the end.
      const std::size_t piece_end = hit == end ? end : hit + sep.size();
      // A piece of more code points than chunk_size_ is too long whatever
      // its bytes.
      std::uint64_t piece_bytes = 0;
      bool too_long = piece_end - pos > chunk_size_;
      if (!too_long) {
        piece_bytes = text_.Measure(pos, piece_end);
        too_long = piece_bytes > chunk_size_;
      }
      if (too_long) {
        if (cur_end > cur_begin) Emit(cur_begin, cur_end);
        Split(pos, piece_end, level + 1);
        cur_begin = cur_end = piece_end;
        cur_bytes = 0;
      } else if (piece_bytes > chunk_size_ - cur_bytes) {
        Emit(cur_begin, cur_end);
        cur_begin = pos;
        cur_end = piece_end;
        cur_bytes = piece_bytes;
      } else {
        cur_end = piece_end;
        cur_bytes += piece_bytes;
      }
      pos = piece_end;
    }
    if (cur_end > cur_begin) Emit(cur_begin, cur_end);
  }

  // Windows of `chunk_size_` characters, advancing by chunk_size_ -
  // chunk_overlap_ characters, until a window reaches the end. Both window
  // ends move forward only, so the cost is linear in the text.
  void SplitCharacters(std::size_t begin, std::size_t end) {
    const std::uint64_t step = chunk_size_ - chunk_overlap_;
    std::size_t start = begin;
    std::size_t stop = text_.Advance(begin, chunk_size_, end);
    for (;;) {
      Emit(start, stop);
      if (stop == end || stopped_) break;
      start = text_.Advance(start, step, end);
      stop = text_.Advance(stop, step, end);
    }
  }

  // Hands the raw chunk [begin, end) to the sink with its overlap: the
  // overlap is applied once, to the final list.
  void Emit(std::size_t begin, std::size_t end) {
    if (stopped_) return;
    std::size_t from = begin;
    if (emitted_ && chunk_overlap_ > 0) {
      // A raw chunk either starts where the one before it ends, so that
      // prefix and chunk form one contiguous range, or is a later window of
      // a character split, which starts exactly `chunk_overlap_` characters
      // before the end of the window before it and so stays as it is.
      assert(previous_.end >= begin);
      from = std::min(
          begin, text_.StepBack(previous_.begin, previous_.end, chunk_overlap_));
    }
    previous_ = {begin, end};
    emitted_ = true;
    if (!sink_.Take(ChunkSpan{from, end - from})) stopped_ = true;
  }

  Text& text_;
  std::uint64_t chunk_size_;
  std::uint64_t chunk_overlap_;
  ChunkSink& sink_;
  RawChunk previous_{0, 0};  // the last raw chunk, before its overlap
  bool emitted_ = false;
  bool stopped_ = false;
};

// Collects the chunks into a list.
class SpanList final : public ChunkSink {
 public:
  explicit SpanList(std::size_t expected) { spans_.reserve(expected); }
  bool Take(const ChunkSpan& chunk) override {
    spans_.push_back(chunk);
    return true;
  }
  std::vector<ChunkSpan> Release() { return std::move(spans_); }

 private:
  std::vector<ChunkSpan> spans_;
};

// About one chunk per chunk_size code points or bytes, bounded so that a
// tiny chunk_size does not reserve more than the text's own size.
// Needs valid settings.
std::size_t ExpectedChunks(std::size_t n, std::uint64_t chunk_size) {
  return std::min<std::uint64_t>(n / chunk_size + 16, n + 1);
}

// Succeeds when the settings allow a non-empty text to be split.
StoreResult<bool> CheckSettings(std::uint64_t chunk_size,
                                std::uint64_t chunk_overlap) {
  if (chunk_size == 0) {
    return MakeUnexpected(
        StoreError::InvalidParameter("chunk_size", "must be greater than 0"));
  }
  if (chunk_overlap >= chunk_size) {
    return MakeUnexpected(StoreError::InvalidParameter(
        "chunk_overlap", "must be less than chunk_size"));
  }
  return true;
}

template <class T>
StoreResult<bool> SplitUnits(std::span<const T> units,
                             std::uint64_t chunk_size,
                             std::uint64_t chunk_overlap, ChunkSink& sink,
                             bool* has_surrogate) {
  if (has_surrogate != nullptr) *has_surrogate = false;
  if (units.empty()) return true;
  TW_TRY(CheckSettings(chunk_size, chunk_overlap));
  CodePointText<T> text(units);
  SplitRun run(&text, chunk_size, chunk_overlap, &sink);
  const bool whole = run.Run();
  if (has_surrogate != nullptr) *has_surrogate = text.saw_surrogate();
  return whole;
}

template <class T>
StoreResult<std::vector<ChunkSpan>> SplitUnitsToSpans(
    std::span<const T> units, std::uint64_t chunk_size,
    std::uint64_t chunk_overlap, bool* has_surrogate) {
  if (has_surrogate != nullptr) *has_surrogate = false;
  if (units.empty()) return std::vector<ChunkSpan>{};
  TW_TRY(CheckSettings(chunk_size, chunk_overlap));
  SpanList list(ExpectedChunks(units.size(), chunk_size));
  TW_TRY(SplitUnits(units, chunk_size, chunk_overlap, list, has_surrogate));
  return list.Release();
}

}  // namespace

StoreResult<std::vector<ChunkSpan>> RecursiveCharacterTextSplitter::SplitSpans(
    std::string_view text) const {
  if (text.empty()) return std::vector<ChunkSpan>{};
  TW_TRY(CheckSettings(chunk_size_, chunk_overlap_));
  Utf8Text utf8(text);
  SpanList list(ExpectedChunks(text.size(), chunk_size_));
  SplitRun run(&utf8, chunk_size_, chunk_overlap_, &list);
  run.Run();
  return list.Release();
}

StoreResult<std::vector<ChunkSpan>> RecursiveCharacterTextSplitter::SplitCodePoints(
    std::span<const std::uint8_t> text, bool* has_surrogate) const {
  return SplitUnitsToSpans(text, chunk_size_, chunk_overlap_, has_surrogate);
}

StoreResult<bool> RecursiveCharacterTextSplitter::SplitCodePoints(
    std::span<const std::uint8_t> text, ChunkSink& sink, bool* has_surrogate) const {
  return SplitUnits(text, chunk_size_, chunk_overlap_, sink, has_surrogate);
}

StoreResult<std::vector<ChunkSpan>> RecursiveCharacterTextSplitter::SplitCodePoints(
    std::span<const std::uint16_t> text, bool* has_surrogate) const {
  return SplitUnitsToSpans(text, chunk_size_, chunk_overlap_, has_surrogate);
}

StoreResult<bool> RecursiveCharacterTextSplitter::SplitCodePoints(
    std::span<const std::uint16_t> text, ChunkSink& sink, bool* has_surrogate) const {
  return SplitUnits(text, chunk_size_, chunk_overlap_, sink, has_surrogate);
}

StoreResult<std::vector<ChunkSpan>> RecursiveCharacterTextSplitter::SplitCodePoints(
    std::span<const std::uint32_t> text, bool* has_surrogate) const {
  return SplitUnitsToSpans(text, chunk_size_, chunk_overlap_, has_surrogate);
}

StoreResult<bool> RecursiveCharacterTextSplitter::SplitCodePoints(
    std::span<const std::uint32_t> text, ChunkSink& sink, bool* has_surrogate) const {
  return SplitUnits(text, chunk_size_, chunk_overlap_, sink, has_surrogate);
}

StoreResult<std::vector<std::string>> RecursiveCharacterTextSplitter::split_text(
    std::string_view text) const {
  TW_ASSIGN_OR_RETURN(std::vector<ChunkSpan> spans, SplitSpans(text));
  std::vector<std::string> chunks;
  chunks.reserve(spans.size());
  for (const ChunkSpan& span : spans) {
    chunks.emplace_back(text.substr(span.offset, span.size));
  }
  return chunks;
}

}  // namespace tarnwell
