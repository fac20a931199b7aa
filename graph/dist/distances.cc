/*
 * Builds the error values that distance evaluations return, logs calls to foreign distance
 * functions and misuse of NoDist, and computes the edit distance. Error messages name the distance
 * by the last component of its type name. Levenshtein keeps one dynamic-programming row sized to
 * the shorter sequence.
 */
#include "graph/dist/distances.h"

#include <vector>

#include <fmt/format.h>

#include "graph/log.h"

namespace tarnwell {
namespace dist {

GraphError UnequalLengths(std::string_view type_name, std::size_t a, std::size_t b) {
  return GraphError{fmt::format("{} needs sequences of equal length, got {} and {}",
                                TypeNameTail(type_name), a, b)};
}

GraphError BrokenInvariant(std::string_view type_name, double value) {
  if (std::isnan(value)) {
    return GraphError{fmt::format("{} out of its domain: invalid value NaN", TypeNameTail(type_name))};
  }
  return GraphError{fmt::format("{} out of its domain: invalid value {}",
                                TypeNameTail(type_name), value)};
}

void LogCffiCall(const void* fn, float result) {
  TW_LOG(kTrace, kLogTarget, "DistCFFI dist_function_ptr {} returning {} ", fn, result);
}

}  // namespace dist

float DistLevenshtein::Compute(std::span<const std::uint16_t> a,
                               std::span<const std::uint16_t> b) {
  // L is the longer sequence; on a tie, a.
  const std::span<const std::uint16_t> l = a.size() >= b.size() ? a : b;
  const std::span<const std::uint16_t> s = a.size() >= b.size() ? b : a;
  if (l.empty()) return 0.0f;
  if (s.empty()) return static_cast<float>(l.size());
  // row[j] holds the edit distance between the first i elements of l and the first j of s; it
  // starts with i = 0, so it starts at j insertions.
  std::vector<std::uint64_t> row(s.size() + 1);
  for (std::size_t j = 0; j <= s.size(); ++j) row[j] = j;
  for (std::size_t i = 0; i < l.size(); ++i) {
    const std::uint16_t x = l[i];
    // diag keeps the previous row's value at column j, the substitution cell, before the row is
    // overwritten.
    std::uint64_t diag = row[0];
    row[0] = i + 1;
    for (std::size_t j = 0; j < s.size(); ++j) {
      const std::uint64_t sub = diag + (x != s[j] ? 1 : 0);
      const std::uint64_t left = row[j];
      const std::uint64_t up = row[j + 1];
      // For l = abc and s = ab, the final row[2] is 1, which is one deletion.
      row[j + 1] = std::min({sub, left + 1, up + 1});
      diag = up;
    }
  }
  return static_cast<float>(row[s.size()]);
}

GraphError NoDist::Fail() {
  TW_LOG(kError, dist::kLogTarget, "panic error : cannot call eval on NoDist");
  return GraphError{"cannot call distance with NoDist"};
}

}  // namespace tarnwell
