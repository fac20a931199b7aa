/*
 * Tests the store's value types: integer values take a signed or unsigned kind by their sign,
 * non-finite floats become null, object keys are sorted with the last duplicate kept, metadata
 * equality ignores insertion order, and config has fixed defaults and distance names.
 */
#include "src/store/types.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using Kind = MetadataValue::Kind;

TEST(MetadataValueTest, NumberKindsFollowTheSignOfIntegers) {
  EXPECT_EQ(MetadataValue::Int(0).kind(), Kind::kUnsigned);
  EXPECT_EQ(MetadataValue::Int(5).kind(), Kind::kUnsigned);
  // Only negative integers take the signed kind, so a non-negative Int equals the same Unsigned
  // value.
  EXPECT_EQ(MetadataValue::Int(-1).kind(), Kind::kSigned);
  EXPECT_EQ(MetadataValue::Float(1.0).kind(), Kind::kFloat);
  // 5, -5 and 5.0 are three different values.
  EXPECT_NE(MetadataValue::Int(5), MetadataValue::Float(5.0));
  EXPECT_EQ(MetadataValue::Int(5), MetadataValue::Unsigned(5));
}

TEST(MetadataValueTest, NonFiniteFloatsBecomeNull) {
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    // NaN and both infinities all become null.
    EXPECT_TRUE(MetadataValue::Float(v).is_null());
  }
}

TEST(MetadataValueTest, ObjectsAreSortedAndLaterKeysWin) {
  MetadataValue o = MetadataValue::Object({{"b", MetadataValue::Int(1)},
                                           {"a", MetadataValue::Int(2)},
                                           {"b", MetadataValue::Int(3)}});
  // Duplicate key "b" collapses to one entry holding the later value 3, and "a" sorts first.
  ASSERT_EQ(o.as_object().size(), 2u);
  EXPECT_EQ(o.as_object()[0].first, "a");
  EXPECT_EQ(o.as_object()[1].second, MetadataValue::Int(3));
  EXPECT_EQ(o, MetadataValue::Object({{"a", MetadataValue::Int(2)}, {"b", MetadataValue::Int(3)}}));
}

TEST(MetadataTest, EqualityIgnoresInsertionOrder) {
  Metadata a, b;
  // The two maps are filled in opposite orders, so equality must compare by key, not insertion.
  for (int i = 0; i < 50; ++i) a.fields.emplace(fmt::format("k{}", i), MetadataValue::Int(i));
  for (int i = 49; i >= 0; --i) b.fields.emplace(fmt::format("k{}", i), MetadataValue::Int(i));
  EXPECT_EQ(a, b);
}

TEST(ConfigTest, DefaultAndDistanceNames) {
  Config c;
  EXPECT_EQ(c.distance, Distance::kCosine);
  EXPECT_EQ(c.hnsw_m, 16u);
  EXPECT_EQ(c.hnsw_ef_construction, 200u);
  const char* names[] = {"Cosine", "Euclidean", "DotProduct", "Manhattan", "Hamming",
                         "Jaccard", "Chebyshev", "Canberra", "BrayCurtis"};
  for (int i = 0; i < 9; ++i) {
    // Enum values 0 to 8 map to these names in order, and lookup by name inverts that exactly.
    EXPECT_EQ(DistanceName(static_cast<Distance>(i)), names[i]);
    EXPECT_EQ(DistanceFromName(names[i]), static_cast<Distance>(i));
  }
  // Lookup is case-sensitive.
  EXPECT_FALSE(DistanceFromName("cosine").has_value());
}

}  // namespace
}  // namespace tarnwell
