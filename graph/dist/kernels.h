// Batched f32 distance kernels: one query against many stored vectors.
//
// Each kernel evaluates `count` pairs (q, b[j]) of length n at once, one SIMD
// lane per pair. Every lane accumulates its own pair strictly in index order,
// exactly as the sequential loops of graph/dist/distances.h do, so each output
// equals the scalar loop bit for bit (horizontal reductions would not). The
// kernels produce the raw sums; the callers apply the scalar finishing step.
//
// The neighbour-selection heuristic compares a run of candidates against the
// same few chosen neighbours, so it transposes the candidates once into a
// block (`kBlockLanes` lanes, row i holding element i of every candidate)
// and then runs one chosen vector at a time over it, again one lane per pair
// and in index order. The pair order (v, b) versus (b, v) does not change any
// of these sums: a - b is exactly -(b - a) and products commute.
//
// Sketches. Each stored vector may also keep an 8-bit sketch of itself:
// codes c[i] and a SketchMeta such that the vector v^ with v^[i] =
// c[i] * scale + offset lies within `resid` of the vector in Euclidean norm,
// whether v^ is taken exactly or as float(c[i]) * scale + offset with two
// float roundings (no fused operation). The sketch kernels compute, in any
// order and with fast SIMD sums, the squared distance from a query to the
// rounded v^ (l2_sketch) or the query's dot product with the codes
// (code_dot, from which the dot product with the exact v^ follows). The
// results are not exact; kernel_traits.h turns them into proven lower bounds
// on the exact distances, so that a search can skip exact evaluations whose
// outcome is already decided.
//
// The best implementation for the running CPU is chosen once, at first use.
// All functions are thread-safe and allocate nothing.

#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarnwell::dist {

struct SketchMeta {
  float scale;
  float offset;
  float resid;      // >= the norm of (vector - sketch); infinite when unusable
  float code_norm;  // >= the Euclidean norm of the codes
};

enum class SimdLevel { kScalar = 0, kAvx2 = 1, kAvx512 = 2 };

inline constexpr std::size_t kBlockLanes = 16;
inline constexpr std::size_t kMaxBlockVectors = 4;

struct BatchKernels {
  SimdLevel level;
  std::string_view name;
  // out[j] = L2Sum(q, b[j], n).
  void (*l2)(const float* q, const float* const* b, std::size_t n,
             std::size_t count, float* out);
  // out[j] = DotSum(q, b[j], n).
  void (*dot)(const float* q, const float* const* b, std::size_t n,
              std::size_t count, float* out);
  // out[j] = WideDotSum(q, b[j], n).
  void (*wide_dot)(const float* q, const float* const* b, std::size_t n,
                   std::size_t count, double* out);
  // out[j] = the exact sum of the f32 products q[i] * b[j][i] (i < n), added
  // in double in any order; min_bits[j] = the bit pattern of the smallest
  // non-zero |product| (0 if every product is zero). The caller uses it only
  // where ExactInAnyOrder proves that no order rounds, so that it equals
  // WideDotSum bit for bit (see kernel_traits.h).
  void (*wide_dot_any)(const float* q, const float* const* b, std::size_t n,
                       std::size_t count, double* out, std::uint32_t* min_bits);
  // t[i * kBlockLanes + j] = b[j][i] for i < n, j < kBlockLanes (t 64-byte
  // aligned, room for n rows).
  void (*transpose)(const float* const* b, std::size_t n, float* t);
  // For k < nv (nv <= kMaxBlockVectors): out[k * kBlockLanes + j] =
  // L2Sum(v[k], b[j], n) (resp. DotSum, WideDotSum) over the block t of b.
  void (*l2_block)(const float* t, const float* const* v, std::size_t nv, std::size_t n,
                   float* out);
  void (*dot_block)(const float* t, const float* const* v, std::size_t nv, std::size_t n,
                    float* out);
  void (*wide_dot_block)(const float* t, const float* const* v, std::size_t nv,
                         std::size_t n, double* out);
  // out[j] = sum over i < n of (q[i] - s_j[i])^2, where s_j is the rounded
  // vector of the sketch (codes[j], *meta[j]), summed in float in any order.
  void (*l2_sketch)(const float* q, const std::uint8_t* const* codes,
                    const SketchMeta* const* meta, std::size_t n, std::size_t count, float* out);
  // out[j] = sum over i < n of q[i] * codes[j][i], in float in any order.
  void (*code_dot)(const float* q, const std::uint8_t* const* codes, std::size_t n,
                   std::size_t count, float* out);
};

// Writes the sketch of v (n codes and its meta). A vector with a non-finite
// element gets an infinite resid, which no bound can use.
void EncodeSketch(const float* v, std::size_t n, std::uint8_t* codes, SketchMeta* meta);

// The kernels of one level, or nullptr if this CPU (or build) lacks it.
const BatchKernels* KernelsFor(SimdLevel level);

// The best kernels this CPU supports. The environment variable
// TARNWELL_SIMD=scalar|avx2|avx512 caps the level (for comparisons).
const BatchKernels& ActiveKernels();

namespace internal {
extern const BatchKernels kScalarKernels;
const BatchKernels* Avx2Kernels();    // nullptr if not compiled in
const BatchKernels* Avx512Kernels();  // nullptr if not compiled in
}  // namespace internal

}  // namespace tarnwell::dist
