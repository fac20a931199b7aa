// Throughput of the text splitter on real prose (the glosses of wordnet-base
// as sentences, lines and paragraphs, with some non-ASCII sentences) and on a
// text without any separator. Sizes in MB are the benchmark's argument.

#include <benchmark/benchmark.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "src/text_splitter.h"

namespace tarnwell {
namespace {

std::vector<std::string> LoadGlosses() {
  std::vector<std::string> glosses;
  for (const char* name : {"adj", "adv", "noun", "verb"}) {
    std::ifstream in(std::string("/usr/share/wordnet/data.") + name);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("  ", 0) == 0) continue;  // licence header
      const auto bar = line.find(" | ");
      if (bar == std::string::npos) continue;
      std::string gloss = line.substr(bar + 3);
      while (!gloss.empty() && gloss.back() == ' ') gloss.pop_back();
      if (!gloss.empty()) glosses.push_back(std::move(gloss));
    }
  }
  return glosses;
}

// Prose whose non-ASCII sentences include an emoji (a code point above
// U+FFFF), or, with `bmp`, only accented Latin, Greek and Cyrillic.
std::string Prose(std::size_t bytes, bool bmp = false) {
  static const std::vector<std::string> glosses = LoadGlosses();
  static const char* kWide[] = {"Größe und Übermaß sind Wörter.",
                                "日本語の文章も混ざっています。",
                                "Emoji 😀 and € ∑ ≤ → appear too!"};
  static const char* kBmp[] = {"Größe und Übermaß sind Wörter.",
                               "Ελληνικά κείμενα ανάμεσα στις ορισμοί.",
                               "Русский текст посреди английского!"};
  const char** kNonAscii = bmp ? kBmp : kWide;
  std::mt19937 rng(1);
  std::string text;
  text.reserve(bytes + 4096);
  if (glosses.empty()) return std::string(bytes, 'x');  // wordnet-base missing
  while (text.size() < bytes) {
    const int lines = 1 + rng() % 4;
    for (int l = 0; l < lines; ++l) {
      const int sentences = 2 + rng() % 7;
      for (int s = 0; s < sentences; ++s) {
        if (rng() % 20 == 0) {
          text += kNonAscii[rng() % 3];
        } else {
          text += glosses[rng() % glosses.size()];
          text += '.';
        }
        text += s + 1 < sentences ? " " : "";
      }
      text += l + 1 < lines ? "\n" : "\n\n";
    }
  }
  return text;
}

void BM_SplitSpansProse(benchmark::State& state) {
  const std::string text = Prose(state.range(0) * 1000000);
  RecursiveCharacterTextSplitter splitter(500, 50);
  std::size_t chunks = 0;
  for (auto _ : state) {
    auto spans = splitter.SplitSpans(text);
    chunks = spans->size();
    benchmark::DoNotOptimize(spans);
  }
  state.counters["chunks"] = static_cast<double>(chunks);
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_SplitSpansProse)->Arg(5)->Arg(50)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_SplitTextProse(benchmark::State& state) {
  const std::string text = Prose(state.range(0) * 1000000);
  RecursiveCharacterTextSplitter splitter(500, 50);
  for (auto _ : state) {
    auto chunks = splitter.split_text(text);
    benchmark::DoNotOptimize(chunks);
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_SplitTextProse)->Arg(50)->Unit(benchmark::kMillisecond);

// The code points of a UTF-8 text (valid input only), as an interpreter
// string with an emoji in it stores them.
std::vector<std::uint32_t> CodePoints(const std::string& text) {
  std::vector<std::uint32_t> out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = text[i];
    const int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    std::uint32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (text[i + k] & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

// Counts the chunks: the split alone, with nothing built.
class CountingSink final : public ChunkSink {
 public:
  bool Take(const ChunkSpan& chunk, std::uint32_t) override {
    units_ += chunk.size;
    ++chunks_;
    return true;
  }
  std::size_t chunks_ = 0;
  std::size_t units_ = 0;
};

// The split of prose held in units of T, as an interpreter string of that
// storage form holds it.
template <class T>
void BM_SplitCodePointsProse(benchmark::State& state) {
  const std::string utf8 = Prose(state.range(0) * 1000000, sizeof(T) == 2);
  const std::vector<std::uint32_t> code_points = CodePoints(utf8);
  const std::vector<T> text(code_points.begin(), code_points.end());
  RecursiveCharacterTextSplitter splitter(500, 50);
  CountingSink sink;
  for (auto _ : state) {
    sink = CountingSink();
    auto done = splitter.SplitCodePoints(std::span<const T>(text), sink);
    benchmark::DoNotOptimize(done);
  }
  state.counters["chunks"] = static_cast<double>(sink.chunks_);
  state.SetBytesProcessed(state.iterations() * utf8.size());
}
BENCHMARK(BM_SplitCodePointsProse<std::uint32_t>)
    ->Arg(5)->Arg(50)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SplitCodePointsProse<std::uint16_t>)
    ->Arg(5)->Arg(50)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_SplitSpansNoSeparator(benchmark::State& state) {
  std::string text;
  for (char c : Prose(state.range(0) * 1300000)) {
    if (c != ' ' && c != '\n' && c != '.' && c != '!' && c != '?') text += c;
  }
  text.resize(state.range(0) * 1000000);
  RecursiveCharacterTextSplitter splitter(500, 50);
  for (auto _ : state) {
    auto spans = splitter.SplitSpans(text);
    benchmark::DoNotOptimize(spans);
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_SplitSpansNoSeparator)->Arg(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnwell
