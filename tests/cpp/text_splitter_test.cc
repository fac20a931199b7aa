#include "src/text_splitter.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using ::testing::ElementsAreArray;

std::vector<std::string> Split(std::uint64_t size, std::uint64_t overlap,
                               std::string_view text) {
  auto chunks = RecursiveCharacterTextSplitter(size, overlap).split_text(text);
  EXPECT_TRUE(chunks.ok()) << chunks.error().text();
  return chunks.ok() ? *chunks : std::vector<std::string>{};
}

std::string Join(const std::vector<std::string>& chunks) {
  std::string joined;
  for (const auto& c : chunks) joined += c;
  return joined;
}

TEST(TextSplitterTest, EmptyTextGivesNoChunksWhateverTheSettings) {
  for (auto [size, overlap] : {std::pair<std::uint64_t, std::uint64_t>{0, 0},
                               {5, 5}, {3, 7}, {10, 2}}) {
    auto chunks = RecursiveCharacterTextSplitter(size, overlap).split_text("");
    ASSERT_TRUE(chunks.ok()) << size << "/" << overlap;
    EXPECT_TRUE(chunks->empty());
  }
}

TEST(TextSplitterTest, InvalidSettingsFailOnNonEmptyText) {
  const std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const struct {
    std::uint64_t size, overlap;
    const char* text;
  } cases[] = {
      {0, 0, "Invalid parameter 'chunk_size': must be greater than 0"},
      {0, 3, "Invalid parameter 'chunk_size': must be greater than 0"},
      {5, 5, "Invalid parameter 'chunk_overlap': must be less than chunk_size"},
      {5, 9, "Invalid parameter 'chunk_overlap': must be less than chunk_size"},
      {kMax, kMax,
       "Invalid parameter 'chunk_overlap': must be less than chunk_size"},
  };
  for (const auto& c : cases) {
    auto chunks = RecursiveCharacterTextSplitter(c.size, c.overlap).split_text("x");
    ASSERT_FALSE(chunks.ok()) << c.size << "/" << c.overlap;
    EXPECT_EQ(chunks.error().kind(), StoreError::Kind::kInvalidParameter);
    EXPECT_EQ(chunks.error().text(), c.text);
  }
}

TEST(TextSplitterTest, ChunksOfKnownTexts) {
  const std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const struct {
    std::uint64_t size, overlap;
    std::string text;
    std::vector<std::string> chunks;
  } cases[] = {
      // Short enough: the text alone, whatever the overlap.
      {14, 13, "aaaa bbbb cccc", {"aaaa bbbb cccc"}},
      {kMax, kMax - 1, "aaaa bbbb cccc", {"aaaa bbbb cccc"}},
      // Cut at a space, which stays with the first chunk.
      {10, 0, "aaaa bbbb cccc", {"aaaa bbbb ", "cccc"}},
      // The overlap is taken once, from the chunk before, wherever the cut
      // was made.
      {10, 2, "aaaa bbbb cccc", {"aaaa bbbb ", "b cccc"}},
      // No separator: windows of characters, which share the overlap already.
      {4, 0, "abcdefghij", {"abcd", "efgh", "ij"}},
      {4, 1, "abcdefghij", {"abcd", "defg", "ghij"}},
      // The first window of a character split is prefixed like any chunk,
      // the later ones are not; a chunk after the windows is prefixed again.
      {4, 1, "xy abcdefghij", {"xy ", " abcd", "defg", "ghij"}},
      {4, 1, "abcdefghij xy", {"abcd", "defg", "ghij", "j ", " xy"}},
      // A long paragraph is cut further; its neighbours only at paragraph
      // breaks. Separators are kept, whitespace-only chunks too.
      {6, 0, "ab\n\ncdef ghij\n\nkl", {"ab\n\n", "cdef ", "ghij\n", "\n", "kl"}},
      {6, 2, "ab\n\ncdef ghij\n\nkl",
       {"ab\n\n", "\n\ncdef ", "f ghij\n", "j\n\n", "\nkl"}},
      // Sentence ends, in the order full stop, exclamation, question.
      {12, 0, "One two. Three! Four? Five", {"One two. ", "Three! ", "Four? Five"}},
      {7, 0, "Is it? Yes", {"Is it? ", "Yes"}},
      // Bytes for the boundary split, characters for windows and overlap:
      // "é " is three bytes, so two do not fit in four bytes; windows hold
      // four characters (eight bytes).
      {4, 0, "é é é é", {"é ", "é ", "é ", "é"}},
      {4, 1, "é é é é", {"é ", " é ", " é ", " é"}},
      {4, 0, "ééééé", {"éééé", "é"}},
      {4, 2, "ééééé", {"éééé", "ééé"}},
      {3, 1, "日本語のテキスト", {"日本語", "語のテ", "テキス", "スト"}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(Split(c.size, c.overlap, c.text), ElementsAreArray(c.chunks))
        << "size " << c.size << " overlap " << c.overlap << " text '" << c.text
        << "'";
  }
}

TEST(TextSplitterTest, OneLongWordAndOnlySeparators) {
  // One word of 10,000 characters: windows of 500 advancing by 450.
  const std::string word(10000, 'w');
  auto words = Split(500, 50, word);
  ASSERT_EQ(words.size(), 23u);  // starts 0, 450, ..., 9900
  for (std::size_t i = 0; i + 1 < words.size(); ++i) EXPECT_EQ(words[i].size(), 500u);
  EXPECT_EQ(words.back().size(), 10000u - 22 * 450);

  for (const std::string unit : {" ", "\n", "\n\n", ". "}) {
    std::string text;
    for (int i = 0; i < 1000; ++i) text += unit;
    auto chunks = Split(100, 0, text);
    EXPECT_EQ(Join(chunks), text) << "unit '" << unit << "'";
    for (const auto& c : chunks) {
      EXPECT_LE(c.size(), 100u);
      EXPECT_EQ(c.size() % unit.size(), 0u) << "a separator was cut";
    }
  }
}

// A literal, string-copying transcription of the algorithm, with the overlap
// applied once at the end, for comparison with the range-based splitter.
class ReferenceSplitter {
 public:
  ReferenceSplitter(std::size_t size, std::size_t overlap)
      : size_(size), overlap_(overlap) {}

  std::vector<std::string> Split(const std::string& text) {
    raw_.clear();
    Recurse(text, 0);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < raw_.size(); ++i) {
      if (i == 0 || overlap_ == 0 || raw_[i].second) {
        out.push_back(raw_[i].first);
      } else {
        auto prev = Chars(raw_[i - 1].first);
        std::size_t from = prev.size() > overlap_ ? prev.size() - overlap_ : 0;
        std::string prefix;
        for (std::size_t k = from; k < prev.size(); ++k) prefix += prev[k];
        out.push_back(prefix + raw_[i].first);
      }
    }
    return out;
  }

 private:
  // Valid UTF-8 only: a character starts at every non-continuation byte.
  static std::vector<std::string> Chars(const std::string& s) {
    std::vector<std::string> chars;
    for (unsigned char c : s) {
      if ((c & 0xC0) != 0x80 || chars.empty()) chars.emplace_back();
      chars.back() += static_cast<char>(c);
    }
    return chars;
  }

  void Recurse(const std::string& text, std::size_t level) {
    static const std::vector<std::string> kSeps = {"\n\n", "\n", ". ", "! ",
                                                   "? ",   " ",  ""};
    if (text.size() <= size_) {
      raw_.push_back({text, false});
      return;
    }
    const std::string& sep = kSeps[level];
    if (sep.empty()) {
      auto chars = Chars(text);
      for (std::size_t start = 0;; start += size_ - overlap_) {
        std::size_t stop = std::min(start + size_, chars.size());
        std::string window;
        for (std::size_t k = start; k < stop; ++k) window += chars[k];
        raw_.push_back({window, start != 0});
        if (stop == chars.size()) break;
      }
      return;
    }
    std::vector<std::string> pieces;
    std::size_t pos = 0;
    for (std::size_t hit; (hit = text.find(sep, pos)) != std::string::npos;
         pos = hit + sep.size()) {
      pieces.push_back(text.substr(pos, hit - pos) + sep);
    }
    pieces.push_back(text.substr(pos));
    std::string current;
    for (const auto& piece : pieces) {
      if (piece.size() > size_) {
        if (!current.empty()) raw_.push_back({current, false});
        current.clear();
        Recurse(piece, level + 1);
      } else if (current.size() + piece.size() > size_) {
        raw_.push_back({current, false});
        current = piece;
      } else {
        current += piece;
      }
    }
    if (!current.empty()) raw_.push_back({current, false});
  }

  std::size_t size_, overlap_;
  std::vector<std::pair<std::string, bool>> raw_;
};

TEST(TextSplitterTest, MatchesReferenceAndChunksArePiecesOfTheText) {
  // Short random texts over an alphabet rich in separators and multi-byte
  // characters, with small sizes so that every level is reached.
  const std::vector<std::string> alphabet = {
      "a", "b", "c", " ", " ", "\n", "\n\n", ".", "!", "?", "é", "€", "😀"};
  std::mt19937 rng(1234);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int len = std::uniform_int_distribution<int>(1, 80)(rng);
    for (int i = 0; i < len; ++i) {
      text += alphabet[std::uniform_int_distribution<std::size_t>(
          0, alphabet.size() - 1)(rng)];
    }
    const std::size_t size = std::uniform_int_distribution<std::size_t>(1, 24)(rng);
    const std::size_t overlap =
        round % 3 == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, size - 1)(rng);
    SCOPED_TRACE("size " + std::to_string(size) + " overlap " +
                 std::to_string(overlap) + " text '" + text + "'");

    RecursiveCharacterTextSplitter splitter(size, overlap);
    auto spans = splitter.SplitSpans(text);
    auto chunks = splitter.split_text(text);
    ASSERT_TRUE(spans.ok() && chunks.ok());
    EXPECT_EQ(*chunks, ReferenceSplitter(size, overlap).Split(text));

    ASSERT_EQ(spans->size(), chunks->size());
    std::size_t previous_offset = 0;
    for (std::size_t i = 0; i < spans->size(); ++i) {
      const ChunkSpan& s = (*spans)[i];
      ASSERT_LE(s.offset + s.size, text.size());
      EXPECT_EQ(text.substr(s.offset, s.size), (*chunks)[i]);
      EXPECT_GT(s.size, 0u);
      EXPECT_GE(s.offset, previous_offset);
      previous_offset = s.offset;
    }
    EXPECT_EQ(spans->back().offset + spans->back().size, text.size());
    if (overlap == 0) {
      EXPECT_EQ(Join(*chunks), text);
    }
  }
}

// Code points of `text` in the element type of one storage form.
template <class T>
std::vector<T> Units(const std::u32string& text) {
  return std::vector<T>(text.begin(), text.end());
}

std::string Utf8(const std::u32string& text) {
  std::string out;
  for (char32_t c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The chunks of the UTF-8 split, as code point ranges.
std::vector<ChunkSpan> Utf8SpansInCodePoints(const RecursiveCharacterTextSplitter& s,
                                             const std::u32string& text) {
  const std::string utf8 = Utf8(text);
  std::vector<std::size_t> code_point_at(utf8.size() + 1, 0);
  std::size_t count = 0;
  for (std::size_t i = 0; i <= utf8.size(); ++i) {
    if (i < utf8.size() && (utf8[i] & 0xC0) == 0x80) continue;
    code_point_at[i] = count++;
  }
  auto spans = s.SplitSpans(utf8);
  EXPECT_TRUE(spans.ok());
  std::vector<ChunkSpan> out;
  for (const ChunkSpan& b : *spans) {
    const std::size_t first = code_point_at[b.offset];
    out.push_back({first, code_point_at[b.offset + b.size] - first});
  }
  return out;
}

// Records what a split hands to its sink.
class RecordingSink final : public ChunkSink {
 public:
  bool Take(const ChunkSpan& chunk, std::uint32_t high_bits) override {
    spans.push_back(chunk);
    bits.push_back(high_bits);
    return true;
  }
  std::vector<ChunkSpan> spans;
  std::vector<std::uint32_t> bits;
};

// Splits `text` as units of T, both into a list and into a sink, and checks
// the chunks against `expected` and the bits handed to the sink against the
// chunks' code points.
template <class T>
void ExpectSameAsUtf8(const RecursiveCharacterTextSplitter& s,
                      const std::u32string& text,
                      const std::vector<ChunkSpan>& expected) {
  const std::vector<T> units = Units<T>(text);
  bool surrogate = true;
  auto spans = s.SplitCodePoints(std::span<const T>(units), &surrogate);
  ASSERT_TRUE(spans.ok());
  EXPECT_EQ(*spans, expected) << sizeof(T) << "-byte units";
  EXPECT_FALSE(surrogate);

  RecordingSink sink;
  auto whole = s.SplitCodePoints(std::span<const T>(units), sink);
  ASSERT_TRUE(whole.ok() && *whole);
  EXPECT_EQ(sink.spans, expected) << sizeof(T) << "-byte units, sink";
  for (std::size_t i = 0; i < sink.spans.size() && i < expected.size(); ++i) {
    std::uint32_t bits = 0;
    for (std::size_t k = 0; k < expected[i].size; ++k) {
      bits |= units[expected[i].offset + k];
    }
    ASSERT_EQ(sink.bits[i], bits & ~0x7Fu) << sizeof(T) << "-byte units, chunk " << i;
  }
}

TEST(TextSplitterTest, CodePointSplitMatchesUtf8SplitInEveryStorageForm) {
  // Latin-1, two-byte and four-byte characters among separators; some rounds
  // are long with a large chunk_size so that measuring runs over many
  // vector steps.
  const std::u32string alphabet = U"abc  \n..!?\u00e9\u00ff\u20ac\u65e5\U0001F600";
  std::mt19937 rng(99);
  for (int round = 0; round < 3000; ++round) {
    const bool long_text = round % 50 == 0;
    const int len = std::uniform_int_distribution<int>(
        1, long_text ? 30000 : 80)(rng);
    // Narrow the alphabet at times so that all three forms apply.
    const std::size_t letters =
        std::array<std::size_t, 3>{11, 13, alphabet.size()}[round % 3];
    std::u32string text;
    for (int i = 0; i < len; ++i) {
      const char32_t c =
          alphabet[std::uniform_int_distribution<std::size_t>(0, letters - 1)(rng)];
      // Long texts have few separators, so that pieces are long, and are
      // mostly ASCII like prose, with runs that the vector loops pass over.
      const bool drop = long_text && (c == ' ' || c == '\n' || c > 0x7F) && rng() % 64;
      text += drop ? U'x' : c;
    }
    const std::size_t size = std::uniform_int_distribution<std::size_t>(
        1, long_text ? 12000 : 24)(rng);
    const std::size_t overlap =
        round % 4 == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, size - 1)(rng);
    SCOPED_TRACE("round " + std::to_string(round) + " size " +
                 std::to_string(size) + " overlap " + std::to_string(overlap));

    RecursiveCharacterTextSplitter splitter(size, overlap);
    const std::vector<ChunkSpan> expected = Utf8SpansInCodePoints(splitter, text);
    const char32_t max = *std::max_element(text.begin(), text.end());
    if (max < 0x100) ExpectSameAsUtf8<std::uint8_t>(splitter, text, expected);
    if (max < 0x10000) ExpectSameAsUtf8<std::uint16_t>(splitter, text, expected);
    ExpectSameAsUtf8<std::uint32_t>(splitter, text, expected);
  }
}

TEST(TextSplitterTest, ParagraphOfThousandsOfLinesSplitsLikeTheReference) {
  // Paragraphs of up to 9000 short lines, more than the line level takes
  // from the paragraph level's note, so that it also scans for them itself.
  const std::u32string letters = U"ab c.\u00e9\u20ac\U0001F600";
  std::mt19937 rng(7);
  for (int lines : {10, 4095, 4096, 4097, 9000}) {
    std::u32string text;
    for (int l = 0; l < lines; ++l) {
      const int len = std::uniform_int_distribution<int>(1, 12)(rng);
      for (int i = 0; i < len; ++i) text += letters[rng() % letters.size()];
      text += l % 5000 == 4999 ? U"\n\n" : U"\n";
    }
    for (auto [size, overlap] : {std::pair<std::size_t, std::size_t>{40, 0}, {97, 13}}) {
      SCOPED_TRACE("lines " + std::to_string(lines) + " size " + std::to_string(size));
      RecursiveCharacterTextSplitter splitter(size, overlap);
      auto chunks = splitter.split_text(Utf8(text));
      ASSERT_TRUE(chunks.ok());
      EXPECT_EQ(*chunks, ReferenceSplitter(size, overlap).Split(Utf8(text)));
      ExpectSameAsUtf8<std::uint32_t>(splitter, text,
                                      Utf8SpansInCodePoints(splitter, text));
    }
  }
}

TEST(TextSplitterTest, CodePointSplitMeasuresExactlyAcrossVectorSteps) {
  // One non-ASCII character at any place of an ASCII run, then a paragraph
  // break and one more letter, with chunk_size the UTF-8 length of the first
  // paragraph: the paragraphs form two chunks only if it is measured to the
  // byte. The runs are long enough for every vector loop and its tail.
  for (char32_t c : {U'\u00e9', U'\u00ff', U'\u0100', U'\u07ff', U'\u0800',
                     U'\u20ac', U'\uffff', U'\U00010000', U'\U0001f600'}) {
    for (std::size_t len : {1u, 15u, 16u, 33u, 64u, 127u, 128u, 129u, 300u, 5000u}) {
      for (std::size_t at = 0; at < len; at += 1 + len / 5) {
        std::u32string text(len, U'a');
        text[at] = c;
        text += U"\n\nb";
        const std::size_t size = Utf8(text).size() - 1;
        RecursiveCharacterTextSplitter splitter(size, 0);
        SCOPED_TRACE("char " + std::to_string(c) + " len " + std::to_string(len) +
                     " at " + std::to_string(at));
        const std::vector<ChunkSpan> expected = {{0, len + 2}, {len + 2, 1}};
        ASSERT_EQ(Utf8SpansInCodePoints(splitter, text), expected);
        if (c < 0x100) ExpectSameAsUtf8<std::uint8_t>(splitter, text, expected);
        if (c < 0x10000) ExpectSameAsUtf8<std::uint16_t>(splitter, text, expected);
        ExpectSameAsUtf8<std::uint32_t>(splitter, text, expected);
      }
    }
  }
}

TEST(TextSplitterTest, CodePointSplitMeasuresLongRunsOfNonAscii) {
  // Paragraphs made only of one non-ASCII character, long enough for the
  // narrow per-lane byte counters to be emptied several times (1-byte units
  // hold at most 255, 2-byte ones 65535), measured to the byte as above.
  for (auto [c, len] : {std::pair<char32_t, std::size_t>{U'\u00e9', 70000},
                        {U'\u00ff', 70000},
                        {U'\u07ff', 300000},
                        {U'\u20ac', 600000},
                        {U'\U0001f600', 300000}}) {
    std::u32string text(len, c);
    text += U"\n\nb";
    const std::size_t size = Utf8(text).size() - 1;
    SCOPED_TRACE("char " + std::to_string(c));
    const std::vector<ChunkSpan> expected = {{0, len + 2}, {len + 2, 1}};
    for (std::size_t cut : {size, size - 1}) {
      // One byte less and the first paragraph no longer fits.
      RecursiveCharacterTextSplitter splitter(cut, 0);
      const auto want = Utf8SpansInCodePoints(splitter, text);
      ASSERT_EQ(want == expected, cut == size);
      if (c < 0x100) ExpectSameAsUtf8<std::uint8_t>(splitter, text, want);
      if (c < 0x10000) ExpectSameAsUtf8<std::uint16_t>(splitter, text, want);
      ExpectSameAsUtf8<std::uint32_t>(splitter, text, want);
    }
  }
}

TEST(TextSplitterTest, CodePointSplitReportsSurrogatesWhereverTheyAre) {
  // A surrogate in a measured piece, in a long word cut into windows, at
  // either end, and in a vector step or its scalar tail.
  for (std::size_t len : {1u, 7u, 40u, 5000u}) {
    for (std::size_t size : {3u, 50u, 600u, 100000u}) {
      for (std::size_t at = 0; at < len; at += std::max<std::size_t>(1, len / 7)) {
        std::u16string text16(len, u'w');
        for (std::size_t i = 13; i < len; i += 29) text16[i] = u' ';
        const char16_t surrogate = at % 2 ? 0xD800 : 0xDFFF;
        text16[at] = surrogate;
        const std::vector<std::uint16_t> u16(text16.begin(), text16.end());
        const std::vector<std::uint32_t> u32(text16.begin(), text16.end());
        RecursiveCharacterTextSplitter splitter(size, size / 3);
        bool seen16 = false, seen32 = false;
        ASSERT_TRUE(splitter.SplitCodePoints(std::span<const std::uint16_t>(u16), &seen16).ok());
        ASSERT_TRUE(splitter.SplitCodePoints(std::span<const std::uint32_t>(u32), &seen32).ok());
        EXPECT_TRUE(seen16 && seen32) << len << " " << size << " " << at;
      }
      // Code points just outside the surrogate range are not surrogates.
      const std::vector<std::uint32_t> near = {0xD7FF, 0xE000, 0x1D800, ' ', 0xDFFF + 1};
      bool seen = true;
      ASSERT_TRUE(RecursiveCharacterTextSplitter(size, 0)
                      .SplitCodePoints(std::span<const std::uint32_t>(near), &seen)
                      .ok());
      EXPECT_FALSE(seen);
    }
  }
}

TEST(TextSplitterTest, CodePointSplitChecksSettingsLikeTheUtf8Split) {
  const std::vector<std::uint32_t> empty, text = {'x'};
  RecursiveCharacterTextSplitter bad(0, 0);
  EXPECT_TRUE(bad.SplitCodePoints(std::span<const std::uint32_t>(empty))->empty());
  auto error = bad.SplitCodePoints(std::span<const std::uint32_t>(text));
  ASSERT_FALSE(error.ok());
  EXPECT_EQ(error.error().text(), "Invalid parameter 'chunk_size': must be greater than 0");
}

TEST(TextSplitterTest, IllFormedUtf8CountsEachBadByteAsOneCharacter) {
  // Stray continuation bytes, a truncated sequence, an overlong encoding, an
  // encoded surrogate and a byte that never occurs in UTF-8, around valid text.
  const std::string text =
      "\x80\x80 ab\xE2\x82 \xC0\xAF\xED\xA0\x80\xFF\xE2\x82\xAC\xF0\x9F\x98";
  for (std::uint64_t size = 1; size <= text.size() + 1; ++size) {
    for (std::uint64_t overlap = 0; overlap < size; ++overlap) {
      RecursiveCharacterTextSplitter splitter(size, overlap);
      auto spans = splitter.SplitSpans(text);
      ASSERT_TRUE(spans.ok());
      std::string joined;
      for (const ChunkSpan& s : *spans) {
        ASSERT_LE(s.offset + s.size, text.size());
        if (overlap == 0) joined += text.substr(s.offset, s.size);
      }
      if (overlap == 0) {
        EXPECT_EQ(joined, text) << size;
      }
    }
  }
  // Windows of two characters over bad bytes and a whole euro sign.
  EXPECT_THAT(Split(2, 1, "\xFF\x80\xE2\x82\xAC\xC3"),
              ElementsAreArray<std::string>(
                  {"\xFF\x80", "\x80\xE2\x82\xAC", "\xE2\x82\xAC\xC3"}));
}

}  // namespace
}  // namespace tarnwell
