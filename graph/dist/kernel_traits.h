// How the graph evaluates a distance in its hot loops.
//
// `DistanceKernel<T, D>` gives the graph three operations with the same
// results as `D::eval`:
//   Norm(v)         what a distance caches per stored vector (DistCosine: the
//                   sequential double sum of squares, as eval computes it);
//   Pair(d, a, b)   one distance, or a value that is not >= 0 when eval fails
//                   or returns something the graph cannot hold (NaN,
//                   negative); the graph then asks eval for the reason;
//   Batch(d, q, bs) Pair for many b at once (the SIMD kernels for f32 L2,
//                   Dot and Cosine);
//   Block(d, t, lanes, vs, nv, n, out)
//                   (f32 L2, Dot and Cosine only) out[k * 16 + j] =
//                   Pair(d, lanes[j], vs[k]) for the block t, the transpose of
//                   the 16 lane vectors, all of length n. These distances are
//                   symmetric bit for bit, so the kernel may run vs[k] as the
//                   broadcast side.
// Evaluation is pure, so batching changes no outcome.

#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "graph/dist/distances.h"
#include "graph/dist/kernels.h"

namespace tarnwell {

// A vector as the graph hands it to a distance, with its cached norm.
template <class T>
struct Operand {
  const T* data;
  std::size_t len;
  double norm;
  std::span<const T> span() const { return {data, len}; }
};

template <class T, class D>
struct DistanceKernel {
  // True when Block below is available (f32 L2, Dot, Cosine).
  static constexpr bool kBlocks = false;
  // False when Norm is 0 for every vector, so that nothing needs caching.
  static constexpr bool kHasNorm = false;
  static double Norm(std::span<const T>) { return 0.0; }
  static float Pair(const D& d, const Operand<T>& a, const Operand<T>& b) {
    GraphResult<float> r = d.eval(a.span(), b.span());
    return r.ok() ? *r : std::numeric_limits<float>::quiet_NaN();
  }
  static void Batch(const D& d, const Operand<T>& q, const Operand<T>* bs, std::size_t count,
                    float* out) {
    for (std::size_t j = 0; j < count; ++j) out[j] = Pair(d, q, bs[j]);
  }
};

namespace dist {

// Runs a batch kernel over the pairs whose length equals the query's, in
// chunks, and `pair` over the rest. `finish` maps a raw sum to the distance.
template <class Sum, class KernelFn, class PairFn, class FinishFn>
void RunBatch(const Operand<float>& q, const Operand<float>* bs, std::size_t count,
              float* out, KernelFn kernel, PairFn pair, FinishFn finish) {
  constexpr std::size_t kChunk = 64;
  const float* ptrs[kChunk];
  std::size_t idx[kChunk];
  Sum sums[kChunk];
  std::size_t m = 0;
  auto flush = [&] {
    kernel(q.data, ptrs, q.len, m, sums);
    for (std::size_t t = 0; t < m; ++t) out[idx[t]] = finish(sums[t], bs[idx[t]]);
    m = 0;
  };
  for (std::size_t j = 0; j < count; ++j) {
    if (bs[j].len != q.len) {
      out[j] = pair(bs[j]);
      continue;
    }
    ptrs[m] = bs[j].data;
    idx[m] = j;
    if (++m == kChunk) flush();
  }
  if (m > 0) flush();
}

// Whether the double sum of the f32 products of a and b comes out the same in
// every order, so that an order other than the index order still gives
// WideDotSum's value bit for bit. aa and bb are the cached sums of squares of
// the two vectors, n their length, min_bits the bit pattern of the smallest
// non-zero |product| (0: all products are zero).
//
// Every product is a multiple of 2^g, the unit in the last place of the
// smallest one (2^-149 for subnormals), so every partial sum, in whatever
// order, is a multiple of 2^g bounded by S = sum of |products|. When S <
// 2^(g + 53), every partial sum is a double, no addition rounds, and each
// order yields the exact sum. S is bounded by Cauchy-Schwarz from aa and bb,
// widened for their own rounding (relative 2^-23 per f32 square, n * 2^-53
// for the double sum) and for squares lost to underflow (n * 2^-149 each);
// the factors 1.001 and n * 1e-44 cover these with a wide margin. NaN or
// infinite input makes the bound NaN or infinite, and the answer false.
inline bool ExactInAnyOrder(double aa, double bb, std::size_t n, std::uint32_t min_bits) {
  if (min_bits == 0) return true;  // all products are zeros
  const double slack = static_cast<double>(n) * 1e-44;
  const double bound = std::sqrt((aa * 1.001 + slack) * (bb * 1.001 + slack)) * 1.001 + slack;
  if (!(bound < 0x1p100)) return false;
  const int e = static_cast<int>(min_bits >> 23);
  const int g = e == 0 ? -149 : e - 150;
  return bound < std::ldexp(1.0, g + 53);
}

}  // namespace dist

template <>
struct DistanceKernel<float, DistL2> {
  static constexpr bool kBlocks = true;
  static constexpr bool kHasNorm = false;
  static double Norm(std::span<const float>) { return 0.0; }
  static void Block(const DistL2&, const float* t, const Operand<float>*,
                    const Operand<float>* vs, std::size_t nv, std::size_t n, float* out) {
    const float* v[dist::kMaxBlockVectors];
    for (std::size_t k = 0; k < nv; ++k) v[k] = vs[k].data;
    dist::ActiveKernels().l2_block(t, v, nv, n, out);
    for (std::size_t j = 0; j < nv * dist::kBlockLanes; ++j) out[j] = dist::L2Finish(out[j]);
  }
  static float Pair(const DistL2&, const Operand<float>& a, const Operand<float>& b) {
    return dist::L2Finish(dist::L2Sum(a.data, b.data, std::min(a.len, b.len)));
  }
  static void Batch(const DistL2& d, const Operand<float>& q, const Operand<float>* bs,
                    std::size_t count, float* out) {
    dist::RunBatch<float>(
        q, bs, count, out, dist::ActiveKernels().l2,
        [&](const Operand<float>& b) { return Pair(d, q, b); },
        [](float s, const Operand<float>&) { return dist::L2Finish(s); });
  }
};

template <>
struct DistanceKernel<float, DistDot> {
  static constexpr bool kBlocks = true;
  static constexpr bool kHasNorm = false;
  static double Norm(std::span<const float>) { return 0.0; }
  static void Block(const DistDot&, const float* t, const Operand<float>*,
                    const Operand<float>* vs, std::size_t nv, std::size_t n, float* out) {
    const float* v[dist::kMaxBlockVectors];
    for (std::size_t k = 0; k < nv; ++k) v[k] = vs[k].data;
    dist::ActiveKernels().dot_block(t, v, nv, n, out);
    for (std::size_t j = 0; j < nv * dist::kBlockLanes; ++j) out[j] = dist::DotFinish(out[j]);
  }
  static float Pair(const DistDot&, const Operand<float>& a, const Operand<float>& b) {
    return dist::DotFinish(dist::DotSum(a.data, b.data, std::min(a.len, b.len)));
  }
  static void Batch(const DistDot& d, const Operand<float>& q, const Operand<float>* bs,
                    std::size_t count, float* out) {
    dist::RunBatch<float>(
        q, bs, count, out, dist::ActiveKernels().dot,
        [&](const Operand<float>& b) { return Pair(d, q, b); },
        [](float s, const Operand<float>&) { return dist::DotFinish(s); });
  }
};

template <>
struct DistanceKernel<float, DistCosine> {
  static constexpr bool kBlocks = true;
  static constexpr bool kHasNorm = true;
  static void Block(const DistCosine&, const float* t, const Operand<float>* lanes,
                    const Operand<float>* vs, std::size_t nv, std::size_t n, float* out) {
    constexpr std::size_t kL = dist::kBlockLanes;
    const float* v[dist::kMaxBlockVectors];
    for (std::size_t k = 0; k < nv; ++k) v[k] = vs[k].data;
    double sums[dist::kMaxBlockVectors * kL];
    dist::ActiveKernels().wide_dot_block(t, v, nv, n, sums);
    for (std::size_t k = 0; k < nv; ++k) {
      for (std::size_t j = 0; j < kL; ++j) {
        out[k * kL + j] = dist::CosineFinish(lanes[j].norm, vs[k].norm, sums[k * kL + j]);
      }
    }
  }
  static double Norm(std::span<const float> v) {
    return dist::WideDotSum(v.data(), v.data(), v.size());
  }
  static float Pair(const DistCosine&, const Operand<float>& a, const Operand<float>& b) {
    if (a.len != b.len) return std::numeric_limits<float>::quiet_NaN();
    if (a.len == 0) return 0.0f;
    return dist::CosineFinish(a.norm, b.norm, dist::WideDotSum(a.data, b.data, a.len));
  }
  static void Batch(const DistCosine& d, const Operand<float>& q, const Operand<float>* bs,
                    std::size_t count, float* out) {
    if (q.len == 0) {
      for (std::size_t j = 0; j < count; ++j) out[j] = Pair(d, q, bs[j]);
      return;
    }
    // Most pairs are summed in natural layout, in any order, where that is
    // provably exact (ExactInAnyOrder); the others in index order.
    const double qn = q.norm;
    constexpr std::size_t kChunk = 64;
    const float* ptrs[kChunk];
    std::size_t idx[kChunk];
    double sums[kChunk];
    std::uint32_t min_bits[kChunk];
    std::size_t m = 0;
    auto flush = [&] {
      dist::ActiveKernels().wide_dot_any(q.data, ptrs, q.len, m, sums, min_bits);
      for (std::size_t t = 0; t < m; ++t) {
        const Operand<float>& b = bs[idx[t]];
        const double s = dist::ExactInAnyOrder(qn, b.norm, q.len, min_bits[t])
                             ? sums[t]
                             : dist::WideDotSum(q.data, b.data, q.len);
        out[idx[t]] = dist::CosineFinish(qn, b.norm, s);
      }
      m = 0;
    };
    for (std::size_t j = 0; j < count; ++j) {
      if (bs[j].len != q.len) {
        out[j] = Pair(d, q, bs[j]);
        continue;
      }
      ptrs[m] = bs[j].data;
      idx[m] = j;
      if (++m == kChunk) flush();
    }
    if (m > 0) flush();
  }
};

}  // namespace tarnwell
