/*
 * Tests the Hnsw graph, mostly with L2 distance. It covers creation limits, insertion at a chosen
 * level, link symmetry across layers, the bounds on k and ef, link caps and recall, stored
 * distances, and progress output. It also covers distance failures, restoring from extracted
 * structure, equality of the fast and generic distance paths, concurrent use and creation log
 * records. Points are addressed by PointId{layer, row}, where the layer is the point's level and
 * the row is its position within that layer. ForEachList visits every such point and every one of
 * its kNbMaxLayer neighbour lists.
 */
#include "graph/hnsw.h"

#include <algorithm>
#include <atomic>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using Graph = Hnsw<float, DistL2>;
using Vec = std::vector<float>;

// Builds an L2 graph with m connections, an ef_construction of ef and a fixed seed. The ViaEval
// comparison relies on equal seeds giving equal graphs.
std::unique_ptr<Graph> NewGraph(std::size_t m = 16, std::size_t ef = 200, std::uint64_t seed = 1) {
  auto g = Graph::Create(m, 1000, 16, ef, DistL2{}, seed);
  // EXPECT rather than ASSERT, because a helper that returns a value cannot use ASSERT.
  EXPECT_TRUE(g.ok());
  return std::move(g).value();
}

// Standard normal components from a seeded mt19937, so a given seed always yields the same
// vectors.
std::vector<Vec> RandomVectors(std::size_t n, std::size_t dim, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g;
  std::vector<Vec> out(n, Vec(dim));
  for (auto& v : out) for (float& x : v) x = g(rng);
  return out;
}

std::vector<std::uint64_t> Ids(const std::vector<GraphHit>& hits) {
  std::vector<std::uint64_t> ids;
  for (const auto& h : hits) ids.push_back(h.origin_id);
  return ids;
}

// On failure it prints the error and returns no ids, so the caller's comparison fails instead of
// dereferencing an error.
template <class G>
std::vector<std::uint64_t> SearchIds(const G& g, const Vec& q, std::size_t k, std::size_t ef) {
  auto r = g.search(q, k, ef);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  return r.ok() ? Ids(*r) : std::vector<std::uint64_t>{};
}

// Every neighbour list of every point, for structural checks.
template <class G>
void ForEachList(const G& g, auto&& f) {
  // Rows run up to layer_len(l). The inner loop also visits layers above the point's own level,
  // where a point can hold links to higher-level points.
  for (std::uint8_t l = 0; l < g.nb_layer(); ++l) {
    for (std::size_t r = 0; r < g.layer_len(l); ++r) {
      const PointId id{l, static_cast<std::int32_t>(r)};
      for (std::uint8_t layer = 0; layer < kNbMaxLayer; ++layer) f(id, layer, g.neighbours(id, layer));
    }
  }
}

// max_nb_connection above 256 is printed to stdout and returned as an error, not ended with an
// abort. 256 itself is accepted.
TEST(HnswTest, CreationRefusesMoreThan256ConnectionsWithoutEndingTheProcess) {
  testing::internal::CaptureStdout();
  auto g = Graph::Create(257, 100, 16, 200, DistL2{});
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "error max_nb_connection must be less equal than 256\n");
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().message, "error max_nb_connection must be less equal than 256");
  EXPECT_TRUE(Graph::Create(256, 100, 16, 200, DistL2{}).ok());
}

TEST(HnswTest, EmptyGraphAndFirstPoint) {
  auto g = NewGraph();
  // Searching an empty graph succeeds with no hits.
  EXPECT_THAT(SearchIds(*g, Vec{1, 2}, 5, 30), testing::IsEmpty());
  EXPECT_FALSE(g->entry_point().has_value());
  // Origin id 7 at level 1 lands in layer 1, row 0, and becomes the entry point with no links.
  ASSERT_TRUE(g->InsertAtLevel(Vec{1, 2}, 7, 1).ok());
  ASSERT_TRUE(g->entry_point().has_value());
  EXPECT_EQ(g->entry_point()->origin_id, 7u);
  EXPECT_EQ(g->entry_point()->p_id, (PointId{1, 0}));
  ForEachList(*g, [](PointId, std::uint8_t, const std::vector<NeighbourLink>& list) {
    EXPECT_TRUE(list.empty());
  });
  EXPECT_EQ(g->nb_point(), 1u);
  EXPECT_EQ(SearchIds(*g, Vec{0, 0}, 5, 30), (std::vector<std::uint64_t>{7}));
}

// The back link of a new point is filed at the layer where the two points are
// linked. Filing it at the new point's own level only would leave the older
// point without a way back at the lower layers.
TEST(HnswTest, SmallGraphsReachEveryPointForEveryLevelCombination) {
  // The points lie 10 apart. Every combination of levels 0 to 2 is tried for two and for three
  // points.
  const std::vector<Vec> pts{{0, 0}, {10, 0}, {0, 10}};
  for (std::size_t n : {2u, 3u}) {
    for (int combo = 0; combo < (n == 2 ? 9 : 27); ++combo) {
      auto g = NewGraph();
      std::vector<std::uint8_t> levels;
      // Reads combo as base-3 digits, one level per point. For example, combo 5 gives levels 2 and
      // 1.
      for (std::size_t i = 0, c = combo; i < n; ++i, c /= 3) levels.push_back(static_cast<std::uint8_t>(c % 3));
      for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(g->InsertAtLevel(pts[i], i, levels[i]).ok());
      SCOPED_TRACE(testing::Message() << "levels " << int(levels[0]) << int(levels[1])
                                      << (n == 3 ? int(levels[2]) : -1));
      for (std::size_t i = 0; i < n; ++i) {
        // A query next to point i, with k = 1 and the smallest ef.
        const Vec q{pts[i][0] + 1, pts[i][1] + 1};
        EXPECT_EQ(SearchIds(*g, q, 1, 1), (std::vector<std::uint64_t>{i}));
        // With k = n and ef = 1, every point must still be reachable from the entry point.
        EXPECT_EQ(SearchIds(*g, q, n, 1).size(), n);
      }
      // Every link is mirrored at the same layer.
      ForEachList(*g, [&](PointId id, std::uint8_t layer, const std::vector<NeighbourLink>& list) {
        for (const NeighbourLink& l : list) {
          if (layer > id.layer || layer > l.p_id.layer) continue;  // descent-only links
          // The back link is looked up at the same layer as the forward link.
          auto back = g->neighbours(l.p_id, layer);
          EXPECT_TRUE(std::any_of(back.begin(), back.end(),
                                  [&](const NeighbourLink& b) { return b.p_id == id; }))
              << "layer " << int(layer);
        }
      });
    }
  }
}

TEST(HnswTest, SecondPointLinksBothWaysAtItsLevels) {
  auto g = NewGraph();
  ASSERT_TRUE(g->InsertAtLevel(Vec{0, 0}, 1, 0).ok());
  // (3,4) is at L2 distance 5 from the origin, which is the distance stored on both links.
  ASSERT_TRUE(g->InsertAtLevel(Vec{3, 4}, 2, 2).ok());
  // The new point of level 2 over an entry point of level 0: linked at layer 2
  // (where its own presence makes the layer non-empty) and 0, not at layer 1.
  const PointId first{0, 0}, second{2, 0};
  EXPECT_EQ(g->neighbours(second, 2), (std::vector<NeighbourLink>{{1, first, 5.0f}}));
  EXPECT_TRUE(g->neighbours(second, 1).empty());
  EXPECT_EQ(g->neighbours(second, 0), (std::vector<NeighbourLink>{{1, first, 5.0f}}));
  EXPECT_EQ(g->neighbours(first, 2), (std::vector<NeighbourLink>{{2, second, 5.0f}}));
  EXPECT_EQ(g->neighbours(first, 0), (std::vector<NeighbourLink>{{2, second, 5.0f}}));
  // The point of higher level takes over the entry point.
  EXPECT_EQ(g->entry_point()->origin_id, 2u);
  // A later point of the same level does not take over the entry point.
  ASSERT_TRUE(g->InsertAtLevel(Vec{1, 1}, 3, 2).ok());
  EXPECT_EQ(g->entry_point()->origin_id, 2u);
}

TEST(HnswTest, PointsOnlyAboveLayerZeroAreFound) {
  auto g = NewGraph();
  const auto pts = RandomVectors(20, 4, 3);
  for (std::size_t i = 0; i < pts.size(); ++i) ASSERT_TRUE(g->InsertAtLevel(pts[i], i, 2).ok());
  // With every point at level 2, layer 0 holds no points, yet each point must still be its own
  // nearest hit.
  EXPECT_EQ(g->layer_len(0), 0u);
  for (std::size_t i = 0; i < pts.size(); ++i) EXPECT_EQ(SearchIds(*g, pts[i], 1, 30)[0], i);
}

TEST(HnswTest, KAndEfBounds) {
  auto g = NewGraph();
  const auto pts = RandomVectors(50, 3, 4);
  for (std::size_t i = 0; i < pts.size(); ++i) ASSERT_TRUE(g->insert(pts[i], i).ok());
  const Vec q{0.1f, 0.2f, 0.3f};
  // k above the number of points: every point, nearest first.
  auto all = g->search(q, 80, 10);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 50u);
  EXPECT_TRUE(std::is_sorted(all->begin(), all->end(),
                             [](const GraphHit& a, const GraphHit& b) { return a.distance < b.distance; }));
  // ef below k: k is used as ef, so k results come back.
  EXPECT_EQ(SearchIds(*g, q, 10, 1).size(), 10u);
  // k = 0 yields an empty result, not an error.
  EXPECT_THAT(SearchIds(*g, q, 0, 0), testing::IsEmpty());
}

TEST(HnswTest, LinkCapsHoldAndRecallIsHigh) {
  // m = 4, with ef_construction 32.
  auto g = NewGraph(4, 32, 5);
  const auto pts = RandomVectors(1500, 8, 5);
  for (std::size_t i = 0; i < pts.size(); ++i) ASSERT_TRUE(g->insert(pts[i], i).ok());
  EXPECT_EQ(g->nb_point(), pts.size());
  std::size_t total = 0;
  for (std::uint8_t l = 0; l < g->nb_layer(); ++l) total += g->layer_len(l);
  // Each point lives in exactly one layer, so the layer lengths add up to the point count.
  EXPECT_EQ(total, pts.size());
  EXPECT_GT(g->layer_len(1), 0u);
  ForEachList(*g, [&](PointId, std::uint8_t layer, const std::vector<NeighbourLink>& list) {
    // The cap is 2m = 8 links at layer 0 and m = 4 above. Every stored distance is non-negative.
    EXPECT_LE(list.size(), layer == 0 ? 8u : 4u);
    for (const auto& l : list) EXPECT_GE(l.dist_to_ref, 0.0f);
  });
  const auto queries = RandomVectors(50, 8, 6);
  std::size_t found = 0;
  for (const Vec& q : queries) {
    // Brute-force distances to every point give the exact ten nearest for each query.
    std::vector<std::pair<float, std::uint64_t>> exact;
    for (std::size_t i = 0; i < pts.size(); ++i) exact.push_back({*DistL2{}.eval<float>(q, pts[i]), i});
    std::sort(exact.begin(), exact.end());
    const auto got = SearchIds(*g, q, 10, 64);
    for (int i = 0; i < 10; ++i) found += std::count(got.begin(), got.end(), exact[i].second);
  }
  // Recall must exceed 90 percent: more than 450 of the 500 true neighbours.
  EXPECT_GT(found, 50u * 10 * 9 / 10);
}

// Vectors live in per-point rows when their length is the graph's dimension
// (the first point's) and beside the point's header otherwise; every stored
// and reported distance must be the one between the points' own vectors.
TEST(HnswTest, StoredDistancesAreThoseOfThePointsOwnVectors) {
  struct Case {
    const char* name;
    std::size_t (*length)(std::size_t i);
  };
  // The third case makes the graph's dimension 5, so nearly every vector is stored beside its
  // header.
  const Case cases[] = {
      {"one length", [](std::size_t) -> std::size_t { return 12; }},
      {"some longer, some shorter",
       [](std::size_t i) -> std::size_t { return i % 7 == 3 ? 15 : i % 11 == 5 ? 9 : 12; }},
      {"first point of another length", [](std::size_t i) -> std::size_t { return i == 0 ? 5 : 12; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = NewGraph(6, 40, 4);
    // Vectors are drawn with 15 components and cut to each case's length.
    auto pts = RandomVectors(600, 15, 31);
    for (std::size_t i = 0; i < pts.size(); ++i) {
      pts[i].resize(c.length(i));
      ASSERT_TRUE(g->insert(pts[i], i).ok());
    }
    std::size_t links = 0;
    ForEachList(*g, [&](PointId id, std::uint8_t, const std::vector<NeighbourLink>& list) {
      const auto p = g->point(id);
      ASSERT_TRUE(p.has_value());
      // Each stored vector must equal its original, length included.
      ASSERT_EQ(Vec(p->data.begin(), p->data.end()), pts[p->origin_id]);
      for (const NeighbourLink& l : list) {
        ++links;
        // Exact equality: each stored link distance must be the very value eval gives for the two
        // original vectors.
        EXPECT_EQ(l.dist_to_ref, *DistL2{}.eval<float>(pts[p->origin_id], pts[l.origin_id]));
      }
    });
    // More than three links per point keeps the distance check from passing on an almost empty
    // graph.
    EXPECT_GT(links, pts.size() * 3);
    // Queries of length 12 are also scored against points of other lengths, and each reported
    // distance must match eval exactly.
    for (const Vec& q : RandomVectors(20, 12, 32)) {
      auto hits = g->search(q, 10, 30);
      ASSERT_TRUE(hits.ok());
      ASSERT_EQ(hits->size(), 10u);
      for (const GraphHit& h : *hits) EXPECT_EQ(h.distance, *DistL2{}.eval<float>(q, pts[h.origin_id]));
    }
  }
}

TEST(HnswTest, ProgressLineAtEachMultipleOf50000) {
  // m = 2 and ef = 2 keep the 50001 insertions quick.
  auto g = Graph::Create(2, 100000, 16, 2, DistL2{}, 9);
  ASSERT_TRUE(g.ok());
  testing::internal::CaptureStdout();
  for (std::uint64_t i = 0; i < 50001; ++i) {
    // Points on a 1000-wide grid, so no two coincide.
    ASSERT_TRUE((*g)->insert(Vec{static_cast<float>(i % 1000), static_cast<float>(i / 1000)}, i).ok());
  }
  // Exactly one progress line is printed over the 50001 insertions.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), " setting number of points 50000 \n");
}

TEST(HnswTest, DistanceFailuresAreErrorsAndNeverStored) {
  auto g = Hnsw<float, DistDot>::Create(16, 100, 16, 200, DistDot{}, 1);
  ASSERT_TRUE(g.ok());
  ASSERT_TRUE((*g)->insert(Vec{0.6f, 0.8f}, 0).ok());
  ASSERT_TRUE((*g)->insert(Vec{0.8f, 0.6f}, 1).ok());
  // {3,4} has a dot product of 5 with the first point, and the error reports -4.
  auto bad = (*g)->insert(Vec{3.0f, 4.0f}, 2);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "DistDot out of its domain: invalid value -4");
  // The query {2,0} has a dot product of 1.2 with the first point, so the search fails.
  auto q = (*g)->search(Vec{2.0f, 0.0f}, 2, 30);
  ASSERT_FALSE(q.ok());
  // The failed insertion left no negative distance in any list.
  ForEachList(**g, [](PointId, std::uint8_t, const std::vector<NeighbourLink>& list) {
    for (const auto& l : list) EXPECT_GE(l.dist_to_ref, 0.0f);
  });

  // A distance returning NaN for valid input (Hamming of empty sequences).
  auto h = Hnsw<std::uint8_t, DistHamming>::Create(16, 100, 16, 200, DistHamming{}, 1);
  ASSERT_TRUE(h.ok());
  // The first point needs no distance. The second needs one between two empty sequences, which is
  // NaN, and that is refused.
  ASSERT_TRUE((*h)->insert(std::vector<std::uint8_t>{}, 0).ok());
  auto nan = (*h)->insert(std::vector<std::uint8_t>{}, 1);
  ASSERT_FALSE(nan.ok());
  EXPECT_EQ(nan.error().message, "distance DistHamming returned NaN, not a non-negative number");
}

// Extracts the structure through the read accessors.
template <class T, class D>
RestoredGraph<T> Extract(const Hnsw<T, D>& g) {
  RestoredGraph<T> s;
  s.max_nb_connection = g.max_nb_connection();
  s.ef_construction = g.ef_construction();
  s.nb_layer = g.nb_layer();
  s.level_scale = g.level_scale();
  s.layers.resize(g.nb_layer());
  for (std::uint8_t l = 0; l < g.nb_layer(); ++l) {
    for (std::size_t r = 0; r < g.layer_len(l); ++r) {
      const PointId id{l, static_cast<std::int32_t>(r)};
      auto view = g.point(id);
      RestoredPoint<T> p;
      p.origin_id = view->origin_id;
      // NoData points carry no vector to copy.
      if constexpr (!std::is_same_v<T, NoData>) p.data.assign(view->data.begin(), view->data.end());
      for (std::uint8_t layer = 0; layer < kNbMaxLayer; ++layer) {
        // Links are copied at every layer, including layers above the point's own level.
        for (const auto& link : g.neighbours(id, layer)) p.links[layer].push_back({link.p_id, link.dist_to_ref});
      }
      s.layers[l].push_back(std::move(p));
    }
  }
  // An empty graph leaves entry_point unset.
  if (auto e = g.entry_point()) s.entry_point = e->p_id;
  return s;
}

TEST(HnswTest, RestoreRebuildsTheSameGraph) {
  auto g = NewGraph(8, 50, 3);
  const auto pts = RandomVectors(300, 6, 8);
  for (std::size_t i = 0; i < pts.size(); ++i) ASSERT_TRUE(g->insert(pts[i], 1000 + i).ok());
  auto copy = Graph::Restore(Extract(*g), DistL2{});
  ASSERT_TRUE(copy.ok()) << copy.error().message;
  EXPECT_EQ((*copy)->nb_point(), g->nb_point());
  EXPECT_EQ((*copy)->entry_point()->p_id, g->entry_point()->p_id);
  EXPECT_EQ((*copy)->level_scale(), g->level_scale());
  ForEachList(*g, [&](PointId id, std::uint8_t layer, const std::vector<NeighbourLink>& list) {
    // The restored graph must have the same neighbour list, in the same order, at every point and
    // layer.
    EXPECT_EQ((*copy)->neighbours(id, layer), list);
  });
  for (const Vec& q : RandomVectors(20, 6, 9)) {
    EXPECT_EQ(SearchIds(**copy, q, 5, 30), SearchIds(*g, q, 5, 30));
  }
  // The restored graph takes further insertions.
  ASSERT_TRUE((*copy)->insert(pts[0], 5).ok());

  // Structure only: walkable, but a search needs a distance.
  RestoredGraph<NoData> bare;
  // Two points in layer 0 with a single link from row 0 to row 1. Restore accepts this one-way
  // link.
  bare.max_nb_connection = 8;
  bare.level_scale = 1.0;
  bare.layers.resize(1);
  bare.layers[0].resize(2);
  bare.layers[0][0].links[0].push_back({PointId{0, 1}, 1.0f});
  bare.entry_point = PointId{0, 0};
  auto nd = Hnsw<NoData, NoDist>::Restore(std::move(bare), NoDist{});
  ASSERT_TRUE(nd.ok());
  auto s = (*nd)->search(std::vector<NoData>{}, 1, 1);
  ASSERT_FALSE(s.ok());
  // The walk reaches a distance call, and NoDist turns it into an error.
  EXPECT_EQ(s.error().message, "cannot call distance with NoDist");

  RestoredGraph<float> broken = Extract(*g);
  // A link to row 100000, which does not exist, makes Restore fail.
  broken.layers[0][0].links[0].push_back({PointId{0, 100000}, 1.0f});
  EXPECT_FALSE(Graph::Restore(std::move(broken), DistL2{}).ok());
}

// Reaches the graph's generic path: one eval per pair, no SIMD batches, no
// candidate blocks in the selection heuristic.
template <class D>
struct ViaEval {
  static constexpr std::string_view kTypeName = D::kTypeName;
  template <class T>
  GraphResult<float> eval(std::span<const T> a, std::span<const T> b) const {
    // Builds a fresh D for each call and forwards one pair at a time.
    return D{}.eval(a, b);
  }
};

template <class D>
void ExpectSameGraphAsPlainEval(float scale, std::size_t dim) {
  SCOPED_TRACE(testing::Message() << D::kTypeName << " dim " << dim);
  // Both graphs share parameters and seed, so any difference comes from the distance path alone.
  auto fast = std::move(Hnsw<float, D>::Create(8, 1000, 16, 40, D{}, 5)).value();
  auto plain = std::move(Hnsw<float, ViaEval<D>>::Create(8, 1000, 16, 40, ViaEval<D>{}, 5)).value();
  // Tight clusters, so that the heuristic rejects many candidates.
  auto pts = RandomVectors(700, dim, 21);
  const auto centres = RandomVectors(6, dim, 22);
  for (std::size_t i = 0; i < pts.size(); ++i) {
    // Points spread by 0.2 around six centres, then scaled.
    for (std::size_t j = 0; j < dim; ++j) pts[i][j] = (centres[i % 6][j] + 0.2f * pts[i][j]) * scale;
  }
  for (std::size_t i = 0; i < pts.size(); ++i) {
    ASSERT_TRUE(fast->insert(pts[i], i).ok());
    ASSERT_TRUE(plain->insert(pts[i], i).ok());
  }
  std::size_t links = 0;
  ForEachList(*fast, [&](PointId id, std::uint8_t layer, const std::vector<NeighbourLink>& list) {
    links += list.size();
    // Neighbour lists must match exactly, which requires identical distances in the fast and
    // generic paths.
    EXPECT_EQ(plain->neighbours(id, layer), list);
  });
  EXPECT_GT(links, pts.size() * 4);
  for (const Vec& q : RandomVectors(30, dim, 23)) {
    Vec scaled = q;
    // Queries get the same scale as the points.
    for (float& x : scaled) x *= scale;
    auto a = fast->search(scaled, 10, 30);
    auto b = plain->search(scaled, 10, 30);
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_EQ(a->size(), b->size());
    for (std::size_t i = 0; i < a->size(); ++i) {
      EXPECT_EQ((*a)[i].origin_id, (*b)[i].origin_id);
      // Exact float equality, not a tolerance.
      EXPECT_EQ((*a)[i].distance, (*b)[i].distance);
    }
  }
}

TEST(HnswTest, FastDistancePathsBuildTheSameGraphAsPlainEval) {
  // Lengths below and above the one from which L2 graphs keep sketches; odd
  // ones, so that the kernels' tails run too.
  ExpectSameGraphAsPlainEval<DistL2>(1.0f, 37);
  ExpectSameGraphAsPlainEval<DistL2>(1.0f, 261);
  ExpectSameGraphAsPlainEval<DistCosine>(1.0f, 37);
  ExpectSameGraphAsPlainEval<DistDot>(0.02f, 37);  // dot products stay below 1
}

TEST(HnswTest, ConcurrentInsertsAndSearches) {
  auto g = NewGraph(8, 64, 11);
  const auto pts = RandomVectors(2000, 8, 12);
  std::vector<std::pair<std::span<const float>, std::uint64_t>> items;
  for (std::size_t i = 0; i < pts.size(); ++i) items.push_back({pts[i], i});
  std::atomic<bool> done{false};
  std::atomic<std::size_t> searches{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&, t] {
      // Reader t starts at point t and steps by 7 through the points.
      std::size_t i = t;
      while (!done.load()) {
        auto r = g->search(pts[i % pts.size()], 5, 20);
        // A search must never fail while insertions run, including against the still-empty graph
        // at the start.
        EXPECT_TRUE(r.ok());
        ++searches;
        i += 7;
      }
    });
  }
  // Two batches from two threads at once, each on the pool.
  std::thread second([&] {
    std::span<const std::pair<std::span<const float>, std::uint64_t>> half(items.data() + 1000, 1000);
    EXPECT_TRUE(g->parallel_insert(half).ok());
  });
  // The main thread inserts the first half while the second thread inserts the other half.
  EXPECT_TRUE(g->parallel_insert(std::span(items.data(), 1000)).ok());
  second.join();
  // Readers stop only after both batches have finished.
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_GT(searches.load(), 0u);
  EXPECT_EQ(g->nb_point(), pts.size());

  std::vector<std::span<const float>> queries(pts.begin(), pts.end());
  // One result list per query, in query order.
  auto res = g->parallel_search(queries, 1, 30);
  ASSERT_TRUE(res.ok());
  ASSERT_EQ(res->size(), pts.size());
  std::size_t self = 0;
  // Each point must be its own nearest hit in more than 98 percent of cases.
  for (std::size_t i = 0; i < pts.size(); ++i) self += !(*res)[i].empty() && (*res)[i][0].origin_id == i;
  EXPECT_GT(self, pts.size() * 98 / 100);
  ForEachList(*g, [&](PointId, std::uint8_t layer, const std::vector<NeighbourLink>& list) {
    // m = 8, so the caps are 16 at layer 0 and 8 above.
    EXPECT_LE(list.size(), layer == 0 ? 16u : 8u);
  });
}

// The same mix on plain threads only, so that a ThreadSanitizer build sees
// every synchronization (the pool's task hand-off lives in an uninstrumented
// library): writers insert disjoint slices while readers search and walk
// neighbour lists.
template <class D>
void ExpectConcurrentUseOnPlainThreads(std::size_t dim) {
  SCOPED_TRACE(D::kTypeName);
  auto g = std::move(Hnsw<float, D>::Create(8, 1000, 16, 64, D{}, 13)).value();
  const auto pts = RandomVectors(1200, dim, 14);
  constexpr std::size_t kWriters = 3;
  // Readers keep going until every writer has counted itself out.
  std::atomic<std::size_t> writers_left{kWriters};
  std::vector<std::thread> threads;
  for (std::size_t w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      // Writer w takes every third point starting at w, so the slices are disjoint and together
      // cover every point.
      for (std::size_t i = w; i < pts.size(); i += kWriters) EXPECT_TRUE(g->insert(pts[i], i).ok());
      --writers_left;
    });
  }
  std::atomic<std::size_t> searches{0};
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      std::size_t i = t;
      while (writers_left.load() > 0) {
        auto r = g->search(pts[i % pts.size()], 5, 20);
        EXPECT_TRUE(r.ok());
        // Reads the layer-0 list of the current entry point while writers may be changing it.
        if (auto e = g->entry_point()) (void)g->neighbours(e->p_id, 0);
        ++searches;
        i += 11;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_GT(searches.load(), 0u);
  EXPECT_EQ(g->nb_point(), pts.size());
  std::size_t self = 0;
  for (std::size_t i = 0; i < pts.size(); ++i) {
    const auto ids = SearchIds(*g, pts[i], 1, 30);
    self += !ids.empty() && ids[0] == i;
  }
  EXPECT_GT(self, pts.size() * 98 / 100);
  ForEachList(*g, [&](PointId, std::uint8_t layer, const std::vector<NeighbourLink>& list) {
    EXPECT_LE(list.size(), layer == 0 ? 16u : 8u);
  });
}

// Cosine graphs keep sketches, which searches read while insertions write
// them.
TEST(HnswTest, ConcurrentInsertsAndSearchesOnPlainThreads) {
  ExpectConcurrentUseOnPlainThreads<DistL2>(8);
  ExpectConcurrentUseOnPlainThreads<DistCosine>(24);
}

// Insertions racing into an empty graph: every point must end up reachable.
TEST(HnswTest, RacingFirstInsertionsAllStayReachable) {
  for (int round = 0; round < 30; ++round) {
    // Each round uses its own seed for levels and vectors. The four points start inserting at once
    // into an empty graph.
    auto g = NewGraph(16, 200, round);
    const auto pts = RandomVectors(4, 3, round);
    std::vector<std::thread> ts;
    for (std::size_t i = 0; i < pts.size(); ++i) {
      ts.emplace_back([&, i] { EXPECT_TRUE(g->insert(pts[i], i).ok()); });
    }
    for (auto& t : ts) t.join();
    for (std::size_t i = 0; i < pts.size(); ++i) {
      // k = 4 from each point must return all four points, so none ended up cut off.
      auto ids = SearchIds(*g, pts[i], 4, 30);
      EXPECT_EQ(ids.size(), 4u);
    }
  }
}

// Keeps only records at info level or above from the HNSW log target. The mutex guards lines
// against concurrent writes.
class CaptureSink : public log::Sink {
 public:
  bool Enabled(log::Level level, std::string_view target) const override {
    return level >= log::Level::kInfo && target == kHnswLogTarget;
  }
  void Write(log::Level, std::string_view, std::string_view message) override {
    std::lock_guard lock(mu);
    lines.emplace_back(message);
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST(HnswTest, CreationLogRecords) {
  auto sink = std::make_unique<CaptureSink>();
  CaptureSink* raw = sink.get();
  // Only one sink can be installed, so the test skips when another sink is already in place.
  if (!log::InstallSink(std::move(sink))) GTEST_SKIP() << "another sink is installed";
  auto g = Hnsw<float, DistCosine>::Create(16, 100000, 16, 200, DistCosine{});
  ASSERT_TRUE(g.ok());
  // Locks before reading, because the sink may still be written to.
  std::lock_guard lock(raw->mu);
  // Creation logs these five records in this order, naming the distance by its full type name.
  EXPECT_THAT(raw->lines, testing::ElementsAre("Hnsw max_nb_connection 16", "Hnsw nb elements 100000",
                                               "Hnsw ef_construction 200",
                                               "Hnsw distance gaugery::dist::distances::DistCosine",
                                               "Hnsw extend candidates false"));
}

}  // namespace
}  // namespace tarnwell
