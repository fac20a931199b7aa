/*
 * Converts Python arguments into the store's C++ types and store results back into Python objects,
 * raising a Python exception whenever a conversion fails. Text must be str and becomes UTF-8;
 * vectors come from exact lists, contiguous float32/float64 buffers or any other sequence, each
 * item rounded to float through RoundToFloat. Metadata dicts map str keys to values chosen by a
 * fixed order of type rules, and the reverse direction drops arrays and objects. Access counts
 * shared and exclusive borrows on a state object and undoes its own borrow when it is destroyed.
 * Every Convert function returns false with a Python exception set on failure.
 */
#include "src/python/binding.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

namespace tarnwell::py {

// `borrows` is the number of shared borrows, or -1 while an exclusive borrow is held; a shared
// borrow is refused only in the exclusive state.
bool Access::Shared(AccessState* state) {
  if (state->borrows < 0) {
    PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
    return false;
  }
  ++state->borrows;
  state_ = state;
  exclusive_ = false;
  return true;
}

// An exclusive borrow needs no borrow of either kind to be outstanding.
bool Access::Exclusive(AccessState* state) {
  if (state->borrows != 0) {
    PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
    return false;
  }
  state->borrows = -1;
  state_ = state;
  exclusive_ = true;
  return true;
}

// An Access whose borrow was refused has no state and restores nothing.
Access::~Access() {
  if (state_ == nullptr) return;
  if (exclusive_) {
    state_->borrows = 0;
  } else {
    --state_->borrows;
  }
}

namespace {

// Re-raises the pending exception with "argument '{name}': " in front of its
// message, keeping its type. Exception types that cannot be built from one
// message (UnicodeEncodeError, say) are left as they are.
void PrefixPendingError(const char* name) {
  // The raised exception is taken out of the error indicator, so on the fallback path the original
  // object must be put back.
  PyObject* raised = PyErr_GetRaisedException();
  if (raised == nullptr) return;
  PyRef exc = PyRef::Steal(raised);
  PyRef text = PyRef::Steal(PyObject_Str(exc.get()));
  PyRef message = text ? PyRef::Steal(PyUnicode_FromFormat("argument '%s': %U", name, text.get()))
                       : PyRef();
  PyRef replacement =
      message ? PyRef::Steal(PyObject_CallOneArg(
                    reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), message.get()))
              : PyRef();
  // If str(), the new message or the call of the exception type failed, or the call returned a
  // non-exception, the secondary error is cleared and the original exception is restored
  // unchanged.
  if (!replacement || !PyExceptionInstance_Check(replacement.get())) {
    PyErr_Clear();
    PyErr_SetRaisedException(exc.release());
    return;
  }
  PyErr_SetRaisedException(replacement.release());
}

void SetArgTypeError(const char* name, const char* expected, PyObject* obj) {
  PyErr_Format(PyExc_TypeError, "argument '%s': expected %s, got '%.200s'", name,
               expected, Py_TYPE(obj)->tp_name);
}

bool Utf8(PyObject* str, std::string* out) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  // The UTF-8 bytes returned are owned by the str object and are copied out before returning.
  if (data == nullptr) return false;  // lone surrogates: UnicodeEncodeError
  out->assign(data, static_cast<std::size_t>(size));
  return true;
}

// One item of a vector, as float() would convert it but without accepting
// strings: floats, ints, and objects with __float__ or __index__.
bool ItemToFloat(PyObject* item, float* out) {
  double d;
  if (PyFloat_CheckExact(item)) {
    d = PyFloat_AS_DOUBLE(item);
  } else {
    d = PyFloat_AsDouble(item);
    // -1.0 is a valid value, so only an error set alongside it means failure.
    if (d == -1.0 && PyErr_Occurred()) return false;
  }
  *out = RoundToFloat(d);
  return true;
}

// Fast path for contiguous one-dimensional float32/float64 buffers (numpy
// arrays, array.array). Returns 1 when handled, 0 when the object is not such
// a buffer, -1 on error.
int VectorFromBuffer(PyObject* obj, std::vector<float>* out) {
  if (!PyObject_CheckBuffer(obj)) return 0;
  Py_buffer view;
  // PyBUF_ND without strides asks for a C-contiguous buffer; an exporter that cannot give one is
  // not an error, and the sequence path is tried instead.
  if (PyObject_GetBuffer(obj, &view, PyBUF_ND | PyBUF_FORMAT) != 0) {
    PyErr_Clear();
    return 0;
  }
  struct Release {
    Py_buffer* v;
    ~Release() { PyBuffer_Release(v); }
  } release{&view};
  // Returning 0 after the buffer was obtained still releases it through `release`.
  if (view.ndim != 1 || view.format == nullptr) return 0;
  std::string_view format(view.format);
  // Only native and little-endian prefixes are stripped; any other prefix leaves a format that
  // matches neither case and falls back to the sequence path.
  if (!format.empty() && (format[0] == '<' || format[0] == '=' || format[0] == '@')) {
    format.remove_prefix(1);
  }
  // Without a shape the item count comes from the byte length, e.g. 32 bytes of itemsize 8 give 4
  // items.
  const Py_ssize_t n = view.shape != nullptr ? view.shape[0] : view.len / view.itemsize;
  if (format == "f" && view.itemsize == 4) {
    out->resize(static_cast<std::size_t>(n));
    // float32 items are copied byte for byte; float64 items go one by one through RoundToFloat.
    std::memcpy(out->data(), view.buf, static_cast<std::size_t>(n) * sizeof(float));
    return 1;
  }
  if (format == "d" && view.itemsize == 8) {
    out->resize(static_cast<std::size_t>(n));
    const double* src = static_cast<const double*>(view.buf);
    for (Py_ssize_t i = 0; i < n; ++i) (*out)[i] = RoundToFloat(src[i]);
    return 1;
  }
  return 0;
}

}  // namespace

float RoundToFloat(double v) {
  // Round-to-nearest-even onto float: below FLT_MAX + half an ulp the result
  // is finite; at or beyond it, infinite.
  constexpr double kOverflow = static_cast<double>(FLT_MAX) + 0x1p103;
  if (std::isnan(v)) return std::numeric_limits<float>::quiet_NaN();
  if (v >= kOverflow) return std::numeric_limits<float>::infinity();
  if (v <= -kOverflow) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(v);
}

bool ConvertText(PyObject* obj, const char* name, std::string* out) {
  if (!PyUnicode_Check(obj)) {
    SetArgTypeError(name, "str", obj);
    return false;
  }
  if (!Utf8(obj, out)) {
    PrefixPendingError(name);
    return false;
  }
  return true;
}

bool ConvertOptionalText(PyObject* obj, const char* name,
                         std::optional<std::string>* out) {
  if (obj == nullptr || obj == Py_None) {
    out->reset();
    return true;
  }
  std::string text;
  if (!ConvertText(obj, name, &text)) return false;
  *out = std::move(text);
  return true;
}

bool ConvertVector(PyObject* obj, const char* name, std::vector<float>* out) {
  if (PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': Can't extract `str` to `Vec`", name);
    return false;
  }
  if (PyList_CheckExact(obj)) {
    const Py_ssize_t n = PyList_GET_SIZE(obj);
    out->resize(static_cast<std::size_t>(n));
    // The size is re-read on every step because converting an item can shrink the list; items
    // added beyond the first `n` are ignored.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj) && i < n; ++i) {
      PyObject* item = PyList_GET_ITEM(obj, i);
      if (PyFloat_CheckExact(item)) {
        (*out)[i] = RoundToFloat(PyFloat_AS_DOUBLE(item));
        continue;
      }
      // __float__ may run Python code that changes the list: hold the item.
      PyRef held = PyRef::Borrow(item);
      if (!ItemToFloat(held.get(), &(*out)[i])) {
        PrefixPendingError(name);
        return false;
      }
    }
    // The list may have shrunk while converting an item.
    if (PyList_GET_SIZE(obj) < n) out->resize(static_cast<std::size_t>(PyList_GET_SIZE(obj)));
    return true;
  }
  const int buffered = VectorFromBuffer(obj, out);
  // 1 means converted, -1 means an exception is set; 0 falls through to the generic paths.
  if (buffered != 0) return buffered > 0;
  if (!PySequence_Check(obj)) {
    SetArgTypeError(name, "a sequence", obj);
    return false;
  }
  // PySequence_Fast yields a list or tuple whose item array can be indexed directly.
  PyRef seq = PyRef::Steal(PySequence_Fast(obj, "expected a sequence"));
  if (!seq) {
    PrefixPendingError(name);
    return false;
  }
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  out->resize(static_cast<std::size_t>(n));
  PyObject** items = PySequence_Fast_ITEMS(seq.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!ItemToFloat(items[i], &(*out)[i])) {
      PrefixPendingError(name);
      return false;
    }
  }
  return true;
}

bool ConvertCount(PyObject* obj, const char* name, std::uint64_t* out) {
  PyRef index = PyRef::Steal(PyNumber_Index(obj));
  if (!index) {
    PrefixPendingError(name);
    return false;
  }
  // Negative ints fail here with OverflowError, which gets the argument prefix like any other
  // failure.
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PrefixPendingError(name);
    return false;
  }
  *out = v;
  return true;
}

bool ConvertWeight(PyObject* obj, const char* name, float* out) {
  PyRef f = PyRef::Steal(PyNumber_Float(obj));
  if (!f) {
    // Only ValueError is turned into TypeError; other failures, such as OverflowError, keep their
    // type and get the prefix. If str() of the error fails, that new exception is left set.
    if (PyErr_ExceptionMatches(PyExc_ValueError)) {
      // float("abc"): the argument cannot be converted, which is a TypeError.
      PyRef exc = PyRef::Steal(PyErr_GetRaisedException());
      PyRef text = PyRef::Steal(PyObject_Str(exc.get()));
      if (!text) return false;
      PyErr_Format(PyExc_TypeError, "argument '%s': %U", name, text.get());
      return false;
    }
    PrefixPendingError(name);
    return false;
  }
  *out = RoundToFloat(PyFloat_AS_DOUBLE(f.get()));
  return true;
}

namespace {

// Returns false with an exception set.
bool MetadataFromValue(PyObject* value, MetadataValue* out) {
  // Rules apply in order: str, bool, int or __index__, float or __float__, None, and otherwise
  // str(value).
  if (PyUnicode_Check(value)) {
    std::string text;
    if (!Utf8(value, &text)) return false;
    *out = MetadataValue::String(std::move(text));
    return true;
  }
  // Checked before the int rule because bool is a subclass of int and would otherwise become 0 or
  // 1.
  if (PyBool_Check(value)) {
    *out = MetadataValue::Bool(value == Py_True);
    return true;
  }
  PyTypeObject* type = Py_TYPE(value);
  const bool has_index = type->tp_as_number != nullptr && type->tp_as_number->nb_index != nullptr;
  if (PyLong_Check(value) || has_index) {
    PyRef index = PyRef::Steal(PyNumber_Index(value));
    if (index) {
      int overflow = 0;
      // An int outside the signed 64-bit range sets `overflow`; e.g. 2**70 falls to the float rule
      // and is stored as about 1.18e21.
      const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
      if (overflow == 0 && !(v == -1 && PyErr_Occurred())) {
        *out = MetadataValue::Int(v);
        return true;
      }
    }
    // Out of the 64-bit range, or a failing __index__: try the next rules.
    PyErr_Clear();
  }
  const bool has_float = type->tp_as_number != nullptr &&
                         (type->tp_as_number->nb_float != nullptr || has_index);
  if (PyFloat_Check(value) || PyLong_Check(value) || has_float) {
    const double d = PyFloat_AsDouble(value);
    if (!(d == -1.0 && PyErr_Occurred())) {
      *out = MetadataValue::Float(d);
      return true;
    }
    // An int too large even for a float, or a failing __float__.
    PyErr_Clear();
  }
  if (value == Py_None) {
    *out = MetadataValue::Null();
    return true;
  }
  // Any other object is stored as its str() text.
  PyRef text = PyRef::Steal(PyObject_Str(value));
  if (!text) return false;
  std::string s;
  if (!Utf8(text.get(), &s)) return false;
  *out = MetadataValue::String(std::move(s));
  return true;
}

}  // namespace

bool ConvertMetadata(PyObject* obj, const char* name, Metadata* out) {
  if (!PyDict_Check(obj)) {
    SetArgTypeError(name, "dict", obj);
    return false;
  }
  // Fields are cleared first; on failure `out` may hold the fields converted before the failing
  // one.
  out->fields.clear();
  out->fields.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(obj)));
  Py_ssize_t pos = 0;
  PyObject* key_b;
  PyObject* value_b;
  while (PyDict_Next(obj, &pos, &key_b, &value_b)) {
    // Conversions may run Python code that changes the dict: hold both.
    PyRef key = PyRef::Borrow(key_b);
    PyRef value = PyRef::Borrow(value_b);
    if (!PyUnicode_Check(key.get())) {
      PyErr_Format(PyExc_TypeError, "metadata keys must be str, not '%.200s'",
                   Py_TYPE(key.get())->tp_name);
      return false;
    }
    std::string k;
    // Key encoding errors are raised without the argument prefix.
    if (!Utf8(key.get(), &k)) return false;
    MetadataValue v;
    if (!MetadataFromValue(value.get(), &v)) return false;
    out->fields.insert_or_assign(std::move(k), std::move(v));
  }
  return true;
}

PyObject* TextToStr(std::string_view text) {
  // "replace" turns invalid UTF-8 bytes into U+FFFD, so decoding never fails on the bytes
  // themselves.
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

PyObject* VectorToList(const std::vector<float>& vector) {
  PyRef list = PyRef::Steal(PyList_New(static_cast<Py_ssize_t>(vector.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < vector.size(); ++i) {
    PyObject* f = PyFloat_FromDouble(vector[i]);
    // Returning early drops `list`, which releases the items already placed.
    if (f == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), f);
  }
  return list.release();
}

namespace {

// A new reference; null with no exception for values that are left out
// (arrays and objects); null with an exception on failure.
PyObject* ValueToPython(const MetadataValue& v) {
  using K = MetadataValue::Kind;
  switch (v.kind()) {
    case K::kNull: Py_RETURN_NONE;
    case K::kBool: return PyBool_FromLong(v.as_bool());
    case K::kUnsigned:
      // Values above the largest signed 64-bit number become Python floats; e.g. 2^64 - 1 becomes
      // 1.8446744073709552e19.
      if (v.as_unsigned() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return PyFloat_FromDouble(static_cast<double>(v.as_unsigned()));
      }
      return PyLong_FromUnsignedLongLong(v.as_unsigned());
    case K::kSigned: return PyLong_FromLongLong(v.as_signed());
    case K::kFloat: return PyFloat_FromDouble(v.as_float());
    case K::kString: return TextToStr(v.as_string());
    case K::kArray:
    case K::kObject: return nullptr;
  }
  return nullptr;
}

}  // namespace

PyObject* MetadataToDict(const Metadata& metadata) {
  PyRef dict = PyRef::Steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [key, value] : metadata.fields) {
    PyRef py_value = PyRef::Steal(ValueToPython(value));
    if (!py_value) {
      // A null with an exception is a failure; a null without one is a skipped array or object.
      if (PyErr_Occurred()) return nullptr;
      continue;  // arrays and objects are not handed to Python
    }
    PyRef py_key = PyRef::Steal(TextToStr(key));
    if (!py_key || PyDict_SetItem(dict.get(), py_key.get(), py_value.get()) != 0) {
      return nullptr;
    }
  }
  return dict.release();
}

PyObject* RaiseValueError(std::string_view prefix, std::string_view text) {
  std::string message;
  message.reserve(prefix.size() + text.size());
  message.append(prefix).append(text);
  PyRef str = PyRef::Steal(TextToStr(message));
  // If decoding failed, the decoder's exception stays set instead of ValueError; either way null
  // is returned for the caller to pass on.
  if (str) PyErr_SetObject(PyExc_ValueError, str.get());
  return nullptr;
}

// Must be called from inside a catch block: the bare `throw;` rethrows the exception being handled
// and calls std::terminate when there is none.
PyObject* RaiseFromCurrentException() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unexpected native exception");
  }
  return nullptr;
}

}  // namespace tarnwell::py
