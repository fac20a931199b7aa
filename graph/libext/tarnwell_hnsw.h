/*
 * tarnwell HNSW graph: C interface (C99 and C++).
 *
 * Create a graph over one element type (f32, i32, u32, u16, u8) with a
 * distance chosen by name or supplied as a C function, insert vectors one at a
 * time or in parallel batches, search one or many queries, dump the graph to
 * files in the current working directory and reload such dumps.
 *
 * Link with -ltarnwell_hnsw. Lengths and counts are size_t (64-bit).
 *
 * Ownership: every pointer returned by this library is owned by the caller
 * and released with the matching function: drop_hnsw_f32 (any handle),
 * drop_neighbourhood, drop_neighbourhood_list, drop_description and
 * drop_hnswio. Never pass them to free().
 *
 * Threads: a handle may be used for insertion and search from several
 * threads at once; drop it only when no other call uses it. A distance
 * function given to init_hnsw_ptrdist_* is called from pool threads
 * concurrently and must be thread-safe.
 *
 * Caller errors that are not detected: null or short buffers, vectors whose
 * length differs from the graph's dimension. A handle passed to a function of
 * another element type is detected: the call does nothing and returns null,
 * -1 or an empty result after a warning record.
 */
#ifndef TARNWELL_HNSW_H_
#define TARNWELL_HNSW_H_

#include <stddef.h>
#include <stdint.h>

#if defined(TARNWELL_HNSW_BUILD)
#define TARNWELL_HNSW_API __attribute__((visibility("default")))
#else
#define TARNWELL_HNSW_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A graph of one element type and distance (opaque). */
typedef struct HnswHandle HnswHandle;
/* The reload context of a dump in the current working directory (opaque). */
typedef struct HnswIo HnswIo;

/* One search hit: the data id given at insertion and its distance. */
typedef struct NeighbourC {
  uint64_t id;
  float distance;
} NeighbourC;

/* The hits of one search, closest first. With count 0, neighbours is not to
 * be read. */
typedef struct NeighbourhoodC {
  uint64_t count;
  NeighbourC* neighbours;
} NeighbourhoodC;

/* The results of a batch search, one per query in query order. */
typedef struct NeighbourhoodListC {
  uint64_t count;
  NeighbourhoodC* neighbourhoods;
} NeighbourhoodListC;

/* A dump's description. The names are UTF-8 and not NUL-terminated.
 * dumpmode is always 1 and nb_point always 0. */
typedef struct DescriptionC {
  uint8_t dumpmode;
  uint8_t max_nb_connection;
  uint8_t nb_layer;
  uint64_t ef;
  uint64_t nb_point;
  uint64_t data_dimension;
  uint64_t distname_len;
  uint8_t* distname;
  uint64_t t_name_len;
  uint8_t* t_name;
} DescriptionC;

/* Distance functions: fn(a, b, length of a). */
typedef float (*DistFnF32)(const float*, const float*, uint64_t);
typedef float (*DistFnI32)(const int32_t*, const int32_t*, uint64_t);
typedef float (*DistFnU32)(const uint32_t*, const uint32_t*, uint64_t);
typedef float (*DistFnU16)(const uint16_t*, const uint16_t*, uint64_t);
typedef float (*DistFnU8)(const uint8_t*, const uint8_t*, uint64_t);

/*
 * Creation. The distance name is given as bytes with their length (no NUL
 * needed) and must be one of, exactly:
 *   f32: DistL1 DistL2 DistDot DistHellinger DistJeffreys DistJensenShannon
 *   i32: DistHamming DistL1 DistL2
 *   u32: DistJaccard DistHamming DistL1 DistL2
 *   u16: DistLevenshtein DistHamming DistJaccard DistL1 DistL2
 *   u8:  DistHamming DistJaccard DistL1 DistL2
 * Returns null for any other name and for max_nb_connection above 256.
 * init_* reserves for 10000 points and uses 16 layers.
 */
TARNWELL_HNSW_API HnswHandle* init_hnsw_f32(size_t max_nb_connection, size_t ef_construction,
                                            size_t name_len, const uint8_t* name);
TARNWELL_HNSW_API HnswHandle* init_hnsw_i32(size_t max_nb_connection, size_t ef_construction,
                                            size_t name_len, const uint8_t* name);
TARNWELL_HNSW_API HnswHandle* init_hnsw_u32(size_t max_nb_connection, size_t ef_construction,
                                            size_t name_len, const uint8_t* name);
TARNWELL_HNSW_API HnswHandle* init_hnsw_u16(size_t max_nb_connection, size_t ef_construction,
                                            size_t name_len, const uint8_t* name);
TARNWELL_HNSW_API HnswHandle* init_hnsw_u8(size_t max_nb_connection, size_t ef_construction,
                                           size_t name_len, const uint8_t* name);
/* As init_*, with the capacity hint and the layer count (at most 16). */
TARNWELL_HNSW_API HnswHandle* new_hnsw_f32(size_t max_nb_connection, size_t ef_construction,
                                           size_t name_len, const uint8_t* name,
                                           size_t max_elements, size_t max_layer);
TARNWELL_HNSW_API HnswHandle* new_hnsw_u16(size_t max_nb_connection, size_t ef_construction,
                                           size_t name_len, const uint8_t* name,
                                           size_t max_elements, size_t max_layer);
/* A graph whose distance is the given function. Null only for
 * max_nb_connection above 256 or a null function. */
TARNWELL_HNSW_API HnswHandle* init_hnsw_ptrdist_f32(size_t max_nb_connection,
                                                    size_t ef_construction, DistFnF32 fn);
TARNWELL_HNSW_API HnswHandle* init_hnsw_ptrdist_i32(size_t max_nb_connection,
                                                    size_t ef_construction, DistFnI32 fn);
TARNWELL_HNSW_API HnswHandle* init_hnsw_ptrdist_u32(size_t max_nb_connection,
                                                    size_t ef_construction, DistFnU32 fn);
TARNWELL_HNSW_API HnswHandle* init_hnsw_ptrdist_u16(size_t max_nb_connection,
                                                    size_t ef_construction, DistFnU16 fn);
TARNWELL_HNSW_API HnswHandle* init_hnsw_ptrdist_u8(size_t max_nb_connection,
                                                   size_t ef_construction, DistFnU8 fn);

/* Insertion: the vector (len elements) is copied. A distance failure is
 * written as a warning record; the call returns nothing. */
TARNWELL_HNSW_API void insert_f32(HnswHandle* h, size_t len, const float* data, size_t id);
TARNWELL_HNSW_API void insert_i32(HnswHandle* h, size_t len, const int32_t* data, size_t id);
TARNWELL_HNSW_API void insert_u32(HnswHandle* h, size_t len, const uint32_t* data, size_t id);
TARNWELL_HNSW_API void insert_u16(HnswHandle* h, size_t len, const uint16_t* data, size_t id);
TARNWELL_HNSW_API void insert_u8(HnswHandle* h, size_t len, const uint8_t* data, size_t id);

/* Batch insertion on the library's thread pool: vector i (len elements each)
 * under ids[i]. Returns when all are inserted. */
TARNWELL_HNSW_API void parallel_insert_f32(HnswHandle* h, size_t nb_vec, size_t len,
                                           const float* const* data, const size_t* ids);
TARNWELL_HNSW_API void parallel_insert_i32(HnswHandle* h, size_t nb_vec, size_t len,
                                           const int32_t* const* data, const size_t* ids);
TARNWELL_HNSW_API void parallel_insert_u32(HnswHandle* h, size_t nb_vec, size_t len,
                                           const uint32_t* const* data, const size_t* ids);
TARNWELL_HNSW_API void parallel_insert_u16(HnswHandle* h, size_t nb_vec, size_t len,
                                           const uint16_t* const* data, const size_t* ids);
TARNWELL_HNSW_API void parallel_insert_u8(HnswHandle* h, size_t nb_vec, size_t len,
                                          const uint8_t* const* data, const size_t* ids);

/* The knbn nearest points to the query, closest first (fewer if the graph
 * holds fewer). Release with drop_neighbourhood. A failed search (for
 * example a distance out of its domain) gives count 0 after a warning. */
TARNWELL_HNSW_API NeighbourhoodC* search_neighbours_f32(HnswHandle* h, size_t len,
                                                        const float* data, size_t knbn,
                                                        size_t ef_search);
TARNWELL_HNSW_API NeighbourhoodC* search_neighbours_i32(HnswHandle* h, size_t len,
                                                        const int32_t* data, size_t knbn,
                                                        size_t ef_search);
TARNWELL_HNSW_API NeighbourhoodC* search_neighbours_u32(HnswHandle* h, size_t len,
                                                        const uint32_t* data, size_t knbn,
                                                        size_t ef_search);
TARNWELL_HNSW_API NeighbourhoodC* search_neighbours_u16(HnswHandle* h, size_t len,
                                                        const uint16_t* data, size_t knbn,
                                                        size_t ef_search);
TARNWELL_HNSW_API NeighbourhoodC* search_neighbours_u8(HnswHandle* h, size_t len,
                                                       const uint8_t* data, size_t knbn,
                                                       size_t ef_search);

/* search_neighbours for nb_vec queries on the thread pool. Release with
 * drop_neighbourhood_list. */
TARNWELL_HNSW_API NeighbourhoodListC* parallel_search_neighbours_f32(
    HnswHandle* h, size_t nb_vec, size_t len, const float* const* data, size_t knbn,
    size_t ef_search);
TARNWELL_HNSW_API NeighbourhoodListC* parallel_search_neighbours_i32(
    HnswHandle* h, size_t nb_vec, size_t len, const int32_t* const* data, size_t knbn,
    size_t ef_search);
TARNWELL_HNSW_API NeighbourhoodListC* parallel_search_neighbours_u32(
    HnswHandle* h, size_t nb_vec, size_t len, const uint32_t* const* data, size_t knbn,
    size_t ef_search);
TARNWELL_HNSW_API NeighbourhoodListC* parallel_search_neighbours_u16(
    HnswHandle* h, size_t nb_vec, size_t len, const uint16_t* const* data, size_t knbn,
    size_t ef_search);
TARNWELL_HNSW_API NeighbourhoodListC* parallel_search_neighbours_u8(
    HnswHandle* h, size_t nb_vec, size_t len, const uint8_t* const* data, size_t knbn,
    size_t ef_search);

/* Dumps the graph into the current working directory as
 * <basename>.hnsw.graph and <basename>.hnsw.data. 1 on success, -1 on any
 * failure (including a graph that holds no point). */
TARNWELL_HNSW_API int64_t file_dump_f32(HnswHandle* h, size_t name_len, const uint8_t* name);
TARNWELL_HNSW_API int64_t file_dump_i32(HnswHandle* h, size_t name_len, const uint8_t* name);
TARNWELL_HNSW_API int64_t file_dump_u32(HnswHandle* h, size_t name_len, const uint8_t* name);
TARNWELL_HNSW_API int64_t file_dump_u16(HnswHandle* h, size_t name_len, const uint8_t* name);
TARNWELL_HNSW_API int64_t file_dump_u8(HnswHandle* h, size_t name_len, const uint8_t* name);

/* Releases a handle of any element type and distance (the two names are the
 * same operation). Null is ignored. */
TARNWELL_HNSW_API void drop_hnsw_f32(HnswHandle* h);
TARNWELL_HNSW_API void drop_hnsw_u16(HnswHandle* h);

/* The reload context of the dump <basename> in the current working
 * directory. Reads nothing yet. Release with drop_hnswio. */
TARNWELL_HNSW_API HnswIo* get_hnswio(size_t name_len, const uint8_t* name);

/* Reload functions: the dump as a graph of that element type and distance,
 * or null (after a warning record) if the files are missing, were written
 * for other types, or are damaged. The HnswIo stays the caller's. */
TARNWELL_HNSW_API HnswHandle* load_hnswdump_f32_DistL1(HnswIo* io);
TARNWELL_HNSW_API HnswHandle* load_hnswdump_f32_DistL2(HnswIo* io);
TARNWELL_HNSW_API HnswHandle* load_hnswdump_f32_DistCosine(HnswIo* io);
TARNWELL_HNSW_API HnswHandle* load_hnswdump_f32_DistDot(HnswIo* io);
TARNWELL_HNSW_API HnswHandle* load_hnswdump_f32_DistJensenShannon(HnswIo* io);
TARNWELL_HNSW_API HnswHandle* load_hnswdump_f32_DistJeffreys(HnswIo* io);
TARNWELL_HNSW_API HnswHandle* load_hnswdump_i32_DistL1(HnswIo* io);
TARNWELL_HNSW_API HnswHandle* load_hnswdump_i32_DistL2(HnswIo* io);
TARNWELL_HNSW_API HnswHandle* load_hnswdump_i32_DistHamming(HnswIo* io);
TARNWELL_HNSW_API HnswHandle* load_hnswdump_u32_DistL1(HnswIo* io);
TARNWELL_HNSW_API HnswHandle* load_hnswdump_u32_DistL2(HnswIo* io);
TARNWELL_HNSW_API HnswHandle* load_hnswdump_u32_DistHamming(HnswIo* io);
TARNWELL_HNSW_API HnswHandle* load_hnswdump_u32_DistJaccard(HnswIo* io);
TARNWELL_HNSW_API HnswHandle* load_hnswdump_u16_DistL1(HnswIo* io);
TARNWELL_HNSW_API HnswHandle* load_hnswdump_u16_DistL2(HnswIo* io);
TARNWELL_HNSW_API HnswHandle* load_hnswdump_u16_DistHamming(HnswIo* io);
TARNWELL_HNSW_API HnswHandle* load_hnswdump_u16_DistLevenshtein(HnswIo* io);
TARNWELL_HNSW_API HnswHandle* load_hnswdump_u8_DistL1(HnswIo* io);
TARNWELL_HNSW_API HnswHandle* load_hnswdump_u8_DistL2(HnswIo* io);
TARNWELL_HNSW_API HnswHandle* load_hnswdump_u8_DistHamming(HnswIo* io);
TARNWELL_HNSW_API HnswHandle* load_hnswdump_u8_DistJaccard(HnswIo* io);
/* The structure alone, without vectors: it can be dumped again with any
 * file_dump_* function's sibling drop, but not searched or extended (every
 * typed insert or search refuses the handle). */
TARNWELL_HNSW_API HnswHandle* load_hnswdump_NoData_DistNoDist(HnswIo* io);

/* The description at the start of the graph file `name` (a path, relative to
 * the working directory). Null, after an error record and a line on
 * standard output, if it cannot be opened or read. Release with
 * drop_description. */
TARNWELL_HNSW_API DescriptionC* load_hnsw_description(size_t name_len, const uint8_t* name);

/* Installs the process-wide logger on standard error, once per process
 * (later calls change nothing). TARNWELL_LOG sets the levels, for example
 * "info" or "warn,layergraph::hnsw=debug" (default "error");
 * TARNWELL_LOG_STYLE is auto, always or never for colour (NO_COLOR also
 * turns colour off). */
TARNWELL_HNSW_API void init_logger(void);

/* Release functions for the records handed out above. Null is ignored. */
TARNWELL_HNSW_API void drop_neighbourhood(NeighbourhoodC* n);
TARNWELL_HNSW_API void drop_neighbourhood_list(NeighbourhoodListC* l);
TARNWELL_HNSW_API void drop_description(DescriptionC* d);
TARNWELL_HNSW_API void drop_hnswio(HnswIo* io);

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif /* TARNWELL_HNSW_H_ */
