/*
 * Tests the on-disk store layer: writing a store directory and reading it back, the exact bytes of
 * each file, the loader's error messages and lenient rules, the atomic single-file write, and that
 * a save interrupted by a crash or a failed file operation leaves either the whole old state or
 * the whole new state. Helpers build a `State`, save it with `write_store` or through a
 * `SaveTransaction` that also stages fake graph-dump files, and compare what `read_store` returns.
 * Fault injection goes through the process-wide `fileio` hook, so each test that sets it must
 * reset it, which `HookGuard` does.
 */
#include "src/store/disk.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarnwell {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using fileio::FileOp;

// ---------------------------------------------------------------------------
// Helpers

class TempDir {
 public:
  TempDir() {
    // `mkdtemp` replaces the trailing XXXXXX of the buffer in place, so the string must stay
    // writable and alive until the call returns.
    std::string tmpl = (fs::temp_directory_path() / "tarnwell_disk_XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // Reads raw bytes, so the NUL bytes in meta.bin survive the comparisons.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string U64Bytes(std::uint64_t v) {
  std::string s;
  // Little-endian: byte i is bits 8i to 8i+7 of `v`. For example, U64Bytes(1) is a 0x01 byte
  // followed by seven zero bytes.
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}

// Everything a save writes, owned.
struct State {
  RecordTable records;
  IdToIdx id_to_idx;
  IdxToId idx_to_id;
  std::uint64_t next_idx = 0;
  std::uint64_t dimension = 0;
  std::optional<Config> config = Config{};
  TextMap texts;

  // Gives each added record the next index and keeps both index maps in step. `dimension` follows
  // the last added vector, so callers add records of one length.
  void Add(Record r) {
    id_to_idx[r.id] = next_idx;
    idx_to_id[next_idx] = r.id;
    ++next_idx;
    dimension = r.vector.size();
    // Moved last because `r.id` and `r.vector` are read above.
    records[r.id] = std::move(r);
  }
  StoreContents Contents() const {
    // The config and text pointers point into this `State`, so it must outlive the returned
    // contents.
    return {records, id_to_idx, idx_to_id, next_idx, dimension,
            config ? &*config : nullptr, &texts};
  }
};

Status Save(const fs::path& dir, const State& s) {
  return write_store(dir, s.records, s.id_to_idx, s.idx_to_id, s.next_idx, s.dimension,
                     s.config ? &*s.config : nullptr, &s.texts);
}

Record MakeRecord(std::string id, std::vector<float> v, Metadata m = {}) {
  Record r;
  r.id = std::move(id);
  r.vector = std::move(v);
  r.metadata = std::move(m);
  r.created_at = 1700000000;
  return r;
}

// Whether the loaded state is exactly `s`.
::testing::AssertionResult Same(const LoadedStore& l, const State& s) {
  if (l.records != s.records) return ::testing::AssertionFailure() << "records differ";
  if (l.id_to_idx != s.id_to_idx) return ::testing::AssertionFailure() << "id_to_idx differs";
  if (l.idx_to_id != s.idx_to_id) return ::testing::AssertionFailure() << "idx_to_id differs";
  // Checks both the top-level counter and the manifest's copy, so a mismatch between the two also
  // fails.
  if (l.next_idx != s.next_idx || l.manifest.next_idx != s.next_idx) {
    return ::testing::AssertionFailure() << "next_idx differs";
  }
  if (l.manifest.dimension != s.dimension) return ::testing::AssertionFailure() << "dimension";
  if (l.manifest.config != s.config) return ::testing::AssertionFailure() << "config differs";
  const TextMap no_texts;
  // A load with no text index compares like an empty map. An empty saved `texts` therefore matches
  // a directory without the text file.
  if (l.texts.value_or(no_texts) != s.texts) return ::testing::AssertionFailure() << "texts";
  return ::testing::AssertionSuccess();
}

// Covers the edge cases a round trip must keep: every metadata kind, the uint64 maximum, a tiny
// negative double, object keys given out of order, an empty id, negative zero, the float maximum
// and smallest subnormal, and a deleted record with a negative `expires_at`. It also uses a
// non-default config and texts holding quotes and control bytes.
State RichState() {
  State s;
  Metadata m;
  m.fields["category"] = MetadataValue::String("tech \"quoted\" \xc3\xa9\n");
  m.fields["n_float"] = MetadataValue::Float(3.0);
  m.fields["n_uint"] = MetadataValue::Unsigned(3);
  m.fields["n_neg"] = MetadataValue::Int(-42);
  m.fields["n_big"] = MetadataValue::Unsigned(std::numeric_limits<std::uint64_t>::max());
  m.fields["n_tiny"] = MetadataValue::Float(-1.5e-300);
  m.fields["flag"] = MetadataValue::Bool(false);
  m.fields["none"] = MetadataValue::Null();
  m.fields["list"] = MetadataValue::Array(
      {MetadataValue::Int(1), MetadataValue::String("two"), MetadataValue::Float(0.5)});
  m.fields["nested"] = MetadataValue::Object(
      {{"z", MetadataValue::Int(1)},
       {"a", MetadataValue::Object({{"deep", MetadataValue::Array({})}})}});
  s.Add(MakeRecord("a", {0.1f, 1.0f, 1e-7f, -0.0f}, m));
  s.Add(MakeRecord("", {std::numeric_limits<float>::max(), std::numeric_limits<float>::denorm_min(),
                        -2.5f, 123456.79f}));
  Record deleted = MakeRecord("caf\xc3\xa9 \xe2\x9c\x93", {1, 2, 3, 4});
  deleted.deleted = true;
  deleted.deleted_at = 1700000100;
  deleted.expires_at = -5;
  s.Add(deleted);
  s.config = Config{Distance::kEuclidean, 32, 400};
  s.texts["a"] = "first text \"with\" quotes";
  s.texts["caf\xc3\xa9 \xe2\x9c\x93"] = "\x01 control";
  return s;
}

// A minimal valid directory with `manifest` and the given vectors, an empty
// meta.bin and optional text index.
void WriteDir(const fs::path& dir, std::string_view manifest, std::string_view vectors = "[]",
              std::string meta = U64Bytes(0) + U64Bytes(0) + U64Bytes(0)) {
  // Parents are created so the helper also works on a fresh subdirectory.
  fs::create_directories(dir);
  WriteFile(dir / kManifestFile, manifest);
  WriteFile(dir / kVectorsFile, vectors);
  WriteFile(dir / kMetaFile, meta);
}

// Loads with an empty vectors array although it claims one record. The loader does not check
// `record_count` against the records in the cases shown here.
constexpr char kManifestV3[] =
    R"({"schema_version":3,"dimension":2,"record_count":1,"next_idx":1,"config":null})";

std::vector<std::string> TempFiles(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // Leftovers of an unfinished save: any staged ".tmp" file or the commit marker.
    if (name.find(".tmp") != std::string::npos || name == kCommitMarkerFile) out.push_back(name);
  }
  return out;
}

// Resets the fault hook when a test ends, whatever happens.
struct HookGuard {
  // The destructor also runs when an ASSERT returns early, so a failing test cannot leave its hook
  // active for the next one.
  ~HookGuard() { fileio::SetFaultHookForTesting(nullptr); }
};

// ---------------------------------------------------------------------------
// Round trip and layouts

TEST(DiskTest, WrittenStateReadsBackIdentical) {
  TempDir tmp;
  const State s = RichState();
  ASSERT_TRUE(Save(tmp.path(), s).ok());
  auto loaded = read_store(tmp.path());
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  EXPECT_TRUE(Same(*loaded, s));
  EXPECT_EQ(loaded->manifest.schema_version, 3u);
  EXPECT_EQ(loaded->manifest.record_count, 3u);
  // No staging file or commit marker may outlive a successful save.
  EXPECT_TRUE(TempFiles(tmp.path()).empty());

  // Number kinds survive: 3.0 stays a float, 3 an integer.
  const std::string vectors = ReadFile(tmp.path() / kVectorsFile);
  EXPECT_THAT(vectors, HasSubstr("\"n_float\":3.0"));
  // The trailing comma shows that 3 was written bare, not as 3.0.
  EXPECT_THAT(vectors, HasSubstr("\"n_uint\":3,"));
  // Floats are printed in their shortest round-trip form. Whole numbers keep ".0", and the sign of
  // negative zero is kept.
  EXPECT_THAT(vectors, HasSubstr("\"vector\":[0.1,1.0,1e-7,-0.0]"));
  // Nested object keys come out sorted ("a" before "z") although they were added as z then a.
  EXPECT_THAT(vectors, HasSubstr("\"nested\":{\"a\":{\"deep\":[]},\"z\":1}"));
  EXPECT_THAT(vectors, HasSubstr("\"deleted\":true,\"deleted_at\":1700000100,\"expires_at\":-5"));
}

TEST(DiskTest, EmptyStoreFiles) {
  TempDir tmp;
  State s;
  // Saving into a directory that does not exist yet, two levels deep, must create it.
  ASSERT_TRUE(Save(tmp.path() / "a" / "b", s).ok());  // parents are created
  const fs::path dir = tmp.path() / "a" / "b";
  EXPECT_EQ(ReadFile(dir / kManifestFile),
            "{\n"
            "  \"schema_version\": 3,\n"
            "  \"dimension\": 0,\n"
            "  \"record_count\": 0,\n"
            "  \"next_idx\": 0,\n"
            "  \"config\": {\n"
            "    \"distance\": \"Cosine\",\n"
            "    \"hnsw_m\": 16,\n"
            "    \"hnsw_ef_construction\": 200\n"
            "  }\n"
            "}");
  EXPECT_EQ(ReadFile(dir / kVectorsFile), "[]");
  // 24 zero bytes are three zero u64 values: an empty id map, an empty index map and a `next_idx`
  // of 0.
  EXPECT_EQ(ReadFile(dir / kMetaFile), std::string(24, '\0'));
  // An empty text map writes no text index file at all.
  EXPECT_FALSE(fs::exists(dir / kTextIndexFile));
  EXPECT_TRUE(TempFiles(dir).empty());
  auto loaded = read_store(dir);
  ASSERT_TRUE(loaded.ok());
  EXPECT_TRUE(Same(*loaded, s));
  EXPECT_FALSE(loaded->texts.has_value());
}

TEST(DiskTest, ExactFileLayouts) {
  TempDir tmp;
  State s;
  // With no config, the manifest writes `"config": null`.
  s.config.reset();
  Record r = MakeRecord("x", {0.5f, 2.0f});
  r.metadata.fields["n"] = MetadataValue::Float(3.0);
  s.Add(r);
  s.texts["x"] = "hello";
  ASSERT_TRUE(Save(tmp.path(), s).ok());
  EXPECT_EQ(ReadFile(tmp.path() / kManifestFile),
            "{\n  \"schema_version\": 3,\n  \"dimension\": 2,\n  \"record_count\": 1,\n"
            "  \"next_idx\": 1,\n  \"config\": null\n}");
  EXPECT_EQ(ReadFile(tmp.path() / kVectorsFile),
            R"([{"id":"x","vector":[0.5,2.0],"metadata":{"fields":{"n":3.0}},)"
            R"("created_at":1700000000,"deleted":false,"deleted_at":null,"expires_at":null}])");
  // Expected layout of meta.bin. First come the id map's count (1) and then each entry as length,
  // bytes and index: 1, "x", 0. Next come the index map's count (1) and each entry as index,
  // length and bytes: 0, 1, "x". Last comes `next_idx` (1).
  EXPECT_EQ(ReadFile(tmp.path() / kMetaFile), U64Bytes(1) + U64Bytes(1) + "x" + U64Bytes(0) +
                                                  U64Bytes(1) + U64Bytes(0) + U64Bytes(1) + "x" +
                                                  U64Bytes(1));
  EXPECT_EQ(ReadFile(tmp.path() / kTextIndexFile), R"({"x":"hello"})");
}

TEST(DiskTest, EmptiedKeywordIndexRemovesStaleTextFile) {
  TempDir tmp;
  State s = RichState();
  ASSERT_TRUE(Save(tmp.path(), s).ok());
  ASSERT_TRUE(fs::exists(tmp.path() / kTextIndexFile));
  s.texts.clear();
  ASSERT_TRUE(Save(tmp.path(), s).ok());
  // A later save with no texts must delete the text file left by the earlier save.
  EXPECT_FALSE(fs::exists(tmp.path() / kTextIndexFile));
  auto loaded = read_store(tmp.path());
  ASSERT_TRUE(loaded.ok());
  EXPECT_FALSE(loaded->texts.has_value());
}

TEST(DiskTest, TextThatIsNotUtf8IsRefusedBeforeAnythingChanges) {
  TempDir tmp;
  State s = RichState();
  ASSERT_TRUE(Save(tmp.path(), s).ok());
  State bad = s;
  // A 0xFF byte never occurs in valid UTF-8, so this id must be rejected.
  bad.Add(MakeRecord("bad\xff", {1, 2, 3, 4}));
  Status r = Save(tmp.path(), bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "Cannot save an identifier that is not valid UTF-8");
  auto loaded = read_store(tmp.path());
  ASSERT_TRUE(loaded.ok());
  // The rejection happens before any file is touched, so the previous save still loads unchanged.
  EXPECT_TRUE(Same(*loaded, s));
  EXPECT_TRUE(TempFiles(tmp.path()).empty());
}

// ---------------------------------------------------------------------------
// Load rules

TEST(DiskTest, SchemaVersions) {
  const struct {
    int version;
    const char* error;  // null: loads
  } cases[] = {
      {0, "Unsupported schema version: 0. Expected 1, 2, or 3"},
      {1, nullptr},
      {2, nullptr},
      {3, nullptr},
      {4, "Unsupported schema version: 4. Expected 1, 2, or 3"},
  };
  for (const auto& c : cases) {
    // A fresh directory for each case, so one version's files cannot affect another.
    TempDir tmp;
    WriteDir(tmp.path(),
             "{\"schema_version\":" + std::to_string(c.version) +
                 ",\"dimension\":0,\"record_count\":0,\"next_idx\":0}");
    // The text index is written for every version to show which versions read it.
    WriteFile(tmp.path() / kTextIndexFile, R"({"a":"text"})");
    auto loaded = read_store(tmp.path());
    if (c.error != nullptr) {
      ASSERT_FALSE(loaded.ok());
      EXPECT_EQ(loaded.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(loaded.ok()) << c.version << ": " << loaded.error().text();
    // Only version 3 has a text index; older ones ignore the file.
    EXPECT_EQ(loaded->texts.has_value(), c.version == 3) << c.version;
  }
}

// Each case breaks one file of a valid directory and expects the loader's
// message, with the underlying reason in the cause.
TEST(DiskTest, LoadErrors) {
  // Empty meta.bin, as in `WriteDir`'s default.
  const std::string meta0 = U64Bytes(0) + U64Bytes(0) + U64Bytes(0);
  const std::string rec = R"({"id":"a","vector":[1,2],"metadata":{"fields":{}},"created_at":1})";
  const struct {
    const char* name;
    std::string manifest;
    std::string vectors;
    std::string meta;
    const char* text_index;  // null: no file
    const char* message;
    const char* cause;  // substring of the cause's text, or null
  } cases[] = {
      {"manifest not JSON", "{", "[]", meta0, nullptr, "Failed to parse manifest", nullptr},
      {"manifest trailing text", std::string(kManifestV3) + " x", "[]", meta0, nullptr,
       "Failed to parse manifest", "trailing"},
      {"manifest not an object", "[]", "[]", meta0, nullptr, "Failed to parse manifest", nullptr},
      {"manifest missing dimension", R"({"schema_version":3,"record_count":0,"next_idx":0})", "[]",
       meta0, nullptr, "Failed to parse manifest", "missing field `dimension`"},
      {"manifest duplicate member",
       R"({"schema_version":3,"dimension":2,"dimension":2,"record_count":0,"next_idx":0})", "[]",
       meta0, nullptr, "Failed to parse manifest", "duplicate field `dimension`"},
      {"config missing member",
       R"({"schema_version":3,"dimension":2,"record_count":0,"next_idx":0,)"
       R"("config":{"distance":"Cosine","hnsw_m":16}})",
       "[]", meta0, nullptr, "Failed to parse manifest", "missing field `hnsw_ef_construction`"},
      {"config unknown metric",
       R"({"schema_version":3,"dimension":2,"record_count":0,"next_idx":0,)"
       R"("config":{"distance":"Cosine2","hnsw_m":16,"hnsw_ef_construction":1}})",
       "[]", meta0, nullptr, "Failed to parse manifest", "Cosine2"},
      {"negative dimension", R"({"schema_version":3,"dimension":-1,"record_count":0,"next_idx":0})",
       "[]", meta0, nullptr, "Failed to parse manifest", "dimension"},
      {"schema version beyond 32 bits",
       R"({"schema_version":4294967299,"dimension":0,"record_count":0,"next_idx":0})", "[]", meta0,
       nullptr, "Failed to parse manifest", "out of range"},
      {"vectors not JSON", kManifestV3, "[{", meta0, nullptr, "Failed to deserialize vectors",
       nullptr},
      {"null component", kManifestV3,
       R"([{"id":"a","vector":[1,null],"metadata":{"fields":{}},"created_at":1}])", meta0, nullptr,
       "Failed to deserialize vectors", "vector component 1"},
      {"component beyond float range", kManifestV3,
       R"([{"id":"a","vector":[1e39,1],"metadata":{"fields":{}},"created_at":1}])", meta0,
       nullptr, "Failed to deserialize vectors", "out of range"},
      {"record without id", kManifestV3,
       R"([{"vector":[1,2],"metadata":{"fields":{}},"created_at":1}])", meta0, nullptr,
       "Failed to deserialize vectors", "record 0: missing field `id`"},
      {"record without created_at", kManifestV3, "[" + rec + R"(,{"id":"b","vector":[],)"
       R"("metadata":{"fields":{}}}])", meta0, nullptr, "Failed to deserialize vectors",
       "record 1: missing field `created_at`"},
      {"metadata without fields", kManifestV3,
       R"([{"id":"a","vector":[1,2],"metadata":{},"created_at":1}])", meta0, nullptr,
       "Failed to deserialize vectors", "missing field `fields`"},
      {"duplicate record member", kManifestV3,
       R"([{"id":"a","id":"b","vector":[1,2],"metadata":{"fields":{}},"created_at":1}])", meta0,
       nullptr, "Failed to deserialize vectors", "duplicate field `id`"},
      {"float created_at", kManifestV3,
       R"([{"id":"a","vector":[1,2],"metadata":{"fields":{}},"created_at":1.5}])", meta0, nullptr,
       "Failed to deserialize vectors", "created_at"},
      {"deeply nested metadata", kManifestV3,
       R"([{"id":"a","vector":[],"metadata":{"fields":{"x":)" + std::string(100000, '[') +
           std::string(100000, ']') + R"(}},"created_at":1}])",
       meta0, nullptr, "Failed to deserialize vectors", "nested too deeply"},
      {"meta cut in an identifier", kManifestV3, "[]", U64Bytes(1) + U64Bytes(5) + "ab", nullptr,
       "Failed to deserialize metadata", "end of input"},
      {"meta forged count", kManifestV3, "[]", U64Bytes(~0ull) + U64Bytes(1) + "a" + U64Bytes(0),
       nullptr, "Failed to deserialize metadata", "end of input"},
      {"meta forged length", kManifestV3, "[]", U64Bytes(1) + U64Bytes(~0ull) + "abc", nullptr,
       "Failed to deserialize metadata", "end of input"},
      {"meta identifier not UTF-8", kManifestV3, "[]",
       U64Bytes(1) + U64Bytes(2) + "\xc3\x28" + U64Bytes(0) + U64Bytes(0) + U64Bytes(0), nullptr,
       "Failed to deserialize metadata", "UTF-8"},
      {"meta without next_idx", kManifestV3, "[]", U64Bytes(0) + U64Bytes(0), nullptr,
       "Failed to deserialize metadata", "end of input"},
      {"text index value not a string", kManifestV3, "[]", meta0, R"({"a":1})",
       "Failed to deserialize text index", nullptr},
      {"text index not an object", kManifestV3, "[]", meta0, R"(["a"])",
       "Failed to deserialize text index", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    WriteDir(tmp.path(), c.manifest, c.vectors, c.meta);
    if (c.text_index != nullptr) WriteFile(tmp.path() / kTextIndexFile, c.text_index);
    auto loaded = read_store(tmp.path());
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().text(), c.message);
    // Every load error carries a cause, even where its text is not checked.
    ASSERT_NE(loaded.error().cause(), nullptr);
    if (c.cause != nullptr) {
      EXPECT_THAT(loaded.error().cause()->text(), HasSubstr(c.cause));
    }
  }
}

TEST(DiskTest, MissingAndUnreadableFiles) {
  const struct {
    const char* name;
    // A directory in place of a file makes it exist but fail to read as a file.
    const char* file;  // removed, or replaced by a directory
    bool as_directory;
    const char* message;
  } cases[] = {
      {"no vectors", kVectorsFile, false, "Failed to read vectors"},
      {"no meta", kMetaFile, false, "Failed to read metadata"},
      {"vectors unreadable", kVectorsFile, true, "Failed to read vectors"},
      {"manifest unreadable", kManifestFile, true, "Failed to read manifest"},
      {"text index unreadable", kTextIndexFile, true, "Failed to read text index"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    WriteDir(tmp.path(), kManifestV3);
    // The text index is never written by `WriteDir`, so its removal is a no-op and only the
    // directory case applies to it.
    fs::remove(tmp.path() / c.file);
    if (c.as_directory) fs::create_directory(tmp.path() / c.file);
    auto loaded = read_store(tmp.path());
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().text(), c.message);
    EXPECT_NE(loaded.error().cause(), nullptr);
  }

  // Without "manifest.json" there is no store, whatever else is there.
  TempDir tmp;
  WriteDir(tmp.path(), kManifestV3);
  // Contrast with "manifest unreadable" above: a manifest that exists as a directory gives a read
  // error, while a missing one means no store.
  fs::remove(tmp.path() / kManifestFile);
  auto loaded = read_store(tmp.path());
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().text(), "Store does not exist at " + tmp.path().string());
  EXPECT_FALSE(StoreExists(tmp.path()).value());
}

TEST(DiskTest, HugeVectorsFileIsRefusedWithoutReadingIt) {
  TempDir tmp;
  WriteDir(tmp.path(), kManifestV3);
  // A sparse file past the parser's 4 GiB limit: costs no disk space.
  const int fd = ::open((tmp.path() / kVectorsFile).c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  // 5 << 30 bytes is 5 GiB, one GiB past the limit. `ftruncate` extends the file with a hole, so
  // no data blocks are written.
  ASSERT_EQ(::ftruncate(fd, (std::int64_t{5} << 30)), 0);
  ::close(fd);
  auto loaded = read_store(tmp.path());
  ASSERT_FALSE(loaded.ok());
  // The size check must fail the load before any parse is attempted.
  EXPECT_EQ(loaded.error().text(), "Failed to read vectors");
}

TEST(DiskTest, LenientRecordRules) {
  TempDir tmp;
  // Unknown members and trailing whitespace are accepted in the manifest. A `record_count` of 9
  // against the two records that result also loads.
  WriteDir(tmp.path(),
           // config missing: no configuration; unknown members are ignored.
           R"({"extra":[1,{"x":2}],"next_idx":7,"record_count":9,"dimension":2,"schema_version":2})"
           "\n \t",
           // No deleted/deleted_at/expires_at; a duplicate id replaces the
           // earlier record; later metadata keys replace earlier ones.
           R"([{"id":"a","vector":[1,2],"metadata":{"fields":{"k":1}},"created_at":1},)"
           R"({"unknown":null,"id":"b","vector":[1e-7,3],"metadata":{"other":1,"fields":)"
           R"({"k":1,"k":"second","big":18446744073709551616,"o":{"y":1,"x":2,"y":3}}},)"
           R"("created_at":-2,"deleted_at":null},)"
           R"({"id":"a","vector":[5,6],"metadata":{"fields":{}},"created_at":3,"deleted":true}])",
           // Later map entries replace earlier ones; trailing bytes are ignored.
           U64Bytes(2) + U64Bytes(1) + "a" + U64Bytes(0) + U64Bytes(1) + "a" + U64Bytes(4) +
               U64Bytes(1) + U64Bytes(4) + U64Bytes(1) + "a" + U64Bytes(7) + "trailing");
  // The meta bytes hold two id entries for "a" (index 0 then 4), so the later one wins. They also
  // hold one index entry, 4 to "a", then `next_idx` 7 and extra bytes.
  auto loaded = read_store(tmp.path());
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  EXPECT_FALSE(loaded->manifest.config.has_value());
  EXPECT_EQ(loaded->manifest.schema_version, 2u);
  // Three array entries but two ids, since the second "a" replaced the first.
  ASSERT_EQ(loaded->records.size(), 2u);
  const Record& a = loaded->records.at("a");
  EXPECT_EQ(a.vector, (std::vector<float>{5, 6}));
  EXPECT_TRUE(a.deleted);
  const Record& b = loaded->records.at("b");
  EXPECT_FALSE(b.deleted);
  EXPECT_FALSE(b.deleted_at.has_value());
  EXPECT_FALSE(b.expires_at.has_value());
  // A negative `created_at` is accepted.
  EXPECT_EQ(b.created_at, -2);
  EXPECT_EQ(b.vector, (std::vector<float>{1e-7f, 3}));
  EXPECT_EQ(b.metadata.fields.at("k"), MetadataValue::String("second"));
  // 18446744073709551616 is 2^64, one past the uint64 maximum, so it loads as a float rather than
  // an integer.
  EXPECT_EQ(b.metadata.fields.at("big"), MetadataValue::Float(18446744073709551616.0));
  // The duplicate "y" keeps its later value, 3.
  EXPECT_EQ(b.metadata.fields.at("o"),
            MetadataValue::Object({{"x", MetadataValue::Int(2)}, {"y", MetadataValue::Int(3)}}));
  EXPECT_EQ(loaded->id_to_idx, (IdToIdx{{"a", 4}}));
  EXPECT_EQ(loaded->idx_to_id, (IdxToId{{4, "a"}}));
  EXPECT_EQ(loaded->next_idx, 7u);
}

// A number exactly halfway between two floats after rounding to double must
// still round to the float nearest to its text.
TEST(DiskTest, VectorComponentsRoundOnceFromText) {
  // 1 + 2^-24 is halfway between 1 and the next float; this text lies just
  // above it, but closer to it than half a double ulp.
  const char* text = "1.0000000596046448638";
  TempDir tmp;
  WriteDir(tmp.path(), kManifestV3,
           std::string(R"([{"id":"a","vector":[)") + text +
               R"(],"metadata":{"fields":{}},"created_at":1}])");
  auto loaded = read_store(tmp.path());
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  // The expected value is 1 + 2^-23. Parsing to double first would give exactly 1 + 2^-24, a tie
  // that rounds to even, which is 1.0. Only rounding straight from the text reaches the float
  // above 1.
  EXPECT_EQ(loaded->records.at("a").vector[0], std::nextafter(1.0f, 2.0f));
}

// ---------------------------------------------------------------------------
// write_atomic

TEST(DiskTest, WriteAtomic) {
  HookGuard guard;
  TempDir tmp;
  const fs::path target = tmp.path() / "namespace.json";
  ASSERT_TRUE(write_atomic(target, "one").ok());
  EXPECT_EQ(ReadFile(target), "one");
  // The temp name replaces the target's extension with ".tmp".
  EXPECT_FALSE(fs::exists(tmp.path() / "namespace.tmp"));

  fileio::SetFaultHookForTesting([](FileOp op, const fs::path&) {
    // Only renames fail, so the temp file is written and the final rename is the step that breaks.
    return op == FileOp::kRename ? std::make_error_code(std::errc::io_error) : std::error_code();
  });
  Status r = write_atomic(target, "two");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "Failed to rename temp file to: " + target.string());
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->text(), std::make_error_code(std::errc::io_error).message());
  // A failed rename leaves the earlier contents in place.
  EXPECT_EQ(ReadFile(target), "one");

  fileio::SetFaultHookForTesting(nullptr);
  // The parent does not exist, so writing the temp file already fails. The message names the temp
  // path, not the target.
  r = write_atomic(tmp.path() / "missing" / "x.json", "three");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "Failed to write temp file: " + (tmp.path() / "missing" / "x.tmp").string());
}

TEST(DiskTest, DirectoryThatCannotBeCreated) {
  TempDir tmp;
  // A regular file where a parent directory must go makes `create_directories` fail.
  WriteFile(tmp.path() / "file", "x");
  const fs::path dir = tmp.path() / "file" / "store";
  Status r = Save(dir, State{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "Failed to create directory: " + dir.string());
  EXPECT_NE(r.error().cause(), nullptr);
}

// ---------------------------------------------------------------------------
// All-or-nothing saves

State SecondState() {
  State s = RichState();
  s.records.erase("a");
  s.id_to_idx.erase("a");
  s.Add(MakeRecord("new", {9, 8, 7, 6}));
  s.texts.clear();  // the text index file must disappear with this save
  s.config = Config{};
  return s;
}

// Saves `s` through a transaction that also carries a fake graph dump whose
// files hold `tag`, as the store does with the real dump.
Status SaveWithDump(const fs::path& dir, const State& s, std::string_view tag) {
  // The dump files are written straight to the transaction's staging path between `StageStore` and
  // `AdoptGraphDump`, and `Commit` comes last.
  TW_ASSIGN_OR_RETURN(SaveTransaction txn, SaveTransaction::Begin(dir));
  TW_TRY(txn.StageStore(s.Contents()));
  const std::string base = txn.GraphDumpStagingPath().string();
  WriteFile(base + kGraphDumpGraphSuffix, std::string(tag) + " graph");
  WriteFile(base + kGraphDumpDataSuffix, std::string(tag) + " data");
  TW_TRY(txn.AdoptGraphDump());
  return txn.Commit();
}

// The directory holds exactly `old_state` with "old" dump files, or exactly
// `new_state` with "new" ones. Returns 0 for old, 1 for new, -1 for neither.
int Which(const fs::path& dir, const State& old_state, const State& new_state) {
  auto loaded = read_store(dir);
  if (!loaded.ok()) {
    ADD_FAILURE() << "load failed: " << loaded.error().text();
    return -1;
  }
  const std::string graph = ReadFile(dir / (std::string(kGraphDumpBasename) + kGraphDumpGraphSuffix));
  const std::string data = ReadFile(dir / (std::string(kGraphDumpBasename) + kGraphDumpDataSuffix));
  if (Same(*loaded, old_state) && graph == "old graph" && data == "old data") return 0;
  if (Same(*loaded, new_state) && graph == "new graph" && data == "new data") return 1;
  // Both loads may match neither state, for example old records with new dump files.
  ADD_FAILURE() << "directory holds a mix of two saves";
  return -1;
}

// Counts the file operations of one save from `old_state` to `new_state`.
int CountOps(const State& old_state, const State& new_state) {
  HookGuard guard;
  TempDir tmp;
  // The old state is saved before the hook is set, so only the second save's operations are
  // counted.
  EXPECT_TRUE(SaveWithDump(tmp.path(), old_state, "old").ok());
  int ops = 0;
  fileio::SetFaultHookForTesting([&](FileOp, const fs::path&) {
    ++ops;
    return std::error_code();
  });
  EXPECT_TRUE(SaveWithDump(tmp.path(), new_state, "new").ok());
  return ops;
}

TEST(DiskCrashTest, KilledSaveLeavesOldOrNewState) {
  const State old_state = RichState();
  const State new_state = SecondState();
  const int ops = CountOps(old_state, new_state);
  // Guards against a hook that is never called, which would make the loops below test nothing.
  ASSERT_GT(ops, 10);
  int saw_old = 0, saw_new = 0;
  // `kill_at` runs one past `ops`; that last round never kills and checks a normal exit.
  for (int kill_at = 1; kill_at <= ops + 1; ++kill_at) {
    SCOPED_TRACE("killed at operation " + std::to_string(kill_at));
    TempDir tmp;
    ASSERT_TRUE(SaveWithDump(tmp.path(), old_state, "old").ok());
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // Child process: the hook set here affects only this process. `SIGKILL` stops it at the
    // `kill_at`-th file operation with no clean-up of any kind.
    if (pid == 0) {
      int n = 0;
      fileio::SetFaultHookForTesting([&](FileOp, const fs::path&) {
        if (++n == kill_at) ::raise(SIGKILL);
        return std::error_code();
      });
      (void)SaveWithDump(tmp.path(), new_state, "new");
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The child must die exactly when `kill_at` is within the counted operations.
    ASSERT_EQ(kill_at <= ops, WIFSIGNALED(status));
    ASSERT_TRUE(StoreExists(tmp.path()).value());
    const int which = Which(tmp.path(), old_state, new_state);
    // Both counters must end above zero. Early kills should leave the old state and late ones the
    // new, so seeing both shows the loop crossed the commit point.
    saw_old += which == 0;
    saw_new += which == 1;
    // The next save recovers and cleans up whatever was left.
    ASSERT_TRUE(SaveWithDump(tmp.path(), new_state, "new").ok());
    EXPECT_EQ(Which(tmp.path(), old_state, new_state), 1);
    EXPECT_TRUE(TempFiles(tmp.path()).empty());
  }
  EXPECT_GT(saw_old, 0);
  EXPECT_GT(saw_new, 0);
}

TEST(DiskCrashTest, FailedStepLeavesOldOrNewState) {
  HookGuard guard;
  const State old_state = RichState();
  const State new_state = SecondState();
  const int ops = CountOps(old_state, new_state);
  // Every counted operation is made to fail in turn with this error.
  for (std::errc err : {std::errc::no_space_on_device}) {
    for (int fail_at = 1; fail_at <= ops; ++fail_at) {
      SCOPED_TRACE("failed at operation " + std::to_string(fail_at));
      TempDir tmp;
      ASSERT_TRUE(SaveWithDump(tmp.path(), old_state, "old").ok());
      int n = 0;
      fileio::SetFaultHookForTesting([&](FileOp, const fs::path&) {
        return ++n == fail_at ? std::make_error_code(err) : std::error_code();
      });
      Status saved = SaveWithDump(tmp.path(), new_state, "new");
      // Reset before `Which` so reading the result is not itself failed.
      fileio::SetFaultHookForTesting(nullptr);
      const int which = Which(tmp.path(), old_state, new_state);
      // Only the clean-up of earlier saves' leftovers may fail unnoticed.
      if (saved.ok()) {
        EXPECT_EQ(which, 1);
      }
      // A save that failed before its commit point leaves no trace.
      if (which == 0) {
        EXPECT_TRUE(TempFiles(tmp.path()).empty());
      }
      ASSERT_TRUE(SaveWithDump(tmp.path(), new_state, "new").ok());
      EXPECT_EQ(Which(tmp.path(), old_state, new_state), 1);
    }
  }
}

// A committed save whose renames never ran is completed by the loader.
TEST(DiskCrashTest, LoaderCompletesCommittedSave) {
  HookGuard guard;
  TempDir tmp;
  const State old_state = RichState();
  const State new_state = SecondState();
  ASSERT_TRUE(SaveWithDump(tmp.path(), old_state, "old").ok());
  // Fail every rename after the marker's: the save is committed, not applied.
  fileio::SetFaultHookForTesting([](FileOp op, const fs::path& p) {
    // The marker's own rename, from "save.tmp", goes through, so the save is committed while every
    // other rename fails.
    if (op == FileOp::kRename && p.filename() != "save.tmp") {
      return std::make_error_code(std::errc::io_error);
    }
    return std::error_code();
  });
  Status saved = SaveWithDump(tmp.path(), new_state, "new");
  fileio::SetFaultHookForTesting(nullptr);
  ASSERT_FALSE(saved.ok());
  EXPECT_THAT(saved.error().text(), HasSubstr("Failed to rename temp file to: "));
  // The marker stays behind for the loader to find.
  ASSERT_TRUE(fs::exists(tmp.path() / kCommitMarkerFile));
  EXPECT_EQ(Which(tmp.path(), old_state, new_state), 1);
  // The load in `Which` finished the renames and removed the marker and staging files.
  EXPECT_TRUE(TempFiles(tmp.path()).empty());
}

TEST(DiskCrashTest, FirstSaveCommittedBeforeManifestExists) {
  HookGuard guard;
  TempDir tmp;
  const State s = RichState();
  fileio::SetFaultHookForTesting([](FileOp op, const fs::path& p) {
    // Only the manifest's rename fails, on a first save into an empty directory.
    if (op == FileOp::kRename && p.filename() == "manifest.tmp") {
      return std::make_error_code(std::errc::io_error);
    }
    return std::error_code();
  });
  EXPECT_FALSE(Save(tmp.path(), s).ok());
  fileio::SetFaultHookForTesting(nullptr);
  EXPECT_FALSE(fs::exists(tmp.path() / kManifestFile));
  // With a commit marker present, the store counts as existing even without a manifest.
  EXPECT_TRUE(StoreExists(tmp.path()).value());
  auto loaded = read_store(tmp.path());
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  EXPECT_TRUE(Same(*loaded, s));
}

TEST(DiskCrashTest, DamagedCommitMarker) {
  TempDir tmp;
  const State s = RichState();
  ASSERT_TRUE(Save(tmp.path(), s).ok());
  // The marker names a rename whose target leads outside the store directory. The loader must
  // refuse to complete it and report an error rather than load.
  WriteFile(tmp.path() / kCommitMarkerFile, "tarnwell save 1\nrename\tvectors.tmp\t../x\n");
  auto loaded = read_store(tmp.path());
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().text(),
            "Failed to complete interrupted save in " + tmp.path().string());
  // A new save replaces the whole state and clears the marker.
  ASSERT_TRUE(Save(tmp.path(), s).ok());
  loaded = read_store(tmp.path());
  ASSERT_TRUE(loaded.ok());
  EXPECT_TRUE(Same(*loaded, s));
}

}  // namespace
}  // namespace tarnwell
