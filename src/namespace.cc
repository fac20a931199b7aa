/*
 * Models a namespace record: its quotas, usage counters and status, the admission checks that
 * compare usage against quotas, and the conversion to and from pretty-printed JSON. ToJson refuses
 * fields that are not valid UTF-8 before writing anything. FromJson parses with simdjson and reads
 * each field through ObjectReader, whose errors name the missing or mistyped field. Timestamps are
 * Unix seconds from the system clock.
 */
#include "src/namespace.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <system_error>

#include <fmt/format.h>
#include <simdjson.h>

#include "src/store/json_writer.h"

namespace tarnwell {

namespace {

// NamespaceStatusName reads the entry at position static_cast<size_t>(status), and
// NamespaceStatusFromName casts the matching position back, so the order here must match the enum
// and a status value must lie in 0..3.
constexpr std::string_view kStatusNames[] = {"Active", "Suspended", "ReadOnly",
                                             "PendingDeletion"};

// Writes the key, then the number or a JSON null, so an absent quota reads back through
// ObjectReader::OptionalUnsigned as nullopt.
void OptionalUnsigned(JsonWriter& w, std::string_view key, const std::optional<std::uint64_t>& v) {
  w.Key(key);
  if (v) {
    w.Unsigned(*v);
  } else {
    w.Null();
  }
}

// Validation runs before any JSON is written, so a bad field is reported by its name.
Status CheckUtf8(std::string_view text, std::string_view field) {
  if (simdjson::validate_utf8(text.data(), text.size())) return {};
  return Fail(fmt::format("Cannot write namespace field `{}` that is not valid UTF-8", field));
}

// Field access over a parsed "namespace.json". Each getter fails with the
// name of the field, so a damaged file says where it is damaged.
class ObjectReader {
 public:
  // context_ is the prefix put before field names in errors: a missing max_vectors in the quotas
  // reader reads "missing field `quotas.max_vectors`". It is a view and must outlive the reader.
  ObjectReader(simdjson::dom::object object, std::string_view context)
      : object_(object), context_(context) {}

  Result<simdjson::dom::element> Field(std::string_view key) const {
    simdjson::dom::element e;
    // at_key returns an error code when the key is absent; any such code becomes the missing-field
    // failure.
    if (object_.at_key(key).get(e)) return Fail(fmt::format("missing field `{}{}`", context_, key));
    return e;
  }
  Result<std::uint64_t> Unsigned(std::string_view key) const {
    TW_ASSIGN_OR_RETURN(simdjson::dom::element e, Field(key));
    std::uint64_t v;
    // get_uint64 fails for negative numbers, fractions and non-numbers, so -1 or 2.5 is reported
    // as not an unsigned integer.
    if (e.get_uint64().get(v)) return WrongType(key, "an unsigned integer");
    return v;
  }
  Result<std::optional<std::uint64_t>> OptionalUnsigned(std::string_view key) const {
    TW_ASSIGN_OR_RETURN(simdjson::dom::element e, Field(key));
    if (e.is_null()) return std::optional<std::uint64_t>();
    std::uint64_t v;
    if (e.get_uint64().get(v)) return WrongType(key, "an unsigned integer or null");
    return std::optional<std::uint64_t>(v);
  }
  Result<std::optional<double>> OptionalDouble(std::string_view key) const {
    TW_ASSIGN_OR_RETURN(simdjson::dom::element e, Field(key));
    if (e.is_null()) return std::optional<double>();
    double v;
    // Integers are accepted here too, so 10 and 10.0 both read as 10.0.
    if (e.get_double().get(v)) return WrongType(key, "a number or null");
    return std::optional<double>(v);
  }
  Result<std::string> String(std::string_view key) const {
    TW_ASSIGN_OR_RETURN(simdjson::dom::element e, Field(key));
    std::string_view v;
    // The view points into the parser's buffer; copying it into a std::string keeps the value
    // valid after the parser is gone.
    if (e.get_string().get(v)) return WrongType(key, "a string");
    return std::string(v);
  }
  Result<std::optional<std::string>> OptionalString(std::string_view key) const {
    TW_ASSIGN_OR_RETURN(simdjson::dom::element e, Field(key));
    if (e.is_null()) return std::optional<std::string>();
    std::string_view v;
    if (e.get_string().get(v)) return WrongType(key, "a string or null");
    return std::optional<std::string>(std::string(v));
  }
  Result<ObjectReader> Object(std::string_view key) const {
    TW_ASSIGN_OR_RETURN(simdjson::dom::element e, Field(key));
    simdjson::dom::object o;
    if (e.get_object().get(o)) return WrongType(key, "an object");
    // Only quotas and usage get an error prefix; any other key, such as metadata, gets none, and
    // FromJson writes the metadata prefix itself.
    return ObjectReader(o, key == "quotas" ? "quotas." : key == "usage" ? "usage." : "");
  }
  simdjson::dom::object raw() const { return object_; }

 private:
  Unexpected<ChainedError> WrongType(std::string_view key, std::string_view want) const {
    return Fail(fmt::format("field `{}{}` is not {}", context_, key, want));
  }

  simdjson::dom::object object_;
  std::string_view context_;
};

}  // namespace

std::string_view NamespaceStatusName(NamespaceStatus status) {
  return kStatusNames[static_cast<std::size_t>(status)];
}

// Exact, case-sensitive comparison: "active" or any unknown name gives nullopt.
std::optional<NamespaceStatus> NamespaceStatusFromName(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kStatusNames); ++i) {
    if (kStatusNames[i] == name) return static_cast<NamespaceStatus>(i);
  }
  return std::nullopt;
}

// Starts from the default quotas and clears the seven limits below, so the checks that read them
// are skipped.
NamespaceQuotas NamespaceQuotas::Unlimited() {
  NamespaceQuotas q;
  q.max_vectors.reset();
  q.max_storage_bytes.reset();
  q.max_requests_per_second.reset();
  q.max_concurrent_queries.reset();
  q.max_dimension.reset();
  q.max_results_per_query.reset();
  q.max_batch_size.reset();
  return q;
}

// A clock set before the epoch gives a negative count, which is clamped to 0 because the result is
// unsigned.
std::uint64_t UnixSecondsNow() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// Prints a double without an exponent, for example 2.5 as "2.5" and 1e20 as
// "100000000000000000000", for use in rate-limit messages.
std::string FormatPlainDecimal(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Fixed notation without a precision is the shortest round-trip text; the
  // largest double needs 309 digits.
  char buf[400];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", value);
  return std::string(buf, end);
}

Status NamespaceUsage::record_request(const NamespaceQuotas& quotas) {
  return record_request(quotas, UnixSecondsNow());
}

// Windows are whole seconds: a later now resets the counter and starts a new window, while an
// equal or earlier now keeps counting in the current one. With a limit of 2.0 and three calls in
// second 100, the first two see counts 0 and 1 and pass, the third sees 2 and is refused.
Status NamespaceUsage::record_request(const NamespaceQuotas& quotas, std::uint64_t now) {
  if (now > window_start) {
    requests_current_window = 0;
    window_start = now;
  }
  if (quotas.max_requests_per_second) {
    const double limit = *quotas.max_requests_per_second;
    // Written so that a NaN limit refuses: the comparison is false.
    if (!(limit > static_cast<double>(requests_current_window))) {
      return Fail(fmt::format("Rate limit exceeded: {} requests/second", FormatPlainDecimal(limit)));
    }
  }
  // Counters move only after the limit check passes, so a refused request counts toward neither
  // the window nor the total.
  total_requests += 1;
  requests_current_window += 1;
  last_request_at = now;
  return {};
}

Namespace Namespace::Create(std::string id, std::string name, NamespaceQuotas quotas) {
  return Create(std::move(id), std::move(name), quotas, UnixSecondsNow());
}

Namespace Namespace::Create(std::string id, std::string name, NamespaceQuotas quotas,
                            std::uint64_t now) {
  Namespace ns;
  ns.id = std::move(id);
  ns.name = std::move(name);
  ns.quotas = quotas;
  ns.created_at = now;
  ns.updated_at = now;
  return ns;
}

// Only Active namespaces accept upserts, so ReadOnly is refused as well. With max_vectors 100 and
// vector_count 98, a count of 3 gives 101 and fails, while a count of 2 gives exactly 100 and
// passes.
Status Namespace::check_upsert(std::uint64_t count) const {
  if (status != NamespaceStatus::Active) {
    return Fail(fmt::format("Namespace is not active: {}", NamespaceStatusName(status)));
  }
  if (quotas.max_vectors) {
    // vector_count + count may overflow only for absurd counts; saturate so
    // that such an upsert is refused rather than admitted by wrap-around.
    std::uint64_t total;
    if (__builtin_add_overflow(usage.vector_count, count, &total) || total > *quotas.max_vectors) {
      return Fail(fmt::format("Upsert would exceed vector quota: {} + {} > {}", usage.vector_count,
                              count, *quotas.max_vectors));
    }
  }
  // The vector quota is checked first, so when both limits are exceeded its message is the one
  // returned.
  if (quotas.max_batch_size && count > *quotas.max_batch_size) {
    return Fail(fmt::format("Batch size exceeds limit: {} > {}", count, *quotas.max_batch_size));
  }
  return {};
}

// ReadOnly and Active both allow queries here. The quota checks use >=, so a namespace that is
// exactly full refuses queries: 100 of 100 vectors fails. The first failing check's message is
// returned.
Status Namespace::check_query(std::uint64_t k) const {
  if (status == NamespaceStatus::Suspended) {
    return Fail("Namespace is suspended. Contact administrator to reactivate.");
  }
  if (status == NamespaceStatus::PendingDeletion) return Fail("Namespace is pending deletion");
  if (quotas.max_vectors && usage.vector_count >= *quotas.max_vectors) {
    return Fail(fmt::format("Vector quota exceeded: {} / {} vectors", usage.vector_count,
                            *quotas.max_vectors));
  }
  if (quotas.max_storage_bytes && usage.storage_bytes >= *quotas.max_storage_bytes) {
    return Fail(fmt::format("Storage quota exceeded: {} / {} bytes", usage.storage_bytes,
                            *quotas.max_storage_bytes));
  }
  if (quotas.max_concurrent_queries && usage.active_queries >= *quotas.max_concurrent_queries) {
    return Fail(fmt::format("Concurrent query limit exceeded: {} / {}", usage.active_queries,
                            *quotas.max_concurrent_queries));
  }
  if (quotas.max_results_per_query && k > *quotas.max_results_per_query) {
    return Fail(fmt::format("Query limit exceeds maximum: {} > {}", k,
                            *quotas.max_results_per_query));
  }
  return {};
}

// Returns the highest used/limit ratio over the vector and storage quotas, or 0 when neither is
// set; 50 of 200 vectors and 900 of 1000 bytes give 0.9. A limit of 0 gives infinity for any use,
// and NaN for zero use, which is skipped.
double Namespace::quota_utilization() const {
  double result = 0.0;
  auto take = [&result](std::uint64_t used, std::uint64_t limit) {
    const double ratio = static_cast<double>(used) / static_cast<double>(limit);
    if (!std::isnan(ratio) && ratio > result) result = ratio;
  };
  if (quotas.max_vectors) take(usage.vector_count, *quotas.max_vectors);
  if (quotas.max_storage_bytes) take(usage.storage_bytes, *quotas.max_storage_bytes);
  return result;
}

// All UTF-8 checks run before any output, so a failure returns no partial JSON.
Result<std::string> Namespace::ToJson() const {
  TW_TRY(CheckUtf8(id, "id"));
  TW_TRY(CheckUtf8(name, "name"));
  if (description) TW_TRY(CheckUtf8(*description, "description"));
  for (const auto& [key, value] : metadata) {
    TW_TRY(CheckUtf8(key, "metadata"));
    TW_TRY(CheckUtf8(value, "metadata"));
  }

  std::string out;
  JsonWriter w(&out, JsonWriter::Style::kPretty);
  w.BeginObject();
  w.Key("id");
  w.String(id);
  w.Key("name");
  w.String(name);
  w.Key("description");
  if (description) {
    w.String(*description);
  } else {
    w.Null();
  }

  w.Key("quotas");
  w.BeginObject();
  OptionalUnsigned(w, "max_vectors", quotas.max_vectors);
  OptionalUnsigned(w, "max_storage_bytes", quotas.max_storage_bytes);
  w.Key("max_requests_per_second");
  if (quotas.max_requests_per_second) {
    w.Float64(*quotas.max_requests_per_second);  // non-finite values become null
  } else {
    w.Null();
  }
  OptionalUnsigned(w, "max_concurrent_queries", quotas.max_concurrent_queries);
  OptionalUnsigned(w, "max_dimension", quotas.max_dimension);
  OptionalUnsigned(w, "max_results_per_query", quotas.max_results_per_query);
  OptionalUnsigned(w, "max_batch_size", quotas.max_batch_size);
  w.EndObject();

  w.Key("usage");
  w.BeginObject();
  // The nine usage counters are written in this order, and FromJson requires each one, so a
  // counter added here must also be read there.
  const std::pair<std::string_view, std::uint64_t> counters[] = {
      {"vector_count", usage.vector_count},
      {"storage_bytes", usage.storage_bytes},
      {"total_requests", usage.total_requests},
      {"requests_current_window", usage.requests_current_window},
      {"window_start", usage.window_start},
      {"active_queries", usage.active_queries},
      {"total_queries", usage.total_queries},
      {"total_upserts", usage.total_upserts},
      {"total_deletes", usage.total_deletes},
  };
  for (const auto& [key, value] : counters) {
    w.Key(key);
    w.Unsigned(value);
  }
  OptionalUnsigned(w, "last_request_at", usage.last_request_at);
  w.EndObject();

  w.Key("status");
  w.String(NamespaceStatusName(status));
  w.Key("created_at");
  w.Unsigned(created_at);
  w.Key("updated_at");
  w.Unsigned(updated_at);
  w.Key("metadata");
  w.BeginObject();
  for (const auto& [key, value] : metadata) {
    w.Key(key);
    w.String(value);
  }
  w.EndObject();
  w.EndObject();
  return out;
}

// padded_string copies the input with the padding simdjson needs. The parser lives only in this
// call, so every string is copied out before returning; a parse error returns simdjson's message.
Result<Namespace> Namespace::FromJson(std::string_view json) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (auto e = parser.parse(simdjson::padded_string(json)).get(root)) {
    return Fail(simdjson::error_message(e));
  }
  simdjson::dom::object top;
  if (root.get_object().get(top)) return Fail("namespace record is not a JSON object");
  const ObjectReader r(top, "");

  Namespace ns;
  TW_ASSIGN_OR_RETURN(ns.id, r.String("id"));
  TW_ASSIGN_OR_RETURN(ns.name, r.String("name"));
  // description must be present but may be null, which gives an empty optional.
  TW_ASSIGN_OR_RETURN(ns.description, r.OptionalString("description"));

  TW_ASSIGN_OR_RETURN(ObjectReader q, r.Object("quotas"));
  TW_ASSIGN_OR_RETURN(ns.quotas.max_vectors, q.OptionalUnsigned("max_vectors"));
  TW_ASSIGN_OR_RETURN(ns.quotas.max_storage_bytes, q.OptionalUnsigned("max_storage_bytes"));
  // A null rate limit, which ToJson also writes for non-finite values, reads back as no limit.
  TW_ASSIGN_OR_RETURN(ns.quotas.max_requests_per_second,
                      q.OptionalDouble("max_requests_per_second"));
  TW_ASSIGN_OR_RETURN(ns.quotas.max_concurrent_queries,
                      q.OptionalUnsigned("max_concurrent_queries"));
  TW_ASSIGN_OR_RETURN(ns.quotas.max_dimension, q.OptionalUnsigned("max_dimension"));
  TW_ASSIGN_OR_RETURN(ns.quotas.max_results_per_query,
                      q.OptionalUnsigned("max_results_per_query"));
  TW_ASSIGN_OR_RETURN(ns.quotas.max_batch_size, q.OptionalUnsigned("max_batch_size"));

  TW_ASSIGN_OR_RETURN(ObjectReader u, r.Object("usage"));
  NamespaceUsage& g = ns.usage;
  TW_ASSIGN_OR_RETURN(g.vector_count, u.Unsigned("vector_count"));
  TW_ASSIGN_OR_RETURN(g.storage_bytes, u.Unsigned("storage_bytes"));
  TW_ASSIGN_OR_RETURN(g.total_requests, u.Unsigned("total_requests"));
  TW_ASSIGN_OR_RETURN(g.requests_current_window, u.Unsigned("requests_current_window"));
  TW_ASSIGN_OR_RETURN(g.window_start, u.Unsigned("window_start"));
  TW_ASSIGN_OR_RETURN(g.active_queries, u.Unsigned("active_queries"));
  TW_ASSIGN_OR_RETURN(g.total_queries, u.Unsigned("total_queries"));
  TW_ASSIGN_OR_RETURN(g.total_upserts, u.Unsigned("total_upserts"));
  TW_ASSIGN_OR_RETURN(g.total_deletes, u.Unsigned("total_deletes"));
  TW_ASSIGN_OR_RETURN(g.last_request_at, u.OptionalUnsigned("last_request_at"));

  TW_ASSIGN_OR_RETURN(std::string status, r.String("status"));
  const std::optional<NamespaceStatus> parsed = NamespaceStatusFromName(status);
  if (!parsed) return Fail(fmt::format("unknown namespace status `{}`", status));
  ns.status = *parsed;
  TW_ASSIGN_OR_RETURN(ns.created_at, r.Unsigned("created_at"));
  TW_ASSIGN_OR_RETURN(ns.updated_at, r.Unsigned("updated_at"));

  TW_ASSIGN_OR_RETURN(ObjectReader m, r.Object("metadata"));
  // Every metadata value must be a string, and each key and value is copied out of the parser's
  // buffer.
  for (auto [key, value] : m.raw()) {
    std::string_view text;
    if (value.get_string().get(text)) {
      return Fail(fmt::format("field `metadata.{}` is not a string", key));
    }
    ns.metadata.emplace(std::string(key), std::string(text));
  }
  return ns;
}

}  // namespace tarnwell
