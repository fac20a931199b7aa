/*
 * Builds the scalar kernel table from sequential loops and the shared block routines, picks the
 * best table once for the whole process, and encodes 8-bit sketches. ActiveKernels caches the
 * result of Choose, which asks KernelsFor for each level from a cap downward. KernelsFor checks
 * the CPU before it hands out an SIMD table, and an SIMD table is nullptr when its file was built
 * without those instructions.
 */
#include "graph/dist/kernels.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstdlib>
#include <cstring>

#include "graph/dist/distances.h"

namespace tarnwell::dist {
namespace {

#include "graph/dist/kernels_block.inc"

void L2Scalar(const float* q, const float* const* b, std::size_t n, std::size_t count,
              float* out) {
  // Each output is its own sequential loop, so the results match distances.h exactly.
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
  // This makes the feature queries below valid even when they run before static constructors.
  __builtin_cpu_init();
  switch (level) {
    case SimdLevel::kScalar:
      return true;
    case SimdLevel::kAvx2:
      return __builtin_cpu_supports("avx2");
    case SimdLevel::kAvx512:
      // These are the three extensions the AVX-512 kernels are compiled with, so all three must be
      // present.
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
  // Only the exact strings "scalar" and "avx2" lower the cap, and any other value leaves it at
  // kAvx512.
  if (const char* env = std::getenv("TARNWELL_SIMD")) {
    if (std::strcmp(env, "scalar") == 0) cap = SimdLevel::kScalar;
    if (std::strcmp(env, "avx2") == 0) cap = SimdLevel::kAvx2;
  }
  // The loop stops above 0, so a missing level falls through to the scalar table. For example, cap
  // avx2 on a CPU without AVX2 gets nullptr here and then scalar.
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
                                  &WideDotBlockGeneric, &L2SketchGeneric, &CodeDotGeneric};
}  // namespace internal

namespace {
// x as a float no smaller than x.
float RoundUp(double x) {
  float r = static_cast<float>(x);
  // The float cast may round down, so this steps up one ulp, keeping resid a true upper bound.
  if (static_cast<double>(r) < x) r = std::nextafter(r, std::numeric_limits<float>::infinity());
  return r;
}
}  // namespace

void EncodeSketch(const float* v, std::size_t n, std::uint8_t* codes, SketchMeta* meta) {
  float lo = std::numeric_limits<float>::infinity();
  float hi = -lo;
  for (std::size_t i = 0; i < n; ++i) {
    // Any NaN or infinity gives all-zero codes and an infinite resid, so no bound can use this
    // sketch.
    if (!std::isfinite(v[i])) {
      std::memset(codes, 0, n);
      *meta = {0.0f, 0.0f, std::numeric_limits<float>::infinity(), 0.0f};
      return;
    }
    lo = std::min(lo, v[i]);
    hi = std::max(hi, v[i]);
  }
  // Otherwise lo and hi would stay at inf and -inf, and hi - lo would make scale NaN.
  if (n == 0) lo = hi = 0.0f;
  // The step between codes, in double so that a wide range cannot overflow.
  const auto scale = static_cast<float>((static_cast<double>(hi) - lo) / 255.0);
  const float offset = lo;
  // Squared distances to the sketch rounded as the kernels round it and to
  // the exact one, the vector's own squared norm, and the codes'.
  double rounded2 = 0.0, exact2 = 0.0, vv = 0.0, cc = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    double c = 0.0;
    // With scale 0 (all elements equal) every code is 0. For lo -1 and hi 1, v[i] = 1 gives about
    // 255, and the clamp catches quotients that float rounding pushes past 255.
    if (scale > 0.0f) c = std::clamp(std::nearbyint((static_cast<double>(v[i]) - lo) / scale), 0.0, 255.0);
    codes[i] = static_cast<std::uint8_t>(c);
    // This uses the same two float roundings the sketch kernels use, so rounded2 measures the
    // vector they actually see.
    const float s = static_cast<float>(codes[i]) * scale + offset;
    const double e = static_cast<double>(v[i]) - static_cast<double>(s);
    rounded2 += e * e;
    const double x = static_cast<double>(v[i]) - (c * static_cast<double>(scale) + static_cast<double>(offset));
    exact2 += x * x;
    vv += static_cast<double>(v[i]) * static_cast<double>(v[i]);
    // cc is the squared norm of the codes, which becomes code_norm.
    cc += c * c;
  }
  // Rounded up, with room for the double arithmetic above (the exact
  // sketch's elements round relative to the vector's own size).
  const double resid = std::max(std::sqrt(rounded2), std::sqrt(exact2)) * (1.0 + 1e-9) +
                       std::sqrt(vv) * 0x1p-50 + 1e-300;
  *meta = {scale, offset, RoundUp(resid), RoundUp(std::sqrt(cc) * (1.0 + 1e-9))};
}

const BatchKernels* KernelsFor(SimdLevel level) {
  // Without this check, a table compiled into the binary could run instructions the CPU lacks.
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
  // The local static runs Choose once, even under concurrent first calls, so TARNWELL_SIMD is read
  // only at first use.
  static const BatchKernels* const kernels = Choose();
  return *kernels;
}

}  // namespace tarnwell::dist
