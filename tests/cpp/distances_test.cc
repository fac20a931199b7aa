/*
 * Checks each distance functor's eval against worked examples, including the exact error texts for
 * unequal lengths and for results outside a distance's domain, and checks the type names the
 * functors report. The kernel tests then hold every available SIMD level to the sequential sum
 * helpers bit for bit, using random vectors from Hostile that mix zeros, denormals, huge values
 * and NaN. ExpectBatchMatchesEval runs DistanceKernel's Batch and Pair on Operands with cached
 * norms and expects eval's values. ExpectSketchBoundsSound encodes candidates with EncodeSketch
 * and prepares the query once with SketchQuery. It then requires SketchRejects never to reject a
 * pair at a threshold just above its true distance.
 */
#include "graph/dist/distances.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "graph/dist/kernel_traits.h"
#include "graph/dist/kernels.h"

namespace tarnwell {
namespace {

// Wraps a vector as a read-only span over its storage, valid only while the vector lives and is
// not resized.
template <class T>
std::span<const T> S(const std::vector<T>& v) {
  return {v.data(), v.size()};
}

// Runs a default-constructed D on both vectors. A failed result records a test failure carrying
// the error's message and returns quiet NaN, so the caller's EXPECT_EQ fails as well, since NaN
// compares unequal to everything.
template <class D, class T>
float Eval(const std::vector<T>& a, const std::vector<T>& b) {
  GraphResult<float> r = D{}.eval(S(a), S(b));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  return r.ok() ? *r : std::numeric_limits<float>::quiet_NaN();
}

// Returns the error message, or the literal ok when eval succeeds, so an expected message never
// matches a success.
template <class D, class T>
std::string EvalError(const std::vector<T>& a, const std::vector<T>& b) {
  GraphResult<float> r = D{}.eval(S(a), S(b));
  return r.ok() ? "ok" : r.error().message;
}

using F = std::vector<float>;
using U8 = std::vector<std::uint8_t>;
using U16 = std::vector<std::uint16_t>;

TEST(DistancesTest, CosineExamples) {
  // A zero vector on either side yields 0 instead of dividing by a zero norm; identical vectors
  // also give exactly 0.
  EXPECT_EQ(Eval<DistCosine>(F{1, 2, 3}, F{0, 0, 0}), 0.0f);
  EXPECT_EQ(Eval<DistCosine>(F{0, 0, 0}, F{1, 2, 3}), 0.0f);
  EXPECT_EQ(Eval<DistCosine>(F{0.1f, 0.7f, 0.3f}, F{0.1f, 0.7f, 0.3f}), 0.0f);
  // Opposite directions have cosine -1 and so distance 1 - (-1) = 2; orthogonal vectors on the
  // next line give 1.
  EXPECT_EQ(Eval<DistCosine>(F{1, 2}, F{-1, -2}), 2.0f);
  EXPECT_EQ(Eval<DistCosine>(F{1, 0}, F{0, 1}), 1.0f);
  // (3,4)·(4,3) = 24 and both norms are 5, so the distance is 1 - 24/25 = 0.04, computed in double
  // and rounded once to float for an exact comparison.
  EXPECT_EQ(Eval<DistCosine>(F{3, 4}, F{4, 3}), static_cast<float>(1.0 - 24.0 / 25.0));
  EXPECT_EQ(Eval<DistCosine>(F{}, F{}), 0.0f);
  // A NaN in one vector makes its sum of squares NaN: treated like zero.
  EXPECT_EQ(Eval<DistCosine>(F{NAN, 1}, F{1, 1}), 0.0f);
  // An infinity breaks the invariant (inf / inf): an error, not a value.
  EXPECT_EQ(EvalError<DistCosine>(F{INFINITY, 1}, F{1, 1}),
            "DistCosine out of its domain: invalid value NaN");
  // The error text gives the first argument's length, then the second's.
  EXPECT_EQ(EvalError<DistCosine>(F{1, 2, 3}, F{1, 2}),
            "DistCosine needs sequences of equal length, got 3 and 2");
}

TEST(DistancesTest, DotExamples) {
  const float s = std::sqrt(0.5f);
  // The expected value is written as the same float sum, starting from 0.0f in element order, so
  // its rounding has to match eval bit for bit rather than approximately.
  EXPECT_EQ(Eval<DistDot>(F{s, s}, F{s, s}), 1.0f - (0.0f + s * s + s * s));
  EXPECT_EQ(Eval<DistDot>(F{1, 0}, F{1, 0}), 0.0f);
  EXPECT_EQ(Eval<DistDot>(F{0.6f, 0.8f}, F{0.8f, 0.6f}), 1.0f - (0.6f * 0.8f + 0.8f * 0.6f));
  // Empty input gives 1 - 0 = 1, the distance for a zero dot product.
  EXPECT_EQ(Eval<DistDot>(F{}, F{}), 1.0f);
  // (2,0)·(1,0) = 2 gives 1 - 2 = -1. A negative distance is an error that reports the value, and
  // so is NaN on the next line.
  EXPECT_EQ(EvalError<DistDot>(F{2, 0}, F{1, 0}), "DistDot out of its domain: invalid value -1");
  EXPECT_EQ(EvalError<DistDot>(F{NAN}, F{1}), "DistDot out of its domain: invalid value NaN");
  // Pairwise over the shorter length.
  EXPECT_EQ(Eval<DistDot>(F{0.5f, 9}, F{0.5f}), 0.75f);
}

TEST(DistancesTest, L2Examples) {
  EXPECT_EQ(Eval<DistL2>(F{0, 0}, F{3, 4}), 5.0f);
  // Empty L2 is negative zero. EXPECT_EQ treats -0 and +0 as equal, so signbit checks the sign
  // separately.
  const float empty = Eval<DistL2>(F{}, F{});
  EXPECT_EQ(empty, 0.0f);
  EXPECT_TRUE(std::signbit(empty));
  // For float elements, unequal lengths are not an error: only the shared prefix (1,2) is
  // compared, giving 0. The u8 case below rejects unequal lengths.
  EXPECT_EQ(Eval<DistL2>(F{1, 2, 3}, F{1, 2}), 0.0f);
  EXPECT_EQ(EvalError<DistL2>(F{NAN}, F{1}), "DistL2 out of its domain: invalid value NaN");
  EXPECT_EQ(Eval<DistL2>(U8{0, 0}, U8{3, 4}), 5.0f);
  EXPECT_EQ(Eval<DistL2>(std::vector<std::int32_t>{-3, 0}, std::vector<std::int32_t>{0, 4}), 5.0f);
  EXPECT_EQ(EvalError<DistL2>(U8{1, 2}, U8{1}), "DistL2 needs sequences of equal length, got 2 and 1");
}

TEST(DistancesTest, L1Examples) {
  // u8 differences do not wrap: 255 + 255 = 510.
  EXPECT_EQ(Eval<DistL1>(U8{0, 255}, U8{255, 0}), 510.0f);
  // Lengths 3 and 2 give |1-0| + |-2-1| = 4; the trailing 5 is ignored.
  EXPECT_EQ(Eval<DistL1>(F{1, -2, 5}, F{0, 1}), 4.0f);
  EXPECT_TRUE(std::signbit(Eval<DistL1>(F{}, F{})));
  // u32 elements are converted to f32 with rounding before subtracting.
  EXPECT_EQ(Eval<DistL1>(std::vector<std::uint32_t>{4294967295u}, std::vector<std::uint32_t>{0}),
            4294967296.0f);
  EXPECT_EQ(Eval<DistL1>(std::vector<std::int32_t>{-5}, std::vector<std::int32_t>{5}), 10.0f);
  EXPECT_EQ(EvalError<DistL1>(U16{1}, U16{1, 2}), "DistL1 needs sequences of equal length, got 1 and 2");
}

TEST(DistancesTest, HammingJaccardLevenshtein) {
  // Hamming is the fraction of differing positions: 2 of 4 give 0.5, 1 of 3 gives 1/3, and empty
  // input gives NaN.
  EXPECT_EQ(Eval<DistHamming>(U8{1, 2, 3, 4}, U8{1, 0, 3, 0}), 0.5f);
  EXPECT_EQ(Eval<DistHamming>(std::vector<std::int32_t>{-1, 7, 9}, std::vector<std::int32_t>{-1, 7, 8}),
            1.0f / 3.0f);
  EXPECT_TRUE(std::isnan(Eval<DistHamming>(U8{}, U8{})));
  EXPECT_EQ(EvalError<DistHamming>(U8{1}, U8{}), "DistHamming needs sequences of equal length, got 1 and 0");

  EXPECT_EQ(Eval<DistJaccard>(U8{0, 0}, U8{0, 0}), 0.0f);
  // The same values in swapped positions give 0.5, not 0, so position matters rather than set
  // membership.
  EXPECT_EQ(Eval<DistJaccard>(U8{1, 2}, U8{2, 1}), 0.5f);
  EXPECT_EQ(Eval<DistJaccard>(U8{}, U8{}), 0.0f);
  // Unequal u32 lengths are accepted: the equal first elements give 0, and the extra 1 on the left
  // adds nothing.
  EXPECT_EQ(Eval<DistJaccard>(std::vector<std::uint32_t>{4000000000u, 1}, std::vector<std::uint32_t>{4000000000u}),
            0.0f);

  auto u16 = [](std::string_view w) { return U16(w.begin(), w.end()); };
  // kitten to sitting takes three edits (two substitutions, one insertion) in either direction.
  EXPECT_EQ(Eval<DistLevenshtein>(u16("kitten"), u16("sitting")), 3.0f);
  EXPECT_EQ(Eval<DistLevenshtein>(u16("sitting"), u16("kitten")), 3.0f);
  // From an empty sequence every element is an insertion. flaw to lawn drops the f and appends n,
  // which is two edits.
  EXPECT_EQ(Eval<DistLevenshtein>(U16{}, u16("abcde")), 5.0f);
  EXPECT_EQ(Eval<DistLevenshtein>(U16{}, U16{}), 0.0f);
  EXPECT_EQ(Eval<DistLevenshtein>(u16("flaw"), u16("lawn")), 2.0f);
}

TEST(DistancesTest, ProbabilityDistances) {
  // For disjoint one-hot inputs the expected sqrt(ln 2 · 2 · 0.5) = sqrt(ln 2) ≈ 0.8326 is written
  // in this operation order so that float rounding matches.
  EXPECT_EQ(Eval<DistJensenShannon>(F{1, 0}, F{0, 1}), std::sqrt(std::log(2.0f) * 2.0f * 0.5f));
  EXPECT_EQ(Eval<DistJensenShannon>(F{}, F{}), 0.0f);
  EXPECT_EQ(Eval<DistJensenShannon>(F{0.5f, 0.5f}, F{0.5f, 0.5f}), 0.0f);
  EXPECT_EQ(EvalError<DistJensenShannon>(F{1}, F{}),
            "DistJensenShannon needs sequences of equal length, got 1 and 0");

  // With eps = 1e-30 in place of a zero component, each term is ln(1e30), so the total is 2 · 30 ·
  // ln 10 ≈ 138.16, as the NEAR check confirms.
  const float eps = 1e-30f;
  const float jeff = (0.0f + 1.0f * std::log(1.0f / eps)) + (-1.0f) * std::log(eps / 1.0f);
  EXPECT_EQ(Eval<DistJeffreys>(F{1, 0}, F{0, 1}), jeff);
  EXPECT_NEAR(jeff, 2 * 30 * std::log(10.0), 1e-3);
  EXPECT_EQ(Eval<DistJeffreys>(F{}, F{}), 0.0f);
  // maxNum: a NaN component is replaced by epsilon in the quotient.
  EXPECT_FALSE(std::isnan(std::log(std::fmax(NAN, eps))));

  EXPECT_EQ(Eval<DistHellinger>(F{0.5f, 0.5f}, F{0.5f, 0.5f}), 0.0f);
  // Hellinger gives 0 for equal and 1 for disjoint distributions, and 1 for empty input.
  EXPECT_EQ(Eval<DistHellinger>(F{1, 0}, F{0, 1}), 1.0f);
  EXPECT_EQ(Eval<DistHellinger>(F{}, F{}), 1.0f);
  EXPECT_EQ(EvalError<DistHellinger>(F{-1}, F{1}), "DistHellinger out of its domain: invalid value NaN");
  // Components summing above one push the value below zero, here -3, which is reported as an
  // error.
  EXPECT_EQ(EvalError<DistHellinger>(F{2, 2}, F{2, 2}), "DistHellinger out of its domain: invalid value -3");
}

// A plain function-pointer distance for DistCFFI: half the L1 distance over the first n elements
// of each array.
float HalfDistance(const float* a, const float* b, std::uint64_t n) {
  float s = 0;
  for (std::uint64_t i = 0; i < n; ++i) s += std::fabs(a[i] - b[i]);
  return s / 2;
}

TEST(DistancesTest, CffiAndNoDist) {
  DistCFFI<float> d(&HalfDistance);
  const F a{1, 2, 3}, b{3, 2, 1, 100};
  GraphResult<float> r = d.eval(S(a), S(b));  // passes the first length only
  ASSERT_TRUE(r.ok());
  // (|1-3| + |2-2| + |3-1|) / 2 = 2; b's fourth element 100 is never read.
  EXPECT_EQ(*r, 2.0f);
  EXPECT_EQ(DistCFFI<std::uint8_t>::kTypeName, "gaugery::dist::distances::DistCFFI<u8>");
  EXPECT_EQ(DistCFFI<std::int32_t>::kTypeName, "gaugery::dist::distances::DistCFFI<i32>");

  const std::vector<NoData> none;
  // NoDist fails even on empty input, with a fixed message.
  GraphResult<float> nd = NoDist{}.eval(S(none), S(none));
  ASSERT_FALSE(nd.ok());
  EXPECT_EQ(nd.error().message, "cannot call distance with NoDist");
}

TEST(DistancesTest, TypeNames) {
  EXPECT_EQ(DistL2::kTypeName, "gaugery::dist::distances::DistL2");
  EXPECT_EQ(DistJensenShannon::kTypeName, "gaugery::dist::distances::DistJensenShannon");
  EXPECT_EQ(NoDist::kTypeName, "gaugery::dist::distances::NoDist");
  EXPECT_EQ(TypeNameTail(DistCosine::kTypeName), "DistCosine");
  EXPECT_EQ(kElementName<std::uint16_t>, "u16");
  EXPECT_EQ(kElementName<NoData>, "layergraph::hnsw::NoData");
}

// --- SIMD kernels against the sequential loops -----------------------------

bool SameBits(float a, float b) {
  // Any two NaNs count as equal whatever their payload. Otherwise raw bits are compared, so +0 and
  // -0 differ, which == would hide.
  if (std::isnan(a) && std::isnan(b)) return true;
  return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}
bool SameBits(double a, double b) {
  if (std::isnan(a) && std::isnan(b)) return true;
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Vectors mixing ordinary values, zeros, denormals, huge values and NaN.
std::vector<float> Hostile(std::mt19937& rng, std::size_t n, int mode) {
  // Mode 0 yields plain normal values. Mode 1 replaces a value, each with 1/20 chance, by +0, -0,
  // a small denormal, -1e-39 or 1e30 (25% in all). Mode 2 also turns another 1/20 into NaN.
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::uniform_int_distribution<int> pick(0, 19);
  std::vector<float> v(n);
  for (float& x : v) {
    x = g(rng);
    if (mode == 0) continue;
    switch (pick(rng)) {
      case 0: x = 0.0f; break;
      case 1: x = -0.0f; break;
      // Draws pick again for a multiplier from 1 to 20, so this case consumes an extra random
      // number.
      case 2: x = std::numeric_limits<float>::denorm_min() * static_cast<float>(pick(rng) + 1); break;
      // -1e-39 lies below the smallest normal float, about 1.18e-38, so it is a negative denormal.
      case 3: x = -1e-39f; break;
      // 1e30 squared is 1e60, beyond float's maximum of about 3.4e38, so squared sums overflow to
      // infinity.
      case 4: x = 1e30f; break;
      case 5: if (mode == 2) x = std::numeric_limits<float>::quiet_NaN(); break;
      default: break;
    }
  }
  return v;
}

// For each available level, l2, dot and wide_dot over count candidates must equal the sequential
// helpers bit for bit.
TEST(KernelsTest, EveryLevelEqualsTheSequentialLoopBitForBit) {
  std::mt19937 rng(7);
  int levels = 0;
  std::size_t accepted[3] = {0, 0, 0};
  for (auto level : {dist::SimdLevel::kScalar, dist::SimdLevel::kAvx2, dist::SimdLevel::kAvx512}) {
    // A level that KernelsFor cannot supply comes back as null and is skipped.
    const dist::BatchKernels* k = dist::KernelsFor(level);
    if (k == nullptr) continue;
    ++levels;
    // The lengths straddle multiples of 4, 8 and 16 and the counts straddle 8 and 16, so that
    // partial groups occur at each width.
    for (std::size_t n : {0u, 1u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 128u, 129u, 384u}) {
      for (std::size_t count : {1u, 3u, 8u, 9u, 16u, 17u, 24u, 32u, 33u, 49u}) {
        for (int mode = 0; mode < 3; ++mode) {
          const std::vector<float> q = Hostile(rng, n, mode);
          std::vector<std::vector<float>> bs;
          std::vector<const float*> ptrs;
          for (std::size_t j = 0; j < count; ++j) bs.push_back(Hostile(rng, n, mode));
          for (const auto& b : bs) ptrs.push_back(b.data());
          std::vector<float> l2(count), dot(count);
          std::vector<double> wide(count);
          k->l2(q.data(), ptrs.data(), n, count, l2.data());
          k->dot(q.data(), ptrs.data(), n, count, dot.data());
          k->wide_dot(q.data(), ptrs.data(), n, count, wide.data());
          for (std::size_t j = 0; j < count; ++j) {
            SCOPED_TRACE(testing::Message() << k->name << " n=" << n << " count=" << count
                                            << " mode=" << mode << " j=" << j);
            EXPECT_TRUE(SameBits(l2[j], dist::L2Sum(q.data(), bs[j].data(), n)));
            EXPECT_TRUE(SameBits(dot[j], dist::DotSum(q.data(), bs[j].data(), n)));
            EXPECT_TRUE(SameBits(wide[j], dist::WideDotSum(q.data(), bs[j].data(), n)));
          }
          // Sums in any order: accepted only where provably equal to the
          // sequential sum, and then bit for bit equal.
          std::vector<double> any(count);
          // wide_dot_any also reports, per candidate, the smallest nonzero product magnitude as
          // float bits.
          std::vector<std::uint32_t> min_bits(count);
          k->wide_dot_any(q.data(), ptrs.data(), n, count, any.data(), min_bits.data());
          const double qq = dist::WideDotSum(q.data(), q.data(), n);
          for (std::size_t j = 0; j < count; ++j) {
            SCOPED_TRACE(testing::Message() << k->name << " any n=" << n << " count=" << count
                                            << " mode=" << mode << " j=" << j);
            // Masking the sign bit leaves a magnitude pattern, and for non-negative floats the
            // pattern orders like the value. The minimum nonzero pattern is therefore the smallest
            // nonzero |q[i]·b[i]|; all-zero products leave 0.
            std::uint32_t expect_bits = 0;
            for (std::size_t i = 0; i < n; ++i) {
              const std::uint32_t b = std::bit_cast<std::uint32_t>(q[i] * bs[j][i]) & 0x7FFFFFFFu;
              if (b != 0 && (expect_bits == 0 || b < expect_bits)) expect_bits = b;
            }
            EXPECT_EQ(min_bits[j], expect_bits);
            const double bb = dist::WideDotSum(bs[j].data(), bs[j].data(), n);
            // ExactInAnyOrder uses both squared norms, the length and that smallest magnitude to
            // decide whether every summation order must give the same double. Only then is the
            // result compared.
            if (dist::ExactInAnyOrder(qq, bb, n, min_bits[j])) {
              ++accepted[mode];
              EXPECT_TRUE(SameBits(any[j], dist::WideDotSum(q.data(), bs[j].data(), n)));
            }
          }
          // Block kernels: the pairs (v[k], b[j % count]) over a transposed block.
          const std::size_t lanes = dist::kBlockLanes;
          std::vector<const float*> block(lanes);
          // Lane j takes candidate j % count, so a count below the lane width repeats candidates.
          for (std::size_t j = 0; j < lanes; ++j) block[j] = bs[j % count].data();
          std::vector<const float*> vs{q.data()};
          // The block is paired with the query plus (n + count) % kMaxBlockVectors candidates
          // picked at stride 5, so the vector count varies from case to case.
          for (std::size_t j = 0; vs.size() < 1 + (n + count) % dist::kMaxBlockVectors; ++j) {
            vs.push_back(bs[(j * 5) % count].data());
          }
          struct alignas(64) Row { float x[16]; };
          // The rows are 64-byte aligned and hold 16 floats each; n + 1 of them keep t[0] valid
          // when n is 0.
          std::vector<Row> t(n + 1);
          k->transpose(block.data(), n, t[0].x);
          std::vector<float> l2b(vs.size() * lanes), dotb(vs.size() * lanes);
          std::vector<double> wideb(vs.size() * lanes);
          // Block outputs are laid out as v * lanes + j, one row of lane results per vector.
          k->l2_block(t[0].x, vs.data(), vs.size(), n, l2b.data());
          k->dot_block(t[0].x, vs.data(), vs.size(), n, dotb.data());
          k->wide_dot_block(t[0].x, vs.data(), vs.size(), n, wideb.data());
          for (std::size_t v = 0; v < vs.size(); ++v) {
            for (std::size_t j = 0; j < lanes; ++j) {
              SCOPED_TRACE(testing::Message() << k->name << " block n=" << n << " count=" << count
                                              << " mode=" << mode << " v=" << v << " j=" << j);
              EXPECT_TRUE(SameBits(l2b[v * lanes + j], dist::L2Sum(vs[v], block[j], n)));
              EXPECT_TRUE(SameBits(dotb[v * lanes + j], dist::DotSum(vs[v], block[j], n)));
              EXPECT_TRUE(SameBits(wideb[v * lanes + j], dist::WideDotSum(vs[v], block[j], n)));
            }
          }
        }
      }
    }
  }
  EXPECT_GE(levels, 1);
  // Ordinary data takes the any-order path most of the time.
  EXPECT_GT(accepted[0], 0u);
}

// The graph's batched path, with norms cached, gives eval's values.
template <class D>
void ExpectBatchMatchesEval() {
  std::mt19937 rng(11);
  for (std::size_t n : {0u, 5u, 64u, 67u}) {
    std::vector<float> q = Hostile(rng, n, 1);
    for (float& x : q) x *= 0.05f;  // keep dot products below 1
    std::vector<std::vector<float>> bs;
    for (int j = 0; j < 40; ++j) {
      // Every seventh candidate (j = 0, 7, 14, ...) is one element longer, so length mismatches
      // also pass through both paths.
      bs.push_back(Hostile(rng, j % 7 == 0 ? n + 1 : n, 1));
      for (float& x : bs.back()) x *= 0.05f;
    }
    // The query itself and a zero vector are added as the self-distance and zero-norm cases.
    bs.push_back(q);
    bs.push_back(std::vector<float>(n, 0.0f));
    using K = DistanceKernel<float, D>;
    const Operand<float> qo{q.data(), q.size(), K::Norm(q)};
    std::vector<Operand<float>> ops;
    for (const auto& b : bs) ops.push_back({b.data(), b.size(), K::Norm(b)});
    std::vector<float> out(ops.size());
    K::Batch(D{}, qo, ops.data(), ops.size(), out.data());
    for (std::size_t j = 0; j < ops.size(); ++j) {
      GraphResult<float> r = D{}.eval(S(q), S(bs[j]));
      SCOPED_TRACE(testing::Message() << D::kTypeName << " n=" << n << " j=" << j);
      // Where eval fails, the batch value must not be a valid distance. Negative values and NaN
      // both pass, since NaN >= 0 is false.
      if (r.ok()) {
        EXPECT_TRUE(SameBits(out[j], *r));
        EXPECT_TRUE(SameBits(K::Pair(D{}, qo, ops[j]), *r));
      } else {
        EXPECT_FALSE(out[j] >= 0.0f);
      }
    }
  }
}

TEST(KernelsTest, GraphPathMatchesEval) {
  ExpectBatchMatchesEval<DistL2>();
  ExpectBatchMatchesEval<DistDot>();
  ExpectBatchMatchesEval<DistCosine>();
}

// Sketch bounds may only turn away a pair whose exact distance is a number at
// or above the threshold: checked at the tightest threshold (the next float
// above the distance) on ordinary, clustered, tiny, huge and hostile data, for
// every kernel level. On ordinary data they must also prove most pairs that
// lie well above the threshold, or the search gains nothing from them (cosine
// distances of nearly parallel vectors, far below 1e-3, are within the
// bounds' slack and left out of that count).
template <class D>
void ExpectSketchBoundsSound() {
  using K = DistanceKernel<float, D>;
  std::mt19937 rng(31);
  std::normal_distribution<float> g(0.0f, 1.0f);
  int levels = 0;
  for (auto level : {dist::SimdLevel::kScalar, dist::SimdLevel::kAvx2, dist::SimdLevel::kAvx512}) {
    const dist::BatchKernels* k = dist::KernelsFor(level);
    if (k == nullptr) continue;
    ++levels;
    // ordinary counts well-separated pairs on ordinary or clustered data; proven counts those the
    // bounds reject below their distance.
    std::size_t ordinary = 0, proven = 0;
    for (std::size_t n : {1u, 2u, 5u, 16u, 17u, 37u, 128u, 384u}) {
      for (int mode = 0; mode < 8; ++mode) {
        auto make = [&](const std::vector<float>& near) {
          // Modes 1 and 2 take Hostile's special values. Every other mode starts from plain
          // normals and reshapes them below.
          std::vector<float> v = Hostile(rng, n, mode == 1 || mode == 2 ? mode : 0);
          for (std::size_t i = 0; i < n; ++i) {
            switch (mode) {
              case 3: v[i] *= 1e-20f; break;                       // underflowing squares
              case 4: v[i] *= 1e12f; break;                        // large values
              case 5: v[i] = near[i] + 1e-3f * v[i]; break;        // a tight cluster
              case 6: v[i] = i == 0 ? 1e6f : 1e-3f * v[i]; break;  // one spike
              case 7: v[i] = 0.25f; break;                         // constant
              default: break;
            }
          }
          return v;
        };
        // The query is built around 0.5, and the candidates are built around the query, so in mode
        // 5 they cluster within about 1e-3 of it.
        const std::vector<float> q = make(std::vector<float>(n, 0.5f));
        std::vector<std::vector<float>> bs;
        for (int j = 0; j < 24; ++j) bs.push_back(make(q));
        std::vector<std::vector<std::uint8_t>> codes(bs.size(), std::vector<std::uint8_t>(n));
        std::vector<dist::SketchMeta> metas(bs.size());
        std::vector<const std::uint8_t*> cp;
        std::vector<const dist::SketchMeta*> mp;
        std::vector<double> norms;
        for (std::size_t j = 0; j < bs.size(); ++j) {
          // EncodeSketch writes one code byte per element and the candidate's SketchMeta; the norm
          // is cached alongside.
          dist::EncodeSketch(bs[j].data(), n, codes[j].data(), &metas[j]);
          cp.push_back(codes[j].data());
          mp.push_back(&metas[j]);
          norms.push_back(K::Norm(bs[j]));
        }
        const Operand<float> qo{q.data(), n, K::Norm(q)};
        dist::SketchQueryPrep prep;
        // If SketchQuery cannot prepare this query, the mode is skipped for this length.
        if (!K::SketchQuery(qo, prep)) continue;
        for (std::size_t j = 0; j < bs.size(); ++j) {
          SCOPED_TRACE(testing::Message() << D::kTypeName << " " << k->name << " n=" << n
                                          << " mode=" << mode << " j=" << j);
          const GraphResult<float> exact = D{}.eval(S(q), S(bs[j]));
          const bool valid = exact.ok() && *exact >= 0.0f;
          // No threshold may hide a distance that fails.
          const float tight = valid ? std::nextafter(*exact, std::numeric_limits<float>::infinity()) : 0.0f;
          // Starting at true makes a kernel that leaves the flag unwritten fail the check.
          bool reject = true;
          K::SketchRejects(qo, prep, &cp[j], &mp[j], &norms[j], 1, tight, &reject, *k);
          EXPECT_FALSE(reject) << "distance " << (valid ? *exact : -1.0f);
          if (valid && (mode == 0 || mode == 5) && *exact > 1e-3f) {
            ++ordinary;
            // At 0.9 of the exact distance the pair truly lies above the threshold, so a rejection
            // is correct and counts as proven.
            K::SketchRejects(qo, prep, &cp[j], &mp[j], &norms[j], 1, 0.9f * *exact, &reject, *k);
            proven += reject;
          }
        }
      }
    }
    // More than three quarters must be proven: 100 ordinary pairs need at least 76.
    EXPECT_GT(proven, ordinary * 3 / 4) << k->name;
  }
  EXPECT_GE(levels, 1);
}

TEST(KernelsTest, SketchBoundsNeverRejectACloserPoint) {
  ExpectSketchBoundsSound<DistL2>();
  ExpectSketchBoundsSound<DistCosine>();
}

}  // namespace
}  // namespace tarnwell
