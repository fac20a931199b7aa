// Shared pieces of the hand-written CPython binding: the per-object access
// state, argument conversions, metadata conversion both ways, and the one
// place where core errors become Python exceptions.
//
// Every function here expects the interpreter lock to be held. Functions that
// return bool return false with a Python exception set on failure.

#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/python/pyref.h"
#include "src/store/types.h"

namespace tarnwell::py {

// Shared/exclusive use of one object's native value. A conflicting request
// fails at once with RuntimeError; nothing ever waits.
struct AccessState {
  // > 0: that many shared users; -1: one exclusive user; 0: free.
  int borrows = 0;
};

// Holds shared or exclusive access for its lifetime.
class Access {
 public:
  // Returns false with RuntimeError("Already mutably borrowed") set if the
  // object is held exclusively.
  [[nodiscard]] bool Shared(AccessState* state);
  // Returns false with RuntimeError("Already borrowed") set if the object is
  // in use at all.
  [[nodiscard]] bool Exclusive(AccessState* state);
  Access() = default;
  Access(const Access&) = delete;
  Access& operator=(const Access&) = delete;
  ~Access();

 private:
  AccessState* state_ = nullptr;
  bool exclusive_ = false;
};

// Argument conversions. `name` is the parameter's name, used in the
// "argument '{name}': ..." texts.
[[nodiscard]] bool ConvertText(PyObject* obj, const char* name, std::string* out);
// None -> nullopt.
[[nodiscard]] bool ConvertOptionalText(PyObject* obj, const char* name,
                                       std::optional<std::string>* out);
// Any sequence except str; each item as by float(), rounded to float32.
// Contiguous float32/float64 buffers take a fast path with identical results.
[[nodiscard]] bool ConvertVector(PyObject* obj, const char* name, std::vector<float>* out);
// An int (or __index__) from 0 to 2**64-1.
[[nodiscard]] bool ConvertCount(PyObject* obj, const char* name, std::uint64_t* out);
// Anything float() accepts, rounded to float32.
[[nodiscard]] bool ConvertWeight(PyObject* obj, const char* name, float* out);
// A dict, entry by entry (see MetadataFromValue).
[[nodiscard]] bool ConvertMetadata(PyObject* obj, const char* name, Metadata* out);

// Rounds a double to the nearest float; magnitudes beyond float's range become
// infinities (well-defined, unlike a plain cast).
float RoundToFloat(double v);

// New references, or null with an exception set.
PyObject* MetadataToDict(const Metadata& metadata);
PyObject* VectorToList(const std::vector<float>& vector);
PyObject* TextToStr(std::string_view text);

// Raises ValueError(prefix + text). Always returns null for `return Raise...`.
PyObject* RaiseValueError(std::string_view prefix, std::string_view text);

// Sets MemoryError for std::bad_alloc and RuntimeError otherwise; for use in
// catch blocks at the binding boundary. Returns null.
PyObject* RaiseFromCurrentException();

}  // namespace tarnwell::py

// Brackets a binding entry point so that no C++ exception crosses into the
// interpreter.
#define TW_PY_BEGIN try {
#define TW_PY_END(failure_value)                 \
  }                                              \
  catch (...) {                                  \
    ::tarnwell::py::RaiseFromCurrentException(); \
    return failure_value;                        \
  }
