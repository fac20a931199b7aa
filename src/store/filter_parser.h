// The filter language: SQL-like conditions over a record's metadata, such as
// "category = 'tech'" or "price >= 10 AND tags CONTAINS 'sale'".
//
// `parse_filter` turns a text into a `FilterExpr`; `matches` tests a parsed
// filter against one record's metadata. Parsing allocates; matching does not.
//
// A `FilterExpr` is immutable once built and safe to share between threads
// (the store keeps it as std::shared_ptr<const FilterExpr>). Its nodes live in
// flat arrays, so neither destroying nor evaluating a tree recurses, however
// deep it is.

#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "graph/expected.h"
#include "src/store/types.h"

namespace tarnwell {

// Parenthesised groups may nest at most this deep; deeper input fails with
// FilterParseError::NestingTooDeep instead of exhausting the stack. NOT
// chains and AND/OR chains are parsed without recursion and are not limited.
inline constexpr std::size_t kMaxFilterNesting = 256;

// ---------------------------------------------------------------------------
// Errors

class FilterParseError {
 public:
  enum class Kind : std::uint8_t {
    kUnexpectedToken,  // "Unexpected token: {text}"
    kExpected,         // "Expected {expected}, got {got}"
    kInvalidNumber,    // "Invalid number: {text}"
    kUnclosedString,   // "Unclosed string literal"
    kEmptyExpression,  // "Empty filter expression"
    kNestingTooDeep,   // parentheses nested deeper than kMaxFilterNesting
    kTooLong,          // a text too long to index (4 GiB and more)
  };

  static FilterParseError UnexpectedToken(std::string text) {
    return FilterParseError(Kind::kUnexpectedToken, std::move(text));
  }
  static FilterParseError Expected(std::string expected, std::string got) {
    return FilterParseError(Kind::kExpected, std::move(expected), std::move(got));
  }
  static FilterParseError InvalidNumber(std::string text) {
    return FilterParseError(Kind::kInvalidNumber, std::move(text));
  }
  static FilterParseError UnclosedString() { return FilterParseError(Kind::kUnclosedString); }
  static FilterParseError EmptyExpression() { return FilterParseError(Kind::kEmptyExpression); }
  static FilterParseError NestingTooDeep() { return FilterParseError(Kind::kNestingTooDeep); }
  static FilterParseError TooLong() { return FilterParseError(Kind::kTooLong); }

  Kind kind() const { return kind_; }
  // UnexpectedToken and InvalidNumber: the offending text; Expected: what
  // was expected. Empty for the other kinds.
  const std::string& payload() const { return a_; }
  // Expected: the debugging form of the token that was found instead.
  const std::string& got() const { return b_; }

  // The message, e.g. "Expected field name, got Eof". The Python layer shows
  // it after "Filter parse error: ". Always valid UTF-8.
  std::string text() const;

  friend bool operator==(const FilterParseError&, const FilterParseError&) = default;

 private:
  explicit FilterParseError(Kind kind, std::string a = {}, std::string b = {})
      : kind_(kind), a_(std::move(a)), b_(std::move(b)) {}

  Kind kind_;
  std::string a_;
  std::string b_;
};

// ---------------------------------------------------------------------------
// Lexer

struct FilterToken {
  enum class Kind : std::uint8_t {
    kIdent, kString, kNumber, kEq, kNeq, kGt, kGte, kLt, kLte, kAnd, kOr, kNot,
    kContains, kIn, kNotIn, kStartsWith, kLParen, kRParen, kLBracket, kRBracket,
    kComma, kEof,
  };

  Kind kind = Kind::kEof;
  std::string text;   // kIdent: as written; kString: escapes resolved
  double number = 0;  // kNumber

  // The debugging form used in "Expected ..., got {got}": the kind name
  // ("Eof", "Comma"), `Ident("x")`, `String("a\"b")`, `Number(5.0)`.
  std::string DebugString() const;
};

// "Ident", "Eq", "NotIn", ...
std::string_view FilterTokenKindName(FilterToken::Kind kind);

// Produces tokens on demand over the characters (Unicode scalar values) of a
// text. Bytes that are not valid UTF-8 read as U+FFFD, so every text yielded
// (identifiers, literals, error texts) is valid UTF-8.
class FilterLexer {
 public:
  explicit FilterLexer(std::string_view text);

  // The next token, advancing past it; kEof at the end of input, and again on
  // every later call. On a lexical error the position is unspecified.
  Expected<FilterToken, FilterParseError> next_token();

  // Current position, in characters.
  std::size_t position() const { return pos_; }

 private:
  bool AtEnd() const { return pos_ >= chars_.size(); }
  void SkipWhiteSpace();
  // Reads an identifier starting at pos_ (the caller checked its first char).
  std::string ReadIdentifier();
  Expected<FilterToken, FilterParseError> LexString(char32_t quote);
  Expected<FilterToken, FilterParseError> LexNumber();
  FilterToken LexWord();

  std::u32string chars_;
  std::size_t pos_ = 0;
};

// ---------------------------------------------------------------------------
// Expression tree

// Comparison operators, in declaration order.
enum class FilterOp : std::uint8_t {
  kEq, kNeq, kGt, kGte, kLt, kLte, kContains, kIn, kNotIn, kStartsWith,
};

// "=", "!=", ">", ">=", "<", "<=", "CONTAINS", "IN", "NOT IN", "STARTSWITH".
std::string_view FilterOpSymbol(FilterOp op);

// One leaf of a filter: `field` `op` `value`.
struct FilterCompare {
  std::string field;  // the metadata key, exactly as written
  FilterOp op = FilterOp::kEq;
  MetadataValue value;

  // Numeric views worked out once when the tree is built, so that matching
  // never converts a literal: of `value` itself, and of each element when
  // `value` is an array.
  std::optional<double> number;
  std::vector<std::optional<double>> element_numbers;
};

// A parsed filter: a tree of And / Or (operand lists of any length), Not (one
// operand) and Compare (leaf) nodes. The parser builds And and Or with two
// operands, left-nested: "a AND b AND c" is And[And[a, b], c].
//
// Nodes are addressed by NodeId; children are created before their parents.
// Built through FilterExprBuilder (or parse_filter); immutable afterwards.
struct FilterExpr {
 public:
  using NodeId = std::uint32_t;
  enum class Kind : std::uint8_t { kAnd, kOr, kNot, kCompare };

  NodeId root() const { return root_; }
  std::size_t node_count() const { return nodes_.size(); }
  Kind kind(NodeId id) const { return nodes_[id].kind; }
  // And / Or: the operands in order; Not: its single operand; Compare: empty.
  std::span<const NodeId> operands(NodeId id) const;
  // Compare nodes only.
  const FilterCompare& compare(NodeId id) const { return compares_[nodes_[id].begin]; }

  // A one-line printed form for tests and logs, e.g.
  //   Or[a = 1, And[b = "x", Not[c IN [1, true, null]]]]
  // Values print with their kind: 1 (unsigned), -1 (signed), 1.5f (float),
  // "x" (string), true, null, [..] (array).
  std::string DebugString() const;

 private:
  friend class FilterExprBuilder;
  friend bool matches(const FilterExpr& expr, const MetadataMap& fields);

  struct Node {
    Kind kind;
    // And/Or/Not: operands are operand_ids_[begin, end).
    // Compare: compares_[begin].
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
  };
  // One Compare to evaluate, and where to go next on each outcome. Not, And
  // and Or compile away into these jumps (short-circuit jump code).
  struct Step {
    std::uint32_t compare;
    std::uint32_t on_true;
    std::uint32_t on_false;
  };
  static constexpr std::uint32_t kAccept = 0xFFFFFFFEu;
  static constexpr std::uint32_t kReject = 0xFFFFFFFFu;

  std::vector<Node> nodes_;
  std::vector<NodeId> operand_ids_;
  std::vector<FilterCompare> compares_;
  std::vector<Step> steps_;
  std::uint32_t entry_ = kReject;
  NodeId root_ = 0;
};

// Assembles a FilterExpr bottom-up. Each node may be used as an operand at
// most once, so the result is always a tree.
class FilterExprBuilder {
 public:
  using NodeId = FilterExpr::NodeId;

  // Works out the numeric views of `value` (see FilterCompare).
  NodeId AddCompare(std::string field, FilterOp op, MetadataValue value);
  // The operand ids must come from this builder and be unused so far;
  // otherwise Build fails.
  NodeId AddNot(NodeId operand);
  NodeId AddAnd(std::span<const NodeId> operands);
  NodeId AddOr(std::span<const NodeId> operands);

  std::size_t node_count() const { return expr_.nodes_.size(); }

  // Finishes the tree with `root` as its root and compiles it for matching.
  // nullopt when an operand id was invalid or used twice, or `root` is not
  // a node of this builder. The builder is left empty.
  std::optional<FilterExpr> Build(NodeId root);

 private:
  NodeId AddNode(FilterExpr::Kind kind, std::span<const NodeId> operands);

  FilterExpr expr_;
  std::vector<bool> used_;
  bool invalid_ = false;
};

// ---------------------------------------------------------------------------
// Entry points

// Parses a filter text. The empty text (or only white space) fails with
// "Empty filter expression". Parsing stops after one complete expression:
// whatever follows its lookahead token is not examined. Never throws (except
// std::bad_alloc) and never crashes on any input, valid UTF-8 or not.
Expected<FilterExpr, FilterParseError> parse_filter(std::string_view text);

// Whether a record's metadata satisfies the filter. A comparison on a key the
// metadata lacks is false whatever the operator. Numbers and numeric strings
// compare as numbers; a comparison that cannot be made is false. Allocates
// nothing, never fails; safe to call concurrently on a shared expression.
bool matches(const FilterExpr& expr, const MetadataMap& fields);
inline bool matches(const FilterExpr& expr, const Metadata& metadata) {
  return matches(expr, metadata.fields);
}

// Loose equality of a stored value and a filter value: structurally equal, or
// both with a numeric view less than 2^-52 apart.
bool values_equal(const MetadataValue& stored, const MetadataValue& filter_value);

// The numeric view of a value: any number kind as a double; a string that is
// wholly a decimal number (sign, digits, fraction, exponent) or inf, infinity
// or nan in any case; nullopt for everything else.
std::optional<double> as_number(const MetadataValue& value);

// The numeric view of a text, as used for strings by as_number.
std::optional<double> ParseNumericText(std::string_view text);

}  // namespace tarnwell
