#include "src/store/json_writer.h"

#include <bit>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace tarnwell {
namespace {

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

template <class UInt>
int DecimalLength(UInt v) {
  static constexpr std::uint64_t kPow10[] = {
      1ull, 10ull, 100ull, 1000ull, 10000ull, 100000ull, 1000000ull, 10000000ull,
      100000000ull, 1000000000ull, 10000000000ull, 100000000000ull, 1000000000000ull,
      10000000000000ull, 100000000000000ull, 1000000000000000ull, 10000000000000000ull,
      100000000000000000ull, 1000000000000000000ull, 10000000000000000000ull};
  // floor(log10(v)) estimated from the bit length (1233/4096 ~ log10(2)),
  // then corrected by one table lookup.
  // v | 1 has the same number of digits as v, and 0 gets one digit.
  const std::uint64_t x = static_cast<std::uint64_t>(v) | 1;
  const int bits = 64 - std::countl_zero(x);
  const int t = (bits * 1233) >> 12;
  return t + (x >= kPow10[t] ? 1 : 0);
}

// Writes the `length` decimal digits of v ending just before `end`.
template <class UInt>
void WriteDigitsBackward(UInt v, char* end) {
  while (v >= 100) {
    const unsigned pair = static_cast<unsigned>(v % 100) * 2;
    v /= 100;
    *--end = kDigitPairs[pair + 1];
    *--end = kDigitPairs[pair];
  }
  if (v >= 10) {
    const unsigned pair = static_cast<unsigned>(v) * 2;
    *--end = kDigitPairs[pair + 1];
    *--end = kDigitPairs[pair];
  } else {
    *--end = static_cast<char>('0' + v);
  }
}

char* WriteExponent(int e, char* out) {
  if (e < 0) {
    *out++ = '-';
    e = -e;
  }
  char buf[4];
  char* end = buf + sizeof buf;
  WriteDigitsBackward(static_cast<unsigned>(e), end);
  const int len = DecimalLength(static_cast<unsigned>(e));
  std::memcpy(out, end - len, static_cast<std::size_t>(len));
  return out + len;
}

// Lays out significand * 10^k, whose digits are the shortest round-trip
// digits of a float. `max_kk` is the largest and `min_kk` the smallest
// position of the decimal point (relative to the first digit) written in
// plain notation. Digits are written in place, right to left.
template <class UInt>
char* LayOut(UInt significand, int k, int max_kk, int min_kk, char* out) {
  const int length = DecimalLength(significand);
  const int kk = length + k;  // 10^(kk-1) <= value < 10^kk
  if (k >= 0 && kk <= max_kk) {
    // 1234e7 -> 12340000000.0
    WriteDigitsBackward(significand, out + length);
    out += length;
    std::memset(out, '0', static_cast<std::size_t>(k));
    out += k;
    out[0] = '.';
    out[1] = '0';
    return out + 2;
  }
  if (kk > 0 && kk <= max_kk) {
    // 1234e-2 -> 12.34: write the digits one place to the right, then move
    // the integral ones back over the gap left for the point.
    WriteDigitsBackward(significand, out + 1 + length);
    std::memmove(out, out + 1, static_cast<std::size_t>(kk));
    out[kk] = '.';
    return out + 1 + length;
  }
  if (kk > min_kk && kk <= 0) {
    // 1234e-6 -> 0.001234
    const int zeros = -kk;
    out[0] = '0';
    out[1] = '.';
    std::memset(out + 2, '0', static_cast<std::size_t>(zeros));
    WriteDigitsBackward(significand, out + 2 + zeros + length);
    return out + 2 + zeros + length;
  }
  // Exponent notation: 1e30, 1.234e33.
  WriteDigitsBackward(significand, out + 1 + length);
  out[0] = out[1];
  if (length == 1) {
    out += 1;
  } else {
    out[1] = '.';
    out += 1 + length;
  }
  *out++ = 'e';
  return WriteExponent(kk - 1, out);
}

// The letter after the backslash for each byte that must be escaped; 0 for
// bytes copied as they are (all bytes from 0x80 on, so UTF-8 passes through).
constexpr char kEscape[256] = {
    'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'b', 't', 'n', 'u', 'f', 'r', 'u', 'u',
    'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u',
    0,   0,   '"', 0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   '\\', 0,  0,   0,
};

}  // namespace

char* FormatFloat32(float value, char* out) {
  if (std::signbit(value)) {
    *out++ = '-';
    value = -value;
  }
  if (value == 0.0f) {
    std::memcpy(out, "0.0", 3);
    return out + 3;
  }
  const auto dec = fmt::detail::dragonbox::to_decimal(value);
  return LayOut(dec.significand, dec.exponent, 13, -6, out);
}

char* FormatFloat64(double value, char* out) {
  if (std::signbit(value)) {
    *out++ = '-';
    value = -value;
  }
  if (value == 0.0) {
    std::memcpy(out, "0.0", 3);
    return out + 3;
  }
  const auto dec = fmt::detail::dragonbox::to_decimal(value);
  return LayOut(dec.significand, dec.exponent, 16, -5, out);
}

void JsonWriter::NewLineAndIndent(std::size_t depth) {
  out_->push_back('\n');
  out_->append(depth * 2, ' ');
}

void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_elements_.empty()) return;
  if (has_elements_.back()) out_->push_back(',');
  has_elements_.back() = true;
  if (pretty_) NewLineAndIndent(has_elements_.size());
}

void JsonWriter::Open(char bracket) {
  BeforeValue();
  out_->push_back(bracket);
  has_elements_.push_back(false);
}

void JsonWriter::Close(char bracket) {
  const bool had_elements = has_elements_.back();
  has_elements_.pop_back();
  if (pretty_ && had_elements) NewLineAndIndent(has_elements_.size());
  out_->push_back(bracket);
}

void JsonWriter::Key(std::string_view key) {
  BeforeValue();
  AppendEscaped(out_, key);
  if (pretty_) {
    out_->append(": ");
  } else {
    out_->push_back(':');
  }
  after_key_ = true;
}

void JsonWriter::Null() {
  BeforeValue();
  out_->append("null");
}

void JsonWriter::Bool(bool value) {
  BeforeValue();
  out_->append(value ? "true" : "false");
}

void JsonWriter::Unsigned(std::uint64_t value) {
  BeforeValue();
  char buf[24];
  char* end = buf + sizeof buf;
  WriteDigitsBackward(value, end);
  out_->append(end - DecimalLength(value), end);
}

void JsonWriter::Signed(std::int64_t value) {
  if (value >= 0) {
    Unsigned(static_cast<std::uint64_t>(value));
    return;
  }
  BeforeValue();
  out_->push_back('-');
  // Two's complement negation in unsigned arithmetic also covers INT64_MIN.
  const std::uint64_t magnitude = ~static_cast<std::uint64_t>(value) + 1;
  char buf[24];
  char* end = buf + sizeof buf;
  WriteDigitsBackward(magnitude, end);
  out_->append(end - DecimalLength(magnitude), end);
}

void JsonWriter::Float32(float value) {
  if (!std::isfinite(value)) {
    Null();
    return;
  }
  BeforeValue();
  char buf[kMaxFloat32Chars];
  out_->append(buf, FormatFloat32(value, buf));
}

void JsonWriter::Float64(double value) {
  if (!std::isfinite(value)) {
    Null();
    return;
  }
  BeforeValue();
  char buf[kMaxFloat64Chars];
  out_->append(buf, FormatFloat64(value, buf));
}

void JsonWriter::String(std::string_view value) {
  BeforeValue();
  AppendEscaped(out_, value);
}

void JsonWriter::Float32Array(std::span<const float> values) {
  if (pretty_ || values.empty()) {
    BeginArray();
    for (float v : values) Float32(v);
    EndArray();
    return;
  }
  BeforeValue();
  // Format into a scratch buffer sized for the longest possible text, then
  // append what was written in one copy.
  const std::size_t bound = 2 + values.size() * (kMaxFloat32Chars + 1);
  if (scratch_.size() < bound) scratch_.resize(bound);
  char* const begin = scratch_.data();
  char* p = begin;
  *p++ = '[';
  for (float v : values) {
    if (std::isfinite(v)) {
      p = FormatFloat32(v, p);
    } else {
      std::memcpy(p, "null", 4);
      p += 4;
    }
    *p++ = ',';
  }
  p[-1] = ']';
  out_->append(begin, p);
}

void JsonWriter::AppendEscaped(std::string* out, std::string_view text) {
  out->push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char esc = kEscape[static_cast<unsigned char>(text[i])];
    if (esc == 0) continue;
    out->append(text.data() + run, i - run);
    run = i + 1;
    out->push_back('\\');
    out->push_back(esc);
    if (esc == 'u') {
      static constexpr char kHex[] = "0123456789abcdef";
      const unsigned c = static_cast<unsigned char>(text[i]);
      out->append("00");
      out->push_back(kHex[c >> 4]);
      out->push_back(kHex[c & 0xF]);
    }
  }
  out->append(text.data() + run, text.size() - run);
  out->push_back('"');
}

}  // namespace tarnwell
