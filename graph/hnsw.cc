/*
 * Helpers kept out of the graph template: the progress and refused-connection lines, written to
 * stdout and flushed at once, and process CPU seconds.
 */
#include "graph/hnsw.h"

#include <cstdio>
#include <ctime>

namespace tarnwell::hnsw_internal {

void PrintProgress(std::size_t count) {
  std::fputs(fmt::format(" setting number of points {} \n", count).c_str(), stdout);
  std::fflush(stdout);
}

void PrintBadMaxNbConnection() {
  std::fputs("error max_nb_connection must be less equal than 256\n", stdout);
  std::fflush(stdout);
}

// std::clock counts processor time used by the process, not wall-clock time, so dividing by
// CLOCKS_PER_SEC gives CPU seconds.
double CpuSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

}  // namespace tarnwell::hnsw_internal
