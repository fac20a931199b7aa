/* The failure rows of the C interface, called from C: unknown distance names,
 * refused parameters, dumps that cannot be written, reloads and descriptions
 * of missing or mismatched files; plus the record layouts a C caller sees. */
#include "c_test_util.h"

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#include "tarnwell_hnsw.h"

/* Pins the byte layout of the records a C caller reads through pointers; reordering or resizing
   any field shifts one of these sizes or offsets, and C code reading those records would then
   break. */
static void layouts(void) {
  CHECK(sizeof(NeighbourC) == 16);
  CHECK(offsetof(NeighbourC, distance) == 8);
  CHECK(sizeof(NeighbourhoodC) == 16);
  CHECK(offsetof(NeighbourhoodC, neighbours) == 8);
  CHECK(sizeof(NeighbourhoodListC) == 16);
  CHECK(offsetof(NeighbourhoodListC, neighbourhoods) == 8);
  CHECK(sizeof(DescriptionC) == 64);
  /* With max_nb_connection at offset 1, exactly one byte of DescriptionC comes before it; each
     name is stored as a length with the name field 8 bytes after it. */
  CHECK(offsetof(DescriptionC, max_nb_connection) == 1);
  CHECK(offsetof(DescriptionC, nb_layer) == 2);
  CHECK(offsetof(DescriptionC, ef) == 8);
  CHECK(offsetof(DescriptionC, nb_point) == 16);
  CHECK(offsetof(DescriptionC, data_dimension) == 24);
  CHECK(offsetof(DescriptionC, distname_len) == 32);
  CHECK(offsetof(DescriptionC, distname) == 40);
  CHECK(offsetof(DescriptionC, t_name_len) == 48);
  CHECK(offsetof(DescriptionC, t_name) == 56);
}

/* Names are matched as exact byte strings of the given length, so wrong case, a path prefix, a
   trailing byte or a length one short each make init return NULL. Which names are accepted also
   depends on the element type: DistJaccard works for u32 but not i32, and DistLevenshtein for u16
   but not u8. */
static void distance_names(void) {
  HnswHandle* h = init_hnsw_f32(16, 200, NAME("DistL2"));
  CHECK(h != NULL);
  drop_hnsw_f32(h);
  CHECK(init_hnsw_f32(16, 200, NAME("distl2")) == NULL);
  CHECK(init_hnsw_f32(16, 200, NAME("DistCosine")) == NULL);
  /* A length of 5 passes only "DistL", so the final 2 is never read and the name is unknown. */
  CHECK(init_hnsw_f32(16, 200, 5, (const uint8_t*)"DistL2") == NULL); /* one byte short */
  CHECK(init_hnsw_f32(16, 200, NAME("gaugery::dist::distances::DistL2")) == NULL);
  CHECK(init_hnsw_f32(16, 200, NAME("DistL2\xff")) == NULL);
  /* A zero length with a null pointer is refused with NULL. */
  CHECK(init_hnsw_f32(16, 200, 0, NULL) == NULL);
  CHECK(new_hnsw_f32(16, 200, NAME("DistCosine"), 100, 16) == NULL);
  CHECK(init_hnsw_i32(16, 200, NAME("DistJaccard")) == NULL);
  h = init_hnsw_u32(16, 200, NAME("DistJaccard"));
  CHECK(h != NULL);
  /* The u32 handle is released through drop_hnsw_f32, as these tests do for handles of other
     element types too. */
  drop_hnsw_f32(h);
  CHECK(init_hnsw_u8(16, 200, NAME("DistLevenshtein")) == NULL);
  CHECK(init_hnsw_u16(16, 200, NAME("DistDot")) == NULL);
  h = init_hnsw_u16(16, 200, NAME("DistLevenshtein"));
  CHECK(h != NULL);
  drop_hnsw_u16(h);
}

/* The connection limit lies between 256, which is accepted, and 257, which is refused; both the
   init and the new constructors enforce it. */
static void too_many_connections(void) {
  HnswHandle* h;
  CHECK(init_hnsw_f32(257, 200, NAME("DistL2")) == NULL);
  CHECK(new_hnsw_u16(1000, 200, NAME("DistL1"), 10, 16) == NULL);
  h = init_hnsw_u8(256, 200, NAME("DistL1"));
  CHECK(h != NULL);
  drop_hnsw_f32(h);
}

/* Three points at (0,0), (10,0) and (0,10) with ids 1, 2 and 3 are queried in the order b, c, a
   with k 2. Each query's nearest point is itself, so the first ids must come back as 2, 3, 1,
   which shows that results stay in query order. */
static void parallel_search_of_three(void) {
  HnswHandle* h = init_hnsw_i32(8, 50, NAME("DistL2"));
  const int32_t a[2] = {0, 0}, b[2] = {10, 0}, c[2] = {0, 10};
  const int32_t* q[3];
  NeighbourhoodListC* list;
  insert_i32(h, 2, a, 1);
  insert_i32(h, 2, b, 2);
  insert_i32(h, 2, c, 3);
  q[0] = b;
  q[1] = c;
  q[2] = a;
  list = parallel_search_neighbours_i32(h, 3, 2, q, 2, 10);
  CHECK(list->count == 3);
  CHECK(list->neighbourhoods[0].count == 2 && list->neighbourhoods[0].neighbours[0].id == 2);
  CHECK(list->neighbourhoods[1].count == 2 && list->neighbourhoods[1].neighbours[0].id == 3);
  CHECK(list->neighbourhoods[2].count == 2 && list->neighbourhoods[2].neighbours[0].id == 1);
  drop_neighbourhood_list(list);
  /* Zero queries still yield a list with count 0, and it must still be released. */
  list = parallel_search_neighbours_i32(h, 0, 2, q, 2, 10);
  CHECK(list->count == 0);
  drop_neighbourhood_list(list);
  drop_hnsw_f32(h);
}

static void dumps_that_cannot_be_written(void) {
  HnswHandle* empty = init_hnsw_f32(16, 200, NAME("DistL2"));
  HnswHandle* h = init_hnsw_f32(16, 200, NAME("DistL2"));
  const float v[2] = {1, 2};
  char dir[128];
  insert_f32(h, 2, v, 7);
  /* No point was ever inserted: no entry point. */
  CHECK(file_dump_f32(empty, NAME("empty")) == -1);
  /* A handle of another element type is refused. */
  CHECK(file_dump_u8(h, NAME("wrongtype")) == -1);
  /* A working directory that cannot be written. A removed directory refuses
   * new files even to root, for whom permission bits mean nothing. */
  snprintf(dir, sizeof dir, "%s/gone", g_dir);
  CHECK(mkdir(dir, 0700) == 0);
  CHECK(chdir(dir) == 0);
  CHECK(rmdir(dir) == 0);
  /* Dumps are written into the current working directory, which has been removed by this point. */
  CHECK(file_dump_f32(h, NAME("x")) == -1);
  CHECK(chdir(g_dir) == 0);
  /* Mode 0500 lets the owner enter the directory but not create files in it, a refusal that only a
     non-root process meets. */
  if (geteuid() != 0) {
    snprintf(dir, sizeof dir, "%s/ro", g_dir);
    CHECK(mkdir(dir, 0500) == 0);
    CHECK(chdir(dir) == 0);
    CHECK(file_dump_f32(h, NAME("x")) == -1);
    CHECK(chdir(g_dir) == 0);
    rmdir(dir);
  }
  /* Back in the scratch directory, the same handle dumps and returns 1, so the failed attempts
     left it usable. */
  CHECK(file_dump_f32(h, NAME("ok")) == 1);
  drop_hnsw_f32(empty);
  drop_hnsw_f32(h);
}

static void reloads_that_fail(void) {
  /* Opening a dump by a name that has no files still returns a handle; the failure only shows when
     a load reads the files. */
  HnswIo* io = get_hnswio(NAME("absent"));
  HnswHandle* h = init_hnsw_u8(16, 200, NAME("DistHamming"));
  const uint8_t v[4] = {1, 2, 3, 4};
  FILE* f;
  CHECK(io != NULL);
  CHECK(load_hnswdump_f32_DistL2(io) == NULL);
  CHECK(load_hnswdump_NoData_DistNoDist(io) == NULL);
  drop_hnswio(io);
  CHECK(load_hnswdump_f32_DistL2(NULL) == NULL);

  insert_u8(h, 4, v, 1);
  CHECK(file_dump_u8(h, NAME("u8dump")) == 1);
  drop_hnsw_f32(h);
  io = get_hnswio(NAME("u8dump"));
  /* A reload must name both the element type and the distance the dump was written with, and
     getting either one wrong gives NULL. */
  CHECK(load_hnswdump_u8_DistL2(io) == NULL);      /* other distance */
  CHECK(load_hnswdump_u16_DistHamming(io) == NULL); /* other element type */
  h = load_hnswdump_u8_DistHamming(io);
  CHECK(h != NULL);
  drop_hnsw_f32(h);
  drop_hnswio(io);

  /* A data file cut short. */
  f = fopen("u8dump.hnsw.data", "r+b");
  CHECK(f != NULL);
  if (f != NULL) {
    /* The data file's name is the dump's name plus .hnsw.data; after it is cut to 20 bytes, the
       graph file is unchanged and the reload must still fail. */
    CHECK(ftruncate(fileno(f), 20) == 0);
    fclose(f);
  }
  io = get_hnswio(NAME("u8dump"));
  CHECK(load_hnswdump_u8_DistHamming(io) == NULL);
  drop_hnswio(io);
}

static void descriptions_that_fail(void) {
  FILE* f;
  /* Missing, unnamed, non-graph and two-byte files each make the description load return NULL
     instead of a record. */
  CHECK(load_hnsw_description(NAME("nothere.hnsw.graph")) == NULL);
  CHECK(load_hnsw_description(0, NULL) == NULL);
  f = fopen("garbage.hnsw.graph", "wb");
  fputs("not a graph file at all", f);
  fclose(f);
  CHECK(load_hnsw_description(NAME("garbage.hnsw.graph")) == NULL);
  f = fopen("short.hnsw.graph", "wb");
  fputc(0x79, f);
  fputc(0x67, f);
  fclose(f);
  CHECK(load_hnsw_description(NAME("short.hnsw.graph")) == NULL);
}

/* Each release function must accept NULL without failing, so callers can release without checking
   first. */
static void null_arguments_of_release_functions(void) {
  drop_hnsw_f32(NULL);
  drop_hnsw_u16(NULL);
  drop_neighbourhood(NULL);
  drop_neighbourhood_list(NULL);
  drop_description(NULL);
  drop_hnswio(NULL);
}

int main(void) {
  /* Twice: the second call leaves the first logger in place. */
  init_logger();
  init_logger();
  /* The scratch directory must be entered first, because dumps write into the working directory
     and the dump tests chdir back to g_dir after each detour. */
  enter_scratch_dir();
  layouts();
  distance_names();
  too_many_connections();
  parallel_search_of_three();
  dumps_that_cannot_be_written();
  reloads_that_fail();
  descriptions_that_fail();
  null_arguments_of_release_functions();
  /* Deletes the dump files before finish turns the failure count into the exit status. */
  leave_scratch_dir();
  return finish();
}
