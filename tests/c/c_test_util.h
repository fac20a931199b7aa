/* Small helpers shared by the C tests: checks that count failures, and a
 * scratch working directory (the C interface dumps into "."). */
#ifndef TARNWELL_C_TEST_UTIL_H_
#define TARNWELL_C_TEST_UTIL_H_

#define _POSIX_C_SOURCE 200809L

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int g_checks = 0;
static int g_failures = 0;

#define CHECK(cond)                                                     \
  do {                                                                  \
    ++g_checks;                                                         \
    if (!(cond)) {                                                      \
      ++g_failures;                                                     \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
    }                                                                   \
  } while (0)

#define NAME(s) (sizeof(s) - 1), (const uint8_t*)(s)

static char g_dir[64];

/* Creates a fresh directory under /tmp and makes it the working directory. */
static void enter_scratch_dir(void) {
  strcpy(g_dir, "/tmp/tarnwell_c_XXXXXX");
  if (mkdtemp(g_dir) == NULL || chdir(g_dir) != 0) {
    perror("scratch directory");
    exit(2);
  }
}

/* Removes the files of the scratch directory and the directory itself. */
static void leave_scratch_dir(void) {
  DIR* d = opendir(g_dir);
  if (d != NULL) {
    struct dirent* e;
    char path[512];
    while ((e = readdir(d)) != NULL) {
      if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
      snprintf(path, sizeof path, "%s/%s", g_dir, e->d_name);
      unlink(path);
    }
    closedir(d);
  }
  if (chdir("/") != 0) perror("chdir");
  rmdir(g_dir);
}

static int finish(void) {
  printf("%d passed, %d failed\n", g_checks - g_failures, g_failures);
  return g_failures == 0 ? 0 : 1;
}

#endif
