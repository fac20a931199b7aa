#include "graph/dist/kernels.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "graph/dist/distances.h"

namespace tarnwell::dist {
namespace {

#include "graph/dist/kernels_block.inc"

void L2Scalar(const float* q, const float* const* b, std::size_t n, std::size_t count,
              float* out) {
  for (std::size_t j = 0; j < count; ++j) out[j] = L2Sum(q, b[j], n);
}
void DotScalar(const float* q, const float* const* b, std::size_t n, std::size_t count,
               float* out) {
  for (std::size_t j = 0; j < count; ++j) out[j] = DotSum(q, b[j], n);
}
void WideDotScalar(const float* q, const float* const* b, std::size_t n,
                   std::size_t count, double* out) {
  for (std::size_t j = 0; j < count; ++j) out[j] = WideDotSum(q, b[j], n);
}

bool CpuHas(SimdLevel level) {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  switch (level) {
    case SimdLevel::kScalar:
      return true;
    case SimdLevel::kAvx2:
      return __builtin_cpu_supports("avx2");
    case SimdLevel::kAvx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
             __builtin_cpu_supports("avx512vl");
  }
  return false;
#else
  return level == SimdLevel::kScalar;
#endif
}

const BatchKernels* Choose() {
  SimdLevel cap = SimdLevel::kAvx512;
  if (const char* env = std::getenv("TARNWELL_SIMD")) {
    if (std::strcmp(env, "scalar") == 0) cap = SimdLevel::kScalar;
    if (std::strcmp(env, "avx2") == 0) cap = SimdLevel::kAvx2;
  }
  for (int l = static_cast<int>(cap); l > 0; --l) {
    if (const BatchKernels* k = KernelsFor(static_cast<SimdLevel>(l))) return k;
  }
  return &internal::kScalarKernels;
}

}  // namespace

namespace internal {
const BatchKernels kScalarKernels{SimdLevel::kScalar, "scalar", &L2Scalar, &DotScalar,
                                  &WideDotScalar,
                                  &WideDotAnyGeneric, &TransposeBlock, &L2BlockGeneric, &DotBlockGeneric,
                                  &WideDotBlockGeneric};
}  // namespace internal

const BatchKernels* KernelsFor(SimdLevel level) {
  if (!CpuHas(level)) return nullptr;
  switch (level) {
    case SimdLevel::kScalar:
      return &internal::kScalarKernels;
    case SimdLevel::kAvx2:
      return internal::Avx2Kernels();
    case SimdLevel::kAvx512:
      return internal::Avx512Kernels();
  }
  return nullptr;
}

const BatchKernels& ActiveKernels() {
  static const BatchKernels* const kernels = Choose();
  return *kernels;
}

}  // namespace tarnwell::dist
