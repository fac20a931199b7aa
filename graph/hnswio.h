// Graph dump files and their reload.
//
// A dump is two files in one directory under one basename B:
//   B.hnsw.graph  the description (parameters, names), every point's links by
//                 layer, and the entry point;
//   B.hnsw.data   every point's vector, in the order of the point records.
// All fields are little-endian with no padding. `DumpHnsw` writes the pair
// (format version 4, dumpmode 1); `HnswIo` reads it back (versions 2, 3 and 4)
// and rebuilds the graph with `load_hnsw`.
//
// Dumps are untrusted input: every count and length read from a file is
// checked against the bytes that remain in it before anything is allocated,
// every link must name a point of the dump, and every failure is an error
// value. No content of a dump stops the process.

#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "graph/dist/distances.h"
#include "graph/error.h"
#include "graph/hnsw.h"
#include "graph/log.h"

namespace tarnwell {

inline constexpr std::string_view kHnswIoLogTarget = "layergraph::hnswio";

// Magic numbers of the dump files.
inline constexpr std::uint32_t kMagicDescriptionV4 = 0x002A6779;
inline constexpr std::uint32_t kMagicDescriptionV3 = 0x002A6771;
inline constexpr std::uint32_t kMagicDescriptionV2 = 0x002A677F;
inline constexpr std::uint32_t kMagicLayer = 0x000A676F;
inline constexpr std::uint32_t MAGICPOINT = 0x000A678F;
inline constexpr std::uint32_t MAGICDATAP = 0xA67F0000;

// Longest distance or element type name a description may hold.
inline constexpr std::uint64_t kMaxTypeNameLength = 256;

// The head of a graph file.
struct Description {
  std::uint32_t format_version = 4;  // taken from the magic
  std::uint8_t dumpmode = 1;
  std::uint8_t max_nb_connection = 0;  // M truncated to 8 bits
  std::optional<double> level_scale;   // format version 4 only
  std::uint8_t nb_layer = kNbMaxLayer;
  std::uint64_t ef = 0;
  std::uint64_t nb_point = 0;
  std::uint64_t dimension = 0;  // length of the entry point's vector
  std::string distname;
  std::string t_name;
};

namespace hnswio {

// A write-behind file of little-endian fields. Fields are gathered in a
// large buffer of the writer's own and handed to the kernel in big writes:
// a dump is millions of small fields, and a call per field would cost more
// than the dump itself. Write errors are sticky and reported by Finish.
class Writer {
 public:
  // Creates or truncates `path`; null and the open error's text on failure.
  static GraphResult<std::unique_ptr<Writer>> Create(const std::filesystem::path& path,
                                                      std::string_view failure_text);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void U8(std::uint8_t v) { Bytes(&v, 1); }
  void U32(std::uint32_t v) { Scalar(v); }
  void I32(std::int32_t v) { U32(static_cast<std::uint32_t>(v)); }
  void U64(std::uint64_t v) { Scalar(v); }
  void F32(float v) { U32(std::bit_cast<std::uint32_t>(v)); }
  void F64(double v) { U64(std::bit_cast<std::uint64_t>(v)); }
  void Bytes(const void* data, std::size_t n) {
    if (n <= kBufferSize - used_) {
      std::memcpy(buffer_.get() + used_, data, n);
      used_ += n;
    } else {
      BytesSlow(data, n);
    }
  }
  // Elements of T, each in little-endian order.
  template <class T>
  void Elements(std::span<const T> v) {
    if constexpr (std::is_same_v<T, NoData>) {
      return;
    } else if constexpr (sizeof(T) == 1 || std::endian::native == std::endian::little) {
      // In memory the elements already are what the file holds.
      Bytes(v.data(), v.size_bytes());
    } else {
      for (const T& x : v) {
        if constexpr (std::is_same_v<T, float>) {
          F32(x);
        } else if constexpr (sizeof(T) == 2) {
          Scalar(static_cast<std::uint16_t>(x));
        } else {
          U32(static_cast<std::uint32_t>(x));
        }
      }
    }
  }
  // Flushes and closes; the first write, flush or close error.
  GraphResult<void> Finish();

 private:
  static constexpr std::size_t kBufferSize = std::size_t{1} << 20;

  Writer(int fd, std::string path);
  template <class U>
  void Scalar(U v) {
    unsigned char b[sizeof(U)];
    for (std::size_t i = 0; i < sizeof(U); ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
    Bytes(b, sizeof(U));
  }
  void BytesSlow(const void* data, std::size_t n);
  // Hands the buffered bytes to the kernel.
  void Flush();
  void WriteOut(const char* data, std::size_t n);

  int fd_;
  std::string path_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
  bool failed_ = false;
  int error_ = 0;
};

// A buffered reader of little-endian fields that knows how many bytes remain,
// so that counts and lengths taken from the file can be checked before use.
class Reader {
 public:
  // Takes ownership of `f`; `size` is the number of readable bytes.
  Reader(std::FILE* f, std::uint64_t size, std::string name)
      : f_(f), size_(size), name_(std::move(name)) {}
  // Opens `path` for reading; null if it cannot be opened.
  static std::unique_ptr<Reader> Open(const std::filesystem::path& path);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  std::uint64_t remaining() const { return size_ - pos_; }

  GraphResult<std::uint8_t> U8(std::string_view what);
  GraphResult<std::uint32_t> U32(std::string_view what);
  GraphResult<std::int32_t> I32(std::string_view what);
  GraphResult<std::uint64_t> U64(std::string_view what);
  GraphResult<float> F32(std::string_view what);
  GraphResult<double> F64(std::string_view what);
  GraphResult<void> Bytes(void* out, std::uint64_t n, std::string_view what);
  GraphResult<void> Skip(std::uint64_t n, std::string_view what);

 private:
  GraphError Truncated(std::string_view what) const;
  std::FILE* f_;
  std::uint64_t size_;
  std::uint64_t pos_ = 0;
  std::string name_;
};

// Writes the description (format version 4). Fails, after writing the fields
// up to nb_layer, when nb_layer is not 16.
GraphResult<void> WriteDescription(Writer& w, const Description& d);
// Reads a description; the version comes from the magic.
GraphResult<Description> ReadDescription(Reader& r);

// Whether `s` is well-formed UTF-8.
bool IsUtf8(std::string_view s);
// Writes `line` and a line feed to standard output.
void PrintLine(std::string_view line);
// Seconds of wall time since `t0`.
double SecondsSince(std::chrono::steady_clock::time_point t0);

inline constexpr std::uint64_t kPointRecordMinBytes = 4 + 8 + 1 + 4 + 8 * kNbMaxLayer;
inline constexpr std::uint64_t kLinkEntryBytes = 8 + 1 + 4 + 4;

// Bytes per element in the data file (NoData stores none).
template <class T>
constexpr std::uint64_t ElementSize() {
  if constexpr (std::is_same_v<T, NoData>) {
    return 0;
  } else {
    return sizeof(T);
  }
}

template <class T>
GraphResult<void> ReadElements(Reader& r, std::uint64_t nbytes, std::vector<T>& out) {
  if constexpr (std::is_same_v<T, NoData>) {
    return r.Skip(nbytes, "point data");
  } else {
    if (nbytes % sizeof(T) != 0) {
      return GraphFail(fmt::format("data byte length {} is not a multiple of {}", nbytes,
                                   sizeof(T)));
    }
    if (nbytes > r.remaining()) return r.Skip(nbytes, "point data");  // the EOF error
    out.resize(nbytes / sizeof(T));
    TW_TRY(r.Bytes(out.data(), nbytes, "point data"));
    if constexpr (sizeof(T) > 1 && std::endian::native == std::endian::big) {
      for (T& x : out) {
        auto* b = reinterpret_cast<unsigned char*>(&x);
        std::reverse(b, b + sizeof(T));
      }
    }
    return {};
  }
}

}  // namespace hnswio

// Writes `graph` to `directory`/`basename`.hnsw.graph and .hnsw.data and
// returns the basename. Fails (files partly written) if a file cannot be
// created or written, if the graph's layer count is not 16, or, after the
// sixteen (empty) layers, with "entry point not initialized" when no point was
// ever inserted. Safe to call while insertions run: the dump then holds the
// points registered when it started, and links to later points are left out.
// Where a data file can be taken up by a later dump of the same graph.
// Points are only ever added at the end of a layer, and the records of layer
// 0 come first in the data file, so the records of the layer-0 points a dump
// wrote stay valid byte for byte: a later dump need only write what follows
// them (the new layer-0 points, then every point of the upper layers).
struct DataResume {
  std::size_t layer0_points = 0;  // layer-0 records at the start of the file
  std::uint64_t offset = 0;       // the byte where they end
};

// Dumps `graph`. With `resume_from` (taken from an earlier dump of this same
// graph), the data file receives only the bytes from resume_from->offset on,
// to be written over the earlier data file from there. `resumable`, if given,
// receives where this dump's data file can be taken up later.
template <class T, class D>
GraphResult<std::string> DumpHnsw(const Hnsw<T, D>& graph, const std::filesystem::path& directory,
                                  std::string_view basename,
                                  const DataResume* resume_from = nullptr,
                                  DataResume* resumable = nullptr) {
  TW_LOG(kInfo, kHnswIoLogTarget, "Dumping with (unique) basename : {}", basename);
  const std::filesystem::path graph_path = directory / (std::string(basename) + ".hnsw.graph");
  const std::filesystem::path data_path = directory / (std::string(basename) + ".hnsw.data");
  TW_ASSIGN_OR_RETURN(std::unique_ptr<hnswio::Writer> gw,
                      hnswio::Writer::Create(graph_path, "HnswIo::reload_hnsw : could not open file "));
  TW_ASSIGN_OR_RETURN(std::unique_ptr<hnswio::Writer> dw,
                      hnswio::Writer::Create(data_path, "HnswIo::init : could not open file "));

  // The entry point is read first: it is promoted only after its point was
  // filed, so it lies inside the layer lengths taken next.
  const std::optional<PointView<T>> entry = graph.entry_point();
  std::array<std::size_t, kNbMaxLayer> lens{};
  std::size_t nb_point = 0;
  for (std::uint8_t l = 0; l < graph.nb_layer(); ++l) {
    lens[l] = graph.layer_len(l);
    nb_point += lens[l];
  }
  Description d;
  d.max_nb_connection = static_cast<std::uint8_t>(graph.max_nb_connection());
  d.level_scale = graph.level_scale();
  d.nb_layer = graph.nb_layer();
  d.ef = graph.ef_construction();
  d.nb_point = nb_point;
  d.dimension = entry ? entry->data.size() : 0;
  d.distname = std::string(D::kTypeName);
  d.t_name = std::string(kElementName<T>);
  TW_TRY(hnswio::WriteDescription(*gw, d));

  const std::size_t skip = resume_from != nullptr ? resume_from->layer0_points : 0;
  if (skip > lens[0]) return GraphFail("dump resumed past the end of layer 0");
  // Bytes of the data file up to the current record, counted from the start
  // of the whole file even when its beginning is not written.
  std::uint64_t data_bytes = 0;
  if (resume_from != nullptr) {
    data_bytes = resume_from->offset;
  } else {
    dw->U32(MAGICDATAP);
    dw->U64(d.dimension);
    data_bytes = 12;
  }

  auto in_snapshot = [&](PointId id) {
    return id.layer < kNbMaxLayer && id.rank >= 0 && static_cast<std::size_t>(id.rank) < lens[id.layer];
  };
  std::array<std::vector<NeighbourLink>, kNbMaxLayer> lists;
  gw->U8(graph.nb_layer());
  for (std::uint8_t l = 0; l < graph.nb_layer(); ++l) {
    TW_LOG(kDebug, kHnswIoLogTarget, "dumping layer {}, nb_point {}", l, lens[l]);
    gw->U32(kMagicLayer);
    gw->U64(lens[l]);
    for (std::size_t r = 0; r < lens[l]; ++r) {
      const PointId id{l, static_cast<std::int32_t>(r)};
      const std::optional<PointView<T>> p = graph.point(id);
      if (!p) return GraphFail(fmt::format("point {}:{} vanished during the dump", l, r));
      gw->U32(MAGICPOINT);
      gw->U64(p->origin_id);
      gw->U8(id.layer);
      gw->I32(id.rank);
      graph.neighbour_lists(id, lists);
      for (std::uint8_t layer = 0; layer < kNbMaxLayer; ++layer) {
        std::vector<NeighbourLink>& links = lists[layer];
        std::erase_if(links, [&](const NeighbourLink& n) { return !in_snapshot(n.p_id); });
        gw->U64(links.size());
        for (const NeighbourLink& n : links) {
          gw->U64(n.origin_id);
          gw->U8(n.p_id.layer);
          gw->I32(n.p_id.rank);
          gw->F32(n.dist_to_ref);
        }
      }
      if (l == 0 && r < skip) continue;
      const std::uint64_t bytes = static_cast<std::uint64_t>(p->data.size()) * hnswio::ElementSize<T>();
      dw->U32(MAGICDATAP);
      dw->U64(p->origin_id);
      dw->U64(bytes);
      dw->Elements<T>(p->data);
      data_bytes += 20 + bytes;
    }
    if (l == 0 && resumable != nullptr) *resumable = DataResume{lens[0], data_bytes};
  }

  if (!entry) return GraphFail("entry point not initialized");
  gw->U64(entry->origin_id);
  gw->U8(entry->p_id.layer);
  gw->I32(entry->p_id.rank);
  TW_LOG(kInfo, kHnswIoLogTarget, "dumped entry_point origin_d {}, p_id {}:{} ", entry->origin_id,
         entry->p_id.layer, entry->p_id.rank);
  TW_TRY(gw->Finish());
  TW_TRY(dw->Finish());
  return std::string(basename);
}

// The reload context of a dump: the two paths of directory/basename. Reads
// nothing until asked. Not thread-safe (it caches the description).
class HnswIo {
 public:
  HnswIo(std::filesystem::path directory, std::string basename);

  const std::string& basename() const { return basename_; }
  std::filesystem::path graph_path() const;
  std::filesystem::path data_path() const;

  // Reads (once) and returns the description of the graph file.
  GraphResult<Description> load_description();

  // Rebuilds the dumped graph over element type T and distance D. The dump's
  // names must match T and D (by the last "::" component for D) unless T is
  // NoData / D is NoDist, which rebuild the structure alone. Fails with an
  // error value on any missing file, mismatch or damaged content.
  template <class T, class D>
  GraphResult<std::unique_ptr<Hnsw<T, D>>> load_hnsw(D distance = D{});

 private:
  std::filesystem::path directory_;
  std::string basename_;
  std::optional<Description> description_;
};

namespace hnswio {

// The points stage of a reload (type check, layers, point and data records,
// links, entry point), over readers positioned after the description (graph
// file) and at the start of the data file's records. Exposed for the fuzz
// target and the tests.
template <class T, class D>
GraphResult<std::unique_ptr<Hnsw<T, D>>> ReadPoints(const Description& descr, Reader& gr,
                                                    Reader& dr, D distance) {
  if constexpr (!std::is_same_v<T, NoData>) {
    if (descr.t_name != kElementName<T>) {
      return GraphFail(fmt::format(
          "typename loaded in  description {} do not correspond to instanciation type {}",
          descr.t_name, kElementName<T>));
    }
  }
  TW_ASSIGN_OR_RETURN(std::uint8_t nb_layer, gr.U8("layer count"));
  if (nb_layer != descr.nb_layer) return GraphFail("inconsistent number of layErrers");
  if (nb_layer == 0 || nb_layer > kNbMaxLayer) {
    return GraphFail(fmt::format("number of layers {} out of range", nb_layer));
  }
  RestoredGraph<T> g;
  // A stored 0 can only be M = 256 truncated to 8 bits (M = 0 links nothing).
  g.max_nb_connection = descr.max_nb_connection == 0 ? 256 : descr.max_nb_connection;
  g.ef_construction = descr.ef;
  g.nb_layer = nb_layer;
  g.level_scale =
      descr.level_scale.value_or(1.0) * (1.0 / std::log(static_cast<double>(g.max_nb_connection)));
  g.layers.resize(nb_layer);
  // The origin_id each link entry claims for its target, in reading order.
  std::vector<std::uint64_t> link_origins;
  std::size_t count = 0;
  for (std::uint8_t l = 0; l < nb_layer; ++l) {
    TW_ASSIGN_OR_RETURN(std::uint32_t magic, gr.U32("layer magic"));
    if (magic != kMagicLayer) return GraphFail("bad magic at layer beginning");
    TW_ASSIGN_OR_RETURN(std::uint64_t n, gr.U64("layer point count"));
    // Every point record takes at least kPointRecordMinBytes: a forged count
    // fails here instead of reserving memory the file cannot fill.
    if (n > gr.remaining() / kPointRecordMinBytes) {
      return GraphFail(fmt::format("layer {} point count {} exceeds the graph file", l, n));
    }
    std::vector<RestoredPoint<T>>& layer = g.layers[l];
    layer.resize(n);
    for (std::uint64_t r = 0; r < n; ++r) {
      RestoredPoint<T>& p = layer[r];
      TW_ASSIGN_OR_RETURN(std::uint32_t pmagic, gr.U32("point magic"));
      if (pmagic != MAGICPOINT) {
        TW_LOG(kError, kHnswIoLogTarget, "got instead of MAGICPOINT {}", pmagic);
        return GraphFail("bad magic at point beginning");
      }
      TW_ASSIGN_OR_RETURN(p.origin_id, gr.U64("point origin_id"));
      TW_ASSIGN_OR_RETURN(std::uint8_t player, gr.U8("point layer"));
      TW_ASSIGN_OR_RETURN(std::int32_t prank, gr.I32("point rank"));
      if (player != l || prank < 0 || static_cast<std::uint64_t>(prank) != r) {
        return GraphFail(fmt::format("point id {}:{} does not match its place {}:{}", player,
                                     prank, l, r));
      }
      for (std::uint8_t nl = 0; nl < kNbMaxLayer; ++nl) {
        TW_ASSIGN_OR_RETURN(std::uint64_t c, gr.U64("link count"));
        if (c > gr.remaining() / kLinkEntryBytes) {
          return GraphFail(fmt::format("link count {} exceeds the graph file", c));
        }
        std::vector<RestoredLink>& links = p.links[nl];
        links.resize(c);
        for (RestoredLink& link : links) {
          TW_ASSIGN_OR_RETURN(std::uint64_t origin, gr.U64("link origin_id"));
          TW_ASSIGN_OR_RETURN(link.target.layer, gr.U8("link layer"));
          TW_ASSIGN_OR_RETURN(link.target.rank, gr.I32("link rank"));
          TW_ASSIGN_OR_RETURN(link.dist_to_ref, gr.F32("link distance"));
          link_origins.push_back(origin);
        }
      }
      TW_ASSIGN_OR_RETURN(std::uint32_t dmagic, dr.U32("data record magic"));
      if (dmagic != MAGICDATAP) {
        return GraphFail(
            fmt::format("magic not equal to MAGICDATAP in load_point, point_id : {} ", p.origin_id));
      }
      TW_ASSIGN_OR_RETURN(std::uint64_t dorigin, dr.U64("data record origin_id"));
      if (dorigin != p.origin_id) return GraphFail("origin_id incoherent between graph and data");
      TW_ASSIGN_OR_RETURN(std::uint64_t nbytes, dr.U64("data byte length"));
      TW_TRY(ReadElements<T>(dr, nbytes, p.data));
      ++count;
    }
  }
  TW_LOG(kInfo, kHnswIoLogTarget,
         "end of layer loading, allocating PointIndexation, nb points loaded {}", count);

  // Links are resolved by (layer, rank); the origin_id stored beside them
  // must be that point's, or the file is damaged.
  auto find = [&](PointId id) -> const RestoredPoint<T>* {
    if (id.layer >= g.layers.size() || id.rank < 0 ||
        static_cast<std::size_t>(id.rank) >= g.layers[id.layer].size()) {
      return nullptr;
    }
    return &g.layers[id.layer][static_cast<std::size_t>(id.rank)];
  };
  std::size_t next_origin = 0;
  for (const auto& layer : g.layers) {
    for (const RestoredPoint<T>& p : layer) {
      for (const auto& links : p.links) {
        for (const RestoredLink& link : links) {
          const RestoredPoint<T>* target = find(link.target);
          if (target == nullptr || target->origin_id != link_origins[next_origin]) {
            return GraphFail(fmt::format("link to a point not in the dump: {}:{} origin_id {}",
                                         link.target.layer, link.target.rank,
                                         link_origins[next_origin]));
          }
          ++next_origin;
        }
      }
    }
  }
  TW_LOG(kInfo, kHnswIoLogTarget, "reloading nb_points neighbourhood completed : {}", count);

  TW_ASSIGN_OR_RETURN(std::uint64_t entry_origin, gr.U64("entry point origin_id"));
  TW_ASSIGN_OR_RETURN(std::uint8_t entry_layer, gr.U8("entry point layer"));
  TW_ASSIGN_OR_RETURN(std::int32_t entry_rank, gr.I32("entry point rank"));
  const PointId entry{entry_layer, entry_rank};
  const RestoredPoint<T>* e = find(entry);
  if (e == nullptr || e->origin_id != entry_origin) {
    return GraphFail(fmt::format("entry point {}:{} origin_id {} is not in the dump", entry_layer,
                                 entry_rank, entry_origin));
  }
  g.entry_point = entry;
  TW_LOG(kInfo, kHnswIoLogTarget, "found entry point, origin_id {} , layer {}, rank in layer {} ",
         entry_origin, entry_layer, entry_rank);
  TW_LOG(kInfo, kHnswIoLogTarget, "Exiting load_pointIndexation");
  return Hnsw<T, D>::Restore(std::move(g), std::move(distance));
}

}  // namespace hnswio

namespace hnswio {

// Everything of a reload after the two files are open: the description, the
// distance check, the data file's head and the points. `description` (may be
// null) receives the description once it is read. Exposed for the fuzz
// target.
template <class T, class D>
GraphResult<std::unique_ptr<Hnsw<T, D>>> Load(Reader& gr, Reader& dr, D distance,
                                              std::optional<Description>* description) {
  TW_ASSIGN_OR_RETURN(Description descr, ReadDescription(gr));
  if (description != nullptr) *description = descr;
  TW_LOG(kInfo, kHnswIoLogTarget, "description format version {}", descr.format_version);

  if constexpr (!std::is_same_v<D, NoDist>) {
    TW_LOG(kInfo, kHnswIoLogTarget, "distance in description = {}", descr.distname);
    if (TypeNameTail(descr.distname) != TypeNameTail(D::kTypeName)) {
      TW_LOG(kError, kHnswIoLogTarget, " distance in type argument : {}", D::kTypeName);
      TW_LOG(kError, kHnswIoLogTarget, "error , dump is for distance = {}", descr.distname);
      return GraphFail(fmt::format(
          "error in distances : dumped distance is : {} asked distance in loading is : {}",
          descr.distname, D::kTypeName));
    }
  }

  TW_ASSIGN_OR_RETURN(std::uint32_t magic, dr.U32("data file magic"));
  if (magic != MAGICDATAP) return GraphFail("magic not equal to MAGICDATAP in load_point");
  TW_ASSIGN_OR_RETURN(std::uint64_t dim, dr.U64("data dimension"));
  if (dim != descr.dimension) {
    return GraphFail(fmt::format("data dimension incoherent {} {}", dim, descr.dimension));
  }

  GraphResult<std::unique_ptr<Hnsw<T, D>>> graph =
      ReadPoints<T, D>(descr, gr, dr, std::move(distance));
  if (!graph.ok()) {
    TW_LOG(kError, kHnswIoLogTarget, "could not reload HNSW structure: {}", graph.error().message);
    return GraphFail("could not reload HNSW structure: " + graph.error().message);
  }
  return graph;
}

}  // namespace hnswio

template <class T, class D>
GraphResult<std::unique_ptr<Hnsw<T, D>>> HnswIo::load_hnsw(D distance) {
  const auto t0 = std::chrono::steady_clock::now();
  TW_LOG(kInfo, kHnswIoLogTarget, "reloading from basename : {}", basename_);
  const std::filesystem::path gpath = graph_path();
  const std::filesystem::path dpath = data_path();
  std::unique_ptr<hnswio::Reader> gr = hnswio::Reader::Open(gpath);
  if (!gr) {
    const std::string text = "HnswIo::reload_hnsw : could not open file " + gpath.string();
    hnswio::PrintLine(text);
    return GraphFail(text);
  }
  std::unique_ptr<hnswio::Reader> dr = hnswio::Reader::Open(dpath);
  if (!dr) {
    const std::string text = "HnswIo::init : could not open file " + dpath.string();
    hnswio::PrintLine(text);
    return GraphFail(text);
  }
  GraphResult<std::unique_ptr<Hnsw<T, D>>> graph =
      hnswio::Load<T, D>(*gr, *dr, std::move(distance), &description_);
  if (!graph.ok()) return graph;
  TW_LOG(kInfo, kHnswIoLogTarget, "load_hnsw completed");
  TW_LOG(kInfo, kHnswIoLogTarget, "reload_hnsw : elapsed system time(s) {}",
         hnswio::SecondsSince(t0));
  return graph;
}

}  // namespace tarnwell
