// Distance functions of the graph, per element type.
//
// A distance is a small immutable value with one operation, `eval(a, b)`,
// returning the dissimilarity of two sequences as an f32: smaller is closer.
// Every sum is accumulated strictly in index order, one term at a time, in
// the stated precision and from the stated starting value, so that any two
// implementations (including the SIMD batch kernels of graph/dist/kernels.h)
// give the same bits for the same input; the graph's choices of neighbours
// follow those exact values.
//
// `eval` fails (an error value) when its inputs lie outside the distance's
// domain: unequal lengths where equal lengths are required, or a broken
// invariant (NaN input to DistL2/DistCosine, a dot product above 1 for
// DistDot, ...). Evaluating NoDist always fails. Nothing here throws or ends
// the process. All distance values are safe to share between threads;
// DistCFFI is as safe as the function it holds.

#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "graph/error.h"

namespace tarnwell {

// Element type of graphs reloaded without their vectors.
struct NoData {};

// The name under which an element type is recorded in a dump.
template <class T>
inline constexpr std::string_view kElementName = "";
template <>
inline constexpr std::string_view kElementName<float> = "f32";
template <>
inline constexpr std::string_view kElementName<std::int32_t> = "i32";
template <>
inline constexpr std::string_view kElementName<std::uint32_t> = "u32";
template <>
inline constexpr std::string_view kElementName<std::uint16_t> = "u16";
template <>
inline constexpr std::string_view kElementName<std::uint8_t> = "u8";
template <>
inline constexpr std::string_view kElementName<NoData> = "layergraph::hnsw::NoData";

template <class T, class... U>
concept OneOf = (std::is_same_v<T, U> || ...);

template <class T>
concept IntElement = OneOf<T, std::int32_t, std::uint32_t, std::uint16_t, std::uint8_t>;
template <class T>
concept NumericElement = OneOf<T, float, std::int32_t, std::uint32_t, std::uint16_t, std::uint8_t>;

namespace dist {

// Log target of the distance records.
inline constexpr std::string_view kLogTarget = "gaugery::dist::distances";

// Tolerances of the invariants.
inline constexpr double kCosineTolerance = -0.00002;
inline constexpr float kHellingerTolerance = -0.000001f;
inline constexpr float kJeffreysEpsilon = 1e-30f;

GraphError UnequalLengths(std::string_view type_name, std::size_t a, std::size_t b);
GraphError BrokenInvariant(std::string_view type_name, double value);

// The sequential loops that define the f32 distances. The batch kernels must
// reproduce them bit for bit.

// f32 sum from -0.0 of (a[i] - b[i])^2.
inline float L2Sum(const float* a, const float* b, std::size_t n) {
  float s = -0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float d = a[i] - b[i];
    s += d * d;
  }
  return s;
}

// f32 sum from +0.0 of a[i] * b[i].
inline float DotSum(const float* a, const float* b, std::size_t n) {
  float s = 0.0f;
  for (std::size_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

// Double sum from +0.0 of the f32 products a[i] * b[i], each widened after
// rounding. With a == b this is the squared norm that DistCosine caches.
inline double WideDotSum(const float* a, const float* b, std::size_t n) {
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const float p = a[i] * b[i];
    s += static_cast<double>(p);
  }
  return s;
}

// DistCosine from its three sums; NaN when the invariant is broken.
inline float CosineFinish(double aa, double bb, double ab) {
  if (!(aa > 0.0) || !(bb > 0.0)) return 0.0f;
  const double c = 1.0 - ab / std::sqrt(aa * bb);
  if (!(c >= kCosineTolerance)) return std::numeric_limits<float>::quiet_NaN();
  return static_cast<float>(std::max(c, 0.0));
}

// DistDot from its sum; a negative value when the invariant is broken.
inline float DotFinish(float s) { return 1.0f - s; }

// DistL2 (f32) from its sum; NaN when the invariant is broken.
inline float L2Finish(float s) { return std::sqrt(s); }

}  // namespace dist

// Sum of |a[i] - b[i]| over the shorter length (f32); integer elements need
// equal lengths and are converted to f32 first.
struct DistL1 {
  static constexpr std::string_view kTypeName = "gaugery::dist::distances::DistL1";
  template <NumericElement T>
  GraphResult<float> eval(std::span<const T> a, std::span<const T> b) const {
    std::size_t n = std::min(a.size(), b.size());
    if constexpr (!std::is_same_v<T, float>) {
      if (a.size() != b.size()) return MakeUnexpected(dist::UnequalLengths(kTypeName, a.size(), b.size()));
      n = a.size();
    }
    float s = -0.0f;
    for (std::size_t i = 0; i < n; ++i) {
      s += std::fabs(static_cast<float>(a[i]) - static_cast<float>(b[i]));
    }
    return s;
  }
};

// Euclidean distance. f32: over the shorter length, the squared sum must not
// be NaN. Integer elements: equal lengths, converted to f32 first.
struct DistL2 {
  static constexpr std::string_view kTypeName = "gaugery::dist::distances::DistL2";
  template <NumericElement T>
  GraphResult<float> eval(std::span<const T> a, std::span<const T> b) const {
    if constexpr (std::is_same_v<T, float>) {
      const float s = dist::L2Sum(a.data(), b.data(), std::min(a.size(), b.size()));
      if (!(s >= 0.0f)) return MakeUnexpected(dist::BrokenInvariant(kTypeName, s));
      return dist::L2Finish(s);
    } else {
      if (a.size() != b.size()) return MakeUnexpected(dist::UnequalLengths(kTypeName, a.size(), b.size()));
      float s = -0.0f;
      for (std::size_t i = 0; i < a.size(); ++i) {
        const float d = static_cast<float>(a[i]) - static_cast<float>(b[i]);
        s += d * d;
      }
      return std::sqrt(s);
    }
  }
};

// 1 - cos(a, b), clamped at 0; 0 when either vector is zero. Equal lengths.
struct DistCosine {
  static constexpr std::string_view kTypeName = "gaugery::dist::distances::DistCosine";
  template <OneOf<float> T>
  GraphResult<float> eval(std::span<const T> a, std::span<const T> b) const {
    if (a.size() != b.size()) return MakeUnexpected(dist::UnequalLengths(kTypeName, a.size(), b.size()));
    if (a.empty()) return 0.0f;
    const double aa = dist::WideDotSum(a.data(), a.data(), a.size());
    const double bb = dist::WideDotSum(b.data(), b.data(), b.size());
    const double ab = dist::WideDotSum(a.data(), b.data(), a.size());
    if (!(aa > 0.0) || !(bb > 0.0)) return 0.0f;
    const double c = 1.0 - ab / std::sqrt(aa * bb);
    if (!(c >= dist::kCosineTolerance)) return MakeUnexpected(dist::BrokenInvariant(kTypeName, c));
    return static_cast<float>(std::max(c, 0.0));
  }
};

// 1 - a.b over the shorter length, for vectors of norm at most 1.
struct DistDot {
  static constexpr std::string_view kTypeName = "gaugery::dist::distances::DistDot";
  template <OneOf<float> T>
  GraphResult<float> eval(std::span<const T> a, std::span<const T> b) const {
    const float d = dist::DotFinish(dist::DotSum(a.data(), b.data(), std::min(a.size(), b.size())));
    if (!(d >= 0.0f)) return MakeUnexpected(dist::BrokenInvariant(kTypeName, d));
    return d;
  }
};

// Hellinger distance of two probability vectors, over the shorter length.
struct DistHellinger {
  static constexpr std::string_view kTypeName = "gaugery::dist::distances::DistHellinger";
  template <OneOf<float> T>
  GraphResult<float> eval(std::span<const T> a, std::span<const T> b) const {
    const std::size_t n = std::min(a.size(), b.size());
    float s = 0.0f;
    for (std::size_t i = 0; i < n; ++i) s += std::sqrt(a[i] * b[i]);
    const float h = 1.0f - s;
    if (!(h >= dist::kHellingerTolerance)) return MakeUnexpected(dist::BrokenInvariant(kTypeName, h));
    return std::sqrt(std::max(h, 0.0f));
  }
};

// Symmetrised Kullback-Leibler divergence, over the shorter length.
struct DistJeffreys {
  static constexpr std::string_view kTypeName = "gaugery::dist::distances::DistJeffreys";
  template <OneOf<float> T>
  GraphResult<float> eval(std::span<const T> a, std::span<const T> b) const {
    const std::size_t n = std::min(a.size(), b.size());
    float s = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
      const float q = std::fmax(a[i], dist::kJeffreysEpsilon) / std::fmax(b[i], dist::kJeffreysEpsilon);
      s += (a[i] - b[i]) * std::log(q);
    }
    return s;
  }
};

// Square root of the Jensen-Shannon divergence. Equal lengths.
struct DistJensenShannon {
  static constexpr std::string_view kTypeName = "gaugery::dist::distances::DistJensenShannon";
  template <OneOf<float> T>
  GraphResult<float> eval(std::span<const T> a, std::span<const T> b) const {
    if (a.size() != b.size()) return MakeUnexpected(dist::UnequalLengths(kTypeName, a.size(), b.size()));
    float s = 0.0f;
    for (std::size_t i = 0; i < a.size(); ++i) {
      const float m = (a[i] + b[i]) * 0.5f;
      if (a[i] > 0.0f) s += a[i] * std::log(a[i] / m);
      if (b[i] > 0.0f) s += b[i] * std::log(b[i] / m);
    }
    return std::sqrt(s * 0.5f);
  }
};

// Fraction of differing positions. Equal lengths; two empty sequences give NaN.
struct DistHamming {
  static constexpr std::string_view kTypeName = "gaugery::dist::distances::DistHamming";
  template <IntElement T>
  GraphResult<float> eval(std::span<const T> a, std::span<const T> b) const {
    if (a.size() != b.size()) return MakeUnexpected(dist::UnequalLengths(kTypeName, a.size(), b.size()));
    std::uint64_t c = 0;
    for (std::size_t i = 0; i < a.size(); ++i) c += a[i] != b[i] ? 1 : 0;
    return static_cast<float>(c) / static_cast<float>(a.size());
  }
};

// 1 - sum(min) / sum(max), over the shorter length; 0 when sum(max) is 0.
struct DistJaccard {
  static constexpr std::string_view kTypeName = "gaugery::dist::distances::DistJaccard";
  template <OneOf<std::uint8_t, std::uint16_t, std::uint32_t> T>
  GraphResult<float> eval(std::span<const T> a, std::span<const T> b) const {
    const std::size_t n = std::min(a.size(), b.size());
    std::uint64_t x = 0, m = 0;
    for (std::size_t i = 0; i < n; ++i) {
      x += std::max(a[i], b[i]);
      m += std::min(a[i], b[i]);
    }
    if (x == 0) return 0.0f;
    const double r = 1.0 - static_cast<double>(m) / static_cast<double>(x);
    return static_cast<float>(r);
  }
};

// Edit distance with unit costs, any lengths. Allocates one row.
struct DistLevenshtein {
  static constexpr std::string_view kTypeName = "gaugery::dist::distances::DistLevenshtein";
  template <OneOf<std::uint16_t> T>
  GraphResult<float> eval(std::span<const T> a, std::span<const T> b) const {
    return Compute(a, b);
  }
  static float Compute(std::span<const std::uint16_t> a, std::span<const std::uint16_t> b);
};

// A distance supplied by a C caller: fn(a, b, length of a). The function must
// be safe to call from many threads at once.
template <NumericElement T>
class DistCFFI {
 public:
  using Function = float (*)(const T*, const T*, std::uint64_t);
  static constexpr std::string_view kTypeName =
      std::is_same_v<T, float>           ? "gaugery::dist::distances::DistCFFI<f32>"
      : std::is_same_v<T, std::int32_t>  ? "gaugery::dist::distances::DistCFFI<i32>"
      : std::is_same_v<T, std::uint32_t> ? "gaugery::dist::distances::DistCFFI<u32>"
      : std::is_same_v<T, std::uint16_t> ? "gaugery::dist::distances::DistCFFI<u16>"
                                         : "gaugery::dist::distances::DistCFFI<u8>";

  explicit DistCFFI(Function fn) : fn_(fn) {}
  Function function() const { return fn_; }

  GraphResult<float> eval(std::span<const T> a, std::span<const T> b) const;

 private:
  Function fn_;
};

// Placeholder distance of graphs reloaded without vectors: can only be walked.
struct NoDist {
  static constexpr std::string_view kTypeName = "gaugery::dist::distances::NoDist";
  template <class T>
  GraphResult<float> eval(std::span<const T>, std::span<const T>) const {
    return MakeUnexpected(Fail());
  }
  // Writes the error record and returns "cannot call distance with NoDist".
  static GraphError Fail();
};

namespace dist {
void LogCffiCall(const void* fn, float result);
}  // namespace dist

template <NumericElement T>
GraphResult<float> DistCFFI<T>::eval(std::span<const T> a, std::span<const T> b) const {
  const float d = fn_(a.data(), b.data(), static_cast<std::uint64_t>(a.size()));
  dist::LogCffiCall(reinterpret_cast<const void*>(fn_), d);
  return d;
}

// The last component of a type name after "::" (what a reload compares).
inline std::string_view TypeNameTail(std::string_view name) {
  const std::size_t pos = name.rfind("::");
  return pos == std::string_view::npos ? name : name.substr(pos + 2);
}

}  // namespace tarnwell
