// AVX2 batch kernels. This file alone is compiled with -mavx2 (see
// graph/CMakeLists.txt); it is only called after a CPU check.

#include "graph/dist/kernels.h"

#if defined(__AVX2__)
#include <immintrin.h>

#include <algorithm>
#include <cstring>

namespace tarnwell::dist {
namespace {

#include "graph/dist/kernels_simd.inc"
#include "graph/dist/kernels_block.inc"

// Splits the batch into groups of 8 pairs. For example, count 20 gives groups of 8, 8 and 4, and m
// tells Group8 how many outputs are real.
template <Op kOp>
void Batch(const float* q, const float* const* b, std::size_t n, std::size_t count,
           float* out) {
  // This stack scratch space is handed to PadGroup for each group, so nothing is allocated.
  const float* pad[8];
  for (std::size_t j = 0; j < count; j += 8) {
    const std::size_t m = std::min<std::size_t>(8, count - j);
    // out + j keeps each group's results at the positions of its own stored vectors.
    Group8<kOp>(q, PadGroup(b + j, m, 8, pad), n, m, out + j);
  }
}

void L2(const float* q, const float* const* b, std::size_t n, std::size_t count, float* out) {
  Batch<Op::kL2>(q, b, n, count, out);
}
void Dot(const float* q, const float* const* b, std::size_t n, std::size_t count, float* out) {
  Batch<Op::kDot>(q, b, n, count, out);
}
// Same grouping as Batch, but with double outputs from WideGroup8.
void WideDot(const float* q, const float* const* b, std::size_t n, std::size_t count,
             double* out) {
  const float* pad[8];
  for (std::size_t j = 0; j < count; j += 8) {
    const std::size_t m = std::min<std::size_t>(8, count - j);
    WideGroup8(q, PadGroup(b + j, m, 8, pad), n, m, out + j);
  }
}

// Only the three per-pair kernels are AVX2 code here. The block, transpose and sketch entries
// reuse the generic routines of the scalar table.
const BatchKernels kAvx2{SimdLevel::kAvx2, "avx2", &L2, &Dot, &WideDot, &WideDotAnyGeneric,
                       &TransposeBlock,
                       &L2BlockGeneric, &DotBlockGeneric, &WideDotBlockGeneric,
                       &L2SketchGeneric, &CodeDotGeneric};

}  // namespace

// The table is a static object, so the pointer stays valid for the whole program.
const BatchKernels* internal::Avx2Kernels() { return &kAvx2; }

}  // namespace tarnwell::dist

#else

// Builds without AVX2 return nullptr, and KernelsFor then reports the level as unavailable.
const tarnwell::dist::BatchKernels* tarnwell::dist::internal::Avx2Kernels() { return nullptr; }

#endif
