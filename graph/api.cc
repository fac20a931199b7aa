/*
 * Out-of-line log records that file_dump writes before and after DumpHnsw, under the api log
 * target.
 */
#include "graph/api.h"

#include "graph/log.h"

namespace tarnwell::api_internal {

void LogDumpStart() { TW_LOG(kInfo, kApiLogTarget, "In Hnsw::file_dump"); }

void LogDumpEnd(std::string_view basename) {
  TW_LOG(kInfo, kApiLogTarget, "\n End of dump, file basename : {}\n", basename);
}

}  // namespace tarnwell::api_internal
