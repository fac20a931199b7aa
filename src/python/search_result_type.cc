// SearchResult: one query result (id, score, metadata dict), read-only.

#include <string>

#include "src/python/module.h"
#include "src/python/results.h"

namespace tarnwell::py {

namespace {

// A hand-written layout rather than NativeObject. Because tp_alloc gives raw memory, the
// std::string id must be placement-constructed in NewSearchResult and destroyed by hand in
// SearchResultDealloc.
struct SearchResultObject {
  PyObject_HEAD
  std::string id;
  float score;
  PyObject* metadata;  // a dict, made once; the same object on every read
};

// This tp_new always raises, so Python code cannot construct a SearchResult. Instances come only
// from NewSearchResult.
PyObject* SearchResultNew(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "No constructor defined for SearchResult");
  return nullptr;
}

// Heap-type instances hold a reference to their type, so the type is visited. Visiting the
// metadata dict lets the collector break cycles that run through it.
int SearchResultTraverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(reinterpret_cast<SearchResultObject*>(self)->metadata);
  return 0;
}

int SearchResultClear(PyObject* self) {
  Py_CLEAR(reinterpret_cast<SearchResultObject*>(self)->metadata);
  return 0;
}

// The type is saved before the object is freed and released after it, because each instance owns a
// reference to its heap type. Untracking comes first so the collector never sees a half-destroyed
// object.
void SearchResultDealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  SearchResultClear(self);
  // tp_free releases memory only, so the string's destructor must run explicitly.
  reinterpret_cast<SearchResultObject*>(self)->id.~basic_string();
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyObject* GetId(PyObject* self, void*) {
  return TextToStr(reinterpret_cast<SearchResultObject*>(self)->id);
}
PyObject* GetScore(PyObject* self, void*) {
  return PyFloat_FromDouble(reinterpret_cast<SearchResultObject*>(self)->score);
}
PyObject* GetMetadata(PyObject* self, void*) {
  return Py_NewRef(reinterpret_cast<SearchResultObject*>(self)->metadata);
}

PyObject* SearchResultRepr(PyObject* self) {
  auto* obj = reinterpret_cast<SearchResultObject*>(self);
  // Formats the score with three decimals: 0.87654 becomes "0.877". The buffer comes from PyMem,
  // so it is freed once it has been copied into text. A null result already carries the error.
  char* score = PyOS_double_to_string(obj->score, 'f', 3, 0, nullptr);
  if (score == nullptr) return nullptr;
  std::string text = "SearchResult(id='" + obj->id + "', score=" + score + ")";
  PyMem_Free(score);
  return TextToStr(text);
}

PyGetSetDef kGetSet[] = {
    {"id", GetId, nullptr, nullptr, nullptr},
    {"score", GetScore, nullptr, nullptr, nullptr},
    {"metadata", GetMetadata, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>("Python wrapper for search results")},
    {Py_tp_new, reinterpret_cast<void*>(SearchResultNew)},
    {Py_tp_dealloc, reinterpret_cast<void*>(SearchResultDealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(SearchResultTraverse)},
    {Py_tp_clear, reinterpret_cast<void*>(SearchResultClear)},
    {Py_tp_repr, reinterpret_cast<void*>(SearchResultRepr)},
    {Py_tp_getset, kGetSet},
    {0, nullptr},
};

PyType_Spec kSpec = {
    "tarnwell.SearchResult",
    sizeof(SearchResultObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    kSlots,
};

// The dict is built before tp_alloc. If the allocation fails, the PyRef drops the dict, and
// neighbor.id has not yet been moved.
PyObject* NewSearchResult(PyTypeObject* type, Neighbor& neighbor) {
  PyRef metadata = PyRef::Steal(MetadataToDict(neighbor.metadata));
  if (!metadata) return nullptr;
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  auto* obj = reinterpret_cast<SearchResultObject*>(self);
  new (&obj->id) std::string(std::move(neighbor.id));
  obj->score = neighbor.score;
  obj->metadata = metadata.release();
  return self;
}

}  // namespace

PyTypeObject* CreateSearchResultType(PyObject* module) {
  return reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &kSpec, nullptr));
}

// The list is pre-sized, and each slot is filled by PyList_SET_ITEM, which takes over the item's
// reference. If item i fails, the list is dropped with its later slots still null. Neighbours
// before i have already given up their ids.
PyObject* NeighborsToList(PyTypeObject* search_result_type, std::vector<Neighbor>& neighbors) {
  PyRef list = PyRef::Steal(PyList_New(static_cast<Py_ssize_t>(neighbors.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < neighbors.size(); ++i) {
    PyObject* item = NewSearchResult(search_result_type, neighbors[i]);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

}  // namespace tarnwell::py
