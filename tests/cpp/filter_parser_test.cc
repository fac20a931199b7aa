/*
 * Tests the metadata filter language. It covers parse_filter turning text into a FilterExpr tree
 * or an exact error, FilterLexer on its own, the parenthesis nesting bound and very long operator
 * chains, matches evaluating a tree against a MetadataMap, FilterExprBuilder assembling trees from
 * node ids, and ParseNumericText. A global operator new replacement counts heap allocations so
 * that one test can require matching to allocate nothing. Most expectations compare printed trees
 * from DebugString or error texts as strings, so each case is one input and one expected string.
 */
#include "src/store/filter_parser.h"

#include <pthread.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// Counts heap allocations so that a test can check that matching does none.
// Sanitizers bring allocators of their own, so the count is off there.
#if defined(__SANITIZE_ADDRESS__)
#define TW_COUNT_ALLOCATIONS 0
#else
// Counting is on unless the AddressSanitizer macro is defined; the allocation test reads this flag
// to skip itself.
#define TW_COUNT_ALLOCATIONS 1
#endif

namespace {
// Only ever read as the difference between two loads taken around the work being measured.
std::atomic<long> g_allocations{0};
}  // namespace

#if TW_COUNT_ALLOCATIONS
// The replacement pair is malloc/free throughout, which GCC cannot see when
// it inlines the standard allocators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  // Each global new is counted before it allocates, whatever its size.
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // A zero-byte request asks malloc for one byte, since malloc(0) may return null, which would
  // then be taken for failure and throw.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Both delete forms free, matching the malloc in operator new; the sized form ignores the size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace tarnwell {
namespace {

// The parsed tree's printed form, or "error: " and the error's text.
std::string Parse(std::string_view text) {
  // Errors become text with a prefix, so one string comparison covers both outcomes.
  auto result = parse_filter(text);
  if (!result.ok()) return "error: " + result.error().text();
  return result->DebugString();
}

struct ParseCase {
  std::string text;
  std::string want;  // printed tree, or "error: <message>"
};

TEST(ParseFilterTest, TextsGiveTreesOrExactErrors) {
  // A 1 followed by 400 zeros, 10^400, exceeds the double range: as a value it prints null, as a
  // token Number(inf).
  const std::string long_digits = "1" + std::string(400, '0');
  // Numbers are held as doubles: 9007199254740993, which is 2^53 + 1, prints as 2^53. Parsing
  // stops after one complete expression and its lookahead token, so later text is ignored unless
  // lexing that one token fails, as with # or an unclosed quote; that is why x = 1e5 reads as x =
  // 1. In error texts, integral numbers keep a trailing .0, while 1e16 and above, or values below
  // 1e-4, switch to exponent form.
  const std::vector<ParseCase> cases = {
      // Empty input.
      {"", "error: Empty filter expression"},
      {"  \t\r\n ", "error: Empty filter expression"},
      {"\u3000\u2028\u00a0", "error: Empty filter expression"},
      // Strings: either quote, escapes, the other quote is ordinary.
      {"category = 'tech'", "category = \"tech\""},
      {"category = \"tech\"", "category = \"tech\""},
      {R"(name = 'O\'Brien')", R"(name = "O'Brien")"},
      {R"(name = "it's")", R"(name = "it's")"},
      {R"(v = 'a\qb')", R"(v = "a\\qb")"},  // unknown escape keeps both characters
      {R"(v = 'x\n\r\t\"\\')", R"(v = "x\n\r\t\"\\")"},
      {"v = 'two\nlines'", R"(v = "two\nlines")"},
      {"v = ''", R"(v = "")"},
      {"v = 'abc", "error: Unclosed string literal"},
      {R"(v = 'abc\)", "error: Unclosed string literal"},
      {R"(v = "abc')", "error: Unclosed string literal"},
      // Identifiers as values, case-insensitive true/false/null.
      {"category = tech", "category = \"tech\""},
      {"flag = TRUE", "flag = true"},
      {"flag = False", "flag = false"},
      {"x = NULL", "x = null"},
      {"x = nullable", "x = \"nullable\""},
      // Numbers and their value kinds.
      {"x = 10", "x = 10"},
      {"x = -3", "x = -3"},
      {"x = 2.5", "x = 2.5"},
      {"x = 3.0", "x = 3"},
      {"x = -0", "x = 0"},
      {"x = 1.", "x = 1"},
      {"x = -.5", "x = -0.5"},
      {"x = 9007199254740993", "x = 9007199254740992"},
      {"x = 9223372036854775807", "x = 9.223372036854776e18"},  // rounds to 2^63
      {"x = -9223372036854775808", "x = -9.223372036854776e18"},
      {"x = " + long_digits, "x = null"},
      {"x=-1", "x = -1"},
      {"x = -", "error: Invalid number: -"},
      {"x = --1", "error: Invalid number: -"},
      {"x = 1.2.3", "error: Invalid number: 1.2.3"},
      {"x = .5", "error: Unexpected token: ."},
      {"x = \u0661\u0662", "error: Invalid number: \u0661\u0662"},  // Arabic-Indic digits
      {"x = 5\u00bd", "error: Invalid number: 5\u00bd"},
      {"x = +5", "error: Unexpected token: +"},
      // Operators.
      {"x != 1", "x != 1"},
      {"x>=1", "x >= 1"},
      {"x <= 1", "x <= 1"},
      {"x < 1", "x < 1"},
      {"x > 1", "x > 1"},
      {"x contains 'a'", "x CONTAINS \"a\""},
      {"x StartsWith 'a'", "x STARTSWITH \"a\""},
      {"x ! = 1", "error: Unexpected token: !"},
      {"x !", "error: Unexpected token: !"},
      {"x == 1", "error: Expected value (string, number, or identifier), got Eq"},
      {"x <> 1", "error: Expected value (string, number, or identifier), got Gt"},
      {"x", "error: Expected operator (=, !=, >, >=, <, <=, CONTAINS, IN, STARTSWITH), got Eof"},
      {"x NOT = 1",
       "error: Expected operator (=, !=, >, >=, <, <=, CONTAINS, IN, STARTSWITH), got Not"},
      {"x = ", "error: Expected value (string, number, or identifier), got Eof"},
      {"a.b = 1", "error: Unexpected token: ."},
      // IN and NOT IN arrays.
      {"tag not   in ['a','b',]", R"(tag NOT IN ["a", "b"])"},
      {"tag NOT\n\tIN [1]", "tag NOT IN [1]"},
      {"tag IN []", "tag IN []"},
      {"tag IN [1, x, 'y', TRUE, null, -2.5]", R"(tag IN [1, "x", "y", true, null, -2.5])"},
      {"tag IN [,]", "error: Expected array element (string, number, or identifier), got Comma"},
      {"tag IN [1,,2]", "error: Expected array element (string, number, or identifier), got Comma"},
      {"tag IN [1 2]", "error: Expected , or ], got Number(2.0)"},
      {"tag IN [1", "error: Expected , or ], got Eof"},
      {"tag IN 'a'", R"(error: Expected array literal [...], got String("a"))"},
      {"tag = [1]", "error: Expected value (string, number, or identifier), got LBracket"},
      // NOT, NOT IN look-ahead, keywords.
      {"NOT in_stock = true", "Not[in_stock = true]"},
      {"NOTIN = 1", "NOTIN = 1"},
      {"NOT NOT x = 1", "Not[Not[x = 1]]"},
      {"NOT x IN [1]", "Not[x IN [1]]"},
      {"and = 1", "error: Expected field name, got And"},
      {"in = 1", "error: Expected field name, got In"},
      {"not = 1", "error: Expected field name, got Eq"},
      {"x \u0131n [1]", "x IN [1]"},                 // dotless i upper-cases to I
      {"x \ufb06artswith 'a'", "x STARTSWITH \"a\""},  // the st ligature upper-cases to ST
      {"x NOT \u0131N [1]", "x NOT IN [1]"},
      // Precedence and grouping.
      {"a = 1 OR b = 2 AND c = 3", "Or[a = 1, And[b = 2, c = 3]]"},
      {"(a = 1 OR b = 2) AND c = 3", "And[Or[a = 1, b = 2], c = 3]"},
      {"a = 1 OR b = 2 AND NOT c = 3", "Or[a = 1, And[b = 2, Not[c = 3]]]"},
      {"a = 1 and b = 2 AND c = 3", "And[And[a = 1, b = 2], c = 3]"},
      {"a = 1 or b = 2 or c = 3", "Or[Or[a = 1, b = 2], c = 3]"},
      {"((a = 1))", "a = 1"},
      {"NOT (a = 1 OR b = 2)", "Not[Or[a = 1, b = 2]]"},
      {"(a = 1", "error: Expected RParen, got Eof"},
      {"(a = 1]", "error: Expected RParen, got RBracket"},
      {"()", "error: Expected field name, got RParen"},
      {"a = 1 AND", "error: Expected field name, got Eof"},
      {"NOT", "error: Expected field name, got Eof"},
      {"5 = x", "error: Expected field name, got Number(5.0)"},
      // Parsing stops after one complete expression and its lookahead token.
      {"a = 1 b = 2", "a = 1"},
      {"a = 1 )", "a = 1"},
      {"x = 1e5", "x = 1"},
      {"a = 1 #", "error: Unexpected token: #"},
      {"a = 1 'x", "error: Unclosed string literal"},
      {"a = 1 AND b = 2 ) garbage #", "And[a = 1, b = 2]"},
      // Non-ASCII identifiers and white space.
      {"\u540d\u524d = 'x'", "\u540d\u524d = \"x\""},
      {"caf\u00e9 = 1", "caf\u00e9 = 1"},
      {"a\u00a0=\u20281", "a = 1"},
      {"x = 1 AND \u20ac", "error: Unexpected token: \u20ac"},
      // Debugging form of numbers in "got".
      {"-2.5 = x", "error: Expected field name, got Number(-2.5)"},
      {"-0 = x", "error: Expected field name, got Number(-0.0)"},
      {"10000000000000000 = x", "error: Expected field name, got Number(1e16)"},
      {"9999999999999998 = x", "error: Expected field name, got Number(9999999999999998.0)"},
      {"123456789012345678 = x", "error: Expected field name, got Number(1.2345678901234568e17)"},
      {"0.00001 = x", "error: Expected field name, got Number(1e-5)"},
      {"0.000015 = x", "error: Expected field name, got Number(1.5e-5)"},
      {"0.0001 = x", "error: Expected field name, got Number(0.0001)"},
      {"1234.5 = x", "error: Expected field name, got Number(1234.5)"},
      {long_digits + " = x", "error: Expected field name, got Number(inf)"},
      // Debugging form of strings and identifiers in "got".
      {R"('a"b\\c' = x)", R"(error: Expected field name, got String("a\"b\\c"))"},
      {"'\t\r\n' = x", R"(error: Expected field name, got String("\t\r\n"))"},
      {"'\x01\x7f\u00a0\u200b\u0301' = x",
       R"(error: Expected field name, got String("\u{1}\u{7f}\u{a0}\u{200b}\u{301}"))"},
      {"'caf\u00e9 \u540d' = x", "error: Expected field name, got String(\"caf\u00e9 \u540d\")"},
      {"x = 1 AND y z",
       R"(error: Expected operator (=, !=, >, >=, <, <=, CONTAINS, IN, STARTSWITH), got Ident("z"))"},
      // Bytes that are not UTF-8 read as U+FFFD, so all texts stay valid UTF-8.
      {"x = '\xff'", "x = \"\ufffd\""},
      {"\xff = 1", "error: Unexpected token: \ufffd"},
      {"x = '\xed\xa0\x80'", "x = \"\ufffd\ufffd\ufffd\""},  // an encoded lone surrogate
      {"x = '\xe2\x82'", "x = \"\ufffd\""},                 // truncated sequence
      {"x = 'a\xc0\xaf" "b'", "x = \"a\ufffd\ufffdb\""},         // overlong '/'
      {std::string("x = 'a\0b'", 9), R"(x = "a\u{0}b")"},
  };
  // Failures print the filter text, so a failing row names its input.
  for (const ParseCase& c : cases) {
    EXPECT_EQ(Parse(c.text), c.want) << "filter: " << c.text;
  }
}

// After the end the lexer keeps returning Eof rather than an error, so lookahead past the end does
// no harm.
TEST(FilterLexerTest, ReturnsEofAgainAfterTheEnd) {
  FilterLexer lexer("a");
  auto first = lexer.next_token();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->kind, FilterToken::Kind::kIdent);
  for (int i = 0; i < 3; ++i) {
    auto t = lexer.next_token();
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->kind, FilterToken::Kind::kEof);
  }
}

TEST(FilterLexerTest, PositionsCountCharactersNotBytes) {
  FilterLexer lexer("\u540d\u524d = 'x'");
  ASSERT_TRUE(lexer.next_token().ok());
  // Each of the two CJK characters is three bytes in UTF-8, so after the identifier the position
  // is 2 characters, not 6 bytes.
  EXPECT_EQ(lexer.position(), 2u);
}

// ---------------------------------------------------------------------------
// Hostile shapes: deep nesting and long chains.

std::string Repeat(std::string_view s, std::size_t n) {
  // Reserves the final size once, then appends s n times; n = 0 gives an empty string.
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Metadata holding a single key, for filters that touch one field.
MetadataMap OneField(std::string key, MetadataValue value) {
  MetadataMap m;
  m.emplace(std::move(key), std::move(value));
  return m;
}

TEST(ParseFilterTest, ParenthesesNestUpToTheBoundAndFailClearlyBeyond) {
  // At exactly kMaxFilterNesting levels the parse succeeds and the tree still evaluates. One level
  // more fails with a message naming 256.
  const std::size_t n = kMaxFilterNesting;
  auto ok = parse_filter(Repeat("(", n) + "x = 1" + Repeat(")", n));
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_TRUE(matches(*ok, OneField("x", MetadataValue::Int(1))));

  auto deep = parse_filter(Repeat("(", n + 1) + "x = 1" + Repeat(")", n + 1));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().text(),
            "Filter nested too deeply: more than 256 levels of parentheses");
  // 100000 unmatched open parentheses stop at the bound with kNestingTooDeep. With only 10, the
  // ordinary missing-field error is reported instead.
  auto hostile = parse_filter(Repeat("(", 100000));
  ASSERT_FALSE(hostile.ok());
  EXPECT_EQ(hostile.error().kind(), FilterParseError::Kind::kNestingTooDeep);
  // Below the bound, the usual error still wins.
  EXPECT_EQ(Parse(Repeat("(", 10)), "error: Expected field name, got Eof");
}

// The bound must leave room on thread stacks far smaller than the usual
// 8 MiB: the parse at the bound needs about 80 KiB in an optimised build
// (some 300 KiB with AddressSanitizer) and runs here on a 512 KiB stack.
TEST(ParseFilterTest, MaximumNestingFitsOnASmallThreadStack) {
  // The text alternates NOT and parentheses up to the bound, so both node kinds are nested to full
  // depth.
  struct Job {
    std::string text;
    bool ok = false;
  } job{Repeat("(NOT ", kMaxFilterNesting) + "x = 1" + Repeat(")", kMaxFilterNesting)};
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // 512 KiB is set explicitly, so the parse runs on a stack far below the usual default.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
  pthread_t thread;
  // The lambda captures nothing, so it converts to the plain function pointer that pthread_create
  // takes; the job reaches it through the void* argument.
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* arg) -> void* {
                  auto* j = static_cast<Job*>(arg);
                  j->ok = parse_filter(j->text).ok();
                  return nullptr;
                },
                &job),
            0);
  // Joining before reading job.ok makes the thread's write visible here.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(job.ok);
}

TEST(ParseFilterTest, LongNotAndAndChainsNeedNoRecursion) {
  // Chains of 100000 operators lie far past kMaxFilterNesting, so NOT, AND and OR without
  // parentheses must not count toward that bound.
  const std::size_t n = 100000;
  const MetadataMap x1 = OneField("x", MetadataValue::Int(1));

  auto nots = parse_filter(Repeat("NOT ", n) + "x = 1");
  ASSERT_TRUE(nots.ok());
  // n Not nodes over one comparison make n + 1 nodes. 100000 negations are an even number, so the
  // result matches x = 1.
  EXPECT_EQ(nots->node_count(), n + 1);
  EXPECT_TRUE(matches(*nots, x1));  // an even number of negations
  // One more negation makes the count odd, so the match flips.
  auto odd = parse_filter(Repeat("NOT ", n + 1) + "x = 1");
  ASSERT_TRUE(odd.ok());
  EXPECT_FALSE(matches(*odd, x1));

  // Left-nested And of depth n: evaluation, printing and destruction.
  auto ands = parse_filter("x = 1" + Repeat(" AND x = 1", n));
  ASSERT_TRUE(ands.ok());
  EXPECT_TRUE(matches(*ands, x1));
  EXPECT_FALSE(matches(*ands, OneField("x", MetadataValue::Int(2))));
  // The printed form opens n And brackets, one per AND, as the left-nested tree requires.
  EXPECT_EQ(ands->DebugString(), Repeat("And[", n) + "x = 1" + Repeat(", x = 1]", n));

  // Only the last of the n + 2 alternatives is true.
  auto ors = parse_filter("x = 0" + Repeat(" OR x = 0", n) + " OR x = 1");
  ASSERT_TRUE(ors.ok());
  EXPECT_TRUE(matches(*ors, x1));
}

// ---------------------------------------------------------------------------
// Evaluation

MetadataValue U(std::uint64_t v) { return MetadataValue::Unsigned(v); }
// One-line constructors per MetadataValue kind keep each case below on a single line.
MetadataValue I(std::int64_t v) { return MetadataValue::Int(v); }
MetadataValue F(double v) { return MetadataValue::Float(v); }
MetadataValue S(std::string v) { return MetadataValue::String(std::move(v)); }
MetadataValue B(bool v) { return MetadataValue::Bool(v); }

struct MatchCase {
  std::vector<std::pair<std::string, MetadataValue>> metadata;
  std::string filter;
  bool want;
};

TEST(MatchesTest, FollowsTheComparisonRules) {
  const MetadataValue tags = MetadataValue::Array({S("a"), S("b"), U(3)});
  const MetadataValue floats = MetadataValue::Array({F(1.0)});
  const MetadataValue object = MetadataValue::Object({{"a", U(1)}});
  // Array elements keep their type. The U(3) in tags equals 3 and 3.0 but not '3', and the Float
  // 1.0 in floats does not equal the literal 1, though a scalar Float 1.0 does. A numeric string
  // compares as a number, so S("15") > 10 holds, while S("cheap") fails every ordering yet passes
  // !=. An object fails = and CONTAINS but passes !=.
  const std::vector<MatchCase> cases = {
      // Strings: exact and case-sensitive.
      {{{"category", S("tech")}}, "category = 'tech'", true},
      {{{"category", S("tech")}}, "category = 'Tech'", false},
      {{{"category", S("tech")}}, "category != 'news'", true},
      {{{"category", S("tech")}}, "category = tech", true},
      {{{"Category", S("tech")}}, "category = 'tech'", false},  // keys are case-sensitive
      // Missing keys and empty metadata: every comparison is false.
      {{{"other", S("x")}}, "category = 'tech'", false},
      {{{"other", S("x")}}, "category != 'tech'", false},
      {{{"other", S("x")}}, "category NOT IN ['a']", false},
      {{{"other", S("x")}}, "NOT category = 'tech'", true},
      {{}, "x = null", false},
      {{}, "x NOT IN []", false},
      {{}, "NOT x != 1", true},
      // Numbers compare across kinds and with numeric strings.
      {{{"price", U(15)}}, "price > 10", true},
      {{{"price", U(15)}}, "price >= 15", true},
      {{{"price", U(15)}}, "price < 15", false},
      {{{"price", U(15)}}, "price <= 15", true},
      {{{"price", U(15)}}, "price = 15.0", true},
      {{{"price", U(15)}}, "price = '15'", true},
      {{{"price", U(15)}}, "price != 15", false},
      {{{"price", U(15)}}, "price > '10'", true},
      {{{"price", U(15)}}, "price IN [10, 15]", true},
      {{{"price", U(15)}}, "price IN ['15']", true},
      {{{"price", U(15)}}, "price IN [10, 'x']", false},
      {{{"price", S("15")}}, "price > 10", true},
      {{{"price", S("15")}}, "price = 15", true},
      {{{"price", S("cheap")}}, "price > 10", false},
      {{{"price", S("cheap")}}, "price < 10", false},
      {{{"price", S("cheap")}}, "price != 10", true},
      {{{"n", F(1.0)}}, "n = 1", true},
      {{{"n", U(1)}}, "n = 1", true},
      {{{"n", I(-5)}}, "n < 0", true},
      {{{"n", I(-5)}}, "n IN [-5]", true},
      {{{"n", F(-1.5)}}, "n >= -1.5", true},
      // 2^53 + 1 and 2^53 are the same double.
      {{{"n", U(9007199254740993ull)}}, "n = 9007199254740992", true},
      {{{"n", F(0.1 + 0.2)}}, "n = 0.3", true},                  // within 2^-52
      {{{"n", F(1.0000000000000002)}}, "n = 1", false},          // exactly 2^-52 apart
      // Numeric strings: sign, exponent, inf and nan; nothing else.
      {{{"x", S("1e3")}}, "x = 1000", true},
      {{{"x", S("+5")}}, "x = 5", true},
      {{{"x", S("5.")}}, "x = 5", true},
      {{{"x", S(".5")}}, "x = 0.5", true},
      {{{"x", S("-Infinity")}}, "x < -1000", true},
      {{{"x", S("1e400")}}, "x > 1000", true},
      {{{"x", S(" 5")}}, "x = 5", false},
      {{{"x", S("0x10")}}, "x = 16", false},
      {{{"x", S("1_000")}}, "x = 1000", false},
      {{{"x", S("\u0665")}}, "x = 5", false},
      // NaN compares false in every ordering, and is never loosely equal.
      {{{"x", S("nan")}}, "x > 0", false},
      {{{"x", S("nan")}}, "x <= 0", false},
      {{{"x", S("NaN")}}, "x = 'nan'", false},
      {{{"x", S("nan")}}, "x = 'nan'", true},  // but equal strings are equal
      {{{"x", S("NaN")}}, "x != 'nan'", true},
      // Booleans and null are not numbers.
      {{{"flag", B(true)}}, "flag = true", true},
      {{{"flag", B(true)}}, "flag = 1", false},
      {{{"flag", B(true)}}, "flag > 0", false},
      {{{"flag", B(true)}}, "flag = 'true'", false},
      {{{"flag", B(true)}}, "flag != false", true},
      {{{"x", MetadataValue::Null()}}, "x = null", true},
      {{{"x", MetadataValue::Null()}}, "x != null", false},
      {{{"x", MetadataValue::Null()}}, "x > -1", false},
      // CONTAINS and STARTSWITH on strings: bytes, case-sensitive.
      {{{"title", S("Hello world")}}, "title CONTAINS 'lo w'", true},
      {{{"title", S("Hello world")}}, "title CONTAINS 'hello'", false},
      {{{"title", S("Hello world")}}, "title CONTAINS ''", true},
      {{{"title", S("Hello world")}}, "title CONTAINS 5", false},
      {{{"title", S("Hello world")}}, "title STARTSWITH 'Hell'", true},
      {{{"title", S("Hello world")}}, "title STARTSWITH ''", true},
      {{{"title", S("Hello world")}}, "title STARTSWITH 'world'", false},
      {{{"title", S("Hello world")}}, "title > 'a'", false},  // strings are not ordered
      {{{"n", U(15)}}, "n STARTSWITH '1'", false},
      {{{"n", U(15)}}, "n CONTAINS '1'", false},
      // CONTAINS on arrays compares elements structurally.
      {{{"tags", tags}}, "tags CONTAINS 'a'", true},
      {{{"tags", tags}}, "tags CONTAINS 3", true},
      {{{"tags", tags}}, "tags CONTAINS '3'", false},
      {{{"tags", tags}}, "tags CONTAINS 3.0", true},  // the literal 3.0 is the integer 3
      {{{"tags", tags}}, "tags = 'a'", false},
      {{{"tags", tags}}, "tags STARTSWITH 'a'", false},
      {{{"v", floats}}, "v CONTAINS 1", false},
      {{{"o", object}}, "o = 1", false},
      {{{"o", object}}, "o CONTAINS 'a'", false},
      {{{"o", object}}, "o != 1", true},
      // IN and NOT IN.
      {{{"n", U(3)}}, "n IN []", false},
      {{{"n", U(3)}}, "n NOT IN []", true},
      {{{"n", U(3)}}, "n NOT IN [1, 2]", true},
      {{{"n", U(3)}}, "n NOT IN [1, '3.0']", false},
      {{{"s", S("b")}}, "s IN [a, b]", true},
      {{{"s", S("B")}}, "s IN [a, b]", false},
      {{{"s", MetadataValue::Null()}}, "s IN [null]", true},
      // And, Or and Not.
      {{{"b", U(2)}}, "a = 1 OR b = 2", true},
      {{{"b", U(2)}}, "a = 1 AND b = 2", false},
      {{{"a", U(1)}, {"b", U(2)}}, "a = 1 AND b = 2", true},
      {{{"a", U(1)}}, "NOT NOT a = 1", true},
      {{{"a", U(1)}}, "NOT NOT NOT a = 1", false},
      {{{"a", U(1)}}, "NOT (a = 2 OR NOT a = 1)", true},
      {{{"a", U(1)}, {"c", U(3)}}, "a = 9 OR b = 2 AND c = 3", false},
      {{{"a", U(1)}, {"c", U(3)}}, "(a = 1 OR b = 2) AND c = 3", true},
  };
  // Each row builds a fresh MetadataMap. ASSERT stops at a filter that fails to parse, since
  // matches needs a parsed tree.
  for (const MatchCase& c : cases) {
    auto expr = parse_filter(c.filter);
    ASSERT_TRUE(expr.ok()) << c.filter << ": " << expr.error().text();
    MetadataMap fields(c.metadata.begin(), c.metadata.end());
    EXPECT_EQ(matches(*expr, Metadata{fields}), c.want) << "filter: " << c.filter;
  }
}

// An empty And is true and an empty Or is false, the identity value of each operator.
TEST(MatchesTest, OperandListsOfAnyLength) {
  const MetadataMap fields = OneField("x", U(1));
  FilterExprBuilder b;
  // Build gives an empty result for an invalid tree, so it is tested for truth before use.
  auto empty_and = b.Build(b.AddAnd({}));
  ASSERT_TRUE(empty_and);
  EXPECT_TRUE(matches(*empty_and, fields));
  auto empty_or = b.Build(b.AddOr({}));
  ASSERT_TRUE(empty_or);
  EXPECT_FALSE(matches(*empty_or, fields));

  // Builder methods return node ids, and operand lists take any number of ids, here three.
  const FilterExpr::NodeId t1 = b.AddCompare("x", FilterOp::kEq, U(1));
  const FilterExpr::NodeId f = b.AddCompare("x", FilterOp::kEq, U(2));
  const FilterExpr::NodeId t2 = b.AddCompare("x", FilterOp::kGt, U(0));
  const FilterExpr::NodeId three[] = {t1, f, t2};
  auto any = b.Build(b.AddOr(three));
  ASSERT_TRUE(any);
  EXPECT_EQ(any->DebugString(), "Or[x = 1, x = 2, x > 0]");
  EXPECT_TRUE(matches(*any, fields));

  const FilterExpr::NodeId a = b.AddCompare("x", FilterOp::kEq, U(1));
  const FilterExpr::NodeId c = b.AddCompare("x", FilterOp::kLt, U(5));
  const FilterExpr::NodeId d = b.AddCompare("x", FilterOp::kNeq, U(1));
  // AddNot can be called inline, and its id becomes the third operand. x = 1 passes all three: 1 =
  // 1, 1 < 5 and NOT (1 != 1).
  const FilterExpr::NodeId all_ops[] = {a, c, b.AddNot(d)};
  auto all = b.Build(b.AddAnd(all_ops));
  ASSERT_TRUE(all);
  EXPECT_TRUE(matches(*all, fields));
}

// A node may be the operand of only one parent. A repeated id, the unknown id 7, or building from
// a node already used as an operand each make Build fail.
TEST(MatchesTest, BuilderRefusesSharedOrUnknownNodes) {
  FilterExprBuilder b;
  const FilterExpr::NodeId x = b.AddCompare("x", FilterOp::kEq, U(1));
  const FilterExpr::NodeId twice[] = {x, x};
  EXPECT_FALSE(b.Build(b.AddAnd(twice)));
  const FilterExpr::NodeId unknown[] = {7};
  EXPECT_FALSE(b.Build(b.AddOr(unknown)));
  const FilterExpr::NodeId y = b.AddCompare("y", FilterOp::kEq, U(1));
  b.AddNot(y);
  EXPECT_FALSE(b.Build(y));  // y is an operand, not a root
}

TEST(MatchesTest, AllocatesNothingPerRecord) {
  // Counts are off under sanitizers, so the test is skipped there.
  if (!TW_COUNT_ALLOCATIONS) GTEST_SKIP() << "allocations are not counted under sanitizers";
  // The filter mixes numeric-string comparison, array CONTAINS, STARTSWITH on a name longer than a
  // small-string buffer, an IN list of mixed literals and NOT, so each of these must run without
  // allocating.
  auto expr = parse_filter(
      "(price >= 10 AND price < '100' AND tags CONTAINS 'sale') OR "
      "name STARTSWITH 'x' OR id IN [1, 2, '3', 'abc'] OR NOT category != 'tech'");
  ASSERT_TRUE(expr.ok());
  MetadataMap fields;
  fields.emplace("price", S("15.5"));
  fields.emplace("tags", MetadataValue::Array({S("new"), S("sale")}));
  fields.emplace("name", S("a longer name than any small-string buffer holds"));
  fields.emplace("id", S("3"));
  // The count covers only the 100 calls, after parsing and map building have done their
  // allocations.
  const long before = g_allocations.load();
  bool all = true;
  // matches comes first in the &&, so it runs on every iteration; with all first, short-circuiting
  // would skip calls after a false result.
  for (int i = 0; i < 100; ++i) all = matches(*expr, fields) && all;
  const long after = g_allocations.load();
  EXPECT_TRUE(all);
  EXPECT_EQ(after - before, 0);
}

// Accepts an optional sign, digits with an optional point, an optional exponent, and inf or
// infinity in any case. Whitespace, hex, separators and partial forms give nullopt.
TEST(ParseNumericTextTest, AcceptsDecimalNumbersOnly) {
  const double inf = std::numeric_limits<double>::infinity();
  // Out-of-range values saturate: 1e400 becomes infinity and 1e-400 becomes zero, while 4e-320
  // survives as a denormal.
  const std::vector<std::pair<std::string, std::optional<double>>> cases = {
      {"15", 15.0},        {"-2.5", -2.5},       {"+7", 7.0},       {"1.", 1.0},
      {".5", 0.5},         {"1e3", 1000.0},      {"1.5E-2", 0.015}, {"2e+2", 200.0},
      {"1e400", inf},      {"-1e400", -inf},     {"1e-400", 0.0},   {"4e-320", 4e-320},
      {"INF", inf},        {"-infinity", -inf},  {"", std::nullopt}, {"-", std::nullopt},
      {".", std::nullopt}, {"e5", std::nullopt}, {"1e", std::nullopt}, {"1e+", std::nullopt},
      {" 1", std::nullopt}, {"1 ", std::nullopt}, {"0x1A", std::nullopt}, {"1.2.3", std::nullopt},
      {"++1", std::nullopt}, {"infin", std::nullopt}, {"nan(1)", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(ParseNumericText(text), want) << "text: " << text;
  }
  // NaN is checked outside the table because NaN never compares equal, not even to itself.
  auto nan = ParseNumericText("NaN");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
}

}  // namespace
}  // namespace tarnwell
