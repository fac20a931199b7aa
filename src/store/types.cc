/*
 * Out-of-line parts of the value types: factories that normalize floats and objects, the Unix
 * clock, and the mapping both ways between Distance and its manifest name. That mapping works only
 * because the name table lists the metrics in enumerator order.
 */
#include "src/store/types.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>

namespace tarnwell {

MetadataValue MetadataValue::Float(double v) {
  if (!std::isfinite(v)) return Null();
  return MetadataValue(V(std::in_place_index<4>, v));
}

// Example: [("b",1), ("a",2), ("b",3)] sorts stably to a, b(1), b(3), and the merge loop then
// overwrites b(1) with 3, giving [("a",2), ("b",3)].
MetadataValue MetadataValue::Object(MetadataObject o) {
  // Stable sort keeps duplicates in input order; keep the last of each run.
  std::stable_sort(o.begin(), o.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  MetadataObject out;
  out.reserve(o.size());
  for (auto& entry : o) {
    if (!out.empty() && out.back().first == entry.first) {
      out.back().second = std::move(entry.second);
    } else {
      out.push_back(std::move(entry));
    }
  }
  return MetadataValue(V(std::in_place_index<7>, std::move(out)));
}

std::int64_t UnixNow() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

namespace {
constexpr std::array<std::string_view, 9> kDistanceNames = {
    "Cosine",   "Euclidean", "DotProduct", "Manhattan", "Hamming",
    "Jaccard",  "Chebyshev", "Canberra",   "BrayCurtis"};
}  // namespace

std::string_view DistanceName(Distance d) {
  return kDistanceNames[static_cast<std::size_t>(d)];
}

// Exact, case-sensitive match over the table, so "cosine" gives nullopt.
std::optional<Distance> DistanceFromName(std::string_view name) {
  for (std::size_t i = 0; i < kDistanceNames.size(); ++i) {
    if (kDistanceNames[i] == name) return static_cast<Distance>(i);
  }
  return std::nullopt;
}

}  // namespace tarnwell
