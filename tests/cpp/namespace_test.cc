/*
 * Tests the Namespace record: its pretty JSON layout, exact round trip and parse errors, the order
 * of checks in check_upsert and check_query, and the one-second request window in
 * NamespaceUsage::record_request. It also covers FormatPlainDecimal, quota_utilization and status
 * names. kT0 pins the timestamps, so created_at, updated_at and window values are predictable.
 * Each check test builds a namespace with WithQuotas, overrides status and usage fields, and
 * compares the resulting error text.
 */
#include "src/namespace.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

constexpr std::uint64_t kT0 = 1700000000;

Namespace WithQuotas(NamespaceQuotas quotas) {
  return Namespace::Create("docs", "Collection: docs", quotas, kT0);
}

// "<ok>" lets success be compared as a string alongside error messages.
std::string ErrorText(const Status& s) { return s.ok() ? "<ok>" : s.error().text(); }

// This pins the default quotas, the fixed field order, null for the absent description and
// last_request_at, and an empty metadata object. window_start is 0 because no request has been
// made yet.
TEST(NamespaceJson, DefaultNamespaceLayout) {
  const Namespace ns = Namespace::Create("docs", "Collection: docs", NamespaceQuotas{}, kT0);
  Result<std::string> json = ns.ToJson();
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json,
            "{\n"
            "  \"id\": \"docs\",\n"
            "  \"name\": \"Collection: docs\",\n"
            "  \"description\": null,\n"
            "  \"quotas\": {\n"
            "    \"max_vectors\": 1000000,\n"
            "    \"max_storage_bytes\": 10737418240,\n"
            "    \"max_requests_per_second\": 100.0,\n"
            "    \"max_concurrent_queries\": 10,\n"
            "    \"max_dimension\": 4096,\n"
            "    \"max_results_per_query\": 1000,\n"
            "    \"max_batch_size\": 1000\n"
            "  },\n"
            "  \"usage\": {\n"
            "    \"vector_count\": 0,\n"
            "    \"storage_bytes\": 0,\n"
            "    \"total_requests\": 0,\n"
            "    \"requests_current_window\": 0,\n"
            "    \"window_start\": 0,\n"
            "    \"active_queries\": 0,\n"
            "    \"total_queries\": 0,\n"
            "    \"total_upserts\": 0,\n"
            "    \"total_deletes\": 0,\n"
            "    \"last_request_at\": null\n"
            "  },\n"
            "  \"status\": \"Active\",\n"
            "  \"created_at\": 1700000000,\n"
            "  \"updated_at\": 1700000000,\n"
            "  \"metadata\": {}\n"
            "}");
}

TEST(NamespaceJson, AbsentAndNonFiniteLimitsAreNull) {
  NamespaceQuotas quotas = NamespaceQuotas::Unlimited();
  std::string json = *WithQuotas(quotas).ToJson();
  // Matching the trailing ",", or "\n" for max_batch_size, also pins each field's position:
  // max_batch_size is last in quotas.
  EXPECT_NE(json.find("\"max_vectors\": null,"), std::string::npos);
  EXPECT_NE(json.find("\"max_requests_per_second\": null,"), std::string::npos);
  EXPECT_NE(json.find("\"max_batch_size\": null\n"), std::string::npos);

  // An infinite rate is written as null, the same as an absent one.
  quotas.max_requests_per_second = std::numeric_limits<double>::infinity();
  json = *WithQuotas(quotas).ToJson();
  EXPECT_NE(json.find("\"max_requests_per_second\": null,"), std::string::npos);
  quotas.max_requests_per_second = 2.5;
  json = *WithQuotas(quotas).ToJson();
  EXPECT_NE(json.find("\"max_requests_per_second\": 2.5,"), std::string::npos);
}

TEST(NamespaceJson, RoundTripsEveryField) {
  NamespaceQuotas quotas;
  quotas.max_storage_bytes.reset();
  quotas.max_requests_per_second = 0.1;
  // The id mixes a quote, a backslash, a literal 'n' and a real newline, so escaping must keep
  // them apart on read-back.
  Namespace ns = Namespace::Create("t\"e\\n\nt", "Tenant \u00e9", quotas, kT0);
  ns.description = "a \"quoted\" description";
  // The values follow the JSON field order: vector_count 7, storage_bytes 0, total_requests 20,
  // requests_current_window 3, window_start kT0+5, active_queries 1, total_queries 9,
  // total_upserts 8, total_deletes 2, last_request_at kT0+5.
  ns.usage = {7, 0, 20, 3, kT0 + 5, 1, 9, 8, 2, kT0 + 5};
  ns.status = NamespaceStatus::PendingDeletion;
  ns.updated_at = kT0 + 9;
  ns.metadata = {{"owner", "ops"}, {"tier", "gold"}};
  Result<std::string> json = ns.ToJson();
  ASSERT_TRUE(json.ok());
  Result<Namespace> back = Namespace::FromJson(*json);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, ns);
}

TEST(NamespaceJson, Failures) {
  Namespace bad = WithQuotas({});
  bad.name = "\xff";
  Result<std::string> refused = bad.ToJson();
  ASSERT_FALSE(refused.ok());
  // Invalid UTF-8 is refused at write time, and the message names the field.
  EXPECT_EQ(refused.error().text(), "Cannot write namespace field `name` that is not valid UTF-8");

  std::string json = *WithQuotas({}).ToJson();
  std::string no_usage_field = json;
  // 15 is the length of the quoted key, so only the key is renamed. The missing field is reported
  // by its dotted path.
  no_usage_field.replace(no_usage_field.find("\"total_upserts\""), 15, "\"total_upsertz\"");
  EXPECT_EQ(Namespace::FromJson(no_usage_field).error().text(),
            "missing field `usage.total_upserts`");
  std::string bad_status = json;
  // 8 covers "Active" with its quotes. Status names must be one of the known ones.
  bad_status.replace(bad_status.find("\"Active\""), 8, "\"Asleep\"");
  EXPECT_EQ(Namespace::FromJson(bad_status).error().text(), "unknown namespace status `Asleep`");
  std::string negative = json;
  // 22 covers the whole key and value, so the number becomes -1, which is refused as neither
  // unsigned nor null.
  negative.replace(negative.find("\"max_vectors\": 1000000"), 22, "\"max_vectors\": -1");
  EXPECT_EQ(Namespace::FromJson(negative).error().text(),
            "field `quotas.max_vectors` is not an unsigned integer or null");
  EXPECT_FALSE(Namespace::FromJson("[1, 2]").ok());
  EXPECT_FALSE(Namespace::FromJson("{\"id\": ").ok());
}

TEST(NamespaceChecks, Upsert) {
  NamespaceQuotas q = NamespaceQuotas::Unlimited();
  q.max_vectors = 3;
  q.max_batch_size = 5;
  struct Case {
    NamespaceStatus status;
    std::uint64_t vector_count;
    std::uint64_t count;
    std::string expected;
  };
  // Status is checked first, so PendingDeletion wins even at 9 + 9. Then vector_count + count must
  // not exceed max_vectors: 2 + 1 = 3 passes and 3 + 1 fails. The near-maximum count is refused
  // rather than wrapping to a small sum.
  const Case cases[] = {
      {NamespaceStatus::Active, 2, 1, "<ok>"},  // reaching the quota exactly
      {NamespaceStatus::Active, 3, 1, "Upsert would exceed vector quota: 3 + 1 > 3"},
      {NamespaceStatus::Active, 0, 4, "Upsert would exceed vector quota: 0 + 4 > 3"},
      {NamespaceStatus::Active, 1, std::numeric_limits<std::uint64_t>::max(),
       "Upsert would exceed vector quota: 1 + 18446744073709551615 > 3"},
      {NamespaceStatus::ReadOnly, 0, 1, "Namespace is not active: ReadOnly"},
      {NamespaceStatus::Suspended, 0, 1, "Namespace is not active: Suspended"},
      {NamespaceStatus::PendingDeletion, 9, 9, "Namespace is not active: PendingDeletion"},
  };
  for (const Case& c : cases) {
    Namespace ns = WithQuotas(q);
    ns.status = c.status;
    ns.usage.vector_count = c.vector_count;
    EXPECT_EQ(ErrorText(ns.check_upsert(c.count)), c.expected) << c.vector_count << "+" << c.count;
  }
  // The batch limit comes after the vector quota.
  q.max_vectors = 100;
  Namespace ns = WithQuotas(q);
  EXPECT_EQ(ErrorText(ns.check_upsert(5)), "<ok>");
  EXPECT_EQ(ErrorText(ns.check_upsert(6)), "Batch size exceeds limit: 6 > 5");
  // With no limits, any count passes.
  EXPECT_EQ(ErrorText(WithQuotas(NamespaceQuotas::Unlimited()).check_upsert(1000000000)), "<ok>");
}

TEST(NamespaceChecks, Query) {
  struct Case {
    NamespaceStatus status;
    std::uint64_t vector_count, storage_bytes, active_queries, k;
    std::string expected;
  };
  NamespaceQuotas q;
  q.max_vectors = 3;
  q.max_storage_bytes = 100;
  q.max_concurrent_queries = 2;
  // ReadOnly still admits queries. The order is status, then vector_count >= max_vectors,
  // storage_bytes >= max_storage_bytes, active_queries >= max_concurrent_queries, and last k >
  // 1000, which is the default max_results_per_query.
  const Case cases[] = {
      {NamespaceStatus::Active, 2, 99, 1, 1000, "<ok>"},
      {NamespaceStatus::ReadOnly, 2, 0, 0, 1, "<ok>"},
      {NamespaceStatus::Active, 0, 0, 0, 1001, "Query limit exceeds maximum: 1001 > 1000"},
      {NamespaceStatus::Active, 3, 0, 0, 1, "Vector quota exceeded: 3 / 3 vectors"},
      {NamespaceStatus::Active, 0, 100, 0, 1, "Storage quota exceeded: 100 / 100 bytes"},
      {NamespaceStatus::Active, 0, 0, 2, 1, "Concurrent query limit exceeded: 2 / 2"},
      {NamespaceStatus::Suspended, 9, 999, 9, 9999,
       "Namespace is suspended. Contact administrator to reactivate."},
      {NamespaceStatus::PendingDeletion, 0, 0, 0, 1, "Namespace is pending deletion"},
      // The first failing check decides.
      {NamespaceStatus::Active, 3, 100, 2, 1001, "Vector quota exceeded: 3 / 3 vectors"},
      {NamespaceStatus::Active, 0, 100, 2, 1001, "Storage quota exceeded: 100 / 100 bytes"},
      {NamespaceStatus::Active, 0, 0, 2, 1001, "Concurrent query limit exceeded: 2 / 2"},
  };
  for (const Case& c : cases) {
    Namespace ns = WithQuotas(q);
    ns.status = c.status;
    ns.usage.vector_count = c.vector_count;
    ns.usage.storage_bytes = c.storage_bytes;
    ns.usage.active_queries = c.active_queries;
    EXPECT_EQ(ErrorText(ns.check_query(c.k)), c.expected) << c.expected;
  }
  // With no limits, even the largest k passes.
  EXPECT_EQ(ErrorText(WithQuotas(NamespaceQuotas::Unlimited()).check_query(UINT64_MAX)), "<ok>");
}

TEST(RateLimiter, DefaultLimitAdmitsHundredPerSecond) {
  const NamespaceQuotas q;
  NamespaceUsage u;
  // The first request opens the window at kT0, and 100 requests fill it.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(u.record_request(q, kT0).ok()) << i;
  EXPECT_EQ(u.total_requests, 100u);
  EXPECT_EQ(u.requests_current_window, 100u);
  EXPECT_EQ(u.window_start, kT0);
  EXPECT_EQ(u.last_request_at, kT0);

  const NamespaceUsage before = u;
  // The 101st request in the same second is refused and leaves every usage field unchanged.
  EXPECT_EQ(ErrorText(u.record_request(q, kT0)), "Rate limit exceeded: 100 requests/second");
  EXPECT_EQ(u, before);  // a refusal counts nothing

  // A clock that steps back stays in the current, full window.
  EXPECT_FALSE(u.record_request(q, kT0 - 1).ok());
  EXPECT_EQ(u.window_start, kT0);

  // A later second opens a new window with count 1 while the total keeps growing.
  ASSERT_TRUE(u.record_request(q, kT0 + 1).ok());
  EXPECT_EQ(u.requests_current_window, 1u);
  EXPECT_EQ(u.window_start, kT0 + 1);
  EXPECT_EQ(u.total_requests, 101u);
  EXPECT_EQ(u.last_request_at, kT0 + 1);
}

TEST(RateLimiter, FractionalAbsentAndNaNLimits) {
  NamespaceQuotas q;
  q.max_requests_per_second = 2.5;
  NamespaceUsage u;
  // A 2.5 limit admits 3 requests in a second, at counts 0, 1 and 2, and refuses the fourth.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(u.record_request(q, kT0).ok());
  EXPECT_EQ(ErrorText(u.record_request(q, kT0)), "Rate limit exceeded: 2.5 requests/second");

  q.max_requests_per_second.reset();
  // With the limit absent, requests are never refused.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(u.record_request(q, kT0).ok());

  q.max_requests_per_second = std::nan("");
  NamespaceUsage fresh;
  // A NaN limit refuses even the first request, and nothing is counted.
  EXPECT_EQ(ErrorText(fresh.record_request(q, kT0)), "Rate limit exceeded: NaN requests/second");
  EXPECT_EQ(fresh.total_requests, 0u);

  q.max_requests_per_second = 0.0;
  EXPECT_EQ(ErrorText(fresh.record_request(q, kT0)), "Rate limit exceeded: 0 requests/second");
  // The first window starts at the first request, not at time 0.
  EXPECT_EQ(fresh.window_start, kT0);
}

TEST(RateLimiter, LimitIsPrintedInPlainShortestDecimal) {
  const std::pair<double, std::string> cases[] = {
      {100.0, "100"},     {2.5, "2.5"},          {0.1, "0.1"},
      {1e20, "100000000000000000000"},            {1e-7, "0.0000001"},
      {123456.75, "123456.75"}, {-3.0, "-3"},     {std::numeric_limits<double>::infinity(), "inf"},
  };
  // Never uses exponent form or a trailing ".0". Infinity prints as "inf".
  for (const auto& [value, text] : cases) EXPECT_EQ(FormatPlainDecimal(value), text);
}

// The result is the larger of the vector and storage ratios. Limits that are absent count as 0.
TEST(QuotaUtilization, RatiosAndDegenerateLimits) {
  Namespace ns = WithQuotas(NamespaceQuotas::Unlimited());
  ns.usage.vector_count = 5;
  EXPECT_EQ(ns.quota_utilization(), 0.0);

  ns = WithQuotas({});
  EXPECT_EQ(ns.quota_utilization(), 0.0);
  ns.usage.vector_count = 250000;
  // 250000 / 1000000 = 0.25. Half of 10737418240 bytes then gives 0.5, which wins.
  EXPECT_EQ(ns.quota_utilization(), 0.25);
  ns.usage.storage_bytes = 10737418240ULL / 2;  // the larger ratio wins
  EXPECT_EQ(ns.quota_utilization(), 0.5);

  NamespaceQuotas zero = NamespaceQuotas::Unlimited();
  zero.max_vectors = 0;
  ns = WithQuotas(zero);
  EXPECT_EQ(ns.quota_utilization(), 0.0);  // 0 / 0 is ignored
  ns.usage.vector_count = 1;
  // 1 / 0 gives infinity instead of being skipped.
  EXPECT_TRUE(std::isinf(ns.quota_utilization()));
}

TEST(NamespaceStatusNames, RoundTrip) {
  for (NamespaceStatus s : {NamespaceStatus::Active, NamespaceStatus::Suspended,
                            NamespaceStatus::ReadOnly, NamespaceStatus::PendingDeletion}) {
    EXPECT_EQ(NamespaceStatusFromName(NamespaceStatusName(s)), s);
  }
  // Name lookup is case-sensitive, so "active" is not recognised.
  EXPECT_EQ(NamespaceStatusFromName("active"), std::nullopt);
}

}  // namespace
}  // namespace tarnwell
