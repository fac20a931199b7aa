/*
 * Tests the shortest round-trip text of FormatFloat32 and FormatFloat64, and how JsonWriter lays
 * out, escapes and prints values. F32 and F64 wrap each formatter in a stack buffer of the
 * matching kMax size and turn what it wrote into a std::string, so every float test compares plain
 * text. The layout tables fix where the plain decimal form gives way to exponent form, and they
 * show that integral values keep a trailing ".0". The random tests check millions of bit patterns
 * for exact read-back. The JsonWriter tests cover pretty and compact output, nulls for non-finite
 * numbers and string escaping.
 */
#include "src/store/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

// The buffer is sized by kMaxFloat32Chars, so every finite or non-finite float must fit in that
// many characters.
std::string F32(float v) {
  char buf[kMaxFloat32Chars];
  return std::string(buf, FormatFloat32(v, buf));
}

std::string F64(double v) {
  char buf[kMaxFloat64Chars];
  return std::string(buf, FormatFloat64(v, buf));
}

// Float32 uses plain decimals from 1e-6 through 1e12 and exponent form outside that range. The
// exponent form has no '+', no leading zeros and no ".0" on a one-digit mantissa, for example 1e13
// gives "1e13" and denorm_min gives "1e-45".
TEST(FormatFloatTest, Float32Layout) {
  const struct {
    float value;
    const char* text;
  } cases[] = {
      {0.1f, "0.1"},
      {1.0f, "1.0"},
      {1e-7f, "1e-7"},
      {1.5e-7f, "1.5e-7"},
      {1e-6f, "0.000001"},
      {-0.000123f, "-0.000123"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {-2.5f, "-2.5"},
      {123456.79f, "123456.79"},
      {16777216.0f, "16777216.0"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},
      {1.5e13f, "1.5e13"},
      {std::numeric_limits<float>::max(), "3.4028235e38"},
      {std::numeric_limits<float>::min(), "1.1754944e-38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
  };
  // Streaming the expected text names the failing row, because the loop reports every case through
  // one EXPECT.
  for (const auto& c : cases) EXPECT_EQ(F32(c.value), c.text) << c.text;
}

// Float64 switches to exponent form earlier on the small side than float32: 1e-5 is still plain
// but 1e-6 is not. On the large side 1e15 is plain and 1e16 is not.
TEST(FormatFloatTest, Float64Layout) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {3.0, "3.0"},
      {0.1, "0.1"},
      {-1.25, "-1.25"},
      {0.0001, "0.0001"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {123.456e20, "1.23456e22"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
  };
  for (const auto& c : cases) EXPECT_EQ(F64(c.value), c.text) << c.text;
}

// Every text reads back as the same float, and has the same digits as the
// standard library's shortest form.
TEST(FormatFloatTest, Float32IsShortestRoundTrip) {
  // The fixed seed makes the million bit patterns repeatable. Raw random bits reach every
  // exponent, subnormals included, and NaN and infinity are skipped because they have no numeric
  // text.
  std::mt19937 rng(7);
  for (int i = 0; i < 1000000; ++i) {
    const std::uint32_t bits = rng();
    float v;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) continue;
    const std::string text = F32(v);
    float back;
    ASSERT_EQ(std::from_chars(text.data(), text.data() + text.size(), back).ec, std::errc())
        << text;
    // Comparing bytes rather than values tells -0.0 from 0.0 and needs an exact bit match.
    ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << text;

    char ref[64];
    // std::to_chars with a format but no precision gives the shortest digits that round-trip, so
    // it serves as the reference digit string.
    char* end = std::to_chars(ref, ref + sizeof ref, v, std::chars_format::scientific).ptr;
    // Compare significant digits only: strip sign, point and exponent.
    auto digits = [](std::string_view s) {
      std::string d;
      for (char c : s) {
        if (c == 'e') break;
        if (c >= '0' && c <= '9') d += c;
      }
      const auto first = d.find_first_not_of('0');
      // A text of all zeros, from 0.0 or -0.0, reduces to "0" instead of an empty string.
      d = first == std::string::npos ? "0" : d.substr(first);
      while (d.size() > 1 && d.back() == '0') d.pop_back();
      return d;
    };
    ASSERT_EQ(digits(text), digits(std::string_view(ref, end - ref))) << text;
  }
}

TEST(FormatFloatTest, Float64RoundTrips) {
  // This uses a different seed and fewer samples than the float32 test, since 64-bit patterns are
  // checked only for read-back and float marking, not for shortest digits.
  std::mt19937_64 rng(11);
  for (int i = 0; i < 200000; ++i) {
    const std::uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) continue;
    const std::string text = F64(v);
    double back;
    ASSERT_EQ(std::from_chars(text.data(), text.data() + text.size(), back).ec, std::errc());
    ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << text;
    // A fractional part or an exponent always marks it as a float.
    ASSERT_NE(text.find_first_of(".e"), std::string::npos) << text;
  }
}

// The pretty style indents two spaces per level, puts ": " after keys and ", " line breaks between
// items, and keeps empty containers on one line as {} and []. It adds no newline after the final
// brace.
TEST(JsonWriterTest, PrettyLayout) {
  std::string out;
  JsonWriter w(&out, JsonWriter::Style::kPretty);
  w.BeginObject();
  w.Key("a");
  w.Unsigned(1);
  w.Key("empty_object");
  w.BeginObject();
  w.EndObject();
  w.Key("empty_array");
  w.BeginArray();
  w.EndArray();
  w.Key("list");
  w.BeginArray();
  w.Signed(-2);
  w.Null();
  w.EndArray();
  w.Key("nested");
  w.BeginObject();
  w.Key("x");
  w.Float64(100.0);
  w.EndObject();
  w.EndObject();
  EXPECT_EQ(out,
            "{\n"
            "  \"a\": 1,\n"
            "  \"empty_object\": {},\n"
            "  \"empty_array\": [],\n"
            "  \"list\": [\n"
            "    -2,\n"
            "    null\n"
            "  ],\n"
            "  \"nested\": {\n"
            "    \"x\": 100.0\n"
            "  }\n"
            "}");
}

// The constructor without a style gives compact output with no spaces or newlines. The full int64
// minimum and uint64 maximum print without loss. NaN and infinities become null, including inside
// Float32Array.
TEST(JsonWriterTest, CompactLayoutAndScalars) {
  std::string out;
  JsonWriter w(&out);
  w.BeginArray();
  w.Signed(std::numeric_limits<std::int64_t>::min());
  w.Unsigned(std::numeric_limits<std::uint64_t>::max());
  w.Bool(true);
  w.Float64(std::nan(""));
  w.Float32(-std::numeric_limits<float>::infinity());
  const float v[] = {0.5f, std::nanf(""), 2.0f};
  w.Float32Array(v);
  // An empty brace list writes an empty array, not null.
  w.Float32Array({});
  w.BeginObject();
  w.Key("k");
  w.String("v");
  w.EndObject();
  w.EndArray();
  EXPECT_EQ(out,
            "[-9223372036854775808,18446744073709551615,true,null,null,[0.5,null,2.0],[],"
            "{\"k\":\"v\"}]");
}

TEST(JsonWriterTest, StringEscapes) {
  const struct {
    std::string in;
    const char* out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"caf\xc3\xa9 \x7f /", "\"caf\xc3\xa9 \x7f /\""},
  };
  for (const auto& c : cases) {
    std::string out;
    // AppendEscaped writes the surrounding quotes as well as the escaped body.
    JsonWriter::AppendEscaped(&out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

}  // namespace
}  // namespace tarnwell
