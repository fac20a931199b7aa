// The holder classes Query and HybridQuery: plain parameter records that
// Python code may use to keep query parameters together.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/python/module.h"

namespace tarnwell::py {

namespace {

// Native record behind a Query object. QueryNew fills every field, and later each setter replaces
// one field at a time. A setter converts into a local first, so a conversion that fails leaves the
// stored field as it was.
struct QueryValue {
  std::vector<float> vector;
  std::uint64_t k = 0;
  std::optional<std::string> filter;  // kept as given, parsed only when used
};

// Native record behind a HybridQuery object. It adds keywords and alpha to the Query fields and
// follows the same rule of converting into a local before assigning.
struct HybridQueryValue {
  std::vector<float> vector;
  std::string keywords;
  std::uint64_t k = 0;
  float alpha = 0.0f;
  std::optional<std::string> filter;
};

// A setter receives value == nullptr when Python runs `del obj.attr`. This turns that into an
// AttributeError and returns -1, the setter failure code, so no field of either record can be
// removed.
int RejectDelete() {
  PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
  return -1;
}

// Getters take shared access, setters exclusive access, both around the
// conversion, which may run Python code.
template <class V, auto Member>
PyObject* GetVector(PyObject* self, void*) {
  // The Access object is declared before the check, so it stays alive until return. That keeps the
  // list conversion below inside the shared access.
  Access access;
  if (!access.Shared(AccessOf<V>(self))) return nullptr;
  // Member is a pointer to a data member passed as a template argument. One template therefore
  // serves both QueryValue::vector and HybridQueryValue::vector, and V tells NativeOf which record
  // layout to read.
  return VectorToList(NativeOf<V>(self).*Member);
}
template <class V, auto Member>
int SetVector(PyObject* self, PyObject* value, void*) {
  if (value == nullptr) return RejectDelete();
  Access access;
  if (!access.Exclusive(AccessOf<V>(self))) return -1;
  // Converting into a local means a partly converted or rejected list never reaches the record.
  // Only a full success replaces the old vector, by move.
  std::vector<float> v;
  if (!ConvertVector(value, "vector", &v)) return -1;
  NativeOf<V>(self).*Member = std::move(v);
  return 0;
}

template <class V, auto Member>
PyObject* GetCount(PyObject* self, void*) {
  Access access;
  if (!access.Shared(AccessOf<V>(self))) return nullptr;
  // Every uint64_t fits a Python int, so this returns null only when the allocation fails.
  return PyLong_FromUnsignedLongLong(NativeOf<V>(self).*Member);
}
template <class V, auto Member>
int SetCount(PyObject* self, PyObject* value, void*) {
  if (value == nullptr) return RejectDelete();
  Access access;
  if (!access.Exclusive(AccessOf<V>(self))) return -1;
  // As with the vector, the old k is kept unless ConvertCount succeeds.
  std::uint64_t k = 0;
  if (!ConvertCount(value, "k", &k)) return -1;
  NativeOf<V>(self).*Member = k;
  return 0;
}

template <class V, auto Member>
PyObject* GetFilter(PyObject* self, void*) {
  Access access;
  if (!access.Shared(AccessOf<V>(self))) return nullptr;
  // This binds a reference to the stored optional, so reading the filter copies nothing before the
  // str is built.
  const std::optional<std::string>& f = NativeOf<V>(self).*Member;
  // An empty optional reads back as None. Py_RETURN_NONE hands out a new reference to None.
  if (!f) Py_RETURN_NONE;
  return TextToStr(*f);
}
template <class V, auto Member>
int SetFilter(PyObject* self, PyObject* value, void*) {
  if (value == nullptr) return RejectDelete();
  Access access;
  if (!access.Exclusive(AccessOf<V>(self))) return -1;
  std::optional<std::string> f;
  // Whatever ConvertOptionalText leaves in f replaces the previous filter, including an empty
  // optional.
  if (!ConvertOptionalText(value, "filter", &f)) return -1;
  NativeOf<V>(self).*Member = std::move(f);
  return 0;
}

// ---- Query ----

PyObject* QueryNew(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  TW_PY_BEGIN
  static const char* kKeywords[] = {"vector", "k", "filter", nullptr};
  PyObject* vector_obj = nullptr;
  PyObject* k_obj = nullptr;
  PyObject* filter_obj = nullptr;
  // In "OO|O", vector and k are required and filter is optional; the text after ':' names the call
  // in argument errors. When filter is omitted, filter_obj stays nullptr and is passed to
  // ConvertOptionalText as is.
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO|O:Query.__new__",
                                   const_cast<char**>(kKeywords), &vector_obj, &k_obj,
                                   &filter_obj)) {
    return nullptr;
  }
  // The fields are converted in order vector, k, filter. The first failure returns with its error
  // set, and the partly filled value is dropped before any Python object exists.
  QueryValue value;
  if (!ConvertVector(vector_obj, "vector", &value.vector)) return nullptr;
  if (!ConvertCount(k_obj, "k", &value.k)) return nullptr;
  if (!ConvertOptionalText(filter_obj, "filter", &value.filter)) return nullptr;
  return NewNativeObject<QueryValue>(type, std::move(value));
  TW_PY_END(nullptr)
}

// Each attribute name maps to a getter and setter instantiated for QueryValue. The all-null entry
// ends the table.
PyGetSetDef kQueryGetSet[] = {
    {"vector", GetVector<QueryValue, &QueryValue::vector>,
     SetVector<QueryValue, &QueryValue::vector>, nullptr, nullptr},
    {"k", GetCount<QueryValue, &QueryValue::k>, SetCount<QueryValue, &QueryValue::k>,
     nullptr, nullptr},
    {"filter", GetFilter<QueryValue, &QueryValue::filter>,
     SetFilter<QueryValue, &QueryValue::filter>, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The doc text starts with a signature followed by "\n--\n\n". CPython reads that part as
// __text_signature__, so introspection shows the parameters.
PyType_Slot kQuerySlots[] = {
    {Py_tp_doc, const_cast<char*>("Query(vector, k, filter=None)\n--\n\nPython wrapper for Query")},
    {Py_tp_new, reinterpret_cast<void*>(QueryNew)},
    {Py_tp_dealloc, reinterpret_cast<void*>(DeallocNativeObject<QueryValue>)},
    {Py_tp_getset, kQueryGetSet},
    {0, nullptr},
};

// The instance size is sizeof(NativeObject<QueryValue>). IMMUTABLETYPE stops attribute assignment
// on the class itself. Without Py_TPFLAGS_BASETYPE, Python code cannot subclass it. There is no GC
// flag, since the record holds only C++ values.
PyType_Spec kQuerySpec = {
    "tarnwell.Query",
    sizeof(NativeObject<QueryValue>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    kQuerySlots,
};

// ---- HybridQuery ----

PyObject* HybridQueryNew(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  TW_PY_BEGIN
  static const char* kKeywords[] = {"vector", "keywords", "k", "alpha", "filter", nullptr};
  PyObject* vector_obj = nullptr;
  PyObject* keywords_obj = nullptr;
  PyObject* k_obj = nullptr;
  PyObject* alpha_obj = nullptr;
  PyObject* filter_obj = nullptr;
  // "OOOO|O": vector, keywords, k and alpha are required; only filter may be omitted.
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOOO|O:HybridQuery.__new__",
                                   const_cast<char**>(kKeywords), &vector_obj,
                                   &keywords_obj, &k_obj, &alpha_obj, &filter_obj)) {
    return nullptr;
  }
  // The conversion order is vector, keywords, k, alpha, filter. A failure at any step returns
  // before the object is allocated.
  HybridQueryValue value;
  if (!ConvertVector(vector_obj, "vector", &value.vector)) return nullptr;
  if (!ConvertText(keywords_obj, "keywords", &value.keywords)) return nullptr;
  if (!ConvertCount(k_obj, "k", &value.k)) return nullptr;
  if (!ConvertWeight(alpha_obj, "alpha", &value.alpha)) return nullptr;
  if (!ConvertOptionalText(filter_obj, "filter", &value.filter)) return nullptr;
  return NewNativeObject<HybridQueryValue>(type, std::move(value));
  TW_PY_END(nullptr)
}

// keywords and alpha exist only on HybridQueryValue, so their accessors are written out rather
// than instantiated from the templates.
PyObject* GetKeywords(PyObject* self, void*) {
  Access access;
  if (!access.Shared(AccessOf<HybridQueryValue>(self))) return nullptr;
  return TextToStr(NativeOf<HybridQueryValue>(self).keywords);
}
int SetKeywords(PyObject* self, PyObject* value, void*) {
  if (value == nullptr) return RejectDelete();
  Access access;
  if (!access.Exclusive(AccessOf<HybridQueryValue>(self))) return -1;
  std::string text;
  if (!ConvertText(value, "keywords", &text)) return -1;
  NativeOf<HybridQueryValue>(self).keywords = std::move(text);
  return 0;
}

PyObject* GetAlpha(PyObject* self, void*) {
  Access access;
  if (!access.Shared(AccessOf<HybridQueryValue>(self))) return nullptr;
  // The stored float widens exactly to the double a Python float holds.
  return PyFloat_FromDouble(NativeOf<HybridQueryValue>(self).alpha);
}
int SetAlpha(PyObject* self, PyObject* value, void*) {
  if (value == nullptr) return RejectDelete();
  Access access;
  if (!access.Exclusive(AccessOf<HybridQueryValue>(self))) return -1;
  float alpha = 0.0f;
  // ConvertWeight decides which values are accepted; a rejected value keeps the old alpha.
  if (!ConvertWeight(value, "alpha", &alpha)) return -1;
  NativeOf<HybridQueryValue>(self).alpha = alpha;
  return 0;
}

// Same layout as kQueryGetSet, with keywords and alpha added.
PyGetSetDef kHybridQueryGetSet[] = {
    {"vector", GetVector<HybridQueryValue, &HybridQueryValue::vector>,
     SetVector<HybridQueryValue, &HybridQueryValue::vector>, nullptr, nullptr},
    {"keywords", GetKeywords, SetKeywords, nullptr, nullptr},
    {"k", GetCount<HybridQueryValue, &HybridQueryValue::k>,
     SetCount<HybridQueryValue, &HybridQueryValue::k>, nullptr, nullptr},
    {"alpha", GetAlpha, SetAlpha, nullptr, nullptr},
    {"filter", GetFilter<HybridQueryValue, &HybridQueryValue::filter>,
     SetFilter<HybridQueryValue, &HybridQueryValue::filter>, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kHybridQuerySlots[] = {
    {Py_tp_doc, const_cast<char*>("HybridQuery(vector, keywords, k, alpha, filter=None)\n--\n\n"
                                  "Python wrapper for HybridQuery")},
    {Py_tp_new, reinterpret_cast<void*>(HybridQueryNew)},
    {Py_tp_dealloc, reinterpret_cast<void*>(DeallocNativeObject<HybridQueryValue>)},
    {Py_tp_getset, kHybridQueryGetSet},
    {0, nullptr},
};

// Same flags as kQuerySpec, sized for HybridQueryValue.
PyType_Spec kHybridQuerySpec = {
    "tarnwell.HybridQuery",
    sizeof(NativeObject<HybridQueryValue>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    kHybridQuerySlots,
};

}  // namespace

// PyType_FromModuleAndSpec builds a heap type bound to `module` and returns a new reference, or
// null with an exception set. The cast is needed because it is declared to return PyObject*.
PyTypeObject* CreateQueryType(PyObject* module) {
  return reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &kQuerySpec, nullptr));
}

PyTypeObject* CreateHybridQueryType(PyObject* module) {
  return reinterpret_cast<PyTypeObject*>(
      PyType_FromModuleAndSpec(module, &kHybridQuerySpec, nullptr));
}

}  // namespace tarnwell::py
