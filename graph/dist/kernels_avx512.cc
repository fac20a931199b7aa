// AVX-512 batch kernels: 16 pairs per group. This file alone is compiled with
// -mavx512f -mavx512dq -mavx512vl (see graph/CMakeLists.txt); it is only
// called after a CPU check.

#include "graph/dist/kernels.h"

#if defined(__AVX512F__) && defined(__AVX512DQ__) && defined(__AVX512VL__)
// GCC 12's own intrinsics start some results from _mm512_undefined_*(), which
// its flow analysis then reports as maybe uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <algorithm>

namespace tarnwell::dist {
namespace {

#include "graph/dist/kernels_simd.inc"

// Exactly 16 pointers in b; the first `count` outputs are written.
template <Op kOp>
void Group16(const float* q, const float* const* b, std::size_t n, std::size_t count,
             float* out) {
  __m512 acc = kOp == Op::kL2 ? _mm512_set1_ps(-0.0f) : _mm512_setzero_ps();
  std::size_t i = 0;
  __m256 lo[8], hi[8];
  for (; i + 8 <= n; i += 8) {
    LoadTransposed8(b, i, lo);
    LoadTransposed8(b + 8, i, hi);
    for (int t = 0; t < 8; ++t) {
      const __m512 row = _mm512_insertf32x8(_mm512_zextps256_ps512(lo[t]), hi[t], 1);
      const __m512 qt = _mm512_set1_ps(q[i + t]);
      if constexpr (kOp == Op::kL2) {
        const __m512 d = _mm512_sub_ps(qt, row);
        acc = _mm512_add_ps(acc, _mm512_mul_ps(d, d));
      } else {
        acc = _mm512_add_ps(acc, _mm512_mul_ps(qt, row));
      }
    }
  }
  alignas(64) float lanes[16];
  _mm512_store_ps(lanes, acc);
  FinishLanes<kOp>(lanes, q, b, i, n, count, out);
}

void WideGroup16(const float* q, const float* const* b, std::size_t n, std::size_t count,
                 double* out) {
  __m512d acc_lo = _mm512_setzero_pd(), acc_hi = _mm512_setzero_pd();
  std::size_t i = 0;
  __m256 lo[8], hi[8];
  for (; i + 8 <= n; i += 8) {
    LoadTransposed8(b, i, lo);
    LoadTransposed8(b + 8, i, hi);
    for (int t = 0; t < 8; ++t) {
      const __m256 qt = _mm256_set1_ps(q[i + t]);
      acc_lo = _mm512_add_pd(acc_lo, _mm512_cvtps_pd(_mm256_mul_ps(qt, lo[t])));
      acc_hi = _mm512_add_pd(acc_hi, _mm512_cvtps_pd(_mm256_mul_ps(qt, hi[t])));
    }
  }
  alignas(64) double lanes[16];
  _mm512_store_pd(lanes, acc_lo);
  _mm512_store_pd(lanes + 8, acc_hi);
  FinishWideLanes(lanes, q, b, i, n, count, out);
}

template <Op kOp>
void Batch(const float* q, const float* const* b, std::size_t n, std::size_t count,
           float* out) {
  const float* pad[16];
  std::size_t j = 0;
  for (; j + 8 < count; j += 16) {
    const std::size_t m = std::min<std::size_t>(16, count - j);
    Group16<kOp>(q, PadGroup(b + j, m, 16, pad), n, m, out + j);
  }
  if (j < count) Group8<kOp>(q, PadGroup(b + j, count - j, 8, pad), n, count - j, out + j);
}

void L2(const float* q, const float* const* b, std::size_t n, std::size_t count, float* out) {
  Batch<Op::kL2>(q, b, n, count, out);
}
void Dot(const float* q, const float* const* b, std::size_t n, std::size_t count, float* out) {
  Batch<Op::kDot>(q, b, n, count, out);
}
void WideDot(const float* q, const float* const* b, std::size_t n, std::size_t count,
             double* out) {
  const float* pad[16];
  std::size_t j = 0;
  for (; j + 8 < count; j += 16) {
    const std::size_t m = std::min<std::size_t>(16, count - j);
    WideGroup16(q, PadGroup(b + j, m, 16, pad), n, m, out + j);
  }
  if (j < count) WideGroup8(q, PadGroup(b + j, count - j, 8, pad), n, count - j, out + j);
}

const BatchKernels kAvx512{SimdLevel::kAvx512, "avx512", &L2, &Dot, &WideDot};

}  // namespace

const BatchKernels* internal::Avx512Kernels() { return &kAvx512; }

}  // namespace tarnwell::dist

#else

const tarnwell::dist::BatchKernels* tarnwell::dist::internal::Avx512Kernels() {
  return nullptr;
}

#endif
