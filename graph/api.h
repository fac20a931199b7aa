// The operations every graph offers to tools and foreign callers beyond
// insertion and search: dumping to files.

#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "graph/error.h"
#include "graph/hnsw.h"
#include "graph/hnswio.h"

namespace tarnwell {

inline constexpr std::string_view kApiLogTarget = "layergraph::api";

namespace api_internal {
void LogDumpStart();
void LogDumpEnd(std::string_view basename);
}  // namespace api_internal

// Dumps `graph` into `directory` under `basename` (files basename.hnsw.graph
// and basename.hnsw.data, created or truncated) and returns the basename. On
// failure the files may be partly written; see DumpHnsw for the cases.
// Thread-safe with respect to the graph.
// `resume_from` and `resumable` as for DumpHnsw.
template <class T, class D>
GraphResult<std::string> file_dump(const Hnsw<T, D>& graph, const std::filesystem::path& directory,
                                   std::string_view basename,
                                   const DataResume* resume_from = nullptr,
                                   DataResume* resumable = nullptr) {
  api_internal::LogDumpStart();
  TW_ASSIGN_OR_RETURN(std::string used,
                      DumpHnsw(graph, directory, basename, resume_from, resumable));
  api_internal::LogDumpEnd(used);
  return used;
}

}  // namespace tarnwell
