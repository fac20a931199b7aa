// A small, fast JSON writer for the store's files.
//
// Output is appended to a caller-owned std::string. Two layouts:
//   compact: no white space at all;
//   pretty:  two spaces of indentation per level, a line break after every
//            opening bracket and before every closing one (empty containers
//            stay "{}" and "[]"), ": " between key and value, and no line
//            break after the last closing bracket.
//
// Numbers: integers in plain decimal; floats in their shortest decimal form
// that reads back as the same value, always with a fractional part or an
// exponent so that a reader can tell them from integers ("3.0", "0.1",
// "1e-7", "1.5e30"); NaN and infinities are written as null.
//
// The writer does not check that calls nest properly; callers pair
// Begin/End and put exactly one value after every Key.

#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell {

// Longest text FormatFloat32 / FormatFloat64 produce, sign included.
inline constexpr std::size_t kMaxFloat32Chars = 24;
inline constexpr std::size_t kMaxFloat64Chars = 32;

// Writes the shortest round-trip text of a finite float (32-bit or 64-bit)
// at `out` and returns the end of the text. Integral values get ".0";
// plain notation is used for decimal exponents in [-5, 12] (32-bit) or
// [-4, 15] (64-bit) of the leading digit, exponent notation otherwise
// ("1e-7", "1.234e20": no "+" and no leading zeros in the exponent).
// The value must be finite.
char* FormatFloat32(float value, char* out);
char* FormatFloat64(double value, char* out);

class JsonWriter {
 public:
  enum class Style { kCompact, kPretty };

  explicit JsonWriter(std::string* out, Style style = Style::kCompact)
      : out_(out), pretty_(style == Style::kPretty) {}

  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }

  // The key of the next member of the current object.
  void Key(std::string_view key);

  void Null();
  void Bool(bool value);
  void Unsigned(std::uint64_t value);
  void Signed(std::int64_t value);
  // Finite values in shortest round-trip form; non-finite ones as null.
  void Float32(float value);
  void Float64(double value);
  void String(std::string_view value);
  // A whole array of 32-bit floats ("[0.1,1.0]" in compact layout).
  void Float32Array(std::span<const float> values);

  // Appends `text` as a JSON string literal with the standard escapes:
  // \" \\ \b \f \n \r \t and \u00xx for the other control characters;
  // everything else, UTF-8 included, is copied as it is.
  static void AppendEscaped(std::string* out, std::string_view text);

 private:
  void Open(char bracket);
  void Close(char bracket);
  // Separator and indentation in front of a value or key.
  void BeforeValue();
  void NewLineAndIndent(std::size_t depth);

  std::string* out_;
  bool pretty_;
  bool after_key_ = false;
  // One entry per open container: whether it has an element yet.
  std::vector<bool> has_elements_;
  // Reused by Float32Array.
  std::vector<char> scratch_;
};

}  // namespace tarnwell
