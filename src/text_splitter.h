// Cuts long texts into overlapping chunks on natural boundaries.
//
// The splitter prefers to cut at paragraph breaks ("\n\n"), then line breaks,
// then sentence ends (". ", "! ", "? "), then spaces, and only as a last resort
// between arbitrary characters. Separators stay with the chunk they end; no
// chunk is trimmed. Sizes of the boundary-based split are measured in bytes of
// UTF-8; the last-resort split between characters and the overlap count
// characters (Unicode scalar values).
//
// Every chunk is one contiguous piece of the input. Consecutive chunks share
// text: each chunk after the first starts with the last `chunk_overlap`
// characters of the chunk before it, except that the windows of one
// character-level split already share exactly `chunk_overlap` characters and
// are not extended again.
//
// The input should be UTF-8. Ill-formed bytes never fail or crash the split:
// each byte of an ill-formed sequence counts as one character of its own.

#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/store/error.h"

namespace tarnwell {

// One chunk as a byte range of the text it was cut from.
struct ChunkSpan {
  std::size_t offset = 0;  // first byte of the chunk
  std::size_t size = 0;    // length in bytes

  friend bool operator==(const ChunkSpan&, const ChunkSpan&) = default;
};

// Receives the chunks of a split one at a time, in text order.
class ChunkSink {
 public:
  // Takes one chunk. In a split of code points, `high_bits` is the bitwise OR
  // of the chunk's code points with bits 0 to 6 cleared: 0 for an ASCII
  // chunk, and otherwise its highest set bit is that of the largest code
  // point. In a split of UTF-8 it is 0. Returning false stops the split at
  // once: no further chunk is offered.
  virtual bool Take(const ChunkSpan& chunk, std::uint32_t high_bits) = 0;

 protected:
  ~ChunkSink() = default;
};

// A pure function of its two settings: it holds no other state, so one object
// may be used from any number of threads at once.
class RecursiveCharacterTextSplitter {
 public:
  // Stores both settings unchanged; they are checked only when a non-empty
  // text is split.
  RecursiveCharacterTextSplitter(std::uint64_t chunk_size,
                                 std::uint64_t chunk_overlap)
      : chunk_size_(chunk_size), chunk_overlap_(chunk_overlap) {}

  std::uint64_t chunk_size() const { return chunk_size_; }
  std::uint64_t chunk_overlap() const { return chunk_overlap_; }

  // Returns the chunks of `text` in text order. An empty text gives an empty
  // list whatever the settings. Otherwise fails with InvalidParameter when
  // `chunk_size` is 0 or `chunk_overlap` is not below `chunk_size`.
  StoreResult<std::vector<std::string>> split_text(std::string_view text) const;

  // The same chunks as split_text, as byte ranges of `text` (which the caller
  // keeps alive to read them). Avoids copying the chunks.
  StoreResult<std::vector<ChunkSpan>> SplitSpans(std::string_view text) const;

  // The same split for a text held as code points, one per element: Latin-1
  // in bytes, the Basic Multilingual Plane in 16-bit units (no surrogate
  // pairs), or any code point in 32-bit units. These are the storage forms of
  // an interpreter string, so such a string is split without converting it.
  // The boundary split still measures pieces by the length of their UTF-8
  // encoding, so the chunks are exactly those of SplitSpans on the UTF-8 form
  // of the same text; offsets and sizes of the result count elements.
  //
  // UTF-8 cannot hold a surrogate code point (U+D800..U+DFFF). Such a text is
  // still split, each surrogate measured as three bytes; when `has_surrogate`
  // is given it is set, on success, to whether the text holds one.
  StoreResult<std::vector<ChunkSpan>> SplitCodePoints(
      std::span<const std::uint8_t> text, bool* has_surrogate = nullptr) const;
  StoreResult<std::vector<ChunkSpan>> SplitCodePoints(
      std::span<const std::uint16_t> text, bool* has_surrogate = nullptr) const;
  StoreResult<std::vector<ChunkSpan>> SplitCodePoints(
      std::span<const std::uint32_t> text, bool* has_surrogate = nullptr) const;

  // The same, handing each chunk to `sink` as soon as it is known, while the
  // text it comes from is still in the processor's cache. Returns true when
  // the whole text was split, false when the sink stopped the split (then
  // `*has_surrogate` covers only the part of the text looked at). Fails as
  // split_text does, before any chunk is offered.
  StoreResult<bool> SplitCodePoints(std::span<const std::uint8_t> text,
                                    ChunkSink& sink,
                                    bool* has_surrogate = nullptr) const;
  StoreResult<bool> SplitCodePoints(std::span<const std::uint16_t> text,
                                    ChunkSink& sink,
                                    bool* has_surrogate = nullptr) const;
  StoreResult<bool> SplitCodePoints(std::span<const std::uint32_t> text,
                                    ChunkSink& sink,
                                    bool* has_surrogate = nullptr) const;

 private:
  std::uint64_t chunk_size_;
  std::uint64_t chunk_overlap_;
};

}  // namespace tarnwell
