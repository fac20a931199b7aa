/*
 * Saves a vector store to a directory and loads it back. Records go to a JSON array, the two
 * identifier maps to a little-endian binary file, and the manifest and keyword texts to JSON. A
 * save goes through SaveTransaction: each file is written under a temporary name and flushed. A
 * commit marker is then renamed into place, listing the appends, renames and removals that finish
 * the save, so ApplyPlan can replay them after a crash. Begin must run first, then any Stage,
 * StageAppend, Adopt or StageStore calls, then one Commit; a transaction destroyed before
 * committing removes its staged files. read_store first finishes any committed but unapplied save,
 * then parses every file with simdjson's on-demand reader.
 */
#include "src/store/disk.h"

#include <dirent.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <simdjson.h>

#include "src/store/json_writer.h"

namespace tarnwell {
namespace {

namespace fs = std::filesystem;
namespace od = simdjson::ondemand;

// The largest document the JSON parser accepts; larger files are refused
// before they are read into memory.
constexpr std::size_t kMaxJsonBytes = simdjson::SIMDJSON_MAXSIZE_BYTES;
// Pieces in which "vectors.bin" is written, so it never sits in memory whole.
constexpr std::size_t kWriteChunk = std::size_t{1} << 20;

// First line of every commit marker; ParseMarker refuses a marker whose first line differs, so a
// marker of another layout is refused rather than misread.
constexpr char kMarkerHeader[] = "tarnwell save 1";
// A marker without this line is reported as incomplete, and any line after it is refused.
constexpr char kMarkerEnd[] = "end";

// Keeps the lower-level error as the cause under a message naming the step that failed, so callers
// see both.
Unexpected<ChainedError> Wrapped(std::string message, ChainedError cause) {
  return {ChainedError::Wrap(std::move(message), std::move(cause))};
}

// Swaps the extension for "tmp": "vectors.bin" becomes "vectors.tmp", and a name with no extension
// gains one. Two names that differ only in extension map to the same temporary name, which
// CheckNotStaged refuses within one save.
std::string TempName(std::string_view name) {
  return fs::path(name).replace_extension("tmp").string();
}

// ---------------------------------------------------------------------------
// Writing

bool ValidUtf8(std::string_view s) { return simdjson::validate_utf8(s.data(), s.size()); }

// Refuses non-UTF-8 text before it is written, because the JSON parser validates UTF-8 and would
// reject the saved file on load; `what` names the kind of text in the message.
Status CheckUtf8(std::string_view s, std::string_view what) {
  if (ValidUtf8(s)) return {};
  return Fail(fmt::format("Cannot save {} that is not valid UTF-8", what));
}

// Writes one metadata value depth-first through the writer, recursing for arrays and objects. A
// string or key failing the UTF-8 check returns at once, leaving a partly written value in the
// output.
Status WriteMetadataValue(JsonWriter& w, const MetadataValue& v) {
  using K = MetadataValue::Kind;
  switch (v.kind()) {
    case K::kNull: w.Null(); break;
    case K::kBool: w.Bool(v.as_bool()); break;
    case K::kUnsigned: w.Unsigned(v.as_unsigned()); break;
    case K::kSigned: w.Signed(v.as_signed()); break;
    case K::kFloat: w.Float64(v.as_float()); break;
    case K::kString:
      TW_TRY(CheckUtf8(v.as_string(), "a metadata string"));
      w.String(v.as_string());
      break;
    case K::kArray:
      w.BeginArray();
      // Each element is written in order, and the first failing element stops the array.
      for (const MetadataValue& e : v.as_array()) TW_TRY(WriteMetadataValue(w, e));
      w.EndArray();
      break;
    case K::kObject:
      // Objects are kept sorted by key, so this writes keys in byte order.
      w.BeginObject();
      for (const auto& [key, value] : v.as_object()) {
        TW_TRY(CheckUtf8(key, "a metadata key"));
        w.Key(key);
        TW_TRY(WriteMetadataValue(w, value));
      }
      w.EndObject();
      break;
  }
  return {};
}

// An absent time is written as JSON null, which GetOptionalI64 reads back as an empty optional.
void WriteOptionalTime(JsonWriter& w, const std::optional<std::int64_t>& t) {
  if (t) {
    w.Signed(*t);
  } else {
    w.Null();
  }
}

// Serialises one record as a compact JSON object.
Status WriteRecord(JsonWriter& w, const Record& r) {
  // Checked before anything of this record is written; a bad metadata string found later still
  // leaves a partial object in the output.
  TW_TRY(CheckUtf8(r.id, "an identifier"));
  w.BeginObject();
  w.Key("id");
  w.String(r.id);
  w.Key("vector");
  w.Float32Array(r.vector);
  w.Key("metadata");
  // Metadata is nested as an object holding a "fields" object; ParseMetadata requires the "fields"
  // member and ignores any other.
  w.BeginObject();
  w.Key("fields");
  w.BeginObject();
  for (const auto& [key, value] : r.metadata.fields) {
    TW_TRY(CheckUtf8(key, "a metadata key"));
    w.Key(key);
    TW_TRY(WriteMetadataValue(w, value));
  }
  w.EndObject();
  w.EndObject();
  w.Key("created_at");
  w.Signed(r.created_at);
  w.Key("deleted");
  w.Bool(r.deleted);
  w.Key("deleted_at");
  WriteOptionalTime(w, r.deleted_at);
  w.Key("expires_at");
  WriteOptionalTime(w, r.expires_at);
  w.EndObject();
  return {};
}

// Serialises the records as one compact JSON array. `flush` is called with
// the text written so far whenever it exceeds kWriteChunk, and once at the
// end; it may empty the string.
template <class Flush>
Status WriteRecords(const RecordTable& records, std::string* out, Flush&& flush) {
  JsonWriter w(out);
  w.BeginArray();
  // Records come out in the table's iteration order; ParseRecords keys them by id again, so the
  // order carries no meaning on reload.
  for (const auto& entry : records) {
    TW_TRY(WriteRecord(w, entry.second));
    // The size test runs only between records, so one chunk can overrun kWriteChunk by up to one
    // record before it is flushed.
    if (out->size() >= kWriteChunk) TW_TRY(flush(*out));
  }
  w.EndArray();
  // The final flush runs even when the table is empty, so the sink always receives the closing
  // bracket.
  return flush(*out);
}

// Little-endian: byte i holds bits 8i to 8i+7, so 258 is written as 02 01 followed by six zero
// bytes. ByteReader::U64 reads the same order back.
void PutU64(std::string& out, std::uint64_t v) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * i));
  out.append(b, 8);
}

// ---------------------------------------------------------------------------
// Reading JSON

Unexpected<ChainedError> JsonFail(simdjson::error_code e) {
  // Turns a simdjson error code into a failure carrying simdjson's own message.
  return Fail(simdjson::error_message(e));
}

// The on-demand parser only indexes the bytes here; values are checked as they are visited, so
// some syntax errors surface later, in a getter. The capacity argument tells the parser that
// FileBytes::kPadding readable bytes follow the data, which simdjson needs because it reads past
// the end. The returned document refers to `parser`, which must outlive it.
Result<od::document> Iterate(od::parser& parser, const fileio::FileBytes& json) {
  od::document doc;
  if (auto e = parser.iterate(json.data(), json.size(), json.size() + fileio::FileBytes::kPadding)
                   .get(doc)) {
    return JsonFail(e);
  }
  return doc;
}

// Called after the root value has been consumed; any token left means the file holds more than one
// value.
Status ExpectEnd(od::document& doc) {
  // Past the last token the document has no current location.
  if (doc.current_location().error() == simdjson::OUT_OF_BOUNDS) return {};
  return Fail("trailing characters after the JSON value");
}

// Tracks which members of an object were seen, to report duplicates.
class MemberSet {
 public:
  // Each field is given one bit, and marking a bit twice fails, so a key repeated in one object is
  // an error rather than a silent overwrite. Bits must stay below the width of unsigned; callers
  // here use 0 to 6.
  Status Mark(int bit, std::string_view name) {
    if (seen_ & (1u << bit)) return Fail(fmt::format("duplicate field `{}`", name));
    seen_ |= 1u << bit;
    return {};
  }
  bool Has(int bit) const { return (seen_ & (1u << bit)) != 0; }

 private:
  unsigned seen_ = 0;
};

Unexpected<ChainedError> Missing(std::string_view name) {
  return Fail(fmt::format("missing field `{}`", name));
}

// Wraps a failure inside one record with its position in the array.
template <class T>
Result<T> InRecord(Result<T> r, std::size_t index) {
  // On failure the message is rebuilt as plain text with the index in front, e.g. "record 3:
  // missing field `id`"; the error chain of the original is not kept as a cause.
  if (r.ok()) return r;
  return Fail(fmt::format("record {}: {}", index, r.error().text()));
}

// Fails on negative numbers, fractions and values above 2^64 - 1, naming the field in the message.
Result<std::uint64_t> GetU64(od::value v, std::string_view name) {
  std::uint64_t x;
  if (auto e = v.get_uint64().get(x)) {
    return Fail(fmt::format("field `{}`: {}", name, simdjson::error_message(e)));
  }
  return x;
}

// Accepts the int64 range only; timestamps are read with it.
Result<std::int64_t> GetI64(od::value v, std::string_view name) {
  std::int64_t x;
  if (auto e = v.get_int64().get(x)) {
    return Fail(fmt::format("field `{}`: {}", name, simdjson::error_message(e)));
  }
  return x;
}

// type() classifies a value by its first character, so a token starting with 'n' is reported as
// null before it is checked; is_null then confirms the whole literal, and anything else fails as
// an invalid literal.
Result<bool> IsNull(od::value& v) {
  od::json_type t;
  if (auto e = v.type().get(t)) return JsonFail(e);
  if (t != od::json_type::null) return false;
  bool is_null = false;
  if (auto e = v.is_null().get(is_null)) return JsonFail(e);
  if (!is_null) return Fail("invalid literal");
  return true;
}

// Null gives an empty optional; any other value must be a 64-bit signed integer.
Result<std::optional<std::int64_t>> GetOptionalI64(od::value v, std::string_view name) {
  TW_ASSIGN_OR_RETURN(bool null, IsNull(v));
  if (null) return std::optional<std::int64_t>();
  TW_ASSIGN_OR_RETURN(std::int64_t x, GetI64(v, name));
  return std::optional<std::int64_t>(x);
}

// The returned view points into memory owned by the parser, so callers copy it before the parser
// goes away.
Result<std::string_view> GetString(od::value v, std::string_view name) {
  std::string_view s;
  if (auto e = v.get_string().get(s)) {
    return Fail(fmt::format("field `{}`: {}", name, simdjson::error_message(e)));
  }
  return s;
}

// Iterates the members of the object `v`, calling visit(key, value) for each.
template <class Visit>
Status ForEachMember(od::value v, Visit&& visit) {
  // Keys are passed unescaped, and any key, known or not, reaches the visitor; the first visitor
  // failure ends the walk and is returned as it is.
  od::object obj;
  if (auto e = v.get_object().get(obj)) return JsonFail(e);
  for (auto member : obj) {
    od::field field;
    // Each member is taken out of its simdjson result, so an error inside that member ends the
    // loop with its simdjson message.
    if (auto e = std::move(member).get(field)) return JsonFail(e);
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) return JsonFail(e);
    TW_TRY(visit(key, field.value()));
  }
  return {};
}

// Reads the index settings. All three keys are required and each may appear once; any other key is
// ignored. A distance name that DistanceFromName does not know fails the load.
Result<Config> ParseConfig(od::value v) {
  Config config;
  MemberSet seen;
  TW_TRY(ForEachMember(v, [&](std::string_view key, od::value value) -> Status {
    if (key == "distance") {
      TW_TRY(seen.Mark(0, key));
      TW_ASSIGN_OR_RETURN(std::string_view name, GetString(value, key));
      std::optional<Distance> d = DistanceFromName(name);
      if (!d) return Fail(fmt::format("unknown distance `{}`", name));
      config.distance = *d;
    } else if (key == "hnsw_m") {
      TW_TRY(seen.Mark(1, key));
      TW_ASSIGN_OR_RETURN(config.hnsw_m, GetU64(value, key));
    } else if (key == "hnsw_ef_construction") {
      TW_TRY(seen.Mark(2, key));
      TW_ASSIGN_OR_RETURN(config.hnsw_ef_construction, GetU64(value, key));
    }
    return {};
  }));
  // Checked after the walk, so a duplicate is reported before a missing field.
  if (!seen.Has(0)) return Missing("distance");
  if (!seen.Has(1)) return Missing("hnsw_m");
  if (!seen.Has(2)) return Missing("hnsw_ef_construction");
  return config;
}

// The nearest 32-bit float to the number `token` (which may carry trailing
// white space), or `fallback` when the text cannot be converted (out of the
// float's range).
float Float32FromText(std::string_view token, float fallback) {
  // The raw token of a number can end in white space, such as a newline before the next token,
  // which is cut off before conversion.
  while (!token.empty() && (token.back() == ' ' || token.back() == '\n' ||
                            token.back() == '\r' || token.back() == '\t')) {
    token.remove_suffix(1);
  }
  float exact;
  // from_chars rounds the decimal text straight to float, once; a value outside the float range
  // gives result_out_of_range, and the fallback is returned instead.
  const auto r = std::from_chars(token.data(), token.data() + token.size(), exact);
  return r.ec == std::errc() ? exact : fallback;
}

// Turns a parsed double into the nearest 32-bit float. Going through double
// rounds twice; that can only go wrong when the double lies exactly halfway
// between two floats, and then the number's text is converted directly.
// Below 2^-126 floats are subnormal and the halfway test does not apply, so
// those always take the direct path.
template <class RawToken>
inline bool ToFloat32(double d, RawToken&& raw_token, float* out) {
  // First rounding, double to float: used as it is in the common case, and as the fallback for the
  // slow path.
  float f = static_cast<float>(d);
  const auto bits = std::bit_cast<std::uint64_t>(d);
  // The biased exponent field of the double; values below 2^-126 have a field under 1023 - 126 =
  // 897. Zero also has field 0 but converts exactly, hence the d != 0.0 test.
  const int exponent = static_cast<int>((bits >> 52) & 0x7FF);
  const bool tiny = exponent < 1023 - 126 && d != 0.0;
  // A double has 52 fraction bits and a float 23, so the cast drops the low 29. If those are
  // exactly a one followed by 28 zeros, the double lies on a float halfway point and the text is
  // converted again. Example: 1 + 2^-24 has only fraction bit 28 set, so it takes this path.
  if (tiny || (bits & 0x1FFFFFFF) == 0x10000000) [[unlikely]] {
    f = Float32FromText(raw_token(), f);
  }
  *out = f;
  // A finite double above the float range becomes infinity and is refused; a value too small for a
  // float comes back as zero or a subnormal and is kept.
  return std::isfinite(f);
}

// Components are gathered in `scratch`, which ParseRecords reuses for every record, and copied
// into `out` only after the whole array parsed, so a failure leaves `out` as it was.
Status ParseVector(od::value v, std::vector<float>& scratch, std::vector<float>* out) {
  od::array arr;
  if (auto e = v.get_array().get(arr)) {
    return Fail(fmt::format("field `vector`: {}", simdjson::error_message(e)));
  }
  scratch.clear();
  for (auto element : arr) {
    double d;
    // Integers are accepted too, since get_double converts them; strings, null or nested arrays
    // fail with the component's index.
    if (auto e = element.get_double().get(d)) [[unlikely]] {
      return Fail(fmt::format("vector component {}: {}", scratch.size(),
                              simdjson::error_message(e)));
    }
    float f;
    // The raw token is fetched only on the rare slow path; value_unsafe is used because the
    // element has already converted without error.
    if (!ToFloat32(d, [&] { return element.value_unsafe().raw_json_token(); }, &f))
        [[unlikely]] {
      return Fail(fmt::format("vector component {}: out of range for a 32-bit float",
                              scratch.size()));
    }
    scratch.push_back(f);
  }
  out->assign(scratch.begin(), scratch.end());
  return {};
}

// An integer too large for 64 bits is kept as a float, as JSON readers do.
Result<MetadataValue> ParseBigInteger(od::value& v) {
  // The raw token runs up to the next token, so the digit scan below also cuts off trailing white
  // space.
  std::string_view token = v.raw_json_token();
  std::size_t n = 0;
  if (n < token.size() && token[n] == '-') ++n;
  const std::size_t digits_start = n;
  while (n < token.size() && token[n] >= '0' && token[n] <= '9') ++n;
  // A lone "-" or a token that does not start with a digit is refused.
  if (n == digits_start) return Fail("invalid number");
  token = token.substr(0, n);
  double d;
  // Example: 18446744073709551616, one past the uint64 range, becomes the double
  // 1.8446744073709552e19; only a digit string beyond the double range fails.
  const auto r = std::from_chars(token.data(), token.data() + token.size(), d);
  if (r.ec != std::errc() || !std::isfinite(d)) return Fail("number out of range");
  return MetadataValue::Float(d);
}

// Nesting deeper than this is refused: the reader recurses once per level,
// and a hostile file must not be able to exhaust the stack.
constexpr int kMaxMetadataDepth = 128;

// Dispatches on the value's JSON type and builds the matching MetadataValue. `depth` counts
// enclosing containers, starting at 0 for a field's own value, and only arrays and objects check
// it. So 128 nested containers are accepted and the 129th is refused.
Result<MetadataValue> ParseMetadataValue(od::value v, int depth) {
  od::json_type type;
  if (auto e = v.type().get(type)) return JsonFail(e);
  switch (type) {
    case od::json_type::null: {
      // Only validates the literal; the flag itself is not needed, as the type is already known.
      TW_ASSIGN_OR_RETURN(bool null, IsNull(v));
      (void)null;
      return MetadataValue::Null();
    }
    case od::json_type::boolean: {
      bool b;
      if (auto e = v.get_bool().get(b)) return JsonFail(e);
      return MetadataValue::Bool(b);
    }
    case od::json_type::number: {
      od::number num;
      // get_number fails for an integer too wide for 64 bits, among others; those go to
      // ParseBigInteger.
      if (v.get_number().get(num)) return ParseBigInteger(v);
      switch (num.get_number_type()) {
        case od::number_type::floating_point_number: {
          const double d = num.get_double();
          if (!std::isfinite(d)) return Fail("number out of range");
          return MetadataValue::Float(d);
        }
        // simdjson reports any integer within int64 as signed, and only a non-negative one above
        // INT64_MAX as unsigned.
        case od::number_type::signed_integer: return MetadataValue::Int(num.get_int64());
        case od::number_type::unsigned_integer: return MetadataValue::Unsigned(num.get_uint64());
      }
      return Fail("invalid number");
    }
    case od::json_type::string: {
      std::string_view s;
      if (auto e = v.get_string().get(s)) return JsonFail(e);
      // Copied because the view lives in the parser's buffer.
      return MetadataValue::String(std::string(s));
    }
    case od::json_type::array: {
      if (depth >= kMaxMetadataDepth) return Fail("metadata nested too deeply");
      od::array arr;
      if (auto e = v.get_array().get(arr)) return JsonFail(e);
      MetadataArray items;
      for (auto element : arr) {
        od::value x;
        // An element that fails to parse ends the array with simdjson's error.
        if (auto e = std::move(element).get(x)) return JsonFail(e);
        TW_ASSIGN_OR_RETURN(MetadataValue item, ParseMetadataValue(x, depth + 1));
        items.push_back(std::move(item));
      }
      return MetadataValue::Array(std::move(items));
    }
    case od::json_type::object: {
      if (depth >= kMaxMetadataDepth) return Fail("metadata nested too deeply");
      MetadataObject members;
      TW_TRY(ForEachMember(v, [&](std::string_view key, od::value value) -> Status {
        std::string k(key);
        TW_ASSIGN_OR_RETURN(MetadataValue item, ParseMetadataValue(value, depth + 1));
        // Every pair is kept in file order, duplicates included, for MetadataValue::Object to
        // sort.
        members.emplace_back(std::move(k), std::move(item));
        return {};
      }));
      // Sorts by key; a later duplicate replaces an earlier one.
      return MetadataValue::Object(std::move(members));
    }
  }
  return Fail("invalid JSON value");
}

// Fills out->fields from the "fields" object and ignores other keys. A repeated name inside
// "fields" keeps the last value, while a second "fields" key is an error. Values are merged into
// whatever `out` already held.
Status ParseMetadata(od::value v, Metadata* out) {
  MemberSet seen;
  TW_TRY(ForEachMember(v, [&](std::string_view key, od::value value) -> Status {
    if (key != "fields") return {};
    TW_TRY(seen.Mark(0, key));
    return ForEachMember(value, [&](std::string_view k, od::value item) -> Status {
      std::string name(k);
      TW_ASSIGN_OR_RETURN(MetadataValue parsed, ParseMetadataValue(item, 0));
      out->fields.insert_or_assign(std::move(name), std::move(parsed));
      return {};
    });
  }));
  if (!seen.Has(0)) return Missing("fields");
  return {};
}

// Builds one record from an object whose members may come in any order. id, vector, metadata and
// created_at are required; deleted, deleted_at and expires_at keep the Record defaults when
// absent. Unknown keys are ignored.
Result<Record> ParseRecord(od::value v, std::vector<float>& scratch) {
  Record r;
  MemberSet seen;
  TW_TRY(ForEachMember(v, [&](std::string_view key, od::value value) -> Status {
    if (key == "id") {
      TW_TRY(seen.Mark(0, key));
      TW_ASSIGN_OR_RETURN(std::string_view id, GetString(value, key));
      r.id.assign(id);
    } else if (key == "vector") {
      TW_TRY(seen.Mark(1, key));
      TW_TRY(ParseVector(value, scratch, &r.vector));
    } else if (key == "metadata") {
      TW_TRY(seen.Mark(2, key));
      TW_TRY(ParseMetadata(value, &r.metadata));
    } else if (key == "created_at") {
      TW_TRY(seen.Mark(3, key));
      TW_ASSIGN_OR_RETURN(r.created_at, GetI64(value, key));
    } else if (key == "deleted") {
      TW_TRY(seen.Mark(4, key));
      if (auto e = value.get_bool().get(r.deleted)) {
        return Fail(fmt::format("field `deleted`: {}", simdjson::error_message(e)));
      }
    } else if (key == "deleted_at") {
      TW_TRY(seen.Mark(5, key));
      TW_ASSIGN_OR_RETURN(r.deleted_at, GetOptionalI64(value, key));
    } else if (key == "expires_at") {
      TW_TRY(seen.Mark(6, key));
      TW_ASSIGN_OR_RETURN(r.expires_at, GetOptionalI64(value, key));
    }
    return {};
  }));
  // Indexed by the bit each field marks above, so this order must match bits 0 to 3.
  static constexpr const char* kRequired[] = {"id", "vector", "metadata", "created_at"};
  for (int i = 0; i < 4; ++i) {
    if (!seen.Has(i)) return Missing(kRequired[i]);
  }
  return r;
}

// ---------------------------------------------------------------------------
// Reading meta.bin

class ByteReader {
 public:
  // Reads forward from offset 0; pos_ never passes bytes_.size(), so the remaining count size() -
  // pos_ cannot wrap.
  explicit ByteReader(std::string_view bytes) : bytes_(bytes) {}

  Result<std::uint64_t> U64() {
    // Nothing is consumed on a short read.
    if (bytes_.size() - pos_ < 8) return Short(8);
    std::uint64_t v = 0;
    // Walks from byte 7 down to byte 0, so the first byte ends up least significant, matching
    // PutU64.
    for (int i = 7; i >= 0; --i) {
      v = (v << 8) | static_cast<unsigned char>(bytes_[pos_ + static_cast<std::size_t>(i)]);
    }
    pos_ += 8;
    return v;
  }

  // A length-prefixed UTF-8 identifier.
  Result<std::string> Text() {
    TW_ASSIGN_OR_RETURN(std::uint64_t length, U64());
    // Compared with the bytes left rather than computing pos_ + length, which a forged length near
    // 2^64 would overflow.
    if (length > bytes_.size() - pos_) return Short(length);
    std::string_view s = bytes_.substr(pos_, static_cast<std::size_t>(length));
    if (!ValidUtf8(s)) {
      // The position reported is where the identifier's bytes start, just after its length prefix.
      return Fail(fmt::format("identifier at byte {} is not valid UTF-8", pos_));
    }
    pos_ += static_cast<std::size_t>(length);
    return std::string(s);
  }

  // An upper bound for a count of entries of at least `entry_size` bytes
  // each, so that a forged count never reserves more than the input holds.
  std::size_t MaxEntries(std::size_t entry_size) const {
    // Example: 100 bytes left and entries of at least 16 bytes give at most 6, even if the count
    // field claims a billion.
    return (bytes_.size() - pos_) / entry_size;
  }

 private:
  Unexpected<ChainedError> Short(std::uint64_t wanted) const {
    return Fail(fmt::format("unexpected end of input: {} bytes needed at byte {}, {} left",
                            wanted, pos_, bytes_.size() - pos_));
  }

  std::string_view bytes_;
  std::size_t pos_ = 0;
};

// ---------------------------------------------------------------------------
// The commit marker

bool ValidFileName(std::string_view name) {
  // Tab and newline separate the marker's fields and lines, and '/' would reach outside the
  // directory, so names holding them are refused. "." and ".." are refused because they name
  // directories, not files.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\t\n\r") == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// A staged piece of a file that the commit writes into the file at `offset`
// (overwriting from there to the end).
struct MarkerAppend {
  // Staged temporary file holding the bytes to write.
  std::string from;
  // File being extended.
  std::string to;
  // Position in `to` where the piece is written.
  std::uint64_t offset = 0;
};

// What a marker asks for, in the order ApplyPlan carries it out: appends, then renames, then
// removals.
struct MarkerPlan {
  std::vector<MarkerAppend> appends;
  std::vector<std::pair<std::string, std::string>> renames;
  std::vector<std::string> removals;
};

// Parses line by line: the header, then any number of tab-separated actions, then the end line.
// Every line must end in a newline and nothing may follow the end line, so only a whole marker is
// accepted. An append line holds source, target and a decimal offset.
Result<MarkerPlan> ParseMarker(std::string_view text) {
  MarkerPlan plan;
  bool header = false;
  bool end = false;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return Fail("commit marker: unterminated line");
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    // Checked before the line is examined, so even an empty line after the end line fails.
    if (end) return Fail("commit marker: text after its end");
    if (!header) {
      if (line != kMarkerHeader) return Fail("commit marker: unknown format");
      header = true;
      continue;
    }
    if (line == kMarkerEnd) {
      end = true;
      continue;
    }
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) return Fail("commit marker: malformed line");
    const std::string_view verb = line.substr(0, tab);
    const std::string_view rest = line.substr(tab + 1);
    if (verb == "rename") {
      const std::size_t tab2 = rest.find('\t');
      if (tab2 == std::string_view::npos) return Fail("commit marker: malformed rename");
      std::string_view from = rest.substr(0, tab2), to = rest.substr(tab2 + 1);
      if (!ValidFileName(from) || !ValidFileName(to)) return Fail("commit marker: bad file name");
      plan.renames.emplace_back(std::string(from), std::string(to));
    } else if (verb == "append") {
      const std::size_t tab2 = rest.find('\t');
      // When the first tab is missing, the second search is skipped and the line fails as
      // malformed.
      const std::size_t tab3 = tab2 == std::string_view::npos ? tab2 : rest.find('\t', tab2 + 1);
      if (tab3 == std::string_view::npos) return Fail("commit marker: malformed append");
      std::string_view from = rest.substr(0, tab2);
      std::string_view to = rest.substr(tab2 + 1, tab3 - tab2 - 1);
      std::string_view offset_text = rest.substr(tab3 + 1);
      std::uint64_t offset = 0;
      const auto [end_ptr, ec] =
          std::from_chars(offset_text.data(), offset_text.data() + offset_text.size(), offset);
      // from_chars accepts no sign or leading space, and the end check refuses trailing text such
      // as "12x".
      if (ec != std::errc() || end_ptr != offset_text.data() + offset_text.size() ||
          offset_text.empty()) {
        return Fail("commit marker: malformed append offset");
      }
      if (!ValidFileName(from) || !ValidFileName(to)) return Fail("commit marker: bad file name");
      plan.appends.push_back({std::string(from), std::string(to), offset});
    } else if (verb == "remove") {
      if (!ValidFileName(rest)) return Fail("commit marker: bad file name");
      // The whole rest of the line is the name, so a remove line holds one tab only.
      plan.removals.emplace_back(rest);
    } else {
      return Fail("commit marker: unknown action");
    }
  }
  if (!end) return Fail("commit marker: incomplete");
  return plan;
}

// Applies the appends, renames and removals of a committed save.
// Idempotent: a temporary file that is gone was applied by an earlier
// attempt, and writing a staged piece again gives the same file.
Status ApplyPlan(const fs::path& dir, const MarkerPlan& plan) {
  // Everything is changed first and flushed afterwards, so that the file
  // system can commit it in as few journal transactions as possible.
  std::vector<fs::path> extended;
  auto append_fail = [&](const fs::path& dst, ChainedError cause) {
    return Wrapped("Failed to append to file: " + dst.string(), std::move(cause));
  };
  for (const MarkerAppend& a : plan.appends) {
    const fs::path src = dir / a.from;
    // A missing staged piece was written by an earlier attempt, which removes pieces only after
    // the extended files were flushed.
    TW_ASSIGN_OR_RETURN(bool exists, fileio::PathExists(src));
    if (!exists) continue;  // written and flushed by an earlier attempt
    const fs::path dst = dir / a.to;
    auto piece = fileio::ReadWholeFile(src);
    if (!piece.ok()) return append_fail(dst, std::move(piece).error());
    if (auto r = fileio::WriteAt(dst, a.offset, piece->view()); !r.ok()) {
      return append_fail(dst, std::move(r).error());
    }
    // Remembered so its data is flushed once, after every change.
    extended.push_back(dst);
  }
  for (const auto& [from, to] : plan.renames) {
    const fs::path src = dir / from;
    TW_ASSIGN_OR_RETURN(bool exists, fileio::PathExists(src));
    // A missing source was renamed by an earlier attempt.
    if (!exists) continue;
    const fs::path dst = dir / to;
    if (auto r = fileio::RenameFile(src, dst); !r.ok()) {
      return Wrapped("Failed to rename temp file to: " + dst.string(), std::move(r).error());
    }
  }
  for (const std::string& name : plan.removals) TW_TRY(fileio::RemoveFile(dir / name));
  for (const fs::path& dst : extended) {
    if (auto r = fileio::SyncFile(dst); !r.ok()) return append_fail(dst, std::move(r).error());
  }
  // Makes the renames and removals durable.
  TW_TRY(fileio::SyncDirectory(dir));
  // Only now may the staged pieces and the marker go: until the files that
  // were extended are on stable storage, they are what completes the save.
  for (const MarkerAppend& a : plan.appends) TW_TRY(fileio::RemoveFile(dir / a.from));
  // The marker goes last, so a crash before this line replays the whole plan, which the skips
  // above keep harmless.
  TW_TRY(fileio::RemoveFile(dir / kCommitMarkerFile));
  // Makes the marker's removal durable.
  return fileio::SyncDirectory(dir);
}

// Completes the pending save of `dir`, if any. With `drop_damaged`, a
// marker that cannot be understood is removed instead of failing: the save
// about to run replaces every file anyway.
Status CompletePendingSave(const fs::path& dir, bool drop_damaged) {
  const fs::path marker = dir / kCommitMarkerFile;
  TW_ASSIGN_OR_RETURN(bool pending, fileio::PathExists(marker));
  if (!pending) return {};
  TW_ASSIGN_OR_RETURN(fileio::FileBytes text, fileio::ReadWholeFile(marker, 1 << 20));
  auto plan = ParseMarker(text.view());
  if (!plan.ok()) {
    // Without drop_damaged the error is returned and the directory is left as it is.
    if (!drop_damaged) return MakeUnexpected(std::move(plan).error());
    TW_TRY(fileio::RemoveFile(marker));
    return fileio::SyncDirectory(dir);
  }
  return ApplyPlan(dir, *plan);
}

// Removes the temporary files of saves that never reached their commit point.
void DiscardUncommitted(const fs::path& dir) {
  // Failures are ignored: the cleanup is best effort and the save proceeds either way.
  static constexpr std::string_view kStaged[] = {"manifest.tmp", "vectors.tmp", "meta.tmp",
                                                 "text_index.tmp", "save.tmp"};
  for (std::string_view name : kStaged) (void)fileio::RemoveFile(dir / name);
  // If the directory cannot be listed, the staged graph dumps stay where they are.
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const std::string_view dump_prefix = std::string_view(kStagedGraphDumpBasename);
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view name = entry->d_name;
    // Matches the staging basename followed by a dot and at least one more character, such as its
    // suffixed files; the basename alone or a longer word starting with it is kept.
    if (name.size() > dump_prefix.size() && name.substr(0, dump_prefix.size()) == dump_prefix &&
        name[dump_prefix.size()] == '.') {
      (void)fileio::RemoveFile(dir / name);
    }
  }
  ::closedir(d);
}

}  // namespace

// ---------------------------------------------------------------------------
// Encoders and decoders

std::string SerializeManifest(const Manifest& m) {
  // Pretty-printed JSON with the fields in a fixed order; config is null when the store has none,
  // and ParseManifest reads null back as no config.
  std::string out;
  JsonWriter w(&out, JsonWriter::Style::kPretty);
  w.BeginObject();
  w.Key("schema_version");
  w.Unsigned(m.schema_version);
  w.Key("dimension");
  w.Unsigned(m.dimension);
  w.Key("record_count");
  w.Unsigned(m.record_count);
  w.Key("next_idx");
  w.Unsigned(m.next_idx);
  w.Key("config");
  if (m.config) {
    w.BeginObject();
    w.Key("distance");
    w.String(DistanceName(m.config->distance));
    w.Key("hnsw_m");
    w.Unsigned(m.config->hnsw_m);
    w.Key("hnsw_ef_construction");
    w.Unsigned(m.config->hnsw_ef_construction);
    w.EndObject();
  } else {
    w.Null();
  }
  w.EndObject();
  return out;
}

// Builds the whole array in one string; the no-op flush leaves every piece in `out`.
Result<std::string> SerializeRecords(const RecordTable& records) {
  std::string out;
  TW_TRY(WriteRecords(records, &out, [](std::string&) -> Status { return {}; }));
  return out;
}

// Produces the bytes that overwrite the closing bracket of an existing array: each named record,
// comma-separated, then a new closing bracket. With after_existing, the first record is preceded
// by a comma too. Example: a file "[A]" with ids {B} and after_existing gives ",B]", written at
// the old bracket's offset. An id missing from the table fails the whole tail.
Result<std::string> SerializeRecordsTail(const RecordTable& records,
                                         std::span<const std::string> ids, bool after_existing) {
  std::string out;
  bool comma = after_existing;
  for (const std::string& id : ids) {
    auto it = records.find(id);
    if (it == records.end()) return Fail(fmt::format("No record to append: {}", id));
    if (comma) out.push_back(',');
    comma = true;
    // A fresh writer per record, so commas between records are added by hand above rather than by
    // the writer.
    JsonWriter w(&out);
    TW_TRY(WriteRecord(w, it->second));
  }
  out.push_back(']');
  return out;
}

Status StreamRecords(const RecordTable& records,
                     const std::function<Status(std::string_view chunk)>& sink) {
  std::string chunk;
  // Room for one chunk plus a quarter, since a chunk can overrun kWriteChunk by one record before
  // it is flushed.
  chunk.reserve(kWriteChunk + (kWriteChunk >> 2));
  return WriteRecords(records, &chunk, [&](std::string& piece) -> Status {
    TW_TRY(sink(piece));
    // Emptied after each successful sink call, so one buffer is reused and memory stays near one
    // chunk.
    piece.clear();
    return {};
  });
}

// Every integer is a little-endian u64. The layout is: the count of id_to_idx, then each entry's
// length, id bytes and idx; the count of idx_to_id, then each entry's idx, length and id bytes;
// finally next_idx. DecodeMeta reads exactly this order.
Result<std::string> SerializeMeta(const IdToIdx& id_to_idx, const IdxToId& idx_to_id,
                                  std::uint64_t next_idx) {
  // 24 bytes for the two counts and next_idx, plus 16 per entry for its two integers, so the
  // reserve is exact. Example: one id "ab" in each map gives 24 + 18 + 18 = 60.
  std::size_t size = 24;
  for (const auto& [id, idx] : id_to_idx) size += 16 + id.size();
  for (const auto& [idx, id] : idx_to_id) size += 16 + id.size();
  std::string out;
  out.reserve(size);
  PutU64(out, id_to_idx.size());
  for (const auto& [id, idx] : id_to_idx) {
    TW_TRY(CheckUtf8(id, "an identifier"));
    PutU64(out, id.size());
    out.append(id);
    PutU64(out, idx);
  }
  PutU64(out, idx_to_id.size());
  for (const auto& [idx, id] : idx_to_id) {
    TW_TRY(CheckUtf8(id, "an identifier"));
    PutU64(out, idx);
    PutU64(out, id.size());
    out.append(id);
  }
  PutU64(out, next_idx);
  return out;
}

// One JSON object mapping id to text, in the map's order; both ids and texts must pass the UTF-8
// check.
Result<std::string> SerializeTexts(const TextMap& texts) {
  std::string out;
  JsonWriter w(&out);
  w.BeginObject();
  for (const auto& [id, text] : texts) {
    TW_TRY(CheckUtf8(id, "an identifier"));
    TW_TRY(CheckUtf8(text, "an indexed text"));
    w.Key(id);
    w.String(text);
  }
  w.EndObject();
  return out;
}

// schema_version, dimension, record_count and next_idx are required, and config may be absent or
// null; unknown keys are ignored. schema_version must fit in 32 bits.
Result<Manifest> ParseManifest(const fileio::FileBytes& json) {
  od::parser parser;
  TW_ASSIGN_OR_RETURN(od::document doc, Iterate(parser, json));
  od::value root;
  if (auto e = doc.get_value().get(root)) return JsonFail(e);
  Manifest m;
  MemberSet seen;
  TW_TRY(ForEachMember(root, [&](std::string_view key, od::value value) -> Status {
    if (key == "schema_version") {
      TW_TRY(seen.Mark(0, key));
      TW_ASSIGN_OR_RETURN(std::uint64_t v, GetU64(value, key));
      if (v > std::numeric_limits<std::uint32_t>::max()) {
        return Fail("field `schema_version`: number out of range");
      }
      m.schema_version = static_cast<std::uint32_t>(v);
    } else if (key == "dimension") {
      TW_TRY(seen.Mark(1, key));
      TW_ASSIGN_OR_RETURN(m.dimension, GetU64(value, key));
    } else if (key == "record_count") {
      TW_TRY(seen.Mark(2, key));
      TW_ASSIGN_OR_RETURN(m.record_count, GetU64(value, key));
    } else if (key == "next_idx") {
      TW_TRY(seen.Mark(3, key));
      TW_ASSIGN_OR_RETURN(m.next_idx, GetU64(value, key));
    } else if (key == "config") {
      TW_TRY(seen.Mark(4, key));
      TW_ASSIGN_OR_RETURN(bool null, IsNull(value));
      if (!null) {
        TW_ASSIGN_OR_RETURN(Config c, ParseConfig(value));
        m.config = c;
      }
    }
    return {};
  }));
  static constexpr const char* kRequired[] = {"schema_version", "dimension", "record_count",
                                              "next_idx"};
  for (int i = 0; i < 4; ++i) {
    if (!seen.Has(i)) return Missing(kRequired[i]);
  }
  // Runs after the root object is walked, so text after its closing brace fails the load.
  TW_TRY(ExpectEnd(doc));
  return m;
}

// Parses the whole record array, reusing one scratch vector for every record's components; any bad
// record fails the load with its index.
Result<RecordTable> ParseRecords(const fileio::FileBytes& json) {
  od::parser parser;
  TW_ASSIGN_OR_RETURN(od::document doc, Iterate(parser, json));
  od::array arr;
  if (auto e = doc.get_array().get(arr)) return JsonFail(e);
  RecordTable table;
  std::vector<float> scratch;
  std::size_t index = 0;
  for (auto element : arr) {
    od::value v;
    if (auto e = std::move(element).get(v)) return JsonFail(e);
    TW_ASSIGN_OR_RETURN(Record r, InRecord(ParseRecord(v, scratch), index));
    // Copied before r is moved into the table.
    std::string key = r.id;
    // A later record with the same identifier replaces the earlier one.
    table.insert_or_assign(std::move(key), std::move(r));
    ++index;
  }
  TW_TRY(ExpectEnd(doc));
  return table;
}

// Decodes the layout written by SerializeMeta. Reservations are capped by what the input can hold,
// each entry taking at least 16 bytes. A repeated id or idx keeps the last entry.
Result<MetaMaps> DecodeMeta(std::string_view bytes) {
  ByteReader in(bytes);
  MetaMaps maps;
  TW_ASSIGN_OR_RETURN(std::uint64_t n, in.U64());
  maps.id_to_idx.reserve(std::min<std::uint64_t>(n, in.MaxEntries(16)));
  for (std::uint64_t i = 0; i < n; ++i) {
    TW_ASSIGN_OR_RETURN(std::string id, in.Text());
    TW_ASSIGN_OR_RETURN(std::uint64_t idx, in.U64());
    maps.id_to_idx.insert_or_assign(std::move(id), idx);
  }
  TW_ASSIGN_OR_RETURN(std::uint64_t m, in.U64());
  maps.idx_to_id.reserve(std::min<std::uint64_t>(m, in.MaxEntries(16)));
  for (std::uint64_t i = 0; i < m; ++i) {
    TW_ASSIGN_OR_RETURN(std::uint64_t idx, in.U64());
    TW_ASSIGN_OR_RETURN(std::string id, in.Text());
    maps.idx_to_id.insert_or_assign(idx, std::move(id));
  }
  TW_ASSIGN_OR_RETURN(maps.next_idx, in.U64());
  return maps;
}

// Reads the id-to-text object; each value must be a string, and a repeated id keeps the last text.
Result<TextMap> ParseTexts(const fileio::FileBytes& json) {
  od::parser parser;
  TW_ASSIGN_OR_RETURN(od::document doc, Iterate(parser, json));
  od::value root;
  if (auto e = doc.get_value().get(root)) return JsonFail(e);
  TextMap texts;
  TW_TRY(ForEachMember(root, [&](std::string_view key, od::value value) -> Status {
    std::string id(key);
    std::string_view text;
    if (auto e = value.get_string().get(text)) {
      return Fail(fmt::format("text of `{}`: {}", id, simdjson::error_message(e)));
    }
    texts.insert_or_assign(std::move(id), std::string(text));
    return {};
  }));
  TW_TRY(ExpectEnd(doc));
  return texts;
}

// ---------------------------------------------------------------------------
// Saving

Result<SaveTransaction> SaveTransaction::Begin(fs::path dir) {
  // Creates the directory if needed, completes any committed save a crash left, then clears the
  // temporary files of saves that never committed.
  if (auto r = fileio::CreateDirectories(dir); !r.ok()) {
    return Wrapped("Failed to create directory: " + dir.string(), std::move(r).error());
  }
  if (auto r = CompletePendingSave(dir, /*drop_damaged=*/true); !r.ok()) {
    return Wrapped("Failed to complete interrupted save in " + dir.string(),
                   std::move(r).error());
  }
  // Only after the pending plan has run, because until then its staged pieces hold part of a
  // committed save.
  DiscardUncommitted(dir);
  return SaveTransaction(std::move(dir));
}

// Leaves `other` inactive so its destructor does not remove the files this transaction now owns.
SaveTransaction::SaveTransaction(SaveTransaction&& other) noexcept
    : dir_(std::move(other.dir_)),
      renames_(std::move(other.renames_)),
      appends_(std::move(other.appends_)),
      unsynced_(std::move(other.unsynced_)),
      removals_(std::move(other.removals_)),
      active_(other.active_) {
  other.active_ = false;
}

// An uncommitted transaction cleans up after itself, as when StageStore fails inside write_store.
SaveTransaction::~SaveTransaction() {
  if (active_) Discard();
}

// Removes the staged files by their temporary names and clears every list. Final files are not
// touched here, so the store stays as the last committed save left it.
void SaveTransaction::Discard() {
  unsynced_.clear();  // closes them
  for (const Rename& r : renames_) (void)fileio::RemoveFile(dir_ / r.from);
  for (const Append& a : appends_) (void)fileio::RemoveFile(dir_ / a.from);
  appends_.clear();
  // Also files the caller staged but had not adopted yet.
  DiscardUncommitted(dir_);
  renames_.clear();
  removals_.clear();
  active_ = false;
}

fs::path SaveTransaction::TempPath(std::string_view name) const {
  return dir_ / TempName(name);
}

// Refuses names the marker cannot hold, and names that already end in ".tmp", whose staging would
// overwrite the file itself. A temporary name already in use is refused too, e.g. "meta.bin" and
// "meta.json" both staging as "meta.tmp".
Result<std::string> SaveTransaction::StagedNameFor(std::string_view name) const {
  std::string tmp_name = TempName(name);
  if (!ValidFileName(name) || tmp_name == name) {
    return Fail(fmt::format("Invalid file name in save: {}", name));
  }
  TW_TRY(CheckNotStaged(tmp_name, name));
  return tmp_name;
}

// The file stays open and unflushed in unsynced_; Commit flushes all of them together.
Status SaveTransaction::WriteStaged(std::string_view tmp_name, std::string_view bytes) {
  const fs::path tmp = dir_ / tmp_name;
  auto fail = [&](ChainedError cause) {
    return Wrapped("Failed to write temp file: " + tmp.string(), std::move(cause));
  };
  auto file = fileio::OutputFile::Create(tmp);
  if (!file.ok()) return fail(std::move(file).error());
  if (auto r = file->Append(bytes); !r.ok()) return fail(std::move(r).error());
  unsynced_.push_back(std::move(*file));
  return {};
}

Status SaveTransaction::Stage(std::string_view name, std::string_view bytes) {
  TW_ASSIGN_OR_RETURN(std::string tmp_name, StagedNameFor(name));
  // Registered before it is written, so that a failed write is cleaned up.
  renames_.push_back({tmp_name, std::string(name)});
  return WriteStaged(tmp_name, bytes);
}

// Checks both renames and appends, since either would write the same temporary file.
Status SaveTransaction::CheckNotStaged(std::string_view tmp_name, std::string_view name) const {
  for (const Rename& r : renames_) {
    if (r.from == tmp_name) return Fail(fmt::format("File staged twice in one save: {}", name));
  }
  for (const Append& a : appends_) {
    if (a.from == tmp_name) return Fail(fmt::format("File staged twice in one save: {}", name));
  }
  return {};
}

Status SaveTransaction::StageAppend(std::string_view name, std::uint64_t offset,
                                    std::string_view bytes) {
  // Same order as Stage: registered first, so Discard removes a half-written piece.
  TW_ASSIGN_OR_RETURN(std::string tmp_name, StagedNameFor(name));
  appends_.push_back({tmp_name, std::string(name), offset});
  return WriteStaged(tmp_name, bytes);
}

// Takes over a file the caller wrote under `staged_name`, to be renamed to `final_name` at commit.
// It is not in unsynced_, so `flush` syncs it here; without it, nothing in this transaction forces
// its data to disk.
Status SaveTransaction::Adopt(std::string_view staged_name, std::string_view final_name,
                              bool flush) {
  if (!ValidFileName(staged_name) || !ValidFileName(final_name)) {
    return Fail(fmt::format("Invalid file name in save: {} -> {}", staged_name, final_name));
  }
  renames_.push_back({std::string(staged_name), std::string(final_name)});
  if (!flush) return {};
  const fs::path path = dir_ / staged_name;
  if (auto r = fileio::SyncFile(path); !r.ok()) {
    return Wrapped("Failed to write temp file: " + path.string(), std::move(r).error());
  }
  return {};
}

fs::path SaveTransaction::GraphDumpStagingPath() const { return dir_ / kStagedGraphDumpBasename; }

// Like Adopt, but the file becomes a piece written into `final_name` at `offset` on commit, and a
// staged name already in use is refused.
Status SaveTransaction::AdoptAppend(std::string_view staged_name, std::string_view final_name,
                                    std::uint64_t offset) {
  if (!ValidFileName(staged_name) || !ValidFileName(final_name)) {
    return Fail(fmt::format("Invalid file name in save: {} -> {}", staged_name, final_name));
  }
  TW_TRY(CheckNotStaged(staged_name, final_name));
  appends_.push_back({std::string(staged_name), std::string(final_name), offset});
  return {};
}

// The graph file is always renamed whole; the data file is written in at *data_offset when one is
// given, and otherwise renamed whole too.
Status SaveTransaction::AdoptGraphDump(const std::uint64_t* data_offset) {
  // The dump is an export for other programs: the store never reads it and
  // rebuilds its graph from its own files. So it is renamed into place with
  // the rest of the save (a crashed process never leaves a dump of another
  // save) but not flushed on its own; it reaches the disk with the
  // directory's flushes or the kernel's write-back, and each save writes it
  // whole again.
  for (const char* suffix : {kGraphDumpGraphSuffix, kGraphDumpDataSuffix}) {
    const std::string staged = std::string(kStagedGraphDumpBasename) + suffix;
    const std::string final_name = std::string(kGraphDumpBasename) + suffix;
    if (data_offset != nullptr && suffix == kGraphDumpDataSuffix) {
      TW_TRY(AdoptAppend(staged, final_name, *data_offset));
    } else {
      TW_TRY(Adopt(staged, final_name, /*flush=*/false));
    }
  }
  return {};
}

// The file is deleted by ApplyPlan after every rename.
void SaveTransaction::RemoveOnCommit(std::string_view name) {
  removals_.emplace_back(name);
}

// Stages a full save: manifest, records, identifier maps and text index. With `tail`, only the
// listed records are written into the existing vectors file; without it, the whole array is
// rewritten. Any failure returns at once, leaving what was staged for Discard.
Status SaveTransaction::StageStore(const StoreContents& c, const VectorsTail* tail) {
  Manifest manifest;
  manifest.dimension = c.dimension;
  // Counts every entry of the table, records flagged deleted included.
  manifest.record_count = c.records.size();
  manifest.next_idx = c.next_idx;
  if (c.config != nullptr) manifest.config = *c.config;
  TW_TRY(Stage(kManifestFile, SerializeManifest(manifest)));

  if (tail != nullptr) {
    // Only the records named by the tail go out, written over the closing
    // bracket of the file the last save left.
    if (!tail->ids.empty()) {
      TW_ASSIGN_OR_RETURN(std::string bytes,
                          SerializeRecordsTail(c.records, tail->ids, tail->after_existing));
      TW_TRY(StageAppend(kVectorsFile, tail->offset, bytes));
    }
  } else {
    // "vectors.bin" is streamed to its temporary file in pieces.
    const fs::path tmp = TempPath(kVectorsFile);
    // Registered before the file exists, so Discard removes a partial file if streaming fails.
    renames_.push_back({TempName(kVectorsFile), kVectorsFile});
    auto fail = [&](ChainedError cause) {
      return Wrapped("Failed to write temp file: " + tmp.string(), std::move(cause));
    };
    auto file = fileio::OutputFile::Create(tmp);
    if (!file.ok()) return fail(std::move(file).error());
    bool io_failed = false;
    // io_failed separates write errors, wrapped with the file's path, from serialiser errors such
    // as bad UTF-8, which never reached the sink.
    Status written = StreamRecords(c.records, [&](std::string_view piece) -> Status {
      if (auto r = file->Append(piece); !r.ok()) {
        io_failed = true;
        return MakeUnexpected(std::move(r).error());
      }
      return {};
    });
    if (!written.ok()) {
      if (io_failed) return fail(std::move(written).error());
      return written;  // a serialiser error, returned as it is
    }
    // Kept open for Commit to flush with the other staged files.
    unsynced_.push_back(std::move(*file));
  }

  TW_ASSIGN_OR_RETURN(std::string meta, SerializeMeta(c.id_to_idx, c.idx_to_id, c.next_idx));
  TW_TRY(Stage(kMetaFile, meta));

  // A null and an empty text map both count as no index.
  if (c.texts != nullptr && !c.texts->empty()) {
    TW_ASSIGN_OR_RETURN(std::string texts, SerializeTexts(*c.texts));
    TW_TRY(Stage(kTextIndexFile, texts));
  } else {
    // An emptied keyword index must not come back from an older file.
    RemoveOnCommit(kTextIndexFile);
  }
  return {};
}

Status SaveTransaction::Commit() {
  // Also refused after a failed commit, since Discard clears active_.
  if (!active_) return Fail("Save already committed");
  // The manifest is renamed last, so the directory is recognisable as a
  // store only once everything else is in place.
  std::stable_partition(renames_.begin(), renames_.end(),
                        [](const Rename& r) { return r.to != kManifestFile; });
  // Each action is one line of tab-separated fields; names given to Stage, StageAppend and Adopt
  // were checked by ValidFileName, so none holds a tab or newline.
  std::string marker = std::string(kMarkerHeader) + "\n";
  for (const Append& a : appends_) {
    marker += fmt::format("append\t{}\t{}\t{}\n", a.from, a.to, a.offset);
  }
  for (const Rename& r : renames_) marker += "rename\t" + r.from + "\t" + r.to + "\n";
  for (const std::string& name : removals_) marker += "remove\t" + name + "\n";
  marker += std::string(kMarkerEnd) + "\n";

  // Before the commit point: the marker and every staged file must be on
  // stable storage, their directory entries included. They are flushed
  // together here rather than one by one as they were written: the first
  // flush commits the file system's journal for all of them, so the later
  // ones cost little.
  const fs::path marker_tmp = TempPath(kCommitMarkerFile);
  const fs::path marker_path = dir_ / kCommitMarkerFile;
  {
    auto fail = [&](ChainedError cause) {
      // A failure before the rename leaves no marker, so the old files stand and Discard removes
      // the staged ones.
      Discard();
      return Wrapped("Failed to write temp file: " + marker_tmp.string(), std::move(cause));
    };
    auto file = fileio::OutputFile::Create(marker_tmp);
    if (!file.ok()) return fail(std::move(file).error());
    if (auto r = file->Append(marker); !r.ok()) return fail(std::move(r).error());
    unsynced_.push_back(std::move(*file));
  }
  // Flushes the marker and each staged file; the directory follows, all before the marker is
  // renamed into place.
  for (fileio::OutputFile& file : unsynced_) {
    const fs::path path = file.path();
    if (auto r = file.SyncAndClose(); !r.ok()) {
      Discard();
      return Wrapped("Failed to write temp file: " + path.string(), std::move(r).error());
    }
  }
  unsynced_.clear();
  if (auto r = fileio::SyncDirectory(dir_); !r.ok()) {
    Discard();
    return Wrapped("Failed to write temp file: " + marker_tmp.string(), std::move(r).error());
  }
  // The commit point: once this rename exists, the next Begin or read_store replays the marker
  // after a crash.
  if (auto r = fileio::RenameFile(marker_tmp, marker_path); !r.ok()) {
    Discard();
    return Wrapped("Failed to rename temp file to: " + marker_path.string(), std::move(r).error());
  }
  // Committed: from here on the new state stands even if a step fails.
  active_ = false;
  // Built from the in-memory lists rather than parsed back from the marker; both hold the same
  // actions in the same order.
  MarkerPlan plan;
  for (Append& a : appends_) plan.appends.push_back({std::move(a.from), std::move(a.to), a.offset});
  appends_.clear();
  for (Rename& r : renames_) plan.renames.emplace_back(std::move(r.from), std::move(r.to));
  plan.removals = std::move(removals_);
  renames_.clear();
  removals_.clear();
  // The commit must be on stable storage before any file is changed in
  // place: a power loss must not leave an extended file without the marker
  // that explains it.
  TW_TRY(fileio::SyncDirectory(dir_));
  // If applying fails part-way, the error is returned but the marker stays, so the next Begin or
  // read_store completes the save.
  return ApplyPlan(dir_, plan);
}

// ---------------------------------------------------------------------------
// The three routines of the store

Status write_store(const fs::path& dir, const RecordTable& records, const IdToIdx& id_to_idx,
                   const IdxToId& idx_to_id, std::uint64_t next_idx, std::uint64_t dimension,
                   const Config* config, const TextMap* texts) {
  // Begin completes or clears earlier saves first; if staging fails, txn's destructor discards the
  // staged files.
  TW_ASSIGN_OR_RETURN(SaveTransaction txn, SaveTransaction::Begin(dir));
  TW_TRY(txn.StageStore(
      StoreContents{records, id_to_idx, idx_to_id, next_idx, dimension, config, texts}));
  return txn.Commit();
}

Status write_atomic(const fs::path& path, std::string_view bytes) {
  // Same temporary name as TempName, in the target's own directory, so the rename stays within one
  // file system.
  const fs::path tmp = fs::path(path).replace_extension("tmp");
  auto write_fail = [&](ChainedError cause) {
    (void)fileio::RemoveFile(tmp);
    return Wrapped("Failed to write temp file: " + tmp.string(), std::move(cause));
  };
  auto file = fileio::OutputFile::Create(tmp);
  if (!file.ok()) return write_fail(std::move(file).error());
  if (auto r = file->Append(bytes); !r.ok()) return write_fail(std::move(r).error());
  // The data is flushed before the rename, so the rename never exposes unflushed contents under
  // the target's name.
  if (auto r = file->SyncAndClose(); !r.ok()) return write_fail(std::move(r).error());
  auto rename_fail = [&](ChainedError cause) {
    return Wrapped("Failed to rename temp file to: " + path.string(), std::move(cause));
  };
  if (auto r = fileio::RenameFile(tmp, path); !r.ok()) return rename_fail(std::move(r).error());
  // The rename is only durable once the directory entry is flushed.
  if (auto r = fileio::SyncDirectory(fileio::ParentDirectory(path)); !r.ok()) {
    return rename_fail(std::move(r).error());
  }
  return {};
}

// A marker alone also counts, because the manifest is renamed last and a committed save may not
// yet have reached that step.
Result<bool> StoreExists(const fs::path& dir) {
  TW_ASSIGN_OR_RETURN(bool manifest, fileio::PathExists(dir / kManifestFile));
  if (manifest) return true;
  return fileio::PathExists(dir / kCommitMarkerFile);
}

// Unlike Begin, an unreadable marker is an error here, because nothing is about to rewrite the
// files.
Status RecoverInterruptedSave(const fs::path& dir) {
  if (auto r = CompletePendingSave(dir, /*drop_damaged=*/false); !r.ok()) {
    return Wrapped("Failed to complete interrupted save in " + dir.string(), std::move(r).error());
  }
  return {};
}

Result<LoadedStore> read_store(const fs::path& dir) {
  // Done first, so the files read below are those of the last committed save.
  TW_TRY(RecoverInterruptedSave(dir));

  const fs::path manifest_path = dir / kManifestFile;
  // A failed existence check keeps its own error; a manifest that is simply absent is reported as
  // ENOENT.
  if (auto exists = fileio::PathExists(manifest_path); !exists.ok() || !*exists) {
    ChainedError cause = exists.ok() ? ChainedError::FromErrno(ENOENT) : std::move(exists).error();
    return Wrapped("Store does not exist at " + dir.string(), std::move(cause));
  }

  LoadedStore out;
  {
    auto bytes = fileio::ReadWholeFile(manifest_path, kMaxJsonBytes);
    if (!bytes.ok()) return Wrapped("Failed to read manifest", std::move(bytes).error());
    auto manifest = ParseManifest(*bytes);
    if (!manifest.ok()) return Wrapped("Failed to parse manifest", std::move(manifest).error());
    out.manifest = std::move(manifest).value();
  }
  const std::uint32_t version = out.manifest.schema_version;
  // Versions 1 to kSchemaVersion load; every version reads the same files below except the text
  // index.
  if (version < 1 || version > kSchemaVersion) {
    return Fail(fmt::format("Unsupported schema version: {}. Expected 1, 2, or {}", version,
                            kSchemaVersion));
  }
  {
    auto bytes = fileio::ReadWholeFile(dir / kVectorsFile, kMaxJsonBytes);
    if (!bytes.ok()) return Wrapped("Failed to read vectors", std::move(bytes).error());
    auto records = ParseRecords(*bytes);
    if (!records.ok()) return Wrapped("Failed to deserialize vectors", std::move(records).error());
    out.records = std::move(records).value();
  }
  {
    // Read without a size argument, unlike the JSON files, which are capped at the parser's limit.
    auto bytes = fileio::ReadWholeFile(dir / kMetaFile);
    if (!bytes.ok()) return Wrapped("Failed to read metadata", std::move(bytes).error());
    auto maps = DecodeMeta(bytes->view());
    if (!maps.ok()) return Wrapped("Failed to deserialize metadata", std::move(maps).error());
    out.id_to_idx = std::move(maps->id_to_idx);
    out.idx_to_id = std::move(maps->idx_to_id);
    out.next_idx = maps->next_idx;
  }
  // Only the current version has a text index, and it may be absent, since a save with no texts
  // removes the file.
  if (version == kSchemaVersion) {
    const fs::path path = dir / kTextIndexFile;
    auto exists = fileio::PathExists(path);
    if (!exists.ok()) return Wrapped("Failed to read text index", std::move(exists).error());
    if (*exists) {
      auto bytes = fileio::ReadWholeFile(path, kMaxJsonBytes);
      if (!bytes.ok()) return Wrapped("Failed to read text index", std::move(bytes).error());
      auto texts = ParseTexts(*bytes);
      if (!texts.ok()) {
        return Wrapped("Failed to deserialize text index", std::move(texts).error());
      }
      out.texts = std::move(texts).value();
    }
  }
  return out;
}

}  // namespace tarnwell
