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

// What a scan learns about the code points it passes over.
struct ScanTotals {
  std::uint64_t extra = 0;       // UTF-8 bytes beyond one per code point
  std::uint32_t high_bits = 0;   // OR of the code points, bits 7 and up
  bool surrogate = false;        // whether a surrogate occurs
};

// A UTF-8 text: positions are bytes, and a piece's size is its length.
class Utf8Text {
 public:
  explicit Utf8Text(std::string_view text)
      : bytes_(reinterpret_cast<const unsigned char*>(text.data())),
        text_(text) {}

  std::size_t size() const { return text_.size(); }

  // Position of the first byte `c` (ASCII) in [pos, end), or `end`. A
  // piece's size is its length, so there is nothing to add to `*totals`.
  std::size_t ScanTo(char c, std::size_t pos, std::size_t end,
                     ScanTotals*) const {
    const void* hit = std::memchr(text_.data() + pos, c, end - pos);
    return hit == nullptr ? end : static_cast<const char*>(hit) - text_.data();
  }

  void Scan(std::size_t, std::size_t, ScanTotals*) const {}
  std::uint32_t HighBits(std::size_t, std::size_t) const { return 0; }
  void Prefetch(std::size_t) const {}

  // Whether [pos, end) starts with `s`.
  bool StartsWith(std::size_t pos, std::size_t end, std::string_view s) const {
    return end - pos >= s.size() && text_.compare(pos, s.size(), s) == 0;
  }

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

// Adds the extra UTF-8 bytes of each lane of `v` to the lane counters and
// marks the lanes that hold a surrogate. A true comparison is all ones, that
// is -1 in each lane.
template <class T, std::size_t W>
TW_KERNEL void CountLanes(const Vec<T, W>& v, Vec<T, W>& count,
                          Vec<T, W>& seen) {
  using V = Vec<T, W>;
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

// Index of the first true lane of a comparison result that has one.
template <class T, std::size_t W>
TW_KERNEL std::size_t FirstTrueLane(const Vec<T, W>& v) {
  using Words = Vec<std::uint64_t, W>;
  const Words w = reinterpret_cast<Words>(v);
  std::size_t k = 0;
  while (w[k] == 0) ++k;
  // A true lane is all ones, so its lowest byte marks it.
  return (k * 8 + static_cast<std::size_t>(__builtin_ctzll(w[k])) / 8) / sizeof(T);
}

// Moves from `pos` to the first `c` (ASCII) in p[pos, end), or to `end`, and
// returns that position. On the way it adds to `*totals` what it passes
// over: the extra UTF-8 bytes, the OR of the units and whether a surrogate
// occurs. So one pass over the text both finds a separator and measures the
// piece before it. With kFind false it only measures p[pos, end).
template <class T, std::size_t W, bool kFind = true>
TW_KERNEL std::size_t ScanToUnitW(const T* p, T c, std::size_t pos,
                                  std::size_t end, ScanTotals* totals) {
  if constexpr (sizeof(T) == 1 && kFind) {
    // The C library's search for a byte is hard to beat; the piece it
    // passes over is then measured while it is in cache.
    const void* hit = std::memchr(p + pos, c, end - pos);
    const std::size_t at = hit == nullptr ? end : static_cast<const T*>(hit) - p;
    ScanToUnitW<T, W, false>(p, c, pos, at, totals);
    return at;
  }
  using V = Vec<T, W>;
  constexpr std::size_t L = W / sizeof(T);
  // Lane counters are as narrow as the units: they are emptied into the
  // total before they can overflow. One step adds at most 4 vectors times 1,
  // 2 or 3 bytes to a lane.
  constexpr std::size_t kMaxSteps =
      sizeof(T) == 1 ? 60 : sizeof(T) == 2 ? 8000 : (1u << 26);
  constexpr T kHigh = static_cast<T>(~0x7Fu);
  V count = {};
  V seen = {};
  V ors = {};
  // Steps that counted since the lane counters were last emptied, and
  // whether any step counted at all: prose is mostly ASCII, and a scan that
  // met only ASCII has nothing to add up at the end.
  std::size_t steps = 0;
  bool counted = false;
  std::uint64_t extra = 0;
  const auto flush = [&] {
    for (std::size_t k = 0; k < L; ++k) extra += count[k];
    count = V{};
    steps = 0;
  };
  const auto count_step = [&] {
    counted = true;
    if (++steps == kMaxSteps) flush();
  };
  // Four vectors a step until one of them holds `c`.
  for (; end - pos >= 4 * L; pos += 4 * L) {
    V a, b, d, e;
    std::memcpy(&a, p + pos, sizeof a);
    std::memcpy(&b, p + pos + L, sizeof b);
    std::memcpy(&d, p + pos + 2 * L, sizeof d);
    std::memcpy(&e, p + pos + 3 * L, sizeof e);
    if constexpr (kFind) {
      const auto hits = (a == c) | (b == c) | (d == c) | (e == c);
      if (AnyLane<T, W>(reinterpret_cast<V>(hits))) break;
    }
    const V all = a | b | d | e;
    if (AnyLane<T, W>(all & kHigh)) {
      ors |= all;
      CountLanes<T, W>(a, count, seen);
      CountLanes<T, W>(b, count, seen);
      CountLanes<T, W>(d, count, seen);
      CountLanes<T, W>(e, count, seen);
      count_step();
    }
  }
  // Then one vector at a time; the vector that holds `c` is counted only up
  // to it (the lanes after it are cleared, and a cleared lane counts as
  // ASCII).
  for (; end - pos >= L; pos += L) {
    V v;
    std::memcpy(&v, p + pos, sizeof v);
    const auto eq = v == c;
    const bool hit = kFind && AnyLane<T, W>(reinterpret_cast<V>(eq));
    std::size_t at = 0;
    if (hit) {
      at = FirstTrueLane<T, W>(reinterpret_cast<V>(eq));
      V lane;
      for (std::size_t k = 0; k < L; ++k) lane[k] = static_cast<T>(k);
      v &= reinterpret_cast<V>(lane < static_cast<T>(at));
    }
    if (AnyLane<T, W>(v & kHigh)) {
      ors |= v;
      CountLanes<T, W>(v, count, seen);
      count_step();
    }
    if (hit) {
      pos += at;
      break;
    }
  }
  std::uint32_t bits = 0;
  bool surrogate = false;
  if (counted) {
    flush();
    for (std::size_t k = 0; k < L; ++k) bits |= ors[k];
    surrogate = AnyLane<T, W>(seen);
  }
  // The last units, fewer than a vector, one at a time. (After a hit this
  // loop stops at once, or is not entered.)
  if (end - pos < L) {
    for (; pos < end && !(kFind && p[pos] == c); ++pos) {
      extra += ExtraBytes(p[pos]);
      bits |= p[pos];
      surrogate |= IsSurrogate(p[pos]);
    }
  }
  totals->extra += extra;
  totals->high_bits |= bits & ~0x7Fu;
  totals->surrogate |= surrogate;
  return pos;
}

template <class T>
struct Kernels {
  std::size_t (*scan_to_unit)(const T*, T, std::size_t, std::size_t,
                              ScanTotals*);
};

template <class T>
std::size_t ScanToUnit16(const T* p, T c, std::size_t pos, std::size_t end,
                         ScanTotals* totals) {
  return ScanToUnitW<T, 16>(p, c, pos, end, totals);
}

// TARNWELL_SPLITTER_PORTABLE keeps to the 16-byte kernels, to test them on a
// processor that has AVX2.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(TARNWELL_SPLITTER_PORTABLE)
#define TW_HAVE_AVX2_KERNELS 1
template <class T>
[[gnu::target("avx2")]] std::size_t ScanToUnit32(const T* p, T c,
                                                 std::size_t pos,
                                                 std::size_t end,
                                                 ScanTotals* totals) {
  return ScanToUnitW<T, 32>(p, c, pos, end, totals);
}
#endif

// The widest kernels this processor runs, chosen once.
template <class T>
const Kernels<T>& KernelsFor() {
  static const Kernels<T> kernels = [] {
#ifdef TW_HAVE_AVX2_KERNELS
    if (__builtin_cpu_supports("avx2")) return Kernels<T>{ScanToUnit32<T>};
#endif
    return Kernels<T>{ScanToUnit16<T>};
  }();
  return kernels;
}

// A text of code points, one per element: positions are code points and a
// piece's size is the length of its UTF-8 encoding, learnt while the piece
// is scanned for a separator.
template <class T>
class CodePointText {
 public:
  explicit CodePointText(std::span<const T> text)
      : text_(text), kernels_(KernelsFor<T>()) {}

  std::size_t size() const { return text_.size(); }
  bool saw_surrogate() const { return saw_surrogate_; }

  // Position of the first `c` (ASCII) in [pos, end), or `end`; adds what it
  // passes over to `*totals`.
  std::size_t ScanTo(char c, std::size_t pos, std::size_t end,
                     ScanTotals* totals) {
    const std::size_t at = kernels_.scan_to_unit(
        text_.data(), static_cast<unsigned char>(c), pos, end, totals);
    if (totals->surrogate) saw_surrogate_ = true;
    return at;
  }

  // Adds what [begin, end) holds to `*totals`.
  void Scan(std::size_t begin, std::size_t end, ScanTotals* totals) {
    // A line feed is ASCII: stepping over one adds nothing.
    for (std::size_t pos = begin;
         (pos = ScanTo('\n', pos, end, totals)) < end; ++pos) {
    }
  }

  // The OR of the code points of [begin, end) with bits 0 to 6 cleared. For
  // short ranges that have been scanned before, so surrogates are no
  // concern.
  std::uint32_t HighBits(std::size_t begin, std::size_t end) const {
    T bits = 0;
    for (std::size_t i = begin; i < end; ++i) bits |= text_[i];
    return bits & ~0x7Fu;
  }

  // Asks for the text up to kPrefetchBytes past `pos` to be brought into
  // cache. The paragraph level reads the text from memory once, front to
  // back, but stops at every line to split it, and the processor's own
  // prefetching does not run far enough ahead across those stops (nor across
  // page boundaries) to keep a wide text streaming.
  void Prefetch(std::size_t pos) {
    constexpr std::size_t kLine = 64 / sizeof(T);
    const std::size_t until =
        std::min(text_.size(), pos + kPrefetchBytes / sizeof(T));
    if (prefetched_ < pos) prefetched_ = pos;
    for (; prefetched_ < until; prefetched_ += kLine) {
      __builtin_prefetch(text_.data() + prefetched_);
    }
  }

  // Whether [pos, end) starts with `s` (ASCII).
  bool StartsWith(std::size_t pos, std::size_t end, std::string_view s) const {
    if (end - pos < s.size()) return false;
    for (std::size_t k = 0; k < s.size(); ++k) {
      if (text_[pos + k] != static_cast<unsigned char>(s[k])) return false;
    }
    return true;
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
  static constexpr std::size_t kPrefetchBytes = 16384;

  std::span<const T> text_;
  const Kernels<T>& kernels_;
  bool saw_surrogate_ = false;
  std::size_t prefetched_ = 0;  // the text before this has been asked for
};

// One split of one text: the recursive boundary split into raw chunks, which
// tile the text except where character windows overlap. Each raw chunk gets
// its overlap as soon as it is found and goes straight to the sink.
//
// A piece is measured by the same scan that finds its end, so each level
// passes over the text it splits once. The paragraph level stops at every
// line feed anyway, to see whether a second one follows, so it notes the
// lines it passes with their sizes; the line level, which cuts a paragraph
// that is too long at exactly those line feeds, takes its pieces from that
// note instead of scanning the paragraph again.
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
    if (n <= chunk_size_) {
      ScanTotals whole;
      text_.Scan(0, n, &whole);
      if (n + whole.extra <= chunk_size_) {
        Emit(0, n, whole.high_bits);
        return !stopped_;
      }
    }
    Split(0, n, 0);
    return !stopped_;
  }

 private:
  // A piece of a level: it ends at `end`, holds `bytes` bytes of UTF-8, and
  // `high_bits` is the OR of its code points above bit 6.
  struct Piece {
    std::size_t end;
    std::uint64_t bytes;
    std::uint32_t high_bits;
  };

  // At most this many lines of one paragraph are noted; the line level scans
  // a paragraph with more again. Bounds the note's memory on a text of many
  // short lines and no paragraph break.
  static constexpr std::size_t kMaxNotedLines = 4096;

  // Splits [begin, end), which is longer than chunk_size_ bytes, with the
  // separators from `level` on.
  void Split(std::size_t begin, std::size_t end, std::size_t level) {
    const std::string_view sep = kSeparators[level];
    if (sep.empty()) {
      SplitCharacters(begin, end);
      return;
    }
    // The line level is reached only from the paragraph level, for the
    // paragraph it has just noted.
    const bool noted = level == 1 && lines_complete_;
    std::size_t next_line = 0;
    // The current chunk is [cur_begin, cur_end) of cur_bytes bytes: pieces
    // are contiguous, so merging a piece only moves cur_end.
    std::size_t cur_begin = begin;
    std::size_t cur_end = begin;
    std::uint64_t cur_bytes = 0;
    std::uint32_t cur_bits = 0;
    std::size_t pos = begin;
    while (pos < end && !stopped_) {
      const Piece piece = level == 0 ? NextParagraph(pos, end)
                          : noted    ? lines_[next_line++]
                                     : NextPiece(sep, pos, end);
      if (piece.bytes > chunk_size_) {
        if (cur_end > cur_begin) Emit(cur_begin, cur_end, cur_bits);
        Split(pos, piece.end, level + 1);
        cur_begin = cur_end = piece.end;
        cur_bytes = 0;
        cur_bits = 0;
      } else if (piece.bytes > chunk_size_ - cur_bytes) {
        Emit(cur_begin, cur_end, cur_bits);
        cur_begin = pos;
        cur_end = piece.end;
        cur_bytes = piece.bytes;
        cur_bits = piece.high_bits;
      } else {
        cur_end = piece.end;
        cur_bytes += piece.bytes;
        cur_bits |= piece.high_bits;
      }
      pos = piece.end;
    }
    if (cur_end > cur_begin) Emit(cur_begin, cur_end, cur_bits);
  }

  // The piece of [pos, end) that ends just after the next `sep`, which it
  // keeps, or at `end` when no `sep` follows.
  Piece NextPiece(std::string_view sep, std::size_t pos, std::size_t end) {
    ScanTotals totals;
    std::size_t piece_end = end;
    for (std::size_t at = pos;; ++at) {
      at = text_.ScanTo(sep[0], at, end, &totals);
      if (at == end) break;
      if (text_.StartsWith(at + 1, end, sep.substr(1))) {
        piece_end = at + sep.size();
        break;
      }
      // Not a separator after all. Its first unit is ASCII, so stepping
      // over it adds nothing to the totals.
    }
    // Separators are ASCII: one byte per unit.
    return Piece{piece_end, piece_end - pos + totals.extra, totals.high_bits};
  }

  // The paragraph piece that starts at `pos` (it ends after "\n\n", or at
  // `end`), noting its lines in lines_ for the line level.
  Piece NextParagraph(std::size_t pos, std::size_t end) {
    lines_.clear();
    lines_complete_ = true;
    Piece paragraph{pos, 0, 0};
    const auto add_line = [&](const Piece& line) {
      if (lines_.size() == kMaxNotedLines) lines_complete_ = false;
      if (lines_complete_) lines_.push_back(line);
      paragraph.end = line.end;
      paragraph.bytes += line.bytes;
      paragraph.high_bits |= line.high_bits;
    };
    std::size_t line_begin = pos;
    while (line_begin < end) {
      ScanTotals totals;
      text_.Prefetch(line_begin);
      const std::size_t at = text_.ScanTo('\n', line_begin, end, &totals);
      const std::size_t line_end = at == end ? end : at + 1;
      add_line(Piece{line_end, line_end - line_begin + totals.extra,
                     totals.high_bits});
      if (text_.StartsWith(line_end, end, "\n")) {
        // A paragraph break; its second line feed is a line of its own.
        add_line(Piece{line_end + 1, 1, 0});
        break;
      }
      line_begin = line_end;
    }
    return paragraph;
  }

  // Windows of `chunk_size_` characters, advancing by chunk_size_ -
  // chunk_overlap_ characters, until a window reaches the end. Both window
  // ends move forward only, so the cost is linear in the text.
  void SplitCharacters(std::size_t begin, std::size_t end) {
    const std::uint64_t step = chunk_size_ - chunk_overlap_;
    std::size_t start = begin;
    std::size_t stop = text_.Advance(begin, chunk_size_, end);
    for (;;) {
      Emit(start, stop, text_.HighBits(start, stop));
      if (stop == end || stopped_) break;
      start = text_.Advance(start, step, end);
      stop = text_.Advance(stop, step, end);
    }
  }

  // Hands the raw chunk [begin, end), whose code points above bit 6 OR to
  // `high_bits`, to the sink with its overlap: the overlap is applied once,
  // to the final list.
  void Emit(std::size_t begin, std::size_t end, std::uint32_t high_bits) {
    if (stopped_) return;
    const std::uint32_t raw_bits = high_bits;
    std::size_t from = begin;
    if (emitted_ && chunk_overlap_ > 0) {
      // A raw chunk either starts where the one before it ends, so that
      // prefix and chunk form one contiguous range, or is a later window of
      // a character split, which starts exactly `chunk_overlap_` characters
      // before the end of the window before it and so stays as it is.
      assert(previous_.end >= begin);
      from = std::min(
          begin, text_.StepBack(previous_.begin, previous_.end, chunk_overlap_));
      // The prefix is part of the raw chunk before, so it is ASCII if that
      // one is.
      if (from < begin && previous_bits_ != 0) {
        high_bits |= text_.HighBits(from, begin);
      }
    }
    previous_ = {begin, end};
    previous_bits_ = raw_bits;
    emitted_ = true;
    if (!sink_.Take(ChunkSpan{from, end - from}, high_bits)) stopped_ = true;
  }

  Text& text_;
  std::uint64_t chunk_size_;
  std::uint64_t chunk_overlap_;
  ChunkSink& sink_;
  std::vector<Piece> lines_;    // the lines of the last paragraph found
  bool lines_complete_ = true;  // whether lines_ holds all of them
  RawChunk previous_{0, 0};     // the last raw chunk, before its overlap
  std::uint32_t previous_bits_ = 0;  // and the high bits of its code points
  bool emitted_ = false;
  bool stopped_ = false;
};

// Collects the chunks into a list.
class SpanList final : public ChunkSink {
 public:
  explicit SpanList(std::size_t expected) { spans_.reserve(expected); }
  bool Take(const ChunkSpan& chunk, std::uint32_t) override {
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
