// Hierarchical navigable small-world graph over vectors of one element type T
// compared by one distance type D (graph/dist/distances.h).
//
// Points are added one at a time (`insert`) or in batches (`parallel_insert`)
// and are never changed or removed; `search` returns the k nearest stored
// points. Every point carries the caller's data id, its `origin_id`.
//
// Thread safety: insert, search and the read accessors may run on any number
// of threads at once. Each point's neighbour lists are guarded by the point's
// own reader-writer lock; a thread never holds two point locks at a time.
//
// Failures are values: a distance that fails (a broken invariant, NoDist) or
// returns something that is not a non-negative number ends the operation with
// its error, and no such distance is ever stored in the graph.

#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "graph/dist/distances.h"
#include "graph/dist/kernel_traits.h"
#include "graph/error.h"
#include "graph/log.h"

namespace tarnwell {

// Number of neighbour lists of every point and the most layers a graph has.
inline constexpr std::uint8_t kNbMaxLayer = 16;
// Largest accepted max_nb_connection.
inline constexpr std::size_t kMaxNbConnection = 256;
// A progress line is printed each time the point count reaches a multiple.
inline constexpr std::size_t kProgressPeriod = 50000;
inline constexpr std::string_view kHnswLogTarget = "layergraph::hnsw";

// Identifies a point: its top layer and its position in that layer's list.
struct PointId {
  std::uint8_t layer = 0;
  std::int32_t rank = -1;
  friend bool operator==(const PointId&, const PointId&) = default;
};

// One search result.
struct GraphHit {
  std::uint64_t origin_id;
  float distance;
  PointId p_id;
};

// One link of a neighbour list as the read accessors report it.
struct NeighbourLink {
  std::uint64_t origin_id;
  PointId p_id;
  float dist_to_ref;
  friend bool operator==(const NeighbourLink&, const NeighbourLink&) = default;
};

// A stored point as the read accessors report it. `data` stays valid for the
// life of the graph (vectors are never moved or changed).
template <class T>
struct PointView {
  std::uint64_t origin_id;
  PointId p_id;
  std::span<const T> data;
};

// The structure from which `Hnsw::Restore` rebuilds a graph (a reloaded dump).
struct RestoredLink {
  PointId target;
  float dist_to_ref;
};
template <class T>
struct RestoredPoint {
  std::uint64_t origin_id = 0;
  std::vector<T> data;  // empty for NoData
  std::array<std::vector<RestoredLink>, kNbMaxLayer> links;
};
template <class T>
struct RestoredGraph {
  std::size_t max_nb_connection = 16;
  std::size_t ef_construction = 200;
  std::uint8_t nb_layer = kNbMaxLayer;
  double level_scale = 0.0;
  // layers[l][r] is the point with PointId (l, r).
  std::vector<std::vector<RestoredPoint<T>>> layers;
  std::optional<PointId> entry_point;
};

namespace hnsw_internal {

// A small reader-writer spin lock (4 bytes per point). Critical sections are
// a few hundred instructions; after a short spin the waiter yields.
class RwSpinLock {
 public:
  void lock() {
    for (int spins = 0;; ++spins) {
      std::uint32_t expected = 0;
      if (state_.compare_exchange_weak(expected, kWriter, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        return;
      }
      Backoff(spins);
    }
  }
  void unlock() { state_.store(0, std::memory_order_release); }
  void lock_shared() {
    for (int spins = 0;; ++spins) {
      std::uint32_t s = state_.load(std::memory_order_relaxed);
      if ((s & kWriter) == 0 &&
          state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        return;
      }
      Backoff(spins);
    }
  }
  void unlock_shared() { state_.fetch_sub(1, std::memory_order_release); }

 private:
  static constexpr std::uint32_t kWriter = 1u << 31;
  static void Backoff(int spins) {
    if (spins > 64) std::this_thread::yield();
  }
  std::atomic<std::uint32_t> state_{0};
};

// Marks points visited during one layer search; reset in O(1) by bumping the
// generation.
class VisitedTable {
 public:
  void Reset(std::size_t capacity) {
    if (++generation_ == 0) {
      std::fill(stamps_.begin(), stamps_.end(), 0u);
      generation_ = 1;
    }
    if (stamps_.size() < capacity) stamps_.resize(capacity, 0u);
  }
  // Marks `serial`; false if it was already marked.
  bool Visit(std::uint32_t serial) {
    if (serial >= stamps_.size()) stamps_.resize(std::max<std::size_t>(serial + 1, stamps_.size() * 2), 0u);
    if (stamps_[serial] == generation_) return false;
    stamps_[serial] = generation_;
    return true;
  }

 private:
  std::vector<std::uint32_t> stamps_;
  std::uint32_t generation_ = 0;
};

// Fixed-size rows indexed by a dense serial, in chunks that never move: chunk
// c holds 2^(kFirstBits + c) rows, so a graph of any size needs at most 25
// chunks and a row's address is a few register operations and one load away
// from its serial. Rows are 64-byte aligned when the stride is a multiple
// of 64.
class RowArena {
 public:
  static constexpr unsigned kFirstBits = 8;
  static constexpr std::size_t kMaxChunks = 32 - kFirstBits + 1;

  RowArena() {
    for (auto& c : chunks_) c.store(nullptr, std::memory_order_relaxed);
  }
  RowArena(const RowArena&) = delete;
  RowArena& operator=(const RowArena&) = delete;
  ~RowArena() {
    for (std::size_t c = 0; c < kMaxChunks; ++c) {
      if (char* p = chunks_[c].load(std::memory_order_relaxed)) {
        const std::size_t bytes = std::max<std::size_t>((std::size_t{1} << (kFirstBits + c)) * stride_, 64);
        ::operator delete(p, std::align_val_t{Alignment(bytes)});
      }
    }
  }

  // Sets the row size; only before the first Ensure.
  void SetStride(std::size_t stride) { stride_ = stride; }
  std::size_t stride() const { return stride_; }

  // The row of `serial`, allocating its chunk if needed. Not thread-safe:
  // the caller serializes growth (readers may run meanwhile).
  char* Ensure(std::uint32_t serial) {
    const auto [c, off] = Locate(serial);
    char* chunk = chunks_[c].load(std::memory_order_relaxed);
    if (chunk == nullptr) {
      const std::size_t rows = std::size_t{1} << (kFirstBits + c);
      chunk = Allocate(std::max<std::size_t>(rows * stride_, 64));
      chunks_[c].store(chunk, std::memory_order_release);
    }
    return chunk + off * stride_;
  }

  // The row of a serial that Ensure has handed out before.
  [[gnu::always_inline]] char* Row(std::uint32_t serial) const {
    const auto [c, off] = Locate(serial);
    return chunks_[c].load(std::memory_order_acquire) + off * stride_;
  }

 private:
  // Chunks of a few megabytes and more are placed on huge-page boundaries
  // and offered huge pages: a search touches rows all over the arena, and
  // with small pages nearly every row costs a TLB miss.
  static constexpr std::size_t kHugePage = std::size_t{2} << 20;
  static std::size_t Alignment(std::size_t bytes) { return bytes >= 2 * kHugePage ? kHugePage : 64; }
  static char* Allocate(std::size_t bytes) {
    void* p = ::operator new(bytes, std::align_val_t{Alignment(bytes)});
#ifdef MADV_HUGEPAGE
    // Advice only: where huge pages are unavailable the call fails harmlessly.
    if (Alignment(bytes) == kHugePage) (void)madvise(p, bytes, MADV_HUGEPAGE);
#endif
    return static_cast<char*>(p);
  }

  [[gnu::always_inline]] static std::pair<unsigned, std::size_t> Locate(std::uint32_t serial) {
    const std::uint32_t t = (serial >> kFirstBits) + 1;
    const auto c = static_cast<unsigned>(std::bit_width(t) - 1);
    const std::uint32_t first = ((std::uint32_t{1} << c) - 1) << kFirstBits;
    return {c, serial - first};
  }

  std::size_t stride_ = 64;
  std::array<std::atomic<char*>, kMaxChunks> chunks_;
};

inline void Prefetch(const void* p) { __builtin_prefetch(p, 0, 3); }

// Prints the progress line (kept out of the template).
void PrintProgress(std::size_t count);
// Prints the line of a refused max_nb_connection.
void PrintBadMaxNbConnection();
// Process CPU time in seconds, for the teardown record.
double CpuSeconds();

}  // namespace hnsw_internal

template <class T, class D>
class Hnsw {
 public:
  using Kernel = DistanceKernel<T, D>;

  // Creates an empty graph. max_elements is a capacity hint only; the layer
  // count is min(max_layer, 16) (at least 1). Fails, after printing "error
  // max_nb_connection must be less equal than 256", when max_nb_connection
  // exceeds 256. `seed` fixes the level draw (tests); by default it is
  // seeded from the OS entropy.
  static GraphResult<std::unique_ptr<Hnsw>> Create(std::size_t max_nb_connection,
                                                   std::size_t max_elements,
                                                   std::size_t max_layer,
                                                   std::size_t ef_construction, D distance,
                                                   std::optional<std::uint64_t> seed = {}) {
    if (max_nb_connection > kMaxNbConnection) {
      hnsw_internal::PrintBadMaxNbConnection();
      return GraphFail("error max_nb_connection must be less equal than 256");
    }
    const auto nb_layer = static_cast<std::uint8_t>(
        std::clamp<std::size_t>(max_layer, 1, kNbMaxLayer));
    std::unique_ptr<Hnsw> g(new Hnsw(max_nb_connection, ef_construction, nb_layer,
                                     1.0 / std::log(static_cast<double>(max_nb_connection)),
                                     std::move(distance), seed));
    g->Reserve(max_elements);
    TW_LOG(kInfo, kHnswLogTarget, "Hnsw max_nb_connection {}", max_nb_connection);
    TW_LOG(kInfo, kHnswLogTarget, "Hnsw nb elements {}", max_elements);
    TW_LOG(kInfo, kHnswLogTarget, "Hnsw ef_construction {}", ef_construction);
    TW_LOG(kInfo, kHnswLogTarget, "Hnsw distance {}", D::kTypeName);
    TW_LOG(kInfo, kHnswLogTarget, "Hnsw extend candidates {}", false);
    return g;
  }

  // Rebuilds a graph from its structure (a reloaded dump): every point filed
  // at its PointId with its links in their stored order, the given entry point
  // and level scale. Fails if a link or the entry point names no point, a
  // distance is not a non-negative number, or a list exceeds its cap.
  static GraphResult<std::unique_ptr<Hnsw>> Restore(RestoredGraph<T> structure, D distance,
                                                    std::optional<std::uint64_t> seed = {});

  Hnsw(const Hnsw&) = delete;
  Hnsw& operator=(const Hnsw&) = delete;
  ~Hnsw();

  // Adds one point. Thread-safe. On a distance failure the point may remain
  // registered with partial links; its origin_id is then reachable or not,
  // but the graph stays consistent and holds no invalid distance.
  GraphResult<void> insert(std::span<const T> data, std::uint64_t origin_id) {
    return InsertAt(data, origin_id, DrawLevel());
  }

  // As insert, with the level given instead of drawn (tests, tools). Levels
  // at or above nb_layer are refused.
  GraphResult<void> InsertAtLevel(std::span<const T> data, std::uint64_t origin_id,
                                  std::uint8_t level) {
    if (level >= nb_layer_) return GraphFail(fmt::format("level {} out of range", level));
    return InsertAt(data, origin_id, level);
  }

  // Inserts every (data, origin_id) on the work-stealing pool, in no defined
  // order. Every item is attempted; the error of the lowest failing index is
  // returned. Blocks until all are done.
  GraphResult<void> parallel_insert(
      std::span<const std::pair<std::span<const T>, std::uint64_t>> items);

  // The k nearest points, by ascending distance, searched with
  // max(k, ef) candidates. Empty for an empty graph. Thread-safe.
  GraphResult<std::vector<GraphHit>> search(std::span<const T> query, std::size_t k,
                                            std::size_t ef) const;

  // search for every query on the work-stealing pool; results in query order.
  GraphResult<std::vector<std::vector<GraphHit>>> parallel_search(
      std::span<const std::span<const T>> queries, std::size_t k, std::size_t ef) const;

  // Read access (thread-safe; a snapshot while insertions run).
  std::size_t nb_point() const { return nb_point_.load(std::memory_order_acquire); }
  std::uint8_t nb_layer() const { return nb_layer_; }
  std::size_t max_nb_connection() const { return m_; }
  std::size_t ef_construction() const { return ef_construction_; }
  double level_scale() const { return level_scale_; }
  const D& distance() const { return dist_; }
  // Number of points whose top layer is `layer`.
  std::size_t layer_len(std::uint8_t layer) const {
    return layer < nb_layer_ ? layer_sizes_[layer].load(std::memory_order_acquire) : 0;
  }
  // The point filed at `p_id`, if any.
  std::optional<PointView<T>> point(PointId p_id) const {
    const Point* p = Find(p_id);
    if (p == nullptr) return std::nullopt;
    return PointView<T>{p->origin_id, p->p_id, p->span()};
  }
  // A copy of the point's neighbour list at `layer` (0 ... 15), in list order.
  std::vector<NeighbourLink> neighbours(PointId p_id, std::uint8_t layer) const {
    std::vector<NeighbourLink> out;
    const Point* p = Find(p_id);
    if (p == nullptr || layer >= kNbMaxLayer) return out;
    std::shared_lock lock(p->lock());
    AppendLinks(p, layer, out);
    return out;
  }
  // Copies all the point's lists at once, under one read lock, into `out`
  // (whose storage is reused, so a caller walking every point allocates
  // almost nothing). False, with `out` untouched, if there is no such point.
  bool neighbour_lists(PointId p_id,
                       std::array<std::vector<NeighbourLink>, kNbMaxLayer>& out) const {
    const Point* p = Find(p_id);
    if (p == nullptr) return false;
    std::shared_lock lock(p->lock());
    for (std::uint8_t layer = 0; layer < kNbMaxLayer; ++layer) {
      out[layer].clear();
      AppendLinks(p, layer, out[layer]);
    }
    return true;
  }
  // The entry point, if any point was inserted.
  std::optional<PointView<T>> entry_point() const {
    const Point* e = entry_.load(std::memory_order_acquire);
    if (e == nullptr) return std::nullopt;
    return PointView<T>{e->origin_id, e->p_id, e->span()};
  }

 private:
  struct Point;
  struct Link {
    Point* point;
    float dist;
    std::uint32_t serial;
  };
  // The head of a point's row: its owner, its lock and its layer-0 list as
  // serials (2M + 1 of them follow the head: a reverse update appends before
  // it trims). A search reads only this part of a row it expands, and only
  // the vector part of a row it evaluates.
  struct RowHead {
    Point* owner;
    mutable hnsw_internal::RwSpinLock lock;
    // State below and the serials after the head, the owner's dists0 and
    // upper lists are protected by `lock`.
    std::uint32_t nb0;
    // The owner's upper-layer lists (layers 1 ... 15), once it has any; a
    // copy of Point::upper kept here to spare a search the header load.
    std::vector<Link>* upper;

    std::uint32_t* links() { return reinterpret_cast<std::uint32_t*>(this + 1); }
    const std::uint32_t* links() const { return reinterpret_cast<const std::uint32_t*>(this + 1); }
  };
  // A point's header. Its vector lives in its row when its length is the
  // graph's dimension (the length of the first point), else right after the
  // header; `data` points to it either way.
  struct Point {
    std::uint64_t origin_id;
    PointId p_id;
    std::uint32_t serial;  // dense registration number: indexes rows and visited tables
    std::size_t len;
    double norm;
    const T* data;
    RowHead* row;
    float* dists0;  // distances of the layer-0 list, parallel to row->links()
    std::unique_ptr<std::vector<Link>[]> upper;

    std::span<const T> span() const { return {data, len}; }
    Operand<T> operand() const { return {data, len, norm}; }
    hnsw_internal::RwSpinLock& lock() const { return row->lock; }
  };
  struct PointDeleter {
    void operator()(Point* p) const {
      p->~Point();
      ::operator delete(static_cast<void*>(p), std::align_val_t{64});
    }
  };
  using PointPtr = std::unique_ptr<Point, PointDeleter>;

  struct Candidate {
    float dist;
    std::uint32_t serial;
  };
  struct Closer {
    bool operator()(const Candidate& a, const Candidate& b) const { return a.dist > b.dist; }
  };
  struct Farther {
    bool operator()(const Candidate& a, const Candidate& b) const { return a.dist < b.dist; }
  };
  // Per-thread working memory of one operation, pooled and reused.
  struct Scratch {
    hnsw_internal::VisitedTable visited;
    std::vector<Candidate> candidates;  // min-heap by distance
    std::vector<Candidate> results;     // max-heap by distance
    std::vector<Link> expand;
    std::vector<std::uint32_t> fresh;  // unvisited neighbours of the expanded point
    std::vector<Operand<T>> operands;
    std::vector<float> dists;
    // The sketches of the fresh neighbours and what they prove.
    std::vector<const std::uint8_t*> codes;
    std::vector<const dist::SketchMeta*> metas;
    std::vector<double> norms;
    std::unique_ptr<bool[]> reject;
    std::size_t reject_size = 0;
    // The selection heuristic's transposed candidate block and the distances
    // of its lanes to the chosen neighbours (kBlockLanes per neighbour).
    struct alignas(64) BlockRow {
      float x[dist::kBlockLanes];
    };
    std::vector<BlockRow> block;
    std::vector<float> cols;
  };
  class ScratchLease {
   public:
    explicit ScratchLease(const Hnsw& g) : g_(g) {
      {
        std::lock_guard lock(g_.scratch_mutex_);
        if (!g_.scratch_pool_.empty()) {
          s_ = std::move(g_.scratch_pool_.back());
          g_.scratch_pool_.pop_back();
        }
      }
      if (!s_) s_ = std::make_unique<Scratch>();
    }
    ~ScratchLease() {
      std::lock_guard lock(g_.scratch_mutex_);
      g_.scratch_pool_.push_back(std::move(s_));
    }
    Scratch& operator*() { return *s_; }

   private:
    const Hnsw& g_;
    std::unique_ptr<Scratch> s_;
  };

  Hnsw(std::size_t m, std::size_t ef_construction, std::uint8_t nb_layer, double level_scale,
       D distance, std::optional<std::uint64_t> seed)
      : m_(m),
        ef_construction_(ef_construction),
        nb_layer_(nb_layer),
        level_scale_(level_scale),
        dist_(std::move(distance)),
        rng_(seed ? *seed : std::random_device{}() ^ (std::uint64_t{std::random_device{}()} << 32)) {
    for (auto& s : layer_sizes_) s.store(0, std::memory_order_relaxed);
    points_by_layer_.resize(nb_layer_);
  }

  void Reserve(std::size_t max_elements) {
    // Most points live at layer 0; higher layers hold about 1/M as many each.
    std::size_t n = std::min<std::size_t>(max_elements, 1u << 20);
    for (auto& layer : points_by_layer_) {
      layer.reserve(n);
      n = m_ > 1 ? n / m_ : 0;
    }
  }

  std::size_t Cap(std::uint8_t layer) const { return layer == 0 ? 2 * m_ : m_; }

  std::uint8_t DrawLevel() {
    std::lock_guard lock(rng_mutex_);
    const std::uint64_t bits = rng_() >> 12;
    double f;
    const std::uint64_t one = 0x3FF0000000000000ull | bits;
    std::memcpy(&f, &one, sizeof f);
    const double u = f - 1.0;
    const double x = std::floor(-std::log(u) * level_scale_);
    if (x >= 0.0 && x < static_cast<double>(nb_layer_)) return static_cast<std::uint8_t>(x);
    // Out of range (including an infinite or NaN draw): uniform over the layers.
    return static_cast<std::uint8_t>(rng_() % nb_layer_);
  }

  // Fixes the row layout from the first point's length: the head (owner,
  // lock, 2M + 1 serials) rounded to whole cache lines, then the vector,
  // again in whole lines, then its sketch codes if the distance uses them.
  // The cached norm and the sketch's meta of each point live in a dense side
  // arena, which stays in the caches better than scattered row lines.
  void InitRows(std::size_t dim) {
    dim_ = dim;
    head_bytes_ = (sizeof(RowHead) + (2 * m_ + 1) * sizeof(std::uint32_t) + 63) / 64 * 64;
    codes_off_ = head_bytes_ + (dim * sizeof(T) + 63) / 64 * 64;
    if constexpr (Kernel::kSketch) sketches_ = Kernel::SketchPays(dim);
    rows_.SetStride(codes_off_ + (sketches_ ? (dim + 63) / 64 * 64 : 0));
    sides_.SetStride(kSideBytes);
  }
  static constexpr std::size_t kMetaOff = Kernel::kHasNorm ? sizeof(double) : 0;
  static constexpr std::size_t kSideBytes =
      Kernel::kSketch ? (Kernel::kHasNorm ? 32 : sizeof(dist::SketchMeta)) : sizeof(double);
  // A point's side record holds its norm first, then its sketch's meta.
  static double NormAt(const char* side) { return *reinterpret_cast<const double*>(side); }
  static const dist::SketchMeta* MetaAt(const char* side) {
    return reinterpret_cast<const dist::SketchMeta*>(side + kMetaOff);
  }
  [[gnu::always_inline]] double NormOf(std::uint32_t serial) const {
    return NormAt(sides_.Row(serial));
  }
  [[gnu::always_inline]] const std::uint8_t* CodesOf(std::uint32_t serial) const {
    return reinterpret_cast<const std::uint8_t*>(rows_.Row(serial) + codes_off_);
  }

  // Creates the point of `serial` (serials are handed out in order, by one
  // thread at a time): its row and its header, which holds the distances of
  // its layer-0 list and, if its length is not the graph's dimension, its
  // vector.
  Point* NewPoint(std::span<const T> data, std::uint64_t origin_id, PointId p_id,
                  std::uint32_t serial) {
    if (serial == 0) {
      InitRows(data.size());
    } else if (data.size() != dim_) {
      mixed_.store(true, std::memory_order_relaxed);
    }
    char* row = rows_.Ensure(serial);
    const bool in_row = data.size() == dim_;
    constexpr std::size_t kDistsOff = (sizeof(Point) + alignof(float) - 1) / alignof(float) * alignof(float);
    const std::size_t data_off = (kDistsOff + (2 * m_ + 1) * sizeof(float) + 63) / 64 * 64;
    const std::size_t bytes = in_row ? data_off : data_off + data.size_bytes();
    void* raw = ::operator new(bytes, std::align_val_t{64});
    auto* base = static_cast<unsigned char*>(raw);
    T* copy = reinterpret_cast<T*>(in_row ? row + head_bytes_ : reinterpret_cast<char*>(base + data_off));
    if (!data.empty()) std::memcpy(static_cast<void*>(copy), data.data(), data.size_bytes());
    const double norm = Kernel::Norm(data);
    if constexpr (Kernel::kHasNorm || Kernel::kSketch) {
      char* side = sides_.Ensure(serial);
      if constexpr (Kernel::kHasNorm) *reinterpret_cast<double*>(side) = norm;
      if constexpr (Kernel::kSketch) {
        // Points of another length are never bounded (see SearchLayer), so
        // only in-row vectors get sketches.
        if (in_row && sketches_) {
          dist::EncodeSketch(copy, dim_, reinterpret_cast<std::uint8_t*>(row + codes_off_),
                             reinterpret_cast<dist::SketchMeta*>(side + kMetaOff));
        }
      }
    }
    auto* head = new (row) RowHead{nullptr, {}, 0, nullptr};
    auto* p = new (raw) Point{origin_id, p_id, serial, data.size(), norm, copy, head,
                              reinterpret_cast<float*>(base + kDistsOff), nullptr};
    head->owner = p;
    return p;
  }

  // Row access by serial, for serials handed out before.
  [[gnu::always_inline]] const RowHead* Head(std::uint32_t serial) const {
    return reinterpret_cast<const RowHead*>(rows_.Row(serial));
  }
  [[gnu::always_inline]] Point* Owner(std::uint32_t serial) const { return Head(serial)->owner; }
  // The point's vector as a distance operand. `uniform`: every point has the
  // graph's dimension, so that the vector sits in the row (no header load).
  [[gnu::always_inline]] Operand<T> OperandOf(std::uint32_t serial, bool uniform) const {
    if (!uniform) return Owner(serial)->operand();
    const char* row = rows_.Row(serial);
    double norm = 0.0;
    if constexpr (Kernel::kHasNorm) norm = NormOf(serial);
    return {reinterpret_cast<const T*>(row + head_bytes_), dim_, norm};
  }
  // Whether every point registered so far has the graph's dimension. A point
  // of another length sets the flag before any other thread can reach it, so
  // a reader that got a serial through a neighbour list sees the flag of its
  // point.
  bool Uniform() const { return !mixed_.load(std::memory_order_relaxed); }

  // Warms the caches for a coming evaluation of `serial` (a point of the
  // graph's dimension) without touching it. Long vectors are left to the
  // hardware prefetcher after their first lines (hundreds of outstanding
  // prefetches per expansion only queue up behind each other).
  static constexpr std::size_t kPrefetchBytes = 512;
  void PrefetchVector(std::uint32_t serial) const {
    const char* v = rows_.Row(serial) + head_bytes_;
    const std::size_t end = std::min<std::size_t>(dim_ * sizeof(T), kPrefetchBytes);
    for (std::size_t off = 0; off < end; off += 64) hnsw_internal::Prefetch(v + off);
  }

  // Warms the caches for a coming sketch bound of `serial`.
  void PrefetchSketch(std::uint32_t serial) const {
    const char* c = rows_.Row(serial) + codes_off_;
    const std::size_t end = std::min<std::size_t>(dim_, kPrefetchBytes);
    for (std::size_t off = 0; off < end; off += 64) hnsw_internal::Prefetch(c + off);
    hnsw_internal::Prefetch(sides_.Row(serial));
  }

  // Warms the caches for a coming expansion of `serial` at layer 0.
  void PrefetchHead(std::uint32_t serial) const {
    const char* head = rows_.Row(serial);
    for (std::size_t off = 0; off < head_bytes_; off += 64) hnsw_internal::Prefetch(head + off);
  }

  // Files a new point at `level` and counts it. Returns it and the new count.
  std::pair<Point*, std::size_t> Register(std::span<const T> data, std::uint64_t origin_id,
                                          std::uint8_t level) {
    Point* p;
    {
      std::unique_lock lock(layers_mutex_);
      auto& list = points_by_layer_[level];
      const PointId id{level, static_cast<std::int32_t>(list.size())};
      p = NewPoint(data, origin_id, id, next_serial_++);
      serial_bound_.store(next_serial_, std::memory_order_release);
      list.emplace_back(p);
      layer_sizes_[level].store(list.size(), std::memory_order_release);
    }
    const std::size_t count = nb_point_.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (count % kProgressPeriod == 0) hnsw_internal::PrintProgress(count);
    return {p, count};
  }

  const Point* Find(PointId p_id) const {
    if (p_id.layer >= nb_layer_ || p_id.rank < 0) return nullptr;
    std::shared_lock lock(layers_mutex_);
    const auto& list = points_by_layer_[p_id.layer];
    if (static_cast<std::size_t>(p_id.rank) >= list.size()) return nullptr;
    return list[p_id.rank].get();
  }

  std::uint32_t SerialBound() const { return serial_bound_.load(std::memory_order_acquire); }

  // The error for a distance the graph cannot hold: eval's own error if it
  // fails, else the offending value.
  GraphError DistanceError(const Operand<T>& a, const Operand<T>& b, float value) const {
    GraphResult<float> r = dist_.eval(a.span(), b.span());
    if (!r.ok()) return std::move(r).error();
    return GraphError{fmt::format("distance {} returned {}, not a non-negative number",
                                  TypeNameTail(D::kTypeName),
                                  std::isnan(value) ? std::string("NaN") : fmt::format("{}", value))};
  }

  GraphResult<float> Eval(const Operand<T>& a, const Operand<T>& b) const {
    const float d = Kernel::Pair(dist_, a, b);
    if (!(d >= 0.0f)) return MakeUnexpected(DistanceError(a, b, d));
    return d;
  }

  // Appends p's list at `layer` as the read accessors report it; p's lock
  // must be held.
  void AppendLinks(const Point* p, std::uint8_t layer, std::vector<NeighbourLink>& out) const {
    if (layer == 0) {
      const std::uint32_t* links = p->row->links();
      for (std::uint32_t i = 0; i < p->row->nb0; ++i) {
        const Point* q = Owner(links[i]);
        out.push_back({q->origin_id, q->p_id, p->dists0[i]});
      }
      return;
    }
    for (const Link& l : UpperView(p, layer)) out.push_back({l.point->origin_id, l.point->p_id, l.dist});
  }

  // The upper-layer list at `layer` (>= 1) of the owner of `head`; its lock
  // must be held.
  static std::span<const Link> UpperView(const RowHead* head, std::uint8_t layer) {
    if (head->upper == nullptr) return {};
    return head->upper[layer - 1];
  }
  // The upper-layer list of p at `layer` (>= 1); p's lock must be held.
  static std::span<const Link> UpperView(const Point* p, std::uint8_t layer) {
    if (!p->upper) return {};
    return p->upper[layer - 1];
  }

  // Copies the links of `p` at `layer` into `out` (under p's read lock).
  void CopyLinks(const Point* p, std::uint8_t layer, std::vector<Link>& out) const {
    std::shared_lock lock(p->lock());
    out.clear();
    if (layer == 0) {
      const std::uint32_t* links = p->row->links();
      for (std::uint32_t i = 0; i < p->row->nb0; ++i) out.push_back(Link{Owner(links[i]), p->dists0[i], links[i]});
      return;
    }
    const std::span<const Link> list = UpperView(p, layer);
    out.assign(list.begin(), list.end());
  }

  // Distances from q to every point of s.expand into s.dists.
  GraphResult<void> EvalExpand(const Operand<T>& q, Scratch& s) const {
    const std::size_t n = s.expand.size();
    s.operands.resize(n);
    s.dists.resize(n);
    for (std::size_t j = 0; j < n; ++j) s.operands[j] = s.expand[j].point->operand();
    return EvalOperands(q, s);
  }

  // Distances from q to every operand of s.operands into s.dists.
  GraphResult<void> EvalOperands(const Operand<T>& q, Scratch& s) const {
    const std::size_t n = s.operands.size();
    s.dists.resize(n);
    Kernel::Batch(dist_, q, s.operands.data(), n, s.dists.data());
    for (std::size_t j = 0; j < n; ++j) {
      if (!(s.dists[j] >= 0.0f)) return MakeUnexpected(DistanceError(q, s.operands[j], s.dists[j]));
    }
    return {};
  }

  // Best-first search of one layer from `entry`; leaves at most `ef` results
  // in s.results (a max-heap by distance).
  GraphResult<void> SearchLayer(const Operand<T>& q, Point* entry, std::size_t ef,
                                std::uint8_t layer, Scratch& s) const {
    s.results.clear();
    s.candidates.clear();
    ef = std::max<std::size_t>(ef, 1);
    // An upper layer that is no point's top layer is skipped. Layer 0 never
    // is: every point lives there, whatever its top layer, so every point is
    // linked at layer 0 and stays reachable from any other.
    if (layer != 0 && layer_len(layer) == 0) return {};
    if (entry->p_id.rank < 0) {
      TW_LOG(kDebug, kHnswLogTarget, "search layer negative point id : {}:{}", entry->p_id.layer,
             entry->p_id.rank);
      return {};
    }
    TW_ASSIGN_OR_RETURN(const float d0, Eval(q, entry->operand()));
    // Once the results are full, a fresh neighbour is kept only if it is
    // closer than the farthest result. Its sketch can often prove that it is
    // not, and then its vector is never read.
    bool sketch_query = false;
    dist::SketchQueryPrep prep;
    if constexpr (Kernel::kSketch) {
      sketch_query = sketches_ && q.len == dim_ && Kernel::SketchQuery(q, prep);
    }
    s.visited.Reset(SerialBound());
    s.visited.Visit(entry->serial);
    s.candidates.push_back({d0, entry->serial});
    s.results.push_back({d0, entry->serial});
    while (!s.candidates.empty()) {
      std::pop_heap(s.candidates.begin(), s.candidates.end(), Closer{});
      const Candidate c = s.candidates.back();
      s.candidates.pop_back();
      if (s.results.front().dist < c.dist) break;
      if (layer == 0 && !s.candidates.empty()) PrefetchHead(s.candidates.front().serial);
      s.fresh.clear();
      bool uniform;
      bool bound = false;
      {
        const RowHead* head = Head(c.serial);
        std::shared_lock lock(head->lock);
        // Read under the lock, after the list: see Uniform.
        uniform = Uniform();
        bound = sketch_query && uniform && s.results.size() >= ef;
        if (layer == 0) {
          const std::uint32_t* links = head->links();
          const std::uint32_t n = head->nb0;
          for (std::uint32_t i = 0; i < n; ++i) {
            const std::uint32_t serial = links[i];
            if (s.visited.Visit(serial)) {
              if (bound) {
                PrefetchSketch(serial);
              } else if (uniform) {
                PrefetchVector(serial);
              }
              s.fresh.push_back(serial);
            }
          }
        } else {
          for (const Link& l : UpperView(head, layer)) {
            if (s.visited.Visit(l.serial)) s.fresh.push_back(l.serial);
          }
        }
      }
      if (s.fresh.empty()) continue;
      if constexpr (Kernel::kSketch) {
        if (bound) {
          DropProvenFar(q, prep, s.results.front().dist, s);
          if (s.fresh.empty()) continue;
        }
      }
      s.operands.resize(s.fresh.size());
      for (std::size_t j = 0; j < s.fresh.size(); ++j) s.operands[j] = OperandOf(s.fresh[j], uniform);
      TW_TRY(EvalOperands(q, s));
      for (std::size_t j = 0; j < s.fresh.size(); ++j) {
        const float dp = s.dists[j];
        if (s.results.size() < ef || dp < s.results.front().dist) {
          s.candidates.push_back({dp, s.fresh[j]});
          std::push_heap(s.candidates.begin(), s.candidates.end(), Closer{});
          s.results.push_back({dp, s.fresh[j]});
          std::push_heap(s.results.begin(), s.results.end(), Farther{});
          if (s.results.size() > ef) {
            std::pop_heap(s.results.begin(), s.results.end(), Farther{});
            s.results.pop_back();
          }
        }
      }
    }
    return {};
  }

  // Removes from s.fresh the points whose sketches prove a distance to q of at
  // least `tau` (they would be evaluated and turned away), keeping the order
  // of the others, and warms the caches for the vectors of those left.
  void DropProvenFar(const Operand<T>& q, const dist::SketchQueryPrep& prep, float tau,
                     Scratch& s) const {
    const std::size_t n = s.fresh.size();
    s.codes.resize(n);
    s.metas.resize(n);
    if (s.reject_size < n) {
      s.reject_size = std::max<std::size_t>(n, 64);
      s.reject = std::make_unique<bool[]>(s.reject_size);
    }
    if constexpr (Kernel::kHasNorm) s.norms.resize(n);
    for (std::size_t j = 0; j < n; ++j) {
      const char* side = sides_.Row(s.fresh[j]);
      s.codes[j] = CodesOf(s.fresh[j]);
      s.metas[j] = MetaAt(side);
      if constexpr (Kernel::kHasNorm) s.norms[j] = NormAt(side);
    }
    Kernel::SketchRejects(q, prep, s.codes.data(), s.metas.data(), s.norms.data(), n, tau,
                          s.reject.get());
    std::size_t kept = 0;
    for (std::size_t j = 0; j < n; ++j) {
      if (s.reject[j]) continue;
      PrefetchVector(s.fresh[j]);
      s.fresh[kept++] = s.fresh[j];
    }
    s.fresh.resize(kept);
  }

  // The neighbour-selection heuristic over candidates sorted closest first.
  GraphResult<std::vector<Candidate>> SelectNeighbours(const std::vector<Candidate>& cands,
                                                       std::size_t cap, Scratch& s) const {
    if (cands.size() <= cap) return cands;
    // Read after the candidates were found: see Uniform.
    const bool uniform = Uniform();
    if constexpr (Kernel::kBlocks) {
      if (uniform) return SelectNeighboursByBlock(cands, cap, s);
      const std::size_t n = Owner(cands.front().serial)->len;
      if (std::all_of(cands.begin(), cands.end(),
                      [&](const Candidate& c) { return Owner(c.serial)->len == n; })) {
        return SelectNeighboursByBlock(cands, cap, s);
      }
    }
    std::vector<Candidate> chosen;
    chosen.reserve(cap);
    for (const Candidate& c : cands) {
      if (chosen.size() >= cap) break;
      const Operand<T> co = OperandOf(c.serial, uniform);
      s.operands.resize(chosen.size());
      s.dists.resize(chosen.size());
      for (std::size_t j = 0; j < chosen.size(); ++j) s.operands[j] = OperandOf(chosen[j].serial, uniform);
      bool keep = true;
      // Chunks keep the early exit cheap when a close neighbour rejects c.
      constexpr std::size_t kChunk = 16;
      for (std::size_t j0 = 0; j0 < chosen.size() && keep; j0 += kChunk) {
        const std::size_t m = std::min(kChunk, chosen.size() - j0);
        Kernel::Batch(dist_, co, s.operands.data() + j0, m, s.dists.data() + j0);
        for (std::size_t j = j0; j < j0 + m; ++j) {
          const float d = s.dists[j];
          if (!(d >= 0.0f)) return MakeUnexpected(DistanceError(co, s.operands[j], d));
          if (d <= c.dist) {
            keep = false;
            break;
          }
        }
      }
      if (keep) chosen.push_back(c);
    }
    return chosen;
  }

  // The same heuristic, with the same decisions and the same first failing
  // distance, for candidates of one length: they are taken kBlockLanes at a
  // time, transposed once, and each chosen neighbour's distances to the whole
  // block are computed together (up to kMaxBlockVectors neighbours per pass)
  // the first time a candidate of the block needs them. A candidate still
  // reads them in the order of the chosen list and stops at the first
  // rejection; distances computed ahead and never read change nothing.
  GraphResult<std::vector<Candidate>> SelectNeighboursByBlock(
      const std::vector<Candidate>& cands, std::size_t cap, Scratch& s) const {
    const bool uniform = Uniform();
    constexpr std::size_t kL = dist::kBlockLanes;
    const std::size_t n = Owner(cands.front().serial)->len;
    std::vector<Candidate> chosen;
    chosen.reserve(cap);
    s.block.resize(std::max<std::size_t>(n, 1));
    s.cols.resize(cap * kL);
    Operand<T> lanes[kL];
    const float* ptrs[kL];
    Operand<T> vs[dist::kMaxBlockVectors];
    for (std::size_t b0 = 0; b0 < cands.size() && chosen.size() < cap; b0 += kL) {
      const std::size_t m = std::min(kL, cands.size() - b0);
      for (std::size_t j = 0; j < kL; ++j) {
        lanes[j] = OperandOf(cands[b0 + (j < m ? j : 0)].serial, uniform);
        ptrs[j] = lanes[j].data;
      }
      dist::ActiveKernels().transpose(ptrs, n, s.block[0].x);
      std::size_t done = 0;  // chosen neighbours whose distances to the block are known
      for (std::size_t i = 0; i < m && chosen.size() < cap; ++i) {
        const Candidate& c = cands[b0 + i];
        bool keep = true;
        for (std::size_t k = 0; k < chosen.size(); ++k) {
          if (k == done) {
            const std::size_t nv = std::min(dist::kMaxBlockVectors, chosen.size() - done);
            for (std::size_t v = 0; v < nv; ++v) vs[v] = OperandOf(chosen[done + v].serial, uniform);
            Kernel::Block(dist_, s.block[0].x, lanes, vs, nv, n, s.cols.data() + done * kL);
            done += nv;
          }
          const float d = s.cols[k * kL + i];
          if (!(d >= 0.0f)) {
            return MakeUnexpected(DistanceError(lanes[i], OperandOf(chosen[k].serial, uniform), d));
          }
          if (d <= c.dist) {
            keep = false;
            break;
          }
        }
        if (keep) chosen.push_back(c);
      }
    }
    return chosen;
  }

  // Files P into Q's list at `layer` (the back link of Q in P's list there).
  void AddBackLink(Point* q, Point* p, float d, std::uint8_t layer) {
    std::unique_lock lock(q->lock());
    const std::size_t cap = Cap(layer);
    if (layer == 0) {
      std::uint32_t* serials = q->row->links();
      float* dists = q->dists0;
      const std::size_t n = q->row->nb0;
      for (std::size_t i = 0; i < n; ++i) {
        if (serials[i] == p->serial) return;
      }
      serials[n] = p->serial;
      dists[n] = d;
      // The same stable insertion sort as SortTail, on the two parallel
      // arrays (a restored list need not be sorted).
      for (std::size_t i = 1; i <= n; ++i) {
        const std::uint32_t xs = serials[i];
        const float xd = dists[i];
        std::size_t j = i;
        while (j > 0 && dists[j - 1] > xd) {
          serials[j] = serials[j - 1];
          dists[j] = dists[j - 1];
          --j;
        }
        serials[j] = xs;
        dists[j] = xd;
      }
      q->row->nb0 = static_cast<std::uint32_t>(std::min(n + 1, cap));
      return;
    }
    std::vector<Link>& list = UpperList(q, layer);
    for (const Link& l : list) {
      if (l.point == p) return;
    }
    list.push_back(Link{p, d, p->serial});
    SortTail(list.data(), list.size());
    if (list.size() > cap) list.pop_back();
  }

  // Restores ascending order after an append (a stable insertion sort, linear
  // when the prefix is already sorted).
  static void SortTail(Link* list, std::size_t n) {
    for (std::size_t i = 1; i < n; ++i) {
      const Link x = list[i];
      std::size_t j = i;
      while (j > 0 && list[j - 1].dist > x.dist) {
        list[j] = list[j - 1];
        --j;
      }
      list[j] = x;
    }
  }

  std::vector<Link>& UpperList(Point* p, std::uint8_t layer) {
    if (!p->upper) {
      p->upper = std::make_unique<std::vector<Link>[]>(kNbMaxLayer - 1);
      p->row->upper = p->upper.get();
    }
    return p->upper[layer - 1];
  }

  void SetList(Point* p, std::uint8_t layer, const std::vector<Candidate>& n) {
    std::unique_lock lock(p->lock());
    if (layer == 0) {
      for (std::size_t i = 0; i < n.size(); ++i) {
        p->row->links()[i] = n[i].serial;
        p->dists0[i] = n[i].dist;
      }
      p->row->nb0 = static_cast<std::uint32_t>(n.size());
      return;
    }
    std::vector<Link>& list = UpperList(p, layer);
    list.clear();
    for (const Candidate& c : n) list.push_back(Link{Owner(c.serial), c.dist, c.serial});
  }

  // Makes p the entry point if there is none or p's layer is strictly higher.
  void Promote(Point* p) {
    Point* cur = entry_.load(std::memory_order_acquire);
    while (cur == nullptr || p->p_id.layer > cur->p_id.layer) {
      if (entry_.compare_exchange_weak(cur, p, std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
        return;
      }
    }
  }

  GraphResult<void> InsertAt(std::span<const T> data, std::uint64_t origin_id,
                             std::uint8_t level);

  const std::size_t m_;
  const std::size_t ef_construction_;
  const std::uint8_t nb_layer_;
  const double level_scale_;
  const D dist_;

  // State below is protected by rng_mutex_.
  std::mutex rng_mutex_;
  std::mt19937_64 rng_;

  // State below is protected by layers_mutex_.
  mutable std::shared_mutex layers_mutex_;
  std::vector<std::vector<PointPtr>> points_by_layer_;
  std::uint32_t next_serial_ = 0;

  // One row per point, indexed by serial. The layout below is set by the
  // first registration and the arenas grow under layers_mutex_; a reader
  // reaches a row only through a serial published after its row was made.
  std::size_t dim_ = 0;
  std::size_t head_bytes_ = 64;
  hnsw_internal::RowArena rows_;
  std::size_t codes_off_ = 64;
  bool sketches_ = false;  // the rows hold sketch codes
  // Per point: Kernel::Norm if the distance has one, then the sketch's meta
  // if it uses sketches.
  hnsw_internal::RowArena sides_;
  std::atomic<bool> mixed_{false};  // some point's length is not dim_

  std::atomic<std::uint32_t> serial_bound_{0};
  std::array<std::atomic<std::size_t>, kNbMaxLayer> layer_sizes_;
  std::atomic<std::size_t> nb_point_{0};
  std::atomic<Point*> entry_{nullptr};

  // State below is protected by scratch_mutex_.
  mutable std::mutex scratch_mutex_;
  mutable std::vector<std::unique_ptr<Scratch>> scratch_pool_;
};

template <class T, class D>
GraphResult<void> Hnsw<T, D>::InsertAt(std::span<const T> data, std::uint64_t origin_id,
                                       std::uint8_t level) {
  auto [p, count] = Register(data, origin_id, level);
  (void)count;
  // The first point becomes the entry point without links. Doing the check
  // and the promotion in one step means that two insertions racing into an
  // empty graph cannot both stay unlinked: the loser links to the winner.
  Point* ep = nullptr;
  if (entry_.compare_exchange_strong(ep, p, std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
    return {};
  }
  ScratchLease lease(*this);
  Scratch& s = *lease;
  const Operand<T> q = p->operand();
  const std::uint8_t top = ep->p_id.layer;
  TW_ASSIGN_OR_RETURN(float dist, Eval(q, ep->operand()));

  // Descent through the layers above the new point's level with ef 1. The
  // links found on the way stay in the new point's own lists only.
  for (int l = top; l > level; --l) {
    const auto layer = static_cast<std::uint8_t>(l);
    TW_TRY(SearchLayer(q, ep, 1, layer, s));
    if (s.results.empty()) continue;
    const Candidate w = s.results.front();
    {
      std::unique_lock lock(p->lock());
      std::vector<Link>& list = UpperList(p, layer);
      if (list.size() < m_) list.push_back(Link{Owner(w.serial), w.dist, w.serial});
    }
    if (w.dist < dist) {
      ep = Owner(w.serial);
      dist = w.dist;
    }
  }

  // Linking from the new point's level down to 0.
  std::vector<Candidate> cands;
  for (int l = level; l >= 0; --l) {
    const auto layer = static_cast<std::uint8_t>(l);
    TW_TRY(SearchLayer(q, ep, ef_construction_, layer, s));
    if (s.results.empty()) continue;
    cands.assign(s.results.begin(), s.results.end());
    std::stable_sort(cands.begin(), cands.end(),
                     [](const Candidate& a, const Candidate& b) { return a.dist < b.dist; });
    TW_ASSIGN_OR_RETURN(std::vector<Candidate> chosen, SelectNeighbours(cands, Cap(layer), s));
    std::stable_sort(chosen.begin(), chosen.end(),
                     [](const Candidate& a, const Candidate& b) { return a.dist < b.dist; });
    SetList(p, layer, chosen);
    if (!chosen.empty()) ep = Owner(chosen.front().serial);
  }

  // Reverse update: each neighbour Q of P at layer l gets the back link at
  // the same layer l, within the cap of layer l.
  for (int l = level; l >= 0; --l) {
    const auto layer = static_cast<std::uint8_t>(l);
    CopyLinks(p, layer, s.expand);
    for (const Link& link : s.expand) {
      if (link.point != p) AddBackLink(link.point, p, link.dist, layer);
    }
  }

  Promote(p);
  return {};
}

template <class T, class D>
GraphResult<std::vector<GraphHit>> Hnsw<T, D>::search(std::span<const T> query, std::size_t k,
                                                      std::size_t ef) const {
  std::vector<GraphHit> hits;
  Point* pivot = entry_.load(std::memory_order_acquire);
  if (pivot == nullptr) return hits;
  const Operand<T> q{query.data(), query.size(), Kernel::Norm(query)};
  ScratchLease lease(*this);
  Scratch& s = *lease;
  TW_ASSIGN_OR_RETURN(float d, Eval(q, pivot->operand()));
  // Greedy descent: one pass over the pivot's links per layer.
  for (int l = pivot->p_id.layer; l >= 1; --l) {
    CopyLinks(pivot, static_cast<std::uint8_t>(l), s.expand);
    if (s.expand.empty()) continue;
    TW_TRY(EvalExpand(q, s));
    Point* best = nullptr;
    for (std::size_t j = 0; j < s.expand.size(); ++j) {
      if (s.dists[j] < d) {
        d = s.dists[j];
        best = s.expand[j].point;
      }
    }
    if (best != nullptr) pivot = best;
  }
  // The final layer search runs at layer 0, which links every point.
  TW_TRY(SearchLayer(q, pivot, std::max(k, ef), 0, s));
  std::vector<Candidate>& w = s.results;
  std::sort(w.begin(), w.end(), [](const Candidate& a, const Candidate& b) { return a.dist < b.dist; });
  const std::size_t n = std::min(w.size(), k);
  hits.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Point* p = Owner(w[i].serial);
    hits.push_back({p->origin_id, w[i].dist, p->p_id});
  }
  return hits;
}

template <class T, class D>
GraphResult<void> Hnsw<T, D>::parallel_insert(
    std::span<const std::pair<std::span<const T>, std::uint64_t>> items) {
  TW_LOG(kDebug, kHnswLogTarget, "entering parallel_insert");
  std::mutex error_mutex;
  std::size_t error_index = items.size();
  std::optional<GraphError> error;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, items.size()),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t i = r.begin(); i != r.end(); ++i) {
                        GraphResult<void> res = insert(items[i].first, items[i].second);
                        if (!res.ok()) {
                          std::lock_guard lock(error_mutex);
                          if (i < error_index) {
                            error_index = i;
                            error = std::move(res).error();
                          }
                        }
                      }
                    });
  TW_LOG(kDebug, kHnswLogTarget, "exiting parallel_insert");
  if (error) return MakeUnexpected(std::move(*error));
  return {};
}

template <class T, class D>
GraphResult<std::vector<std::vector<GraphHit>>> Hnsw<T, D>::parallel_search(
    std::span<const std::span<const T>> queries, std::size_t k, std::size_t ef) const {
  std::vector<std::vector<GraphHit>> out(queries.size());
  std::mutex error_mutex;
  std::size_t error_index = queries.size();
  std::optional<GraphError> error;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, queries.size()),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t i = r.begin(); i != r.end(); ++i) {
                        GraphResult<std::vector<GraphHit>> res = search(queries[i], k, ef);
                        if (res.ok()) {
                          out[i] = std::move(res).value();
                        } else {
                          std::lock_guard lock(error_mutex);
                          if (i < error_index) {
                            error_index = i;
                            error = std::move(res).error();
                          }
                        }
                      }
                    });
  if (error) return MakeUnexpected(std::move(*error));
  return out;
}

template <class T, class D>
GraphResult<std::unique_ptr<Hnsw<T, D>>> Hnsw<T, D>::Restore(RestoredGraph<T> g, D distance,
                                                             std::optional<std::uint64_t> seed) {
  if (g.max_nb_connection > kMaxNbConnection) {
    return GraphFail(fmt::format("max_nb_connection {} exceeds 256", g.max_nb_connection));
  }
  if (g.nb_layer == 0 || g.nb_layer > kNbMaxLayer || g.layers.size() > g.nb_layer) {
    return GraphFail(fmt::format("inconsistent number of layers {}", g.nb_layer));
  }
  std::unique_ptr<Hnsw> h(new Hnsw(g.max_nb_connection, g.ef_construction, g.nb_layer,
                                   g.level_scale, std::move(distance), seed));
  // File every point first, then resolve the links by PointId.
  std::size_t count = 0;
  for (std::size_t l = 0; l < g.layers.size(); ++l) {
    auto& list = h->points_by_layer_[l];
    list.reserve(g.layers[l].size());
    for (std::size_t r = 0; r < g.layers[l].size(); ++r) {
      const RestoredPoint<T>& rp = g.layers[l][r];
      const PointId id{static_cast<std::uint8_t>(l), static_cast<std::int32_t>(r)};
      list.emplace_back(h->NewPoint(rp.data, rp.origin_id, id, h->next_serial_++));
    }
    h->layer_sizes_[l].store(list.size(), std::memory_order_relaxed);
    count += list.size();
  }
  auto resolve = [&](PointId id) -> Point* {
    if (id.layer >= g.layers.size() || id.rank < 0 ||
        static_cast<std::size_t>(id.rank) >= g.layers[id.layer].size()) {
      return nullptr;
    }
    return h->points_by_layer_[id.layer][id.rank].get();
  };
  for (std::size_t l = 0; l < g.layers.size(); ++l) {
    for (std::size_t r = 0; r < g.layers[l].size(); ++r) {
      Point* p = h->points_by_layer_[l][r].get();
      for (std::uint8_t layer = 0; layer < kNbMaxLayer; ++layer) {
        const std::vector<RestoredLink>& links = g.layers[l][r].links[layer];
        if (links.empty()) continue;
        const std::size_t room = layer == 0 ? 2 * h->m_ : h->m_;
        if (links.size() > room) {
          return GraphFail(fmt::format("neighbour list of {} links at layer {} exceeds its cap {}",
                                       links.size(), layer, room));
        }
        std::vector<Candidate> list;
        for (const RestoredLink& link : links) {
          Point* target = resolve(link.target);
          if (target == nullptr) {
            return GraphFail(fmt::format("link to missing point {}:{}", link.target.layer,
                                         link.target.rank));
          }
          if (!(link.dist_to_ref >= 0.0f)) {
            return GraphFail(fmt::format("invalid link distance {}", link.dist_to_ref));
          }
          list.push_back({link.dist_to_ref, target->serial});
        }
        h->SetList(p, layer, list);
      }
    }
  }
  h->serial_bound_.store(h->next_serial_, std::memory_order_release);
  h->nb_point_.store(count, std::memory_order_release);
  if (g.entry_point) {
    Point* e = resolve(*g.entry_point);
    if (e == nullptr) return GraphFail("entry point names no point");
    h->entry_.store(e, std::memory_order_release);
  } else if (count > 0) {
    return GraphFail("entry point missing");
  }
  return h;
}

template <class T, class D>
Hnsw<T, D>::~Hnsw() {
  // Points own no other point, so releasing them needs no cycle breaking;
  // the records mirror the teardown steps for those who follow them.
  TW_LOG(kInfo, kHnswLogTarget, "entering PointIndexation drop");
  const double cpu0 = hnsw_internal::CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t l = 0; l < points_by_layer_.size(); ++l) {
    TW_LOG(kTrace, kHnswLogTarget, "clearing layer {}", l);
  }
  TW_LOG(kDebug, kHnswLogTarget, "clearing self.points_by_layer...");
  points_by_layer_.clear();
  TW_LOG(kDebug, kHnswLogTarget, "exiting PointIndexation drop");
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  TW_LOG(kInfo, kHnswLogTarget, " drop sys time(s) {} cpu time {}", secs,
         hnsw_internal::CpuSeconds() - cpu0);
}

}  // namespace tarnwell
