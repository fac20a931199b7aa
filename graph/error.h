// The error value of the graph library: a message and nothing else.

#pragma once

#include <string>

#include "graph/expected.h"

namespace tarnwell {

struct GraphError {
  std::string message;
};

template <class T>
using GraphResult = Expected<T, GraphError>;

inline Unexpected<GraphError> GraphFail(std::string message) {
  return {GraphError{std::move(message)}};
}

}  // namespace tarnwell
