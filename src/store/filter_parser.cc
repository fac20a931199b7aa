#include "src/store/filter_parser.h"
#include "src/store/utf8.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

namespace tarnwell {

namespace {

// ---------------------------------------------------------------------------
// UTF-8 and character classes

constexpr char32_t kReplacement = 0xFFFD;

// Decodes UTF-8 into scalar values. Each maximal ill-formed subsequence reads
// as one U+FFFD (the usual replacement practice), so surrogates encoded in
// UTF-8 and stray bytes never reach the lexer as such.
std::u32string DecodeUtf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    }
    int len;
    char32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
      cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      cp = b0 & 0x0F;
      if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
      if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      cp = b0 & 0x07;
      if (b0 == 0xF0) lo = 0x90;  // no overlong forms
      if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool ok = true;
    for (int k = 1; k < len; ++k) {
      if (j >= n) { ok = false; break; }
      const auto b = static_cast<unsigned char>(s[j]);
      if (b < lo || b > hi) { ok = false; break; }
      lo = 0x80;
      hi = 0xBF;
      cp = (cp << 6) | (b & 0x3F);
      ++j;
    }
    // On failure the offending byte is not consumed: it starts the next read.
    out.push_back(ok ? cp : kReplacement);
    i = j;
  }
  return out;
}

std::string Utf8(std::u32string_view chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars) AppendUtf8(out, c);
  return out;
}

bool IsAsciiDigit(char32_t c) { return c >= '0' && c <= '9'; }
bool IsAsciiLetter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool IsWhiteSpace(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

// Non-ASCII only; ASCII is decided by the callers.
bool IsAlphabetic(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}
bool IsNumeric(char32_t c) {
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool IsIdentStart(char32_t c) {
  return IsAsciiLetter(c) || c == '_' || (c >= 0x80 && IsAlphabetic(c));
}
bool IsIdentContinue(char32_t c) {
  if (c < 0x80) return IsAsciiLetter(c) || IsAsciiDigit(c) || c == '_';
  return IsAlphabetic(c) || IsNumeric(c);
}

// Whether the full Unicode case mapping (root locale) of `word` equals the
// ASCII text `target`, which is already in the mapped case. A mapping never
// shrinks a text, so a word longer than the target can be rejected at once.
bool CaseMappedEquals(std::u32string_view word, std::string_view target, bool upper) {
  if (word.size() > target.size()) return false;
  const bool ascii = std::all_of(word.begin(), word.end(), [](char32_t c) { return c < 0x80; });
  if (ascii) {
    if (word.size() != target.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
      char c = static_cast<char>(word[i]);
      if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != target[i]) return false;
    }
    return true;
  }
  // Some non-ASCII letters map onto ASCII ones (dotless i to I, long s to S,
  // the st ligature to ST), so ask ICU.
  std::array<UChar, 32> src{};
  int32_t src_len = 0;
  for (char32_t c : word) U16_APPEND_UNSAFE(src.data(), src_len, static_cast<UChar32>(c));
  std::array<UChar, 64> dst{};
  UErrorCode status = U_ZERO_ERROR;
  const int32_t len = upper ? u_strToUpper(dst.data(), dst.size(), src.data(), src_len, "", &status)
                            : u_strToLower(dst.data(), dst.size(), src.data(), src_len, "", &status);
  if (U_FAILURE(status) || static_cast<std::size_t>(len) != target.size()) return false;
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (dst[i] != static_cast<UChar>(target[i])) return false;
  }
  return true;
}

bool UpperIs(std::u32string_view word, std::string_view keyword) {
  return CaseMappedEquals(word, keyword, /*upper=*/true);
}
bool LowerIs(std::u32string_view word, std::string_view keyword) {
  return CaseMappedEquals(word, keyword, /*upper=*/false);
}

// Whether `c` is shown as a \u{...} escape in debugging forms: controls,
// formats, separators other than the plain space, unassigned and private-use
// code points, and combining marks (which would otherwise attach to the
// preceding quote or character).
bool NeedsUnicodeEscape(char32_t c) {
  if (c < 0x20 || c == 0x7F) return true;
  if (c < 0x80) return false;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
      return true;
    default:
      return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND);
  }
}

// `"text"` with backslash, quote, tab, CR and LF backslash-escaped and other
// unprintable characters as \u{hex}.
void AppendDebugQuoted(std::string& out, std::string_view utf8) {
  out.push_back('"');
  for (char32_t c : DecodeUtf8(utf8)) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default:
        if (NeedsUnicodeEscape(c)) {
          char buf[16];
          auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(c), 16);
          out += "\\u{";
          out.append(buf, r.ptr);
          out += "}";
        } else {
          AppendUtf8(out, c);
        }
    }
  }
  out.push_back('"');
}

// Shortest round-trip decimal form of a double that always shows it is a
// float: 5.0, -2.5, 0.0001, and exponent form at magnitudes from 1e16 up or
// (other than zero) below 1e-4: 1e16, 1.5e-7. inf, -inf and NaN as such.
void AppendDebugDouble(std::string& out, double v) {
  if (std::isnan(v)) { out += "NaN"; return; }
  if (std::isinf(v)) { out += v < 0 ? "-inf" : "inf"; return; }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));  // e.g. -1.25e+07
  const std::size_t epos = sci.find('e');
  std::string_view mant = sci.substr(0, epos);
  int exp = 0;
  {
    std::string_view e = sci.substr(epos + 1);
    if (!e.empty() && e[0] == '+') e.remove_prefix(1);
    std::from_chars(e.data(), e.data() + e.size(), exp);
  }
  if (!mant.empty() && mant[0] == '-') {
    out.push_back('-');
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits.push_back(c);
  }
  const double mag = std::fabs(v);
  if (mag != 0 && (mag >= 1e16 || mag < 1e-4)) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out += "e";
    out += std::to_string(exp);
    return;
  }
  if (exp >= 0) {
    const auto int_len = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, int_len);
      out.push_back('.');
      out.append(digits, int_len);
    }
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  }
}

// ---------------------------------------------------------------------------
// Decimal text to double

bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<double> ParseNumericText(std::string_view text) {
  std::string_view t = text;
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  if (IsAsciiLetter(static_cast<unsigned char>(t[0]))) {
    if (EqualsIgnoreAsciiCase(t, "inf") || EqualsIgnoreAsciiCase(t, "infinity")) {
      return negative ? -std::numeric_limits<double>::infinity()
                      : std::numeric_limits<double>::infinity();
    }
    if (EqualsIgnoreAsciiCase(t, "nan")) return std::numeric_limits<double>::quiet_NaN();
    return std::nullopt;
  }
  // digits [. digits] with at least one digit, then [(e|E) [sign] digits].
  std::size_t i = 0;
  std::size_t int_digits = 0, frac_digits = 0;
  std::int64_t int_significant = 0;  // integer digits after leading zeros
  std::int64_t frac_leading_zeros = 0;
  bool seen_nonzero = false;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
    if (t[i] != '0') seen_nonzero = true;
    if (seen_nonzero) ++int_significant;
    ++int_digits;
    ++i;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      if (t[i] != '0') seen_nonzero = true;
      if (!seen_nonzero) ++frac_leading_zeros;
      ++frac_digits;
      ++i;
    }
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  std::int64_t exponent = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
      exp_negative = t[i] == '-';
      ++i;
    }
    const std::size_t exp_start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      // Saturate: anything this large is out of range either way.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (t[i] - '0');
      ++i;
    }
    if (i == exp_start) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  if (i != t.size()) return std::nullopt;

  // from_chars takes a '-' but not a '+'; the grammar is checked above.
  const char* first = negative ? t.data() - 1 : t.data();
  const char* last = t.data() + t.size();
  double value = 0;
  auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Overflow gives infinity and underflow zero, as a correctly rounded
    // conversion would. The decimal magnitude tells the two apart.
    const std::int64_t magnitude =
        (int_significant > 0 ? int_significant - 1 : -(frac_leading_zeros + 1)) + exponent;
    value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -value : value;
  }
  if (ec != std::errc() || ptr != last) return std::nullopt;
  return value;
}

namespace {

// ---------------------------------------------------------------------------
// Literal conversion

MetadataValue NumberValue(double x) {
  // Integral values below 2^63 in magnitude become integers (unsigned when
  // zero or more, so -0 is unsigned 0); other finite values floats; a
  // literal too long to be finite, null.
  if (std::trunc(x) == x && std::fabs(x) < 9223372036854775808.0) {
    if (x >= 0) return MetadataValue::Unsigned(static_cast<std::uint64_t>(x));
    return MetadataValue::Int(static_cast<std::int64_t>(x));
  }
  return MetadataValue::Float(x);  // null when not finite
}

MetadataValue LiteralValue(FilterToken&& token) {
  switch (token.kind) {
    case FilterToken::Kind::kNumber:
      return NumberValue(token.number);
    case FilterToken::Kind::kIdent: {
      const std::u32string word = DecodeUtf8(token.text);
      if (LowerIs(word, "true")) return MetadataValue::Bool(true);
      if (LowerIs(word, "false")) return MetadataValue::Bool(false);
      if (LowerIs(word, "null")) return MetadataValue::Null();
      return MetadataValue::String(std::move(token.text));
    }
    default:
      return MetadataValue::String(std::move(token.text));
  }
}

FilterToken MakeToken(FilterToken::Kind kind) {
  FilterToken token;
  token.kind = kind;
  return token;
}

bool IsLiteral(FilterToken::Kind k) {
  return k == FilterToken::Kind::kString || k == FilterToken::Kind::kNumber ||
         k == FilterToken::Kind::kIdent;
}

}  // namespace

// ---------------------------------------------------------------------------
// Errors and tokens

std::string FilterParseError::text() const {
  switch (kind_) {
    case Kind::kUnexpectedToken: return "Unexpected token: " + a_;
    case Kind::kExpected: return "Expected " + a_ + ", got " + b_;
    case Kind::kInvalidNumber: return "Invalid number: " + a_;
    case Kind::kUnclosedString: return "Unclosed string literal";
    case Kind::kEmptyExpression: return "Empty filter expression";
    case Kind::kNestingTooDeep:
      return "Filter nested too deeply: more than " + std::to_string(kMaxFilterNesting) +
             " levels of parentheses";
    case Kind::kTooLong: return "Filter text too long";
  }
  return {};
}

std::string_view FilterTokenKindName(FilterToken::Kind kind) {
  static constexpr std::array<std::string_view, 22> kNames = {
      "Ident",    "String", "Number", "Eq",         "Neq",    "Gt",     "Gte",      "Lt",
      "Lte",      "And",    "Or",     "Not",        "Contains", "In",   "NotIn",    "StartsWith",
      "LParen",   "RParen", "LBracket", "RBracket", "Comma",  "Eof"};
  return kNames[static_cast<std::size_t>(kind)];
}

std::string FilterToken::DebugString() const {
  std::string out(FilterTokenKindName(kind));
  switch (kind) {
    case Kind::kIdent:
    case Kind::kString:
      out.push_back('(');
      AppendDebugQuoted(out, text);
      out.push_back(')');
      break;
    case Kind::kNumber:
      out.push_back('(');
      AppendDebugDouble(out, number);
      out.push_back(')');
      break;
    default:
      break;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Lexer

FilterLexer::FilterLexer(std::string_view text) : chars_(DecodeUtf8(text)) {}

void FilterLexer::SkipWhiteSpace() {
  while (!AtEnd() && IsWhiteSpace(chars_[pos_])) ++pos_;
}

std::string FilterLexer::ReadIdentifier() {
  const std::size_t start = pos_;
  ++pos_;
  while (!AtEnd() && IsIdentContinue(chars_[pos_])) ++pos_;
  return Utf8(std::u32string_view(chars_).substr(start, pos_ - start));
}

Expected<FilterToken, FilterParseError> FilterLexer::next_token() {
  using K = FilterToken::Kind;
  SkipWhiteSpace();
  if (AtEnd()) return MakeToken(K::kEof);
  const char32_t c = chars_[pos_];
  auto single = [this](K kind) {
    ++pos_;
    return MakeToken(kind);
  };
  auto maybe_eq = [this](K plain, K with_eq) {
    ++pos_;
    if (!AtEnd() && chars_[pos_] == '=') {
      ++pos_;
      return MakeToken(with_eq);
    }
    return MakeToken(plain);
  };
  switch (c) {
    case '(': return single(K::kLParen);
    case ')': return single(K::kRParen);
    case '[': return single(K::kLBracket);
    case ']': return single(K::kRBracket);
    case ',': return single(K::kComma);
    case '=': return single(K::kEq);  // "==" is two Eq tokens
    case '<': return maybe_eq(K::kLt, K::kLte);
    case '>': return maybe_eq(K::kGt, K::kGte);
    case '!':
      if (pos_ + 1 < chars_.size() && chars_[pos_ + 1] == '=') {
        pos_ += 2;
        return MakeToken(K::kNeq);
      }
      return MakeUnexpected(FilterParseError::UnexpectedToken("!"));
    case '\'':
    case '"':
      return LexString(c);
    default:
      break;
  }
  if (IsAsciiDigit(c) || c == '-' || (c >= 0x80 && IsNumeric(c))) return LexNumber();
  if (IsIdentStart(c)) return LexWord();
  std::string text;
  AppendUtf8(text, c);
  return MakeUnexpected(FilterParseError::UnexpectedToken(std::move(text)));
}

Expected<FilterToken, FilterParseError> FilterLexer::LexString(char32_t quote) {
  ++pos_;  // opening quote
  FilterToken token = MakeToken(FilterToken::Kind::kString);
  std::string& out = token.text;
  for (;;) {
    if (AtEnd()) return MakeUnexpected(FilterParseError::UnclosedString());
    const char32_t c = chars_[pos_++];
    if (c == quote) return token;
    if (c != '\\') {
      AppendUtf8(out, c);
      continue;
    }
    if (AtEnd()) return MakeUnexpected(FilterParseError::UnclosedString());
    const char32_t e = chars_[pos_++];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\'': out.push_back('\''); break;
      case '\\': out.push_back('\\'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      default:  // unknown escapes are kept as written
        out.push_back('\\');
        AppendUtf8(out, e);
    }
  }
}

Expected<FilterToken, FilterParseError> FilterLexer::LexNumber() {
  std::string text;
  if (chars_[pos_] == '-') {
    text.push_back('-');
    ++pos_;
  }
  while (!AtEnd()) {
    const char32_t c = chars_[pos_];
    if (!(IsAsciiDigit(c) || c == '.' || (c >= 0x80 && IsNumeric(c)))) break;
    AppendUtf8(text, c);
    ++pos_;
  }
  // The text holds only a sign, ASCII digits, dots and non-ASCII numerics,
  // so no exponent or word can reach the conversion; a non-ASCII digit fails.
  const std::optional<double> value = ParseNumericText(text);
  if (!value) return MakeUnexpected(FilterParseError::InvalidNumber(std::move(text)));
  FilterToken token = MakeToken(FilterToken::Kind::kNumber);
  token.number = *value;
  return token;
}

FilterToken FilterLexer::LexWord() {
  using K = FilterToken::Kind;
  const std::size_t start = pos_;
  std::string text = ReadIdentifier();
  const std::u32string_view word = std::u32string_view(chars_).substr(start, pos_ - start);
  if (UpperIs(word, "AND")) return MakeToken(K::kAnd);
  if (UpperIs(word, "OR")) return MakeToken(K::kOr);
  if (UpperIs(word, "IN")) return MakeToken(K::kIn);
  if (UpperIs(word, "CONTAINS")) return MakeToken(K::kContains);
  if (UpperIs(word, "STARTSWITH")) return MakeToken(K::kStartsWith);
  if (UpperIs(word, "NOT")) {
    // NOT IN is one token when the next word is IN; otherwise only NOT is
    // consumed and the following word is lexed again on the next call.
    const std::size_t after_not = pos_;
    SkipWhiteSpace();
    if (!AtEnd() && (IsAsciiLetter(chars_[pos_]) ||
                     (chars_[pos_] >= 0x80 && IsAlphabetic(chars_[pos_])))) {
      const std::size_t next_start = pos_;
      ReadIdentifier();
      if (UpperIs(std::u32string_view(chars_).substr(next_start, pos_ - next_start), "IN")) {
        return MakeToken(K::kNotIn);
      }
    }
    pos_ = after_not;
    return MakeToken(K::kNot);
  }
  FilterToken token = MakeToken(K::kIdent);
  token.text = std::move(text);
  return token;
}

// ---------------------------------------------------------------------------
// Tree

std::string_view FilterOpSymbol(FilterOp op) {
  static constexpr std::array<std::string_view, 10> kSymbols = {
      "=", "!=", ">", ">=", "<", "<=", "CONTAINS", "IN", "NOT IN", "STARTSWITH"};
  return kSymbols[static_cast<std::size_t>(op)];
}

std::span<const FilterExpr::NodeId> FilterExpr::operands(NodeId id) const {
  const Node& n = nodes_[id];
  if (n.kind == Kind::kCompare) return {};
  return std::span<const NodeId>(operand_ids_).subspan(n.begin, n.end - n.begin);
}

namespace {

void AppendValue(std::string& out, const MetadataValue& v) {
  using K = MetadataValue::Kind;
  switch (v.kind()) {
    case K::kNull: out += "null"; break;
    case K::kBool: out += v.as_bool() ? "true" : "false"; break;
    case K::kUnsigned: out += std::to_string(v.as_unsigned()); break;
    case K::kSigned: out += std::to_string(v.as_signed()); break;
    case K::kFloat: AppendDebugDouble(out, v.as_float()); break;
    case K::kString: AppendDebugQuoted(out, v.as_string()); break;
    case K::kArray: {
      out.push_back('[');
      bool first = true;
      for (const MetadataValue& e : v.as_array()) {
        if (!first) out += ", ";
        first = false;
        AppendValue(out, e);
      }
      out.push_back(']');
      break;
    }
    case K::kObject: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, e] : v.as_object()) {
        if (!first) out += ", ";
        first = false;
        AppendDebugQuoted(out, key);
        out += ": ";
        AppendValue(out, e);
      }
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

std::string FilterExpr::DebugString() const {
  std::string out;
  if (nodes_.empty()) return out;
  // Iterative walk: a left-nested chain of thousands of ANDs is a normal
  // tree here and must not recurse.
  struct Frame {
    NodeId node;
    std::uint32_t next;
  };
  std::vector<Frame> stack{{root_, 0}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    const Node& n = nodes_[f.node];
    if (n.kind == Kind::kCompare) {
      const FilterCompare& c = compares_[n.begin];
      out += c.field;
      out.push_back(' ');
      out += FilterOpSymbol(c.op);
      out.push_back(' ');
      AppendValue(out, c.value);
      stack.pop_back();
      continue;
    }
    const std::uint32_t count = n.end - n.begin;
    if (f.next == 0) out += n.kind == Kind::kAnd ? "And[" : n.kind == Kind::kOr ? "Or[" : "Not[";
    if (f.next == count) {
      out.push_back(']');
      stack.pop_back();
      continue;
    }
    if (f.next > 0) out += ", ";
    const NodeId child = operand_ids_[n.begin + f.next];
    ++f.next;
    stack.push_back({child, 0});  // invalidates f
  }
  return out;
}

FilterExprBuilder::NodeId FilterExprBuilder::AddNode(FilterExpr::Kind kind,
                                                     std::span<const NodeId> operands) {
  FilterExpr::Node node{kind};
  node.begin = static_cast<std::uint32_t>(expr_.operand_ids_.size());
  for (NodeId id : operands) {
    if (id >= used_.size() || used_[id]) {
      invalid_ = true;
      continue;
    }
    used_[id] = true;
    expr_.operand_ids_.push_back(id);
  }
  node.end = static_cast<std::uint32_t>(expr_.operand_ids_.size());
  expr_.nodes_.push_back(node);
  used_.push_back(false);
  return static_cast<NodeId>(expr_.nodes_.size() - 1);
}

FilterExprBuilder::NodeId FilterExprBuilder::AddCompare(std::string field, FilterOp op,
                                                        MetadataValue value) {
  FilterCompare c;
  c.field = std::move(field);
  c.op = op;
  c.value = std::move(value);
  c.number = as_number(c.value);
  if (c.value.kind() == MetadataValue::Kind::kArray) {
    for (const MetadataValue& e : c.value.as_array()) c.element_numbers.push_back(as_number(e));
  }
  FilterExpr::Node node{FilterExpr::Kind::kCompare};
  node.begin = static_cast<std::uint32_t>(expr_.compares_.size());
  expr_.compares_.push_back(std::move(c));
  expr_.nodes_.push_back(node);
  used_.push_back(false);
  return static_cast<NodeId>(expr_.nodes_.size() - 1);
}

FilterExprBuilder::NodeId FilterExprBuilder::AddNot(NodeId operand) {
  return AddNode(FilterExpr::Kind::kNot, std::span<const NodeId>(&operand, 1));
}
FilterExprBuilder::NodeId FilterExprBuilder::AddAnd(std::span<const NodeId> operands) {
  return AddNode(FilterExpr::Kind::kAnd, operands);
}
FilterExprBuilder::NodeId FilterExprBuilder::AddOr(std::span<const NodeId> operands) {
  return AddNode(FilterExpr::Kind::kOr, operands);
}

std::optional<FilterExpr> FilterExprBuilder::Build(NodeId root) {
  FilterExpr expr = std::move(expr_);
  const bool ok = !invalid_ && root < expr.nodes_.size() && !used_[root];
  expr_ = FilterExpr();
  used_.clear();
  invalid_ = false;
  if (!ok) return std::nullopt;
  expr.root_ = root;

  // Compile into short-circuit jump code: each Compare jumps to its "true"
  // or "false" continuation. Not swaps the two; the operands of And (Or)
  // continue to the next operand on true (false). Operands are compiled last
  // to first so that each one's continuation is already known. An explicit
  // stack keeps deep trees off the call stack.
  using Kind = FilterExpr::Kind;
  struct Frame {
    NodeId node;
    std::uint32_t on_true;
    std::uint32_t on_false;
    std::uint32_t remaining = 0;  // operands still to compile
    std::uint32_t next_label = 0; // entry of the operand compiled last
    bool started = false;
  };
  std::vector<Frame> stack{{root, FilterExpr::kAccept, FilterExpr::kReject}};
  std::uint32_t result = FilterExpr::kReject;  // entry label of the frame just finished
  while (!stack.empty()) {
    Frame& f = stack.back();
    const FilterExpr::Node& n = expr.nodes_[f.node];
    if (n.kind == Kind::kCompare) {
      expr.steps_.push_back({n.begin, f.on_true, f.on_false});
      result = static_cast<std::uint32_t>(expr.steps_.size() - 1);
      stack.pop_back();
      continue;
    }
    if (n.kind == Kind::kNot) {
      f.node = expr.operand_ids_[n.begin];
      std::swap(f.on_true, f.on_false);
      continue;
    }
    if (!f.started) {
      f.started = true;
      f.remaining = n.end - n.begin;
      // An empty And is true, an empty Or false.
      f.next_label = n.kind == Kind::kAnd ? f.on_true : f.on_false;
    } else {
      f.next_label = result;
    }
    if (f.remaining == 0) {
      result = f.next_label;
      stack.pop_back();
      continue;
    }
    --f.remaining;
    const NodeId child = expr.operand_ids_[n.begin + f.remaining];
    const Frame next = n.kind == Kind::kAnd ? Frame{child, f.next_label, f.on_false}
                                            : Frame{child, f.on_true, f.next_label};
    stack.push_back(next);  // invalidates f
  }
  expr.entry_ = result;
  return expr;
}

// ---------------------------------------------------------------------------
// Parser

namespace {

// Recursive descent with one token of lookahead. Errors are kept in error_
// and the parse functions return kNone, which keeps the frames of the
// recursion through parentheses small.
class FilterParser {
 public:
  using NodeId = FilterExpr::NodeId;
  static constexpr NodeId kNone = std::numeric_limits<NodeId>::max();

  explicit FilterParser(std::string_view text) : lexer_(text) {}

  Expected<FilterExpr, FilterParseError> Parse() {
    if (!Advance()) return MakeUnexpected(std::move(*error_));
    if (current_.kind == FilterToken::Kind::kEof) {
      return MakeUnexpected(FilterParseError::EmptyExpression());
    }
    // Whatever follows the expression (beyond the lookahead token already
    // read) is not examined.
    const NodeId root = ParseOr();
    if (root == kNone) return MakeUnexpected(std::move(*error_));
    std::optional<FilterExpr> expr = builder_.Build(root);
    // The parser uses each node once, so the builder cannot refuse the tree.
    return std::move(*expr);
  }

 private:
  using K = FilterToken::Kind;

  // The helpers below stay out of line so that their locals (tokens,
  // strings) do not enlarge the frames of the recursion through parentheses,
  // which otherwise grow several-fold under sanitizers.
  [[gnu::noinline]] bool Advance() {
    auto token = lexer_.next_token();
    if (!token.ok()) {
      error_ = std::move(token).error();
      return false;
    }
    current_ = std::move(token).value();
    return true;
  }

  [[gnu::noinline]] NodeId Fail(FilterParseError error) {
    error_ = std::move(error);
    return kNone;
  }
  [[gnu::noinline]] NodeId FailExpected(const char* expected) {
    return Fail(FilterParseError::Expected(expected, current_.DebugString()));
  }

  [[gnu::noinline]] NodeId WrapInNots(NodeId node, std::size_t count) {
    for (; count > 0; --count) node = builder_.AddNot(node);
    return node;
  }

  [[gnu::noinline]] NodeId Combine(FilterExpr::Kind kind, NodeId left, NodeId right) {
    const NodeId pair[2] = {left, right};
    return kind == FilterExpr::Kind::kAnd ? builder_.AddAnd(pair) : builder_.AddOr(pair);
  }

  NodeId ParseOr() {
    NodeId left = ParseAnd();
    while (left != kNone && current_.kind == K::kOr) {
      if (!Advance()) return kNone;
      const NodeId right = ParseAnd();
      if (right == kNone) return kNone;
      left = Combine(FilterExpr::Kind::kOr, left, right);
    }
    return left;
  }

  NodeId ParseAnd() {
    NodeId left = ParseNot();
    while (left != kNone && current_.kind == K::kAnd) {
      if (!Advance()) return kNone;
      const NodeId right = ParseNot();
      if (right == kNone) return kNone;
      left = Combine(FilterExpr::Kind::kAnd, left, right);
    }
    return left;
  }

  // NOT NOT ... primary, counted in a loop rather than by recursion.
  NodeId ParseNot() {
    std::size_t nots = 0;
    while (current_.kind == K::kNot) {
      if (!Advance()) return kNone;
      ++nots;
    }
    NodeId node = ParsePrimary();
    if (node == kNone) return kNone;
    return nots > 0 ? WrapInNots(node, nots) : node;
  }

  NodeId ParsePrimary() {
    if (current_.kind != K::kLParen) return ParseComparison();
    if (depth_ >= kMaxFilterNesting) return Fail(FilterParseError::NestingTooDeep());
    if (!Advance()) return kNone;
    ++depth_;
    const NodeId inner = ParseOr();
    --depth_;
    if (inner == kNone) return kNone;
    if (current_.kind != K::kRParen) return FailExpected("RParen");
    if (!Advance()) return kNone;
    return inner;
  }

  // Out of line for the same reason as the helpers above.
  [[gnu::noinline]] NodeId ParseComparison() {
    if (current_.kind != K::kIdent) return FailExpected("field name");
    std::string field = std::move(current_.text);
    if (!Advance()) return kNone;
    FilterOp op;
    switch (current_.kind) {
      case K::kEq: op = FilterOp::kEq; break;
      case K::kNeq: op = FilterOp::kNeq; break;
      case K::kGt: op = FilterOp::kGt; break;
      case K::kGte: op = FilterOp::kGte; break;
      case K::kLt: op = FilterOp::kLt; break;
      case K::kLte: op = FilterOp::kLte; break;
      case K::kContains: op = FilterOp::kContains; break;
      case K::kIn: op = FilterOp::kIn; break;
      case K::kNotIn: op = FilterOp::kNotIn; break;
      case K::kStartsWith: op = FilterOp::kStartsWith; break;
      default:
        return FailExpected("operator (=, !=, >, >=, <, <=, CONTAINS, IN, STARTSWITH)");
    }
    if (!Advance()) return kNone;

    if (op != FilterOp::kIn && op != FilterOp::kNotIn) {
      if (!IsLiteral(current_.kind)) return FailExpected("value (string, number, or identifier)");
      MetadataValue value = LiteralValue(std::move(current_));
      if (!Advance()) return kNone;
      return builder_.AddCompare(std::move(field), op, std::move(value));
    }

    if (current_.kind != K::kLBracket) return FailExpected("array literal [...]");
    if (!Advance()) return kNone;
    MetadataArray elements;
    if (current_.kind == K::kRBracket) {
      if (!Advance()) return kNone;
    } else {
      for (;;) {
        if (!IsLiteral(current_.kind)) {
          return FailExpected("array element (string, number, or identifier)");
        }
        elements.push_back(LiteralValue(std::move(current_)));
        if (!Advance()) return kNone;
        if (current_.kind == K::kComma) {
          if (!Advance()) return kNone;
          if (current_.kind == K::kRBracket) {  // trailing comma
            if (!Advance()) return kNone;
            break;
          }
          continue;
        }
        if (current_.kind == K::kRBracket) {
          if (!Advance()) return kNone;
          break;
        }
        return FailExpected(", or ]");
      }
    }
    return builder_.AddCompare(std::move(field), op, MetadataValue::Array(std::move(elements)));
  }

  FilterLexer lexer_;
  FilterToken current_;
  FilterExprBuilder builder_;
  std::optional<FilterParseError> error_;
  std::size_t depth_ = 0;
};

}  // namespace

Expected<FilterExpr, FilterParseError> parse_filter(std::string_view text) {
  // Node ids are 32-bit; every node takes at least one character, so a text
  // below this size can never run out of ids.
  if (text.size() >= 0xFFFF'FFF0u) return MakeUnexpected(FilterParseError::TooLong());
  return FilterParser(text).Parse();
}

// ---------------------------------------------------------------------------
// Evaluation

std::optional<double> as_number(const MetadataValue& value) {
  using K = MetadataValue::Kind;
  switch (value.kind()) {
    case K::kUnsigned: return static_cast<double>(value.as_unsigned());
    case K::kSigned: return static_cast<double>(value.as_signed());
    case K::kFloat: return value.as_float();
    case K::kString: return ParseNumericText(value.as_string());
    default: return std::nullopt;
  }
}

namespace {

constexpr double kEqualityTolerance = 0x1p-52;  // 2.220446049250313e-16

// The stored value's numeric view, worked out at most once per comparison.
class LazyNumber {
 public:
  explicit LazyNumber(const MetadataValue& v) : value_(v) {}
  // False when the value has no numeric view; otherwise sets *out.
  bool get(double* out) {
    if (!done_) {
      const std::optional<double> n = as_number(value_);
      has_ = n.has_value();
      number_ = n.value_or(0.0);
      done_ = true;
    }
    *out = number_;
    return has_;
  }

 private:
  const MetadataValue& value_;
  double number_ = 0.0;
  bool has_ = false;
  bool done_ = false;
};

bool LooseEqual(const MetadataValue& stored, LazyNumber& stored_number,
                const MetadataValue& filter_value, const std::optional<double>& filter_number) {
  if (stored == filter_value) return true;
  if (!filter_number) return false;
  double m;
  if (!stored_number.get(&m)) return false;
  return std::fabs(m - *filter_number) < kEqualityTolerance;
}

bool EvalCompare(const FilterCompare& c, const MetadataMap& fields) {
  if (fields.empty()) return false;
  const auto it = fields.find(c.field);
  if (it == fields.end()) return false;  // whatever the operator
  const MetadataValue& m = it->second;
  const MetadataValue& v = c.value;
  using K = MetadataValue::Kind;
  LazyNumber m_number(m);

  switch (c.op) {
    case FilterOp::kEq:
      return LooseEqual(m, m_number, v, c.number);
    case FilterOp::kNeq:
      return !LooseEqual(m, m_number, v, c.number);
    case FilterOp::kGt:
    case FilterOp::kGte:
    case FilterOp::kLt:
    case FilterOp::kLte: {
      if (!c.number) return false;
      double x;
      if (!m_number.get(&x)) return false;
      const double y = *c.number;  // IEEE: NaN compares false
      switch (c.op) {
        case FilterOp::kGt: return x > y;
        case FilterOp::kGte: return x >= y;
        case FilterOp::kLt: return x < y;
        default: return x <= y;
      }
    }
    case FilterOp::kContains:
      if (m.kind() == K::kString) {
        return v.kind() == K::kString && m.as_string().find(v.as_string()) != std::string::npos;
      }
      if (m.kind() == K::kArray) {
        // Elements compare structurally: "3" does not contain-match 3.
        const MetadataArray& a = m.as_array();
        return std::find(a.begin(), a.end(), v) != a.end();
      }
      return false;
    case FilterOp::kIn:
    case FilterOp::kNotIn: {
      const bool in = c.op == FilterOp::kIn;
      if (v.kind() != K::kArray) return !in;
      const MetadataArray& a = v.as_array();
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (LooseEqual(m, m_number, a[i], c.element_numbers[i])) return in;
      }
      return !in;
    }
    case FilterOp::kStartsWith:
      return m.kind() == K::kString && v.kind() == K::kString &&
             m.as_string().starts_with(v.as_string());
  }
  return false;
}

}  // namespace

bool values_equal(const MetadataValue& stored, const MetadataValue& filter_value) {
  LazyNumber m(stored);
  return LooseEqual(stored, m, filter_value, as_number(filter_value));
}

bool matches(const FilterExpr& expr, const MetadataMap& fields) {
  std::uint32_t pc = expr.entry_;
  while (pc < FilterExpr::kAccept) {
    const FilterExpr::Step& step = expr.steps_[pc];
    pc = EvalCompare(expr.compares_[step.compare], fields) ? step.on_true : step.on_false;
  }
  return pc == FilterExpr::kAccept;
}

}  // namespace tarnwell
