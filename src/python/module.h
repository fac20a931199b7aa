// The module object's state and the constructors of its classes.

#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <new>
#include <utility>

#include "src/python/binding.h"

namespace tarnwell::py {

// The heap types of the module, created at import.
struct ModuleState {
  PyTypeObject* tarnwell_type = nullptr;
  PyTypeObject* query_type = nullptr;
  PyTypeObject* hybrid_query_type = nullptr;
  PyTypeObject* search_result_type = nullptr;
  PyTypeObject* vec_database_type = nullptr;
  PyTypeObject* collection_type = nullptr;
  PyTypeObject* splitter_type = nullptr;
};

extern PyModuleDef g_module_def;

// The state of the module that defined `type` (one of our heap types).
ModuleState* StateOf(PyTypeObject* type);

// Each returns a new reference to the created type, or null with an exception.
PyTypeObject* CreateTarnwellType(PyObject* module);
PyTypeObject* CreateQueryType(PyObject* module);
PyTypeObject* CreateHybridQueryType(PyObject* module);
PyTypeObject* CreateSearchResultType(PyObject* module);
PyTypeObject* CreateVecDatabaseType(PyObject* module);
PyTypeObject* CreateCollectionType(PyObject* module);
PyTypeObject* CreateSplitterType(PyObject* module);

// A METH_VARARGS | METH_KEYWORDS function as the PyCFunction that method
// tables hold.
inline PyCFunction AsCFunction(PyObject* (*f)(PyObject*, PyObject*, PyObject*)) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// A Python object that owns one native value and the access state guarding it.
template <class Native>
struct NativeObject {
  PyObject_HEAD
  AccessState access;
  Native value;
};

// tp_alloc followed by placement construction of the native value. Returns a
// new reference, or null with an exception set.
template <class Native, class... Args>
PyObject* NewNativeObject(PyTypeObject* type, Args&&... args) {
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  auto* obj = reinterpret_cast<NativeObject<Native>*>(self);
  new (&obj->access) AccessState();
  try {
    new (&obj->value) Native(std::forward<Args>(args)...);
  } catch (...) {
    // Free without running the destructor of a value never built.
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
    return RaiseFromCurrentException();
  }
  return self;
}

// tp_dealloc of a heap type without garbage-collector support.
template <class Native>
void DeallocNativeObject(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  reinterpret_cast<NativeObject<Native>*>(self)->value.~Native();
  tp->tp_free(self);
  Py_DECREF(tp);
}

template <class Native>
Native& NativeOf(PyObject* self) {
  return reinterpret_cast<NativeObject<Native>*>(self)->value;
}
template <class Native>
AccessState* AccessOf(PyObject* self) {
  return &reinterpret_cast<NativeObject<Native>*>(self)->access;
}

}  // namespace tarnwell::py
