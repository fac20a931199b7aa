// Fuzz target for the filter language: parse any bytes, then evaluate the
// tree against metadata made from its own fields and compare the result with
// a plain recursive evaluation of the same tree.
//
// Build and run with scripts/fuzz_filter.sh.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "src/store/filter_parser.h"

namespace {

using tarnwell::FilterExpr;
using tarnwell::FilterExprBuilder;
using tarnwell::MetadataMap;
using tarnwell::MetadataValue;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "filter_fuzz: %s\n", what);
    std::abort();
  }
}

bool IsValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80 ? 1 : (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3
            : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    std::uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

// Reference evaluation: plain recursion over the tree's combinators, with each
// leaf evaluated as a one-node filter. Only used on trees of modest depth.
bool Reference(const FilterExpr& e, FilterExpr::NodeId id, const std::vector<int>& leaf) {
  switch (e.kind(id)) {
    case FilterExpr::Kind::kCompare:
      return leaf[id] != 0;
    case FilterExpr::Kind::kNot:
      return !Reference(e, e.operands(id)[0], leaf);
    case FilterExpr::Kind::kAnd:
      for (auto op : e.operands(id)) {
        if (!Reference(e, op, leaf)) return false;
      }
      return true;
    case FilterExpr::Kind::kOr:
      for (auto op : e.operands(id)) {
        if (Reference(e, op, leaf)) return true;
      }
      return false;
  }
  return false;
}

std::size_t Depth(const FilterExpr& e) {
  // Children come before parents, so one forward pass suffices.
  std::vector<std::size_t> depth(e.node_count(), 1);
  for (FilterExpr::NodeId id = 0; id < e.node_count(); ++id) {
    for (auto op : e.operands(id)) depth[id] = std::max(depth[id], depth[op] + 1);
  }
  return e.node_count() ? depth[e.root()] : 0;
}

void CheckAgainstReference(const FilterExpr& e, const MetadataMap& fields) {
  const bool got = tarnwell::matches(e, fields);
  if (Depth(e) > 2000) return;
  std::vector<int> leaf(e.node_count(), 0);
  for (FilterExpr::NodeId id = 0; id < e.node_count(); ++id) {
    if (e.kind(id) != FilterExpr::Kind::kCompare) continue;
    const auto& c = e.compare(id);
    FilterExprBuilder b;
    auto one = b.Build(b.AddCompare(c.field, c.op, c.value));
    Check(one.has_value(), "builder refused a single comparison");
    leaf[id] = tarnwell::matches(*one, fields);
  }
  Check(got == Reference(e, e.root(), leaf), "matches disagrees with the reference evaluation");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = tarnwell::parse_filter(text);
  if (!parsed.ok()) {
    const std::string message = parsed.error().text();
    Check(!message.empty(), "empty error text");
    Check(IsValidUtf8(message), "error text is not valid UTF-8");
    return 0;
  }
  const FilterExpr& e = *parsed;
  Check(IsValidUtf8(e.DebugString()), "printed tree is not valid UTF-8");

  // Metadata built from the filter's own fields and values, so that the
  // comparisons meet matching keys of several kinds.
  std::vector<MetadataMap> maps(5);
  for (FilterExpr::NodeId id = 0; id < e.node_count(); ++id) {
    if (e.kind(id) != FilterExpr::Kind::kCompare) continue;
    const auto& c = e.compare(id);
    Check(IsValidUtf8(c.field), "field is not valid UTF-8");
    const bool array = c.value.kind() == MetadataValue::Kind::kArray;
    const MetadataValue v = array && !c.value.as_array().empty() ? c.value.as_array()[0] : c.value;
    maps[0].emplace(c.field, v);
    maps[1].emplace(c.field, MetadataValue::Array({v, MetadataValue::String("15")}));
    maps[2].emplace(c.field, MetadataValue::String(c.field));
    maps[3].emplace(c.field, MetadataValue::Float(static_cast<double>(size) / 7.0));
    // maps[4] stays empty.
  }
  for (const MetadataMap& m : maps) CheckAgainstReference(e, m);
  return 0;
}
