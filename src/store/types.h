// The value types the whole store passes around: records, metadata, the
// configuration, queries and results. Plain values, deep-copied.

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace tarnwell {

class MetadataValue;

// An ordered list of values (only ever read from store files).
using MetadataArray = std::vector<MetadataValue>;
// A nested object, kept sorted by key so that equal objects compare equal and
// are written in key order (only ever read from store files).
using MetadataObject = std::vector<std::pair<std::string, MetadataValue>>;

// One metadata value: the JSON data model. Integers that are zero or positive
// are always held as unsigned, the signed kind only ever holds negatives, and
// floats are always finite.
class MetadataValue {
 public:
  enum class Kind : std::uint8_t { kNull, kBool, kUnsigned, kSigned, kFloat, kString, kArray, kObject };

  MetadataValue() = default;
  static MetadataValue Null() { return MetadataValue(); }
  static MetadataValue Bool(bool b) { return MetadataValue(V(std::in_place_index<1>, b)); }
  // Chooses the unsigned kind for v >= 0, the signed kind otherwise.
  static MetadataValue Int(std::int64_t v) {
    return v >= 0 ? Unsigned(static_cast<std::uint64_t>(v))
                  : MetadataValue(V(std::in_place_index<3>, v));
  }
  static MetadataValue Unsigned(std::uint64_t v) { return MetadataValue(V(std::in_place_index<2>, v)); }
  // A NaN or an infinity becomes null.
  static MetadataValue Float(double v);
  static MetadataValue String(std::string s) { return MetadataValue(V(std::in_place_index<5>, std::move(s))); }
  static MetadataValue Array(MetadataArray a) { return MetadataValue(V(std::in_place_index<6>, std::move(a))); }
  // Sorts the entries by key; a later duplicate key replaces an earlier one.
  static MetadataValue Object(MetadataObject o);

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool as_bool() const { return std::get<1>(value_); }
  std::uint64_t as_unsigned() const { return std::get<2>(value_); }
  std::int64_t as_signed() const { return std::get<3>(value_); }
  double as_float() const { return std::get<4>(value_); }
  const std::string& as_string() const { return std::get<5>(value_); }
  const MetadataArray& as_array() const { return std::get<6>(value_); }
  const MetadataObject& as_object() const { return std::get<7>(value_); }

  // Structural equality: kinds must agree (5, -5 and 5.0 are three values).
  friend bool operator==(const MetadataValue& a, const MetadataValue& b) {
    return a.value_ == b.value_;
  }

 private:
  using V = std::variant<std::monostate, bool, std::uint64_t, std::int64_t,
                         double, std::string, MetadataArray, MetadataObject>;
  explicit MetadataValue(V v) : value_(std::move(v)) {}
  V value_;
};

using MetadataMap = std::unordered_map<std::string, MetadataValue>;

struct Metadata {
  MetadataMap fields;
  friend bool operator==(const Metadata&, const Metadata&) = default;
};

// Current Unix time in whole seconds.
std::int64_t UnixNow();

struct Record {
  std::string id;
  std::vector<float> vector;
  Metadata metadata;
  std::int64_t created_at = 0;
  bool deleted = false;
  std::optional<std::int64_t> deleted_at;
  std::optional<std::int64_t> expires_at;
  friend bool operator==(const Record&, const Record&) = default;
};

// The metric of a store. Only Cosine, Euclidean and DotProduct have an index.
enum class Distance : std::uint8_t {
  kCosine,
  kEuclidean,
  kDotProduct,
  kManhattan,
  kHamming,
  kJaccard,
  kChebyshev,
  kCanberra,
  kBrayCurtis,
};

// "Cosine", "Euclidean", ...: the name used in manifests and messages.
std::string_view DistanceName(Distance d);
// The metric of that name, or nullopt.
std::optional<Distance> DistanceFromName(std::string_view name);

struct Config {
  Distance distance = Distance::kCosine;
  std::uint64_t hnsw_m = 16;
  std::uint64_t hnsw_ef_construction = 200;
  friend bool operator==(const Config&, const Config&) = default;
};

struct FilterExpr;  // The parsed filter tree (filter_parser.h).

struct Query {
  std::vector<float> vector;
  std::uint64_t k = 0;
  std::shared_ptr<const FilterExpr> filter;  // null: no filter
};

struct HybridQuery {
  std::vector<float> vector;
  std::string keywords;
  std::uint64_t k = 0;
  float alpha = 0.0f;
  std::shared_ptr<const FilterExpr> filter;  // null: no filter
};

// A store's records by identifier (the key always equals the record's id).
using RecordTable = std::unordered_map<std::string, Record>;

struct Neighbor {
  std::string id;
  float score = 0.0f;
  Metadata metadata;
};

}  // namespace tarnwell
