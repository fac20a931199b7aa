/* For every element type: create a graph by distance name, insert one at a
 * time and in a parallel batch, search one at a time and in parallel (the two
 * must agree), dump, read the description, reload and search again with
 * identical results. Also a graph with a C distance function, and the
 * structure-only reload. */
#include "c_test_util.h"

#include <math.h>
#include <stdint.h>

#include "tarnwell_hnsw.h"

/* 400 points split evenly between single and batched inserts, 8 dimensions, and 12 queries that
   each ask for the 10 nearest points. */
enum { kPoints = 400, kDim = 8, kQueries = 12, kK = 10 };

/* A fixed seed makes every run build the same data. The state is shared, so each round trip
   continues the sequence left by the one before, and reordering the calls in main changes every
   later data set. */
static uint64_t g_rng = 88172645463325252ull;
/* One xorshift step with shifts 13, 7 and 17; the result is bits 11 to 42 of the new state. */
static uint32_t next_random(void) {
  g_rng ^= g_rng << 13;
  g_rng ^= g_rng >> 7;
  g_rng ^= g_rng << 17;
  return (uint32_t)(g_rng >> 11);
}

/* True only when both neighbourhoods list the same ids with equal distances in the same order.
   Counts are compared first, so the loop never reads past the shorter list, and distances are
   compared with == so a reload or a parallel search must reproduce exact values. */
static int same_hood(const NeighbourhoodC* a, const NeighbourhoodC* b) {
  uint64_t i;
  if (a->count != b->count) return 0;
  for (i = 0; i < a->count; ++i) {
    if (a->neighbours[i].id != b->neighbours[i].id) return 0;
    if (a->neighbours[i].distance != b->neighbours[i].distance) return 0;
  }
  return 1;
}

/* True when distances never decrease along the list; a list of zero or one neighbours always
   passes. */
static int sorted_hood(const NeighbourhoodC* a) {
  uint64_t i;
  for (i = 1; i < a->count; ++i) {
    if (a->neighbours[i - 1].distance > a->neighbours[i].distance) return 0;
  }
  return 1;
}

/* Reads the description stored in a graph file and checks it against the settings every round trip
   uses: 16 connections and ef 200 as passed to init, and kDim as the dimension. */
static void check_description(const char* file, const char* dist, const char* tname) {
  DescriptionC* d = load_hnsw_description(strlen(file), (const uint8_t*)file);
  CHECK(d != NULL);
  if (d == NULL) return;
  CHECK(d->dumpmode == 1);
  CHECK(d->nb_point == 0);
  CHECK(d->max_nb_connection == 16);
  CHECK(d->nb_layer == 16);
  CHECK(d->ef == 200);
  CHECK(d->data_dimension == kDim);
  /* Names are compared by stored length and bytes, not as terminated strings; the distance name
     carries the gaugery::dist::distances:: prefix that init refuses as input. */
  CHECK(d->distname_len == strlen(dist) && memcmp(d->distname, dist, d->distname_len) == 0);
  CHECK(d->t_name_len == strlen(tname) && memcmp(d->t_name, tname, d->t_name_len) == 0);
  drop_description(d);
}

/* One round trip for element type T with suffix S, random element VALUE. */
#define ROUND_TRIP(T, S, DISTNAME, RELOAD, VALUE)                                         \
  static void round_trip_##S(void) {                                                      \
    static T data[kPoints][kDim];                                                         \
    static T queries[kQueries][kDim];                                                     \
    const T* ptrs[kPoints];                                                               \
    const T* qptrs[kQueries];                                                             \
    size_t ids[kPoints];                                                                  \
    NeighbourhoodC* before[kQueries];                                                     \
    NeighbourhoodListC* list;                                                             \
    HnswHandle* h;                                                                        \
    HnswHandle* back;                                                                     \
    HnswIo* io;                                                                           \
    int i, j;                                                                             \
    for (i = 0; i < kPoints; ++i)                                                         \
      for (j = 0; j < kDim; ++j) data[i][j] = (T)(VALUE);                                 \
    for (i = 0; i < kQueries; ++i)                                                        \
      for (j = 0; j < kDim; ++j) queries[i][j] = (T)(VALUE);                              \
    h = init_hnsw_##S(16, 200, NAME(DISTNAME));                                           \
    CHECK(h != NULL);                                                                     \
    if (h == NULL) return;                                                                \
    for (i = 0; i < kPoints / 2; ++i) insert_##S(h, kDim, data[i], (size_t)(100 + i));    \
    for (i = kPoints / 2; i < kPoints; ++i) {                                             \
      ptrs[i - kPoints / 2] = data[i];                                                    \
      ids[i - kPoints / 2] = (size_t)(100 + i);                                           \
    }                                                                                     \
    parallel_insert_##S(h, kPoints - kPoints / 2, kDim, ptrs, ids);                       \
    for (i = 0; i < kQueries; ++i) {                                                      \
      qptrs[i] = queries[i];                                                              \
      before[i] = search_neighbours_##S(h, kDim, queries[i], kK, 30);                     \
      CHECK(before[i] != NULL && before[i]->count == kK && sorted_hood(before[i]));       \
    }                                                                                     \
    /* A stored vector finds itself at distance 0. */                                     \
    {                                                                                     \
      NeighbourhoodC* self = search_neighbours_##S(h, kDim, data[7], 1, 30);              \
      CHECK(self->count == 1 && self->neighbours[0].distance == 0.0f);                    \
      drop_neighbourhood(self);                                                           \
    }                                                                                     \
    list = parallel_search_neighbours_##S(h, kQueries, kDim, qptrs, kK, 30);              \
    CHECK(list != NULL && list->count == kQueries);                                       \
    for (i = 0; i < kQueries; ++i) CHECK(same_hood(&list->neighbourhoods[i], before[i])); \
    drop_neighbourhood_list(list);                                                        \
                                                                                          \
    CHECK(file_dump_##S(h, NAME("rt_" #S)) == 1);                                         \
    check_description("rt_" #S ".hnsw.graph", "gaugery::dist::distances::" DISTNAME, #S); \
    io = get_hnswio(NAME("rt_" #S));                                                      \
    CHECK(io != NULL);                                                                    \
    back = RELOAD(io);                                                                    \
    CHECK(back != NULL);                                                                  \
    if (back != NULL) {                                                                   \
      for (i = 0; i < kQueries; ++i) {                                                    \
        NeighbourhoodC* after = search_neighbours_##S(back, kDim, queries[i], kK, 30);    \
        CHECK(same_hood(after, before[i]));                                               \
        drop_neighbourhood(after);                                                        \
      }                                                                                   \
      list = parallel_search_neighbours_##S(back, kQueries, kDim, qptrs, kK, 30);         \
      CHECK(list->count == kQueries);                                                     \
      for (i = 0; i < kQueries; ++i) CHECK(same_hood(&list->neighbourhoods[i], before[i])); \
      drop_neighbourhood_list(list);                                                      \
      /* The reloaded graph grows like any other. */                                      \
      insert_##S(back, kDim, queries[0], 99999);                                          \
      {                                                                                   \
        NeighbourhoodC* n = search_neighbours_##S(back, kDim, queries[0], 1, 30);         \
        CHECK(n->count == 1 && n->neighbours[0].distance == 0.0f);                        \
        drop_neighbourhood(n);                                                            \
      }                                                                                   \
      drop_hnsw_f32(back);                                                                \
    }                                                                                     \
    /* The structure-only reload of the same dump; typed calls refuse it. */             \
    back = load_hnswdump_NoData_DistNoDist(io);                                           \
    CHECK(back != NULL);                                                                  \
    if (back != NULL) {                                                                   \
      NeighbourhoodC* n = search_neighbours_##S(back, kDim, queries[0], kK, 30);          \
      CHECK(n != NULL && n->count == 0);                                                  \
      drop_neighbourhood(n);                                                              \
      CHECK(file_dump_##S(back, NAME("nodata")) == -1);                                   \
      drop_hnsw_u16(back);                                                                \
    }                                                                                     \
    drop_hnswio(io);                                                                      \
    for (i = 0; i < kQueries; ++i) drop_neighbourhood(before[i]);                         \
    drop_hnsw_f32(h);                                                                     \
  }

/* Each line expands ROUND_TRIP into round_trip_<suffix>. The first 200 points are inserted one at
   a time and the other 200 in one parallel batch, with ids 100 to 499. Searches with ef 30 give
   reference results, and the parallel search, the reload and the reload's parallel search must
   each reproduce them exactly. The structure-only reload must then return empty searches and
   refuse to dump. The value expression runs once per element; here (next_random() % 10000) /
   10000.0f gives 0 to 0.9999 in steps of 0.0001, and the i32 line gives -8 to 8. */
ROUND_TRIP(float, f32, "DistL2", load_hnswdump_f32_DistL2, (next_random() % 10000) / 10000.0f)
ROUND_TRIP(int32_t, i32, "DistL1", load_hnswdump_i32_DistL1, (int32_t)(next_random() % 17) - 8)
ROUND_TRIP(uint32_t, u32, "DistJaccard", load_hnswdump_u32_DistJaccard, next_random() % 9)
ROUND_TRIP(uint16_t, u16, "DistLevenshtein", load_hnswdump_u16_DistLevenshtein,
           next_random() % 5)
ROUND_TRIP(uint8_t, u8, "DistHamming", load_hnswdump_u8_DistHamming, next_random() % 4)

/* A distance supplied by the caller: squared L2. */
static float squared_l2(const float* a, const float* b, uint64_t n) {
  float s = 0.0f;
  uint64_t i;
  /* Squared Euclidean distance with no square root, so a point 0.2 away scores 0.04. */
  for (i = 0; i < n; ++i) s += (a[i] - b[i]) * (a[i] - b[i]);
  return s;
}

/* Fifty points lie on the x axis at (i, 0). The query (10.2, 0) is 0.2, 0.8 and 1.2 from ids 10,
   11 and 9, which square to 0.04, 0.64 and 1.44, so those three come back in that order. */
static void c_distance(void) {
  HnswHandle* h = init_hnsw_ptrdist_f32(16, 100, squared_l2);
  float v[50][2];
  int i;
  NeighbourhoodC* n;
  CHECK(h != NULL);
  for (i = 0; i < 50; ++i) {
    v[i][0] = (float)i;
    v[i][1] = 0.0f;
    /* Each id equals the point's x coordinate, so a neighbour's id also gives its position. */
    insert_f32(h, 2, v[i], (size_t)i);
  }
  {
    const float q[2] = {10.2f, 0.0f};
    n = search_neighbours_f32(h, 2, q, 3, 30);
    CHECK(n->count == 3);
    CHECK(n->neighbours[0].id == 10 && n->neighbours[1].id == 11 && n->neighbours[2].id == 9);
    /* 10.2f has no exact binary form, so the 0.04 is checked with a tolerance. */
    CHECK(fabsf(n->neighbours[0].distance - 0.04f) < 1e-4f);
    drop_neighbourhood(n);
  }
  /* A null distance function is refused with NULL. */
  CHECK(init_hnsw_ptrdist_u8(16, 100, NULL) == NULL);
  drop_hnsw_f32(h);
}

/* A search for more neighbours than the graph holds returns them all. */
static void fewer_points_than_k(void) {
  HnswHandle* h = new_hnsw_u16(8, 50, NAME("DistL1"), 100, 4);
  const uint16_t a[3] = {1, 2, 3}, b[3] = {1, 2, 4}, c[3] = {9, 9, 9};
  NeighbourhoodC* n;
  CHECK(h != NULL);
  insert_u16(h, 3, a, 1);
  insert_u16(h, 3, b, 2);
  insert_u16(h, 3, c, 3);
  /* The search asks for 10 neighbours with ef 5, yet only three points exist, and all three are
     returned. */
  n = search_neighbours_u16(h, 3, a, 10, 5);
  CHECK(n->count == 3);
  CHECK(n->neighbours[0].id == 1 && n->neighbours[1].id == 2 && n->neighbours[2].id == 3);
  /* L1 distances from a are 0 to itself, 1 to b (3 against 4), and |9-1|+|9-2|+|9-3| = 8+7+6 = 21
     to c, which fixes both the order 1, 2, 3 and this last distance. */
  CHECK(n->neighbours[2].distance == 21.0f);
  drop_neighbourhood(n);
  drop_hnsw_u16(h);
}

/* The round trips run in a fixed order because they all draw from one generator; each writes its
   dump files into the scratch directory, which leave_scratch_dir deletes. */
int main(void) {
  enter_scratch_dir();
  round_trip_f32();
  round_trip_i32();
  round_trip_u32();
  round_trip_u16();
  round_trip_u8();
  c_distance();
  fewer_points_than_k();
  leave_scratch_dir();
  return finish();
}
