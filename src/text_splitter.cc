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

// One split of one text: the recursive boundary split into raw chunks, which
// tile the text except where character windows overlap.
class SplitRun {
 public:
  SplitRun(std::string_view text, std::uint64_t chunk_size,
           std::uint64_t chunk_overlap)
      : bytes_(reinterpret_cast<const unsigned char*>(text.data())),
        text_(text),
        chunk_size_(chunk_size),
        chunk_overlap_(chunk_overlap) {}

  void Split(std::size_t begin, std::size_t end, std::size_t level) {
    if (end - begin <= chunk_size_) {
      raw_.push_back({begin, end});
      return;
    }
    const std::string_view sep = kSeparators[level];
    if (sep.empty()) {
      SplitCharacters(begin, end);
      return;
    }
    // The current chunk is [cur_begin, cur_end): pieces are contiguous, so
    // merging a piece only moves cur_end.
    std::size_t cur_begin = begin;
    std::size_t cur_end = begin;
    std::size_t pos = begin;
    while (pos < end) {
      const std::size_t hit = Find(sep, pos, end);
      // A piece keeps its separator; the last one runs to the end.
      const std::size_t piece_end = hit == end ? end : hit + sep.size();
      const std::size_t piece_len = piece_end - pos;
      if (piece_len > chunk_size_) {
        if (cur_end > cur_begin) raw_.push_back({cur_begin, cur_end});
        Split(pos, piece_end, level + 1);
        cur_begin = cur_end = piece_end;
      } else if ((cur_end - cur_begin) + piece_len > chunk_size_) {
        raw_.push_back({cur_begin, cur_end});
        cur_begin = pos;
        cur_end = piece_end;
      } else {
        cur_end = piece_end;
      }
      pos = piece_end;
    }
    if (cur_end > cur_begin) raw_.push_back({cur_begin, cur_end});
  }

  // Applies the overlap once, to the final list.
  std::vector<ChunkSpan> Finish() const {
    std::vector<ChunkSpan> spans;
    spans.reserve(raw_.size());
    for (std::size_t i = 0; i < raw_.size(); ++i) {
      std::size_t begin = raw_[i].begin;
      if (i > 0 && chunk_overlap_ > 0) {
        // A raw chunk either starts where the one before it ends, so that
        // prefix and chunk form one contiguous range, or is a later window of
        // a character split, which starts exactly `chunk_overlap_` characters
        // before the end of the window before it and so stays as it is.
        assert(raw_[i - 1].end >= begin);
        begin = std::min(
            begin, StepBack(raw_[i - 1].begin, raw_[i - 1].end, chunk_overlap_));
      }
      spans.push_back({begin, raw_[i].end - begin});
    }
    return spans;
  }

 private:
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

  // Windows of `chunk_size_` characters, advancing by chunk_size_ -
  // chunk_overlap_ characters, until a window reaches the end. Both window
  // ends move forward only, so the cost is linear in the text.
  void SplitCharacters(std::size_t begin, std::size_t end) {
    const std::uint64_t step = chunk_size_ - chunk_overlap_;
    std::size_t start = begin;
    std::size_t stop = Advance(begin, chunk_size_, end);
    for (;;) {
      raw_.push_back({start, stop});
      if (stop == end) break;
      start = Advance(start, step, end);
      stop = Advance(stop, step, end);
    }
  }

  const unsigned char* bytes_;
  std::string_view text_;
  std::uint64_t chunk_size_;
  std::uint64_t chunk_overlap_;
  std::vector<RawChunk> raw_;
};

}  // namespace

StoreResult<std::vector<ChunkSpan>> RecursiveCharacterTextSplitter::SplitSpans(
    std::string_view text) const {
  if (text.empty()) return std::vector<ChunkSpan>{};
  if (chunk_size_ == 0) {
    return MakeUnexpected(
        StoreError::InvalidParameter("chunk_size", "must be greater than 0"));
  }
  if (chunk_overlap_ >= chunk_size_) {
    return MakeUnexpected(StoreError::InvalidParameter(
        "chunk_overlap", "must be less than chunk_size"));
  }
  SplitRun run(text, chunk_size_, chunk_overlap_);
  run.Split(0, text.size(), 0);
  return run.Finish();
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
