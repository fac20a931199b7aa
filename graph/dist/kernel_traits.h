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
//   SketchRejects(q, prep, codes, meta, norms, count, tau, reject)
//                   (f32 L2 and Cosine, `kSketch`) reject[j] = true only if
//                   Pair(d, q, b_j) is certainly a number >= tau, proven from
//                   the sketch of b_j (graph/dist/kernels.h) without reading
//                   b_j itself; false when unsure. SketchQuery(q, prep)
//                   tells whether q admits such proofs at all (and fills
//                   what they need of q), SketchPays(dim)
//                   whether a graph of that dimension gains from them. The
//                   kernels of any level may be passed (tests); by default
//                   the active ones.
// Evaluation is pure, so batching, and skipping evaluations whose outcome is
// already decided, change no outcome.

#pragma once

#include <algorithm>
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
  // True when stored vectors keep sketches and SketchRejects is available.
  static constexpr bool kSketch = false;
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

// Lower bounds from sketches. The slack terms are generous on purpose:
// SketchGamma(n) = (n + 16) * 2^-23 is about twice the worst relative error
// of a float sum of n non-negative terms in any order (n * 2^-24 and a few
// roundings more), and the absolute terms cover results that underflow.
inline double SketchGamma(std::size_t n) { return (static_cast<double>(n) + 16.0) * 0x1p-23; }

// Whether DistL2's value for q and a stored vector v is certainly >= tau,
// given t, the float sum of (q - s)^2 over v's sketch s, and v's resid. The
// triangle inequality gives ||q - v|| >= ||q - s|| - resid; the computed
// distance is a float sum of rounded squares (relative error below gamma)
// and a rounded square root.
inline bool L2AtLeast(float t, float resid, std::size_t n, float tau) {
  const double td = t;
  if (!(td <= std::numeric_limits<float>::max())) return false;  // infinite or NaN
  const double g = SketchGamma(n);
  const double tiny = static_cast<double>(n) * 0x1p-130;
  const double to_sketch = std::sqrt(std::max(td * (1.0 - g) - tiny, 0.0));
  const double lower = to_sketch - static_cast<double>(resid);
  if (!(lower > 0.0)) return false;
  const double computed = std::sqrt(std::max(lower * lower * (1.0 - g) - tiny, 0.0)) * (1.0 - 0x1p-22);
  return computed >= static_cast<double>(tau);
}

// Cached sums of squares within this range keep every product and sum of a
// cosine evaluation far from overflow, and its underflow negligible.
inline bool CosineSketchRange(double norm) { return norm >= 1e-30 && norm <= 1e30; }

// Runs a sketch kernel over count vectors in chunks of at most 64:
// kernel(j0, m, vals) fills vals for vectors j0 ... j0 + m - 1, and
// `decide(j, value)` gives reject[j].
template <class KernelFn, class DecideFn>
void RunSketch(std::size_t count, bool* reject, KernelFn kernel, DecideFn decide) {
  constexpr std::size_t kChunk = 64;
  float vals[kChunk];
  for (std::size_t j0 = 0; j0 < count; j0 += kChunk) {
    const std::size_t m = std::min(kChunk, count - j0);
    kernel(j0, m, vals);
    for (std::size_t t = 0; t < m; ++t) reject[j0 + t] = decide(j0 + t, vals[t]);
  }
}

// What a query contributes to every cosine bound: the sum of its elements and
// of their magnitudes (double, in index order) and its norm.
struct SketchQueryPrep {
  double sum = 0.0;
  double abs_sum = 0.0;
  double norm = 0.0;
};

// Decides, for one query and one threshold tau, whether DistCosine's value for
// the query and a stored vector v is certainly >= tau, from d =
// code_dot(q, codes of v), v's sketch meta m and its cached sum of squares vv
// (false unless vv is in CosineSketchRange). With the exact sketch
// v^ = codes * scale + offset,
//   q . v <= q . v^ + ||q|| resid,   q . v^ = scale * sum(q_i c_i) + offset * sum(q_i),
// where the float sum d errs by at most gamma ||q|| ||codes|| and the double
// sum of q by far less than gamma sum(|q_i|). Dividing the resulting bound
// num by the norms gives t >= the true similarity. The computed similarity
// differs from the true one by the roundings of the cached sums, of the
// double sum of products and of the finishing steps: it is at most
// t + |t| 8 delta + 5 delta + c, and the computed distance is one minus it,
// rounded twice. The whole test folds into num <= limit * ||q|| ||v||, with
// the limit shrunk for the rounding of the comparison itself.
class CosineBound {
 public:
  CosineBound(const SketchQueryPrep& p, std::size_t n, float tau)
      : p_(p), g_(SketchGamma(n)) {
    const double delta = 0x1p-23 + static_cast<double>(n) * 0x1p-51;
    const double c = static_cast<double>(n) * 4e-15 + 1e-9;
    const double u = 1.0 - (static_cast<double>(tau) + 1e-9) / (1.0 - 0x1p-22) - 5.0 * delta - c;
    double limit = u >= 0.0 ? u / (1.0 + 8.0 * delta) : u / (1.0 - 8.0 * delta);
    limit -= std::fabs(limit) * 0x1p-40;
    limit_ = limit;
    q_up_ = p.norm * (1.0 + delta);
  }
  bool AtLeast(float d, const SketchMeta& m, double vv) const {
    if (!CosineSketchRange(vv)) return false;
    const double scale = m.scale, offset = m.offset;
    const double a = scale * static_cast<double>(d), b = offset * p_.sum;
    const double err = g_ * (std::fabs(scale) * static_cast<double>(m.code_norm) * q_up_ +
                             std::fabs(offset) * p_.abs_sum) +
                       (std::fabs(a) + std::fabs(b)) * 0x1p-48;
    const double num = a + b + err + q_up_ * static_cast<double>(m.resid);
    // An unusable sketch (infinite resid) makes num infinite: not proven.
    return num <= limit_ * p_.norm * std::sqrt(vv);
  }

 private:
  const SketchQueryPrep& p_;
  double g_;
  double limit_;
  double q_up_;
};

}  // namespace dist

template <>
struct DistanceKernel<float, DistL2> {
  static constexpr bool kBlocks = true;
  static constexpr bool kHasNorm = false;
  static constexpr bool kSketch = true;
  // Below this length a vector costs little more to read and sum exactly
  // than its sketch, and the sketch's extra round trip to memory for the
  // pairs it cannot settle makes searches slower, not faster.
  static bool SketchPays(std::size_t dim) { return dim >= 256; }
  static bool SketchQuery(const Operand<float>& q, dist::SketchQueryPrep&) { return q.len > 0; }
  static void SketchRejects(const Operand<float>& q, const dist::SketchQueryPrep&,
                            const std::uint8_t* const* codes, const dist::SketchMeta* const* meta,
                            const double*, std::size_t count, float tau, bool* reject,
                            const dist::BatchKernels& kernels = dist::ActiveKernels()) {
    dist::RunSketch(
        count, reject,
        [&](std::size_t j0, std::size_t m, float* out) {
          kernels.l2_sketch(q.data, codes + j0, meta + j0, q.len, m, out);
        },
        [&](std::size_t j, float t) { return dist::L2AtLeast(t, meta[j]->resid, q.len, tau); });
  }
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
  static constexpr bool kSketch = false;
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
  static constexpr bool kSketch = true;
  // The exact sum (double products, proven or sequential) is costly at any
  // length.
  static bool SketchPays(std::size_t dim) { return dim > 0; }
  static bool SketchQuery(const Operand<float>& q, dist::SketchQueryPrep& prep) {
    if (q.len == 0 || !dist::CosineSketchRange(q.norm)) return false;
    prep = {};
    for (std::size_t i = 0; i < q.len; ++i) {
      prep.sum += static_cast<double>(q.data[i]);
      prep.abs_sum += std::fabs(static_cast<double>(q.data[i]));
    }
    prep.norm = std::sqrt(q.norm);
    return true;
  }
  // norms[j]: the cached sum of squares of vector j.
  static void SketchRejects(const Operand<float>& q, const dist::SketchQueryPrep& prep,
                            const std::uint8_t* const* codes, const dist::SketchMeta* const* meta,
                            const double* norms, std::size_t count, float tau, bool* reject,
                            const dist::BatchKernels& kernels = dist::ActiveKernels()) {
    dist::RunSketch(
        count, reject,
        [&](std::size_t j0, std::size_t m, float* out) { kernels.code_dot(q.data, codes + j0, q.len, m, out); },
        [&, bound = dist::CosineBound(prep, q.len, tau)](std::size_t j, float d) {
          return bound.AtLeast(d, *meta[j], norms[j]);
        });
  }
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
