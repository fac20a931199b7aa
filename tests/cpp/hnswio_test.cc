/*
 * Round-trip and format tests for HNSW graph dumps. Graphs built through the graph API are written
 * with file_dump into a per-test temporary directory as a ".hnsw.graph" file and a ".hnsw.data"
 * file. They are then read back with HnswIo and compared point by point, link by link and by
 * search results. Byte helpers read and patch little-endian fields at offsets computed for an
 * f32/DistL2 dump, so tests can check the exact layout, forge older format versions and damage
 * single fields. A table of damaged and truncated files checks that each one is refused with its
 * own error message instead of loading.
 */
#include "graph/hnswio.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "graph/api.h"

namespace tarnwell {
namespace {

using Bytes = std::vector<unsigned char>;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty vector, because
// the stream iterator then starts at end.
Bytes ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Truncates before writing so that a shorter damaged copy fully replaces an earlier, longer one
// under the same name.
void WriteAll(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Decodes width bytes at off as little-endian by shifting in from the highest byte down, so bytes
// {0x34, 0x12} with width 2 give 0x1234. b.at throws on a field past the end, so a layout walk
// that overruns fails loudly rather than reading past the buffer.
std::uint64_t LeAt(const Bytes& b, std::size_t off, int width) {
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = v << 8 | b.at(off + i);
  return v;
}
// Inverse of LeAt: stores the low width bytes of v, lowest first, so PutLe(b, off, 0x1234, 2)
// writes 0x34 then 0x12; bits above width bytes are dropped.
void PutLe(Bytes& b, std::size_t off, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b.at(off + i) = static_cast<unsigned char>(v >> (8 * i));
}

// Distance name that the dump records for DistL2; its length enters every graph-file offset below.
constexpr std::string_view kL2Name = "gaugery::dist::distances::DistL2";
// Offsets in the graph file of an f32/DistL2 dump.
constexpr std::size_t kHeadLen = 4 + 1 + 1 + 8 + 1 + 8 + 8 + 8 + 8 + kL2Name.size() + 8 + 3;
// Header fields in order are a 4-byte magic, a dump mode byte, a max connections byte, an 8-byte
// level scale and a layer count byte. Then come 8-byte ef, point count, dimension and
// distance-name length, the name itself, an 8-byte element-name length and the 3 bytes "f32". The
// byte right after the header holds the graph's own layer count.
constexpr std::size_t kLayerCountOff = kHeadLen;
// Each layer starts with a 4-byte magic and an 8-byte point count, so layer 0's count sits 4 bytes
// after its magic.
constexpr std::size_t kLayer0MagicOff = kHeadLen + 1;
constexpr std::size_t kLayer0CountOff = kHeadLen + 5;
// The first point follows the layer count byte (1), the layer magic (4) and the point count (8):
// 13 bytes past the header.
constexpr std::size_t kPoint0Off = kHeadLen + 13;
// A point record is magic (4), origin id (8), layer (1) and rank (4), 17 bytes in all, followed by
// its layer-0 link count.
constexpr std::size_t kPoint0List0CountOff = kPoint0Off + 17;
// The first link entry follows the 8-byte count; within an entry the origin is at +0, the layer at
// +8, the rank at +9 and the distance at +13.
constexpr std::size_t kPoint0Link0Off = kPoint0List0CountOff + 8;
// Offsets in the data file.
constexpr std::size_t kDataDimOff = 4;
// The data file opens with a 4-byte magic and the 8-byte dimension, so the first record begins at
// 12.
constexpr std::size_t kRecord0Off = 12;

class HnswIoTest : public ::testing::Test {
 protected:
  // Each test gets its own directory named after its suite and test. It is wiped first so that
  // files left by an earlier run cannot satisfy a load.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::path(::testing::TempDir()) /
           (std::string("hnswio_") + info->test_suite_name() + "_" + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Paths follow the naming file_dump uses for a base name, so a test can read, damage or remove
  // the files directly.
  fs::path graph_file(std::string_view base = "g") const {
    return dir_ / (std::string(base) + ".hnsw.graph");
  }
  fs::path data_file(std::string_view base = "g") const {
    return dir_ / (std::string(base) + ".hnsw.data");
  }

  fs::path dir_;
};

// Three 2-d points, all on layer 0, M = 16.
std::unique_ptr<Hnsw<float, DistL2>> ThreePoints() {
  auto g = std::move(*Hnsw<float, DistL2>::Create(16, 100, 16, 200, DistL2{}, 1));
  const float v[3][2] = {{0, 0}, {1, 0}, {0, 2}};
  // Each point is forced onto level 0 with origin ids 10, 11 and 12, which the byte-level tests
  // expect in rank order.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(g->InsertAtLevel(v[i], 10 + i, 0).ok());
  return g;
}

// Deterministic test vectors drawn from the caller's generator: floats are uniform in [-1, 1), and
// every integer element type is drawn from 0 to 7.
template <class T>
std::vector<T> RandomVector(std::mt19937& rng, std::size_t dim) {
  std::vector<T> v(dim);
  if constexpr (std::is_same_v<T, float>) {
    std::uniform_real_distribution<float> u(-1, 1);
    for (T& x : v) x = u(rng);
  } else {
    std::uniform_int_distribution<int> u(0, 7);
    for (T& x : v) x = static_cast<T>(u(rng));
  }
  return v;
}

// Compares two graphs layer by layer and rank by rank, addressing each point as PointId{layer,
// rank}. Vectors are skipped for NoData, and every neighbour list on every layer must match
// exactly; a failure message names the point and the list.
template <class T, class D>
void ExpectSameGraph(const Hnsw<T, D>& a, const Hnsw<T, D>& b) {
  ASSERT_EQ(a.nb_point(), b.nb_point());
  ASSERT_TRUE(a.entry_point() && b.entry_point());
  EXPECT_EQ(a.entry_point()->p_id, b.entry_point()->p_id);
  EXPECT_EQ(a.entry_point()->origin_id, b.entry_point()->origin_id);
  EXPECT_EQ(a.max_nb_connection(), b.max_nb_connection());
  EXPECT_EQ(a.ef_construction(), b.ef_construction());
  for (std::uint8_t l = 0; l < kNbMaxLayer; ++l) {
    ASSERT_EQ(a.layer_len(l), b.layer_len(l));
    for (std::size_t r = 0; r < a.layer_len(l); ++r) {
      const PointId id{l, static_cast<std::int32_t>(r)};
      auto pa = a.point(id);
      auto pb = b.point(id);
      ASSERT_TRUE(pa && pb);
      EXPECT_EQ(pa->origin_id, pb->origin_id);
      if constexpr (!std::is_same_v<T, NoData>) {
        EXPECT_TRUE(std::equal(pa->data.begin(), pa->data.end(), pb->data.begin(), pb->data.end()));
      }
      for (std::uint8_t nl = 0; nl < kNbMaxLayer; ++nl) {
        EXPECT_EQ(a.neighbours(id, nl), b.neighbours(id, nl)) << int(l) << ":" << r << " @" << int(nl);
      }
    }
  }
}

// Builds a 300-point graph of 6-d vectors with origin ids 1000 and up from a fixed seed, dumps it
// under base "rt" and reloads it. Searches on both graphs must then give identical ids, distances
// and point ids for 20 fresh queries, not merely similar ones.
template <class T, class D>
void RoundTrip(const fs::path& dir) {
  SCOPED_TRACE(std::string(kElementName<T>) + " " + std::string(D::kTypeName));
  std::mt19937 rng(42);
  auto g = std::move(*Hnsw<T, D>::Create(8, 300, 16, 40, D{}, 3));
  std::vector<std::vector<T>> data;
  for (std::uint64_t i = 0; i < 300; ++i) data.push_back(RandomVector<T>(rng, 6));
  for (std::uint64_t i = 0; i < data.size(); ++i) ASSERT_TRUE(g->insert(data[i], 1000 + i).ok());
  auto dumped = file_dump(*g, dir, "rt");
  ASSERT_TRUE(dumped.ok()) << dumped.error().message;
  EXPECT_EQ(*dumped, "rt");

  HnswIo io(dir, "rt");
  auto back = io.load_hnsw<T, D>();
  ASSERT_TRUE(back.ok()) << back.error().message;
  ExpectSameGraph(*g, **back);
  const double s = 1.0 / std::log(8.0);
  // With 8 as the first Create argument, the reloaded level scale must equal (1/ln 8)^2 exactly.
  EXPECT_EQ((*back)->level_scale(), s * s);
  for (int q = 0; q < 20; ++q) {
    const std::vector<T> query = RandomVector<T>(rng, 6);
    auto h1 = *g->search(query, 10, 30);
    auto h2 = *(*back)->search(query, 10, 30);
    ASSERT_EQ(h1.size(), h2.size());
    for (std::size_t i = 0; i < h1.size(); ++i) {
      EXPECT_EQ(h1[i].origin_id, h2[i].origin_id);
      EXPECT_EQ(h1[i].distance, h2[i].distance);
      EXPECT_EQ(h1[i].p_id, h2[i].p_id);
    }
  }
  // The structure-only reload walks the same graph without vectors.
  auto bare = io.load_hnsw<NoData, NoDist>();
  ASSERT_TRUE(bare.ok()) << bare.error().message;
  EXPECT_EQ((*bare)->nb_point(), g->nb_point());
  EXPECT_EQ((*bare)->entry_point()->p_id, g->entry_point()->p_id);
  // The NoData reload carries no vectors, so even the entry point's data is empty.
  EXPECT_TRUE((*bare)->entry_point()->data.empty());
  for (std::uint8_t nl = 0; nl < kNbMaxLayer; ++nl) {
    EXPECT_EQ((*bare)->neighbours({0, 5}, nl), g->neighbours({0, 5}, nl));
  }
  // A reloaded graph can grow and be dumped again.
  ASSERT_TRUE((*back)->insert(data[0], 5000).ok());
  ASSERT_TRUE(file_dump(**back, dir, "rt2").ok());
  auto again = HnswIo(dir, "rt2").load_hnsw<T, D>();
  ASSERT_TRUE(again.ok()) << again.error().message;
  ExpectSameGraph(**back, **again);
}

// Runs each distance with the element type it is paired with; every run writes base names "rt" and
// "rt2" into the same directory.
TEST_F(HnswIoTest, DumpAndReloadKeepPointsLinksEntryPointAndSearchResults) {
  RoundTrip<float, DistL2>(dir_);
  RoundTrip<float, DistCosine>(dir_);
  RoundTrip<float, DistL1>(dir_);
  RoundTrip<std::int32_t, DistL1>(dir_);
  RoundTrip<std::uint32_t, DistJaccard>(dir_);
  RoundTrip<std::uint16_t, DistLevenshtein>(dir_);
  RoundTrip<std::uint8_t, DistHamming>(dir_);
}

TEST_F(HnswIoTest, DescriptionStartsWithMagicModeMScaleAndLayers) {
  auto g = ThreePoints();
  ASSERT_TRUE(file_dump(*g, dir_, "g").ok());
  const Bytes b = ReadAll(graph_file());
  // The first six bytes are fixed for this graph: a 4-byte magic, dump mode 1 and max connections
  // 16 (0x10). The level scale follows as its 8 IEEE-754 bytes, low byte first, and then the layer
  // count byte 16.
  Bytes head = {0x79, 0x67, 0x2A, 0x00, 0x01, 0x10};
  const auto scale = std::bit_cast<std::uint64_t>(0.36067376022224085);
  for (int i = 0; i < 8; ++i) head.push_back(static_cast<unsigned char>(scale >> (8 * i)));
  head.push_back(0x10);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 15), head);
  // Offsets 15, 23, 31 and 39 are consecutive 8-byte fields after the 15 fixed bytes; the distance
  // name starts at 47.
  EXPECT_EQ(LeAt(b, 15, 8), 200u);  // ef
  EXPECT_EQ(LeAt(b, 23, 8), 3u);    // nb_point
  EXPECT_EQ(LeAt(b, 31, 8), 2u);    // dimension
  EXPECT_EQ(LeAt(b, 39, 8), kL2Name.size());
  EXPECT_EQ(std::string(b.begin() + 47, b.begin() + 47 + kL2Name.size()), kL2Name);
  EXPECT_EQ(LeAt(b, 47 + kL2Name.size(), 8), 3u);
  // The element name is the last 3 bytes of the header, after its 8-byte length at 47 plus the
  // distance-name length.
  EXPECT_EQ(std::string(b.begin() + 55 + kL2Name.size(), b.begin() + kHeadLen), "f32");

  HnswIo io(dir_, "g");
  auto d = io.load_description();
  ASSERT_TRUE(d.ok());
  // load_description reports format version 4 for a file_dump output.
  EXPECT_EQ(d->format_version, 4u);
  EXPECT_EQ(d->dumpmode, 1);
  EXPECT_EQ(d->max_nb_connection, 16);
  EXPECT_EQ(d->level_scale, 0.36067376022224085);
  EXPECT_EQ(d->nb_layer, 16);
  EXPECT_EQ(d->ef, 200u);
  EXPECT_EQ(d->nb_point, 3u);
  EXPECT_EQ(d->dimension, 2u);
  EXPECT_EQ(d->distname, kL2Name);
  EXPECT_EQ(d->t_name, "f32");
}

// Walks a whole graph file the way the format lays it out.
TEST_F(HnswIoTest, ThreePointsOnLayerZeroFillOnlyTheFirstListAndLeaveUpperLayersEmpty) {
  auto g = ThreePoints();
  ASSERT_TRUE(file_dump(*g, dir_, "g").ok());
  const Bytes b = ReadAll(graph_file());
  std::size_t off = kLayerCountOff;
  EXPECT_EQ(b.at(off++), 16);
  // Only layer 0 holds points, 3 of them; each of the 16 layers still writes its magic and count.
  // Each point carries 16 link lists, and here only its layer-0 list is filled, with the other two
  // points.
  for (int l = 0; l < 16; ++l) {
    EXPECT_EQ(LeAt(b, off, 4), kMagicLayer);
    const std::uint64_t n = LeAt(b, off + 4, 8);
    off += 12;
    EXPECT_EQ(n, l == 0 ? 3u : 0u);
    for (std::uint64_t r = 0; r < n; ++r) {
      EXPECT_EQ(LeAt(b, off, 4), MAGICPOINT);
      // Points are stored in rank order, so rank r carries origin 10 + r, layer 0 and rank r.
      EXPECT_EQ(LeAt(b, off + 4, 8), 10 + r);
      EXPECT_EQ(b.at(off + 12), 0);
      EXPECT_EQ(LeAt(b, off + 13, 4), r);
      off += 17;
      for (int nl = 0; nl < 16; ++nl) {
        const std::uint64_t c = LeAt(b, off, 8);
        off += 8;
        if (nl == 0) {
          EXPECT_EQ(c, 2u);
        } else {
          EXPECT_EQ(c, 0u);
        }
        for (std::uint64_t k = 0; k < c; ++k) {
          const std::uint64_t origin = LeAt(b, off, 8);
          // A link stores its target's origin, a layer byte at +8 and a rank at +9. Since the
          // points were inserted in rank order, the origin must be 10 + rank and never the point
          // itself.
          const std::uint64_t rank = LeAt(b, off + 9, 4);
          EXPECT_EQ(origin, 10 + rank);
          EXPECT_NE(origin, 10 + r);
          // The distance is a 4-byte float at +13; the three points are distinct, so every
          // distance must be positive.
          const float dist = std::bit_cast<float>(static_cast<std::uint32_t>(LeAt(b, off + 13, 4)));
          EXPECT_GT(dist, 0.0f);
          off += hnswio::kLinkEntryBytes;
        }
      }
    }
  }
  // Entry point: the first point.
  EXPECT_EQ(LeAt(b, off, 8), 10u);
  // The graph file ends with the entry point as origin, layer and rank, 13 bytes. Here it is the
  // first inserted point, origin 10 at 0:0.
  EXPECT_EQ(b.at(off + 8), 0);
  EXPECT_EQ(LeAt(b, off + 9, 4), 0u);
  EXPECT_EQ(off + 13, b.size());

  const Bytes d = ReadAll(data_file());
  // A 12-byte data head plus 3 records of magic (4), origin (8), byte length (8) and two f32
  // values (8), 28 bytes each.
  ASSERT_EQ(d.size(), 12u + 3 * (4 + 8 + 8 + 8));
  EXPECT_EQ(LeAt(d, 0, 4), MAGICDATAP);
  EXPECT_EQ(LeAt(d, 4, 8), 2u);
  for (std::size_t r = 0; r < 3; ++r) {
    const std::size_t at = 12 + r * 28;
    EXPECT_EQ(LeAt(d, at, 4), MAGICDATAP);
    EXPECT_EQ(LeAt(d, at + 4, 8), 10 + r);
    EXPECT_EQ(LeAt(d, at + 12, 8), 8u);
  }
  // Record 2 starts at 12 + 2*28 = 68, and its vector starts 20 bytes in, so +24 is the second
  // coordinate of {0, 2}, which must be 2.0.
  EXPECT_EQ(std::bit_cast<float>(static_cast<std::uint32_t>(LeAt(d, 12 + 2 * 28 + 24, 4))), 2.0f);
}

TEST_F(HnswIoTest, EmptyGraphWritesSixteenEmptyLayersThenFails) {
  // No point is inserted, so there is no entry point. The dump fails only after writing the
  // header, the layer count byte and 16 empty layers of magic plus count (12 bytes each), and the
  // data file keeps just its 12-byte head.
  auto g = std::move(*Hnsw<float, DistL2>::Create(16, 10, 16, 200, DistL2{}));
  auto r = file_dump(*g, dir_, "g");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "entry point not initialized");
  EXPECT_EQ(ReadAll(graph_file()).size(), kHeadLen + 1 + 16 * 12);
  EXPECT_EQ(ReadAll(data_file()).size(), 12u);
}

TEST_F(HnswIoTest, DumpIntoAMissingDirectoryFailsAndPrintsTheGraphPath) {
  auto g = ThreePoints();
  ::testing::internal::CaptureStdout();
  // The missing subdirectory makes the graph file unopenable; the message names the full graph
  // path and is both printed to standard output and returned.
  auto r = file_dump(*g, dir_ / "absent", "g");
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r.ok());
  const std::string text =
      "HnswIo::reload_hnsw : could not open file " + (dir_ / "absent" / "g.hnsw.graph").string();
  EXPECT_EQ(r.error().message, text);
  EXPECT_EQ(out, text + "\n");
}

TEST_F(HnswIoTest, GraphsOfMaximumConnectionsSurviveTheEightBitField) {
  // A maximum connection count of 256 is one more than a byte holds, yet the reload must report
  // 256 and an identical graph.
  auto g = std::move(*Hnsw<float, DistL2>::Create(256, 100, 16, 20, DistL2{}, 5));
  std::mt19937 rng(1);
  for (std::uint64_t i = 0; i < 40; ++i) ASSERT_TRUE(g->insert(RandomVector<float>(rng, 3), i).ok());
  ASSERT_TRUE(file_dump(*g, dir_, "g").ok());
  auto back = HnswIo(dir_, "g").load_hnsw<float, DistL2>();
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ((*back)->max_nb_connection(), 256u);
  ExpectSameGraph(*g, **back);
}

TEST_F(HnswIoTest, MismatchedDistanceAndElementTypeAreRefusedByName) {
  auto g = std::move(*Hnsw<float, DistCosine>::Create(16, 10, 16, 200, DistCosine{}));
  ASSERT_TRUE(g->insert(std::vector<float>{1, 0}, 1).ok());
  ASSERT_TRUE(file_dump(*g, dir_, "g").ok());
  HnswIo io(dir_, "g");
  // The distance check compares the full names recorded in the dump, so cosine data asked for as
  // L2 is refused.
  auto l2 = io.load_hnsw<float, DistL2>();
  ASSERT_FALSE(l2.ok());
  EXPECT_EQ(l2.error().message,
            "error in distances : dumped distance is : gaugery::dist::distances::DistCosine "
            "asked distance in loading is : gaugery::dist::distances::DistL2");

  auto l2f = ThreePoints();
  ASSERT_TRUE(file_dump(*l2f, dir_, "h").ok());
  // The element-type check compares short type names, here f32 against u8.
  auto u8 = HnswIo(dir_, "h").load_hnsw<std::uint8_t, DistL2>();
  ASSERT_FALSE(u8.ok());
  EXPECT_EQ(u8.error().message,
            "could not reload HNSW structure: typename loaded in  description f32 do not "
            "correspond to instanciation type u8");
}

TEST_F(HnswIoTest, MissingFilesAreNamedOnStandardOutputAndInTheError) {
  auto g = ThreePoints();
  ASSERT_TRUE(file_dump(*g, dir_, "g").ok());
  // Only the data file is removed while the graph file stays in place, so the error comes from
  // opening the data file.
  fs::remove(data_file());
  ::testing::internal::CaptureStdout();
  auto no_data = HnswIo(dir_, "g").load_hnsw<float, DistL2>();
  auto no_graph = HnswIo(dir_, "absent").load_hnsw<float, DistL2>();
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string t1 = "HnswIo::init : could not open file " + data_file().string();
  const std::string t2 =
      "HnswIo::reload_hnsw : could not open file " + graph_file("absent").string();
  ASSERT_FALSE(no_data.ok());
  ASSERT_FALSE(no_graph.ok());
  EXPECT_EQ(no_data.error().message, t1);
  EXPECT_EQ(no_graph.error().message, t2);
  // Both messages appear on standard output in call order.
  EXPECT_EQ(out, t1 + "\n" + t2 + "\n");
}

TEST_F(HnswIoTest, FormatVersionsTwoAndThreeAreReadWithoutTheLevelScale) {
  auto g = ThreePoints();
  ASSERT_TRUE(file_dump(*g, dir_, "g").ok());
  const Bytes v4 = ReadAll(graph_file());
  // Older versions are forged from a fresh dump by writing the older description magic and cutting
  // out the 8-byte level scale at offsets 6 to 13; the data file is copied unchanged.
  for (auto [magic, version] : {std::pair{kMagicDescriptionV3, 3u}, {kMagicDescriptionV2, 2u}}) {
    Bytes old = v4;
    PutLe(old, 0, magic, 4);
    old.erase(old.begin() + 6, old.begin() + 14);  // the level scale
    WriteAll(graph_file("old"), old);
    fs::copy_file(data_file(), data_file("old"), fs::copy_options::overwrite_existing);
    HnswIo io(dir_, "old");
    auto d = io.load_description();
    ASSERT_TRUE(d.ok()) << d.error().message;
    EXPECT_EQ(d->format_version, version);
    EXPECT_FALSE(d->level_scale.has_value());
    EXPECT_EQ(d->ef, 200u);
    EXPECT_EQ(d->t_name, "f32");
    auto back = io.load_hnsw<float, DistL2>();
    ASSERT_TRUE(back.ok()) << back.error().message;
    ExpectSameGraph(*g, **back);
    // Without a stored scale, the loaded graph here, with max connections 16, uses 1/ln 16.
    EXPECT_EQ((*back)->level_scale(), 1.0 / std::log(16.0));
  }
}

// A table of damaged dumps: every one must fail with an error value (under
// AddressSanitizer: without reading out of bounds or allocating wildly).
TEST_F(HnswIoTest, DamagedFilesFailWithTheirError) {
  auto g = ThreePoints();
  ASSERT_TRUE(file_dump(*g, dir_, "g").ok());
  const Bytes graph = ReadAll(graph_file());
  const Bytes data = ReadAll(data_file());
  // Checks that the computed offsets really land on the layer and point magics before any case
  // relies on them.
  ASSERT_EQ(LeAt(graph, kLayer0MagicOff, 4), kMagicLayer);
  ASSERT_EQ(LeAt(graph, kPoint0Off, 4), MAGICPOINT);

  struct Case {
    std::string name;
    std::function<void(Bytes& g, Bytes& d)> damage;
    std::string error;  // a prefix of the expected message
  };
  const std::string s = "could not reload HNSW structure: ";
  // Each case edits copies of both files. "description layer count" changes byte 14, the header's
  // layer count, together with the graph's own count so the two agree at 17. Flipping bit 0x40 of
  // a link origin's low byte turns origin 11 into 75, and setting bit 7 of byte +16 sets the link
  // distance's sign bit. The forged counts of 2^60 and 2^61 must be rejected against the file
  // size.
  const std::vector<Case> cases = {
      {"description magic", [](Bytes& g, Bytes&) { g[0] ^= 1; }, "bad magic at descr beginning"},
      {"layer magic", [](Bytes& g, Bytes&) { g[kLayer0MagicOff] ^= 1; },
       s + "bad magic at layer beginning"},
      {"point magic", [](Bytes& g, Bytes&) { g[kPoint0Off] ^= 1; },
       s + "bad magic at point beginning"},
      {"data head magic", [](Bytes&, Bytes& d) { d[0] ^= 1; },
       "magic not equal to MAGICDATAP in load_point"},
      {"data record magic", [](Bytes&, Bytes& d) { d[kRecord0Off] ^= 1; },
       s + "magic not equal to MAGICDATAP in load_point, point_id : 10 "},
      {"data record origin", [](Bytes&, Bytes& d) { d[kRecord0Off + 4] ^= 1; },
       s + "origin_id incoherent between graph and data"},
      {"data dimension", [](Bytes&, Bytes& d) { PutLe(d, kDataDimOff, 3, 8); },
       "data dimension incoherent 3 2"},
      {"distance name", [](Bytes& g, Bytes&) { g[47 + kL2Name.size() - 1] = '1'; },
       "error in distances : dumped distance is : gaugery::dist::distances::DistL1"},
      {"element name", [](Bytes& g, Bytes&) { g[kHeadLen - 1] = '4'; },
       s + "typename loaded in  description f34"},
      {"distance name length", [](Bytes& g, Bytes&) { PutLe(g, 39, 257, 8); },
       "bad length for distance name"},
      {"huge distance name length", [](Bytes& g, Bytes&) { PutLe(g, 39, ~0ull, 8); },
       "bad length for distance name"},
      {"T name length", [](Bytes& g, Bytes&) { PutLe(g, 47 + kL2Name.size(), 1ull << 40, 8); },
       "bad lenght for T name"},
      {"invalid UTF-8 name", [](Bytes& g, Bytes&) { g[47] = 0xC0; },
       "distance name is not valid UTF-8"},
      {"layer count", [](Bytes& g, Bytes&) { g[kLayerCountOff] = 15; },
       s + "inconsistent number of layErrers"},
      {"description layer count", [](Bytes& g, Bytes&) { g[14] = 17; g[kLayerCountOff] = 17; },
       s + "number of layers 17 out of range"},
      {"forged point count", [](Bytes& g, Bytes&) { PutLe(g, kLayer0CountOff, 1ull << 60, 8); },
       s + "layer 0 point count 1152921504606846976 exceeds the graph file"},
      {"forged link count", [](Bytes& g, Bytes&) { PutLe(g, kPoint0List0CountOff, 1ull << 61, 8); },
       s + "link count 2305843009213693952 exceeds the graph file"},
      {"forged data length", [](Bytes&, Bytes& d) { PutLe(d, kRecord0Off + 12, 1ull << 62, 8); },
       s + "unexpected end of file"},
      {"odd data length", [](Bytes&, Bytes& d) { PutLe(d, kRecord0Off + 12, 7, 8); },
       s + "data byte length 7 is not a multiple of 4"},
      {"point rank", [](Bytes& g, Bytes&) { g[kPoint0Off + 13] = 5; },
       s + "point id 0:5 does not match its place 0:0"},
      {"link to a missing rank", [](Bytes& g, Bytes&) { PutLe(g, kPoint0Link0Off + 9, 99, 4); },
       s + "link to a point not in the dump: 0:99"},
      {"link to a missing layer", [](Bytes& g, Bytes&) { g[kPoint0Link0Off + 8] = 3; },
       s + "link to a point not in the dump: 3:"},
      {"link to a negative rank", [](Bytes& g, Bytes&) { PutLe(g, kPoint0Link0Off + 9, 0xFFFFFFFF, 4); },
       s + "link to a point not in the dump: 0:-1"},
      {"link origin", [](Bytes& g, Bytes&) { g[kPoint0Link0Off] ^= 0x40; },
       s + "link to a point not in the dump"},
      {"negative link distance", [](Bytes& g, Bytes&) { g[kPoint0Link0Off + 16] |= 0x80; },
       s + "invalid link distance"},
      {"entry point rank", [](Bytes& g, Bytes&) { PutLe(g, g.size() - 4, 7, 4); },
       s + "entry point 0:7 origin_id 10 is not in the dump"},
  };
  // Each case writes both damaged files under base "bad" and discards the captured output, since
  // some errors are also printed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes gb = graph, db = data;
    c.damage(gb, db);
    WriteAll(graph_file("bad"), gb);
    WriteAll(data_file("bad"), db);
    ::testing::internal::CaptureStdout();
    auto r = HnswIo(dir_, "bad").load_hnsw<float, DistL2>();
    ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message, StartsWith(c.error));
  }

  // Every truncation point of either file.
  for (std::size_t n = 0; n < graph.size(); ++n) {
    // Every prefix strictly shorter than the graph file must fail, either on a short read or on a
    // count checked against the remaining size; the NoData load must refuse it too.
    WriteAll(graph_file("cut"), Bytes(graph.begin(), graph.begin() + n));
    WriteAll(data_file("cut"), data);
    auto r = HnswIo(dir_, "cut").load_hnsw<float, DistL2>();
    ASSERT_FALSE(r.ok()) << "graph cut at " << n;
    EXPECT_THAT(r.error().message, ::testing::AnyOf(HasSubstr("unexpected end of file"),
                                                    HasSubstr("exceeds the graph file")))
        << "graph cut at " << n;
    auto bare = HnswIo(dir_, "cut").load_hnsw<NoData, NoDist>();
    ASSERT_FALSE(bare.ok()) << "graph cut at " << n;
  }
  // Cutting the data file at any length leaves the graph file whole, so only a short read can be
  // reported.
  for (std::size_t n = 0; n < data.size(); ++n) {
    WriteAll(graph_file("cut"), graph);
    WriteAll(data_file("cut"), Bytes(data.begin(), data.begin() + n));
    auto r = HnswIo(dir_, "cut").load_hnsw<float, DistL2>();
    ASSERT_FALSE(r.ok()) << "data cut at " << n;
    EXPECT_THAT(r.error().message, HasSubstr("unexpected end of file")) << "data cut at " << n;
  }
}

TEST_F(HnswIoTest, NameLengthsOverTheLimitArePrinted) {
  auto g = ThreePoints();
  ASSERT_TRUE(file_dump(*g, dir_, "g").ok());
  Bytes b = ReadAll(graph_file());
  // Writes 300 into the distance-name length at offset 39; the loader prints the limit and then
  // refuses the description.
  PutLe(b, 39, 300, 8);
  WriteAll(graph_file(), b);
  ::testing::internal::CaptureStdout();
  auto d = HnswIo(dir_, "g").load_description();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            " length of distance name should not exceed 256\n");
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message, "bad length for distance name");
}

}  // namespace
}  // namespace tarnwell
