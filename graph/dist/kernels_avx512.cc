// AVX-512 batch kernels: 16 pairs per register, up to two groups of 16 in
// flight. This file alone is compiled with -mavx512f -mavx512dq -mavx512vl
// (see graph/CMakeLists.txt); it is only called after a CPU check.
//
// A group of 16 stored vectors is read 4 elements at a time: each register
// gathers the same 4 elements of four vectors (one per 128-bit lane, straight
// from memory), and two in-lane unpack stages finish the transpose, so that
// lane j of row t holds b[j][i + t]. That is 8 shuffles per 4 elements of 16
// pairs, against 14 for two 8 x 8 transposes plus the merge of their halves.
// Two groups interleave their independent add chains, which hides the add
// latency that a single chain (one sum per lane, in index order) would expose.

#include "graph/dist/kernels.h"

#if defined(__AVX512F__) && defined(__AVX512DQ__) && defined(__AVX512VL__)
// GCC 12's own intrinsics start some results from _mm512_undefined_*(), which
// its flow analysis then reports as maybe uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace tarnwell::dist {
namespace {

#include "graph/dist/kernels_simd.inc"

// Elements o .. o+3 of b[r], b[r+4], b[r+8], b[r+12], one per 128-bit lane.
inline __m512 Quad(const float* const* b, int r, std::size_t o) {
  __m512 x = _mm512_castps128_ps512(_mm_loadu_ps(b[r] + o));
  x = _mm512_mask_broadcast_f32x4(x, 0x00F0, _mm_loadu_ps(b[r + 4] + o));
  x = _mm512_mask_broadcast_f32x4(x, 0x0F00, _mm_loadu_ps(b[r + 8] + o));
  return _mm512_mask_broadcast_f32x4(x, 0xF000, _mm_loadu_ps(b[r + 12] + o));
}

// rows[t] lane j = b[j][o + t] for t < 4, j < 16.
inline void Load4x16(const float* const* b, std::size_t o, __m512* rows) {
  const __m512 x0 = Quad(b, 0, o), x1 = Quad(b, 1, o), x2 = Quad(b, 2, o), x3 = Quad(b, 3, o);
  const __m512d t0 = _mm512_castps_pd(_mm512_unpacklo_ps(x0, x1));
  const __m512d t1 = _mm512_castps_pd(_mm512_unpackhi_ps(x0, x1));
  const __m512d t2 = _mm512_castps_pd(_mm512_unpacklo_ps(x2, x3));
  const __m512d t3 = _mm512_castps_pd(_mm512_unpackhi_ps(x2, x3));
  rows[0] = _mm512_castpd_ps(_mm512_unpacklo_pd(t0, t2));
  rows[1] = _mm512_castpd_ps(_mm512_unpackhi_pd(t0, t2));
  rows[2] = _mm512_castpd_ps(_mm512_unpacklo_pd(t1, t3));
  rows[3] = _mm512_castpd_ps(_mm512_unpackhi_pd(t1, t3));
}

template <Op kOp>
inline __m512 Step(__m512 acc, __m512 qt, __m512 row) {
  if constexpr (kOp == Op::kL2) {
    const __m512 d = _mm512_sub_ps(qt, row);
    return _mm512_add_ps(acc, _mm512_mul_ps(d, d));
  } else {
    return _mm512_add_ps(acc, _mm512_mul_ps(qt, row));
  }
}

// kG groups of exactly 16 pointers; the first `count` outputs are written.
template <Op kOp, int kG>
void Groups16(const float* q, const float* const* b, std::size_t n, std::size_t count,
              float* out) {
  __m512 acc[kG];
  for (int g = 0; g < kG; ++g) acc[g] = kOp == Op::kL2 ? _mm512_set1_ps(-0.0f) : _mm512_setzero_ps();
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    __m512 rows[kG][4];
    for (int g = 0; g < kG; ++g) Load4x16(b + 16 * g, i, rows[g]);
    for (int t = 0; t < 4; ++t) {
      const __m512 qt = _mm512_set1_ps(q[i + t]);
      for (int g = 0; g < kG; ++g) acc[g] = Step<kOp>(acc[g], qt, rows[g][t]);
    }
  }
  alignas(64) float lanes[16 * kG];
  for (int g = 0; g < kG; ++g) _mm512_store_ps(lanes + 16 * g, acc[g]);
  FinishLanes<kOp>(lanes, q, b, i, n, count, out);
}

template <int kG>
void WideGroups16(const float* q, const float* const* b, std::size_t n, std::size_t count,
                  double* out) {
  __m512d lo[kG], hi[kG];
  for (int g = 0; g < kG; ++g) lo[g] = hi[g] = _mm512_setzero_pd();
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    __m512 rows[kG][4];
    for (int g = 0; g < kG; ++g) Load4x16(b + 16 * g, i, rows[g]);
    for (int t = 0; t < 4; ++t) {
      const __m512 qt = _mm512_set1_ps(q[i + t]);
      for (int g = 0; g < kG; ++g) {
        const __m512 p = _mm512_mul_ps(qt, rows[g][t]);
        lo[g] = _mm512_add_pd(lo[g], _mm512_cvtps_pd(_mm512_castps512_ps256(p)));
        hi[g] = _mm512_add_pd(hi[g], _mm512_cvtps_pd(_mm512_extractf32x8_ps(p, 1)));
      }
    }
  }
  alignas(64) double lanes[16 * kG];
  for (int g = 0; g < kG; ++g) {
    _mm512_store_pd(lanes + 16 * g, lo[g]);
    _mm512_store_pd(lanes + 16 * g + 8, hi[g]);
  }
  FinishWideLanes(lanes, q, b, i, n, count, out);
}

// Up to 32 pairs per step: two interleaved groups of 16, one group of 16, or
// one group of 8 (AVX2 body) for the smallest remainders.
template <class Out, class G2, class G1, class G8>
void Dispatch(const float* q, const float* const* b, std::size_t n, std::size_t count,
              Out* out, G2 two, G1 one, G8 eight) {
  const float* pad[32];
  std::size_t j = 0;
  while (j < count) {
    const std::size_t rem = count - j;
    if (rem > 16) {
      const std::size_t m = std::min<std::size_t>(32, rem);
      two(q, PadGroup(b + j, m, 32, pad), n, m, out + j);
      j += m;
    } else if (rem > 8) {
      one(q, PadGroup(b + j, rem, 16, pad), n, rem, out + j);
      j += rem;
    } else {
      eight(q, PadGroup(b + j, rem, 8, pad), n, rem, out + j);
      j += rem;
    }
  }
}

void L2(const float* q, const float* const* b, std::size_t n, std::size_t count, float* out) {
  Dispatch(q, b, n, count, out, &Groups16<Op::kL2, 2>, &Groups16<Op::kL2, 1>, &Group8<Op::kL2>);
}
void Dot(const float* q, const float* const* b, std::size_t n, std::size_t count, float* out) {
  Dispatch(q, b, n, count, out, &Groups16<Op::kDot, 2>, &Groups16<Op::kDot, 1>,
           &Group8<Op::kDot>);
}
void WideDot(const float* q, const float* const* b, std::size_t n, std::size_t count,
             double* out) {
  Dispatch(q, b, n, count, out, &WideGroups16<2>, &WideGroups16<1>, &WideGroup8);
}

// Natural layout, 16 products per step, kP pairs interleaved so that their
// vectors stream from memory side by side; two double accumulators per pair.
// Lanes past n load as zero (a zero product adds nothing).
template <int kP>
void WideDotAnyP(const float* q, const float* const* b, std::size_t n, double* out,
                 std::uint32_t* min_bits) {
  const __m512i abs_mask = _mm512_set1_epi32(0x7FFFFFFF);
  const __m512i one = _mm512_set1_epi32(1);
  __m512d lo[kP], hi[kP];
  __m512i m[kP];
  for (int p = 0; p < kP; ++p) {
    lo[p] = hi[p] = _mm512_setzero_pd();
    m[p] = _mm512_set1_epi32(-1);
  }
  for (std::size_t i = 0; i < n; i += 16) {
    const __mmask16 k = n - i >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << (n - i)) - 1u);
    const __m512 qv = _mm512_maskz_loadu_ps(k, q + i);
    for (int p = 0; p < kP; ++p) {
      const __m512 prod = _mm512_mul_ps(qv, _mm512_maskz_loadu_ps(k, b[p] + i));
      const __m512i bits = _mm512_and_si512(_mm512_castps_si512(prod), abs_mask);
      m[p] = _mm512_min_epu32(m[p], _mm512_sub_epi32(bits, one));
      lo[p] = _mm512_add_pd(lo[p], _mm512_cvtps_pd(_mm512_castps512_ps256(prod)));
      hi[p] = _mm512_add_pd(hi[p], _mm512_cvtps_pd(_mm512_extractf32x8_ps(prod, 1)));
    }
  }
  for (int p = 0; p < kP; ++p) {
    out[p] = _mm512_reduce_add_pd(_mm512_add_pd(lo[p], hi[p]));
    min_bits[p] = static_cast<std::uint32_t>(_mm512_reduce_min_epu32(m[p])) + 1u;
  }
}

// WideDotAnyP with the smallest |product| taken by one range instruction
// (minimum of absolute values). It cannot skip zero products, so a pair whose
// minimum comes out 0 or infinite, or whose sum is NaN (a NaN product may hide
// in the minimum), is done again by WideDotAnyP<1>.
template <int kP>
void WideDotAnyRangeP(const float* q, const float* const* b, std::size_t n, double* out,
                      std::uint32_t* min_bits) {
  __m512d lo[kP], hi[kP];
  __m512 m[kP];
  for (int p = 0; p < kP; ++p) {
    lo[p] = hi[p] = _mm512_setzero_pd();
    m[p] = _mm512_set1_ps(std::numeric_limits<float>::infinity());
  }
  for (std::size_t i = 0; i < n; i += 16) {
    const __mmask16 k = n - i >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << (n - i)) - 1u);
    const __m512 qv = _mm512_maskz_loadu_ps(k, q + i);
    for (int p = 0; p < kP; ++p) {
      const __m512 prod = _mm512_mul_ps(qv, _mm512_maskz_loadu_ps(k, b[p] + i));
      // imm 0b1010: the operand of smaller magnitude, sign cleared. Lanes
      // past the end keep their infinity.
      m[p] = _mm512_mask_range_ps(m[p], k, m[p], prod, 0x0A);
      lo[p] = _mm512_add_pd(lo[p], _mm512_cvtps_pd(_mm512_castps512_ps256(prod)));
      hi[p] = _mm512_add_pd(hi[p], _mm512_cvtps_pd(_mm512_extractf32x8_ps(prod, 1)));
    }
  }
  for (int p = 0; p < kP; ++p) {
    const float least = _mm512_reduce_min_ps(m[p]);
    const double sum = _mm512_reduce_add_pd(_mm512_add_pd(lo[p], hi[p]));
    if (least > 0.0f && least != std::numeric_limits<float>::infinity() && !std::isnan(sum)) {
      out[p] = sum;
      min_bits[p] = std::bit_cast<std::uint32_t>(least);
    } else {
      WideDotAnyP<1>(q, b + p, n, out + p, min_bits + p);
    }
  }
}

void WideDotAny(const float* q, const float* const* b, std::size_t n, std::size_t count,
                double* out, std::uint32_t* min_bits) {
  std::size_t j = 0;
  for (; j + 4 <= count; j += 4) WideDotAnyRangeP<4>(q, b + j, n, out + j, min_bits + j);
  for (; j < count; ++j) WideDotAnyRangeP<1>(q, b + j, n, out + j, min_bits + j);
}

void Transpose(const float* const* b, std::size_t n, float* t) {
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    __m512 rows[4];
    Load4x16(b, i, rows);
    for (int r = 0; r < 4; ++r) _mm512_store_ps(t + (i + r) * kBlockLanes, rows[r]);
  }
  for (; i < n; ++i) {
    for (std::size_t j = 0; j < kBlockLanes; ++j) t[i * kBlockLanes + j] = b[j][i];
  }
}

template <Op kOp, int kV>
void FloatBlockV(const float* t, const float* const* v, std::size_t n, float* out) {
  __m512 acc[kV];
  for (int k = 0; k < kV; ++k) acc[k] = kOp == Op::kL2 ? _mm512_set1_ps(-0.0f) : _mm512_setzero_ps();
  for (std::size_t i = 0; i < n; ++i) {
    const __m512 row = _mm512_load_ps(t + i * kBlockLanes);
    for (int k = 0; k < kV; ++k) acc[k] = Step<kOp>(acc[k], _mm512_set1_ps(v[k][i]), row);
  }
  for (int k = 0; k < kV; ++k) _mm512_storeu_ps(out + k * kBlockLanes, acc[k]);
}

template <int kV>
void WideBlockV(const float* t, const float* const* v, std::size_t n, double* out) {
  __m512d lo[kV], hi[kV];
  for (int k = 0; k < kV; ++k) lo[k] = hi[k] = _mm512_setzero_pd();
  for (std::size_t i = 0; i < n; ++i) {
    const __m512 row = _mm512_load_ps(t + i * kBlockLanes);
    for (int k = 0; k < kV; ++k) {
      const __m512 p = _mm512_mul_ps(_mm512_set1_ps(v[k][i]), row);
      lo[k] = _mm512_add_pd(lo[k], _mm512_cvtps_pd(_mm512_castps512_ps256(p)));
      hi[k] = _mm512_add_pd(hi[k], _mm512_cvtps_pd(_mm512_extractf32x8_ps(p, 1)));
    }
  }
  for (int k = 0; k < kV; ++k) {
    _mm512_storeu_pd(out + k * kBlockLanes, lo[k]);
    _mm512_storeu_pd(out + k * kBlockLanes + 8, hi[k]);
  }
}

template <Op kOp>
void FloatBlockAny(const float* t, const float* const* v, std::size_t nv, std::size_t n,
                   float* out) {
  for (std::size_t k = 0; k < nv;) {
    const std::size_t left = nv - k;
    if (left >= 4) {
      FloatBlockV<kOp, 4>(t, v + k, n, out + k * kBlockLanes);
      k += 4;
    } else if (left == 3) {
      FloatBlockV<kOp, 3>(t, v + k, n, out + k * kBlockLanes);
      k += 3;
    } else if (left == 2) {
      FloatBlockV<kOp, 2>(t, v + k, n, out + k * kBlockLanes);
      k += 2;
    } else {
      FloatBlockV<kOp, 1>(t, v + k, n, out + k * kBlockLanes);
      k += 1;
    }
  }
}

void L2Block(const float* t, const float* const* v, std::size_t nv, std::size_t n, float* out) {
  FloatBlockAny<Op::kL2>(t, v, nv, n, out);
}
void DotBlock(const float* t, const float* const* v, std::size_t nv, std::size_t n, float* out) {
  FloatBlockAny<Op::kDot>(t, v, nv, n, out);
}
void WideDotBlock(const float* t, const float* const* v, std::size_t nv, std::size_t n,
                  double* out) {
  for (std::size_t k = 0; k < nv;) {
    const std::size_t left = nv - k;
    if (left >= 4) {
      WideBlockV<4>(t, v + k, n, out + k * kBlockLanes);
      k += 4;
    } else if (left == 3) {
      WideBlockV<3>(t, v + k, n, out + k * kBlockLanes);
      k += 3;
    } else if (left == 2) {
      WideBlockV<2>(t, v + k, n, out + k * kBlockLanes);
      k += 2;
    } else {
      WideBlockV<1>(t, v + k, n, out + k * kBlockLanes);
      k += 1;
    }
  }
}

// 16 codes from c + i as floats; lanes at or past n are zero.
inline __m512 Codes16(const std::uint8_t* c, std::size_t i, std::size_t n) {
  __m128i bytes;
  if (n - i >= 16) {
    bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i));
  } else {
    alignas(16) std::uint8_t tail[16] = {};
    std::memcpy(tail, c + i, n - i);
    bytes = _mm_load_si128(reinterpret_cast<const __m128i*>(tail));
  }
  return _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(bytes));
}

// Sketch sums, 16 elements per step, kP vectors interleaved. Lanes past n are
// zero on both sides.
template <int kP>
void L2SketchP(const float* q, const std::uint8_t* const* codes, const SketchMeta* const* meta,
               std::size_t n, float* out) {
  __m512 acc[kP], scale[kP], offset[kP];
  const std::uint8_t* c[kP];
  for (int p = 0; p < kP; ++p) {
    acc[p] = _mm512_setzero_ps();
    scale[p] = _mm512_set1_ps(meta[p]->scale);
    offset[p] = _mm512_set1_ps(meta[p]->offset);
    c[p] = codes[p];
  }
  for (std::size_t i = 0; i < n; i += 16) {
    const __mmask16 k = n - i >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << (n - i)) - 1u);
    const __m512 qv = _mm512_maskz_loadu_ps(k, q + i);
    for (int p = 0; p < kP; ++p) {
      const __m512 s = _mm512_maskz_add_ps(k, _mm512_mul_ps(Codes16(c[p], i, n), scale[p]), offset[p]);
      const __m512 d = _mm512_sub_ps(qv, s);
      acc[p] = _mm512_fmadd_ps(d, d, acc[p]);
    }
  }
  for (int p = 0; p < kP; ++p) out[p] = _mm512_reduce_add_ps(acc[p]);
}

template <int kP>
void CodeDotP(const float* q, const std::uint8_t* const* codes, std::size_t n, float* out) {
  __m512 acc[kP];
  const std::uint8_t* c[kP];
  for (int p = 0; p < kP; ++p) {
    acc[p] = _mm512_setzero_ps();
    c[p] = codes[p];
  }
  for (std::size_t i = 0; i < n; i += 16) {
    const __mmask16 k = n - i >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << (n - i)) - 1u);
    const __m512 qv = _mm512_maskz_loadu_ps(k, q + i);
    for (int p = 0; p < kP; ++p) acc[p] = _mm512_fmadd_ps(qv, Codes16(c[p], i, n), acc[p]);
  }
  for (int p = 0; p < kP; ++p) out[p] = _mm512_reduce_add_ps(acc[p]);
}

void L2Sketch(const float* q, const std::uint8_t* const* codes, const SketchMeta* const* meta,
              std::size_t n, std::size_t count, float* out) {
  std::size_t j = 0;
  for (; j + 4 <= count; j += 4) L2SketchP<4>(q, codes + j, meta + j, n, out + j);
  for (; j < count; ++j) L2SketchP<1>(q, codes + j, meta + j, n, out + j);
}
void CodeDot(const float* q, const std::uint8_t* const* codes, std::size_t n, std::size_t count,
             float* out) {
  std::size_t j = 0;
  for (; j + 4 <= count; j += 4) CodeDotP<4>(q, codes + j, n, out + j);
  for (; j < count; ++j) CodeDotP<1>(q, codes + j, n, out + j);
}

const BatchKernels kAvx512{SimdLevel::kAvx512, "avx512", &L2, &Dot, &WideDot, &WideDotAny,
                           &Transpose,
                           &L2Block, &DotBlock, &WideDotBlock, &L2Sketch, &CodeDot};

}  // namespace

const BatchKernels* internal::Avx512Kernels() { return &kAvx512; }

}  // namespace tarnwell::dist

#else

const tarnwell::dist::BatchKernels* tarnwell::dist::internal::Avx512Kernels() {
  return nullptr;
}

#endif
