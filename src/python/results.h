// Conversions of query results and filters shared by the store and
// collection classes.

#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/store/types.h"

namespace tarnwell::py {

// A new list of new SearchResult objects, in order; the neighbours' ids and
// metadata are moved out. Null with an exception on failure.
PyObject* NeighborsToList(PyTypeObject* search_result_type, std::vector<Neighbor>& neighbors);

// Parses an optional filter text. Returns false with ValueError
// "Filter parse error: ..." set when it does not parse.
[[nodiscard]] bool ParseFilterArg(const std::optional<std::string>& text,
                                  std::shared_ptr<const FilterExpr>* out);

}  // namespace tarnwell::py
