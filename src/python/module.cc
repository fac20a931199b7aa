// The module `tarnwell`: multi-phase initialisation creating the classes.

#include "src/python/module.h"

namespace tarnwell::py {

namespace {

constexpr const char kModuleDoc[] =
    "tarnwell - Lightweight vector database for RAG applications\n\n"
    "This module provides Python bindings for the tarnwell library,\n"
    "offering fast vector similarity search with HNSW indexing,\n"
    "hybrid search (vector + keyword), and metadata filtering.";

ModuleState* GetState(PyObject* module) {
  return static_cast<ModuleState*>(PyModule_GetState(module));
}

// The classes, in the order the module adds them.
struct ClassEntry {
  PyTypeObject* (*create)(PyObject* module);
  // The member pointer lets this single table drive creation, traversal and clearing, so the three
  // stay consistent when a class is added.
  PyTypeObject* ModuleState::*slot;
};
// The module adds the classes in this order; a failure stops at that entry and leaves later slots
// null.
constexpr ClassEntry kClasses[] = {
    {CreateTarnwellType, &ModuleState::tarnwell_type},
    {CreateQueryType, &ModuleState::query_type},
    {CreateHybridQueryType, &ModuleState::hybrid_query_type},
    {CreateSearchResultType, &ModuleState::search_result_type},
    {CreateVecDatabaseType, &ModuleState::vec_database_type},
    {CreateCollectionType, &ModuleState::collection_type},
    {CreateSplitterType, &ModuleState::splitter_type},
};

int ModuleExec(PyObject* module) {
  ModuleState* state = GetState(module);
  for (const ClassEntry& entry : kClasses) {
    PyTypeObject* type = entry.create(module);
    if (type == nullptr) return -1;
    // PyModule_AddType takes its own reference, so if it fails the type is still held by the state
    // and ModuleClear drops it.
    state->*entry.slot = type;  // the state keeps this reference
    if (PyModule_AddType(module, type) != 0) return -1;
  }
  return 0;
}

int ModuleTraverse(PyObject* module, visitproc visit, void* arg) {
  ModuleState* state = GetState(module);
  // Traversal and clearing check for a null state before touching the slots.
  if (state == nullptr) return 0;
  for (const ClassEntry& entry : kClasses) Py_VISIT(state->*entry.slot);
  return 0;
}

int ModuleClear(PyObject* module) {
  ModuleState* state = GetState(module);
  if (state == nullptr) return 0;
  for (const ClassEntry& entry : kClasses) Py_CLEAR(state->*entry.slot);
  return 0;
}

// m_free receives the module as void*; it reuses ModuleClear to release the type references.
void ModuleFree(void* module) { ModuleClear(static_cast<PyObject*>(module)); }

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(ModuleExec)},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr},
};

}  // namespace

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "tarnwell",
    kModuleDoc,
    sizeof(ModuleState),
    nullptr,
    kSlots,
    ModuleTraverse,
    ModuleClear,
    ModuleFree,
};

ModuleState* StateOf(PyTypeObject* type) {
  // Looks up the module of this definition through the type and its bases; when none is found the
  // result is null.
  PyObject* module = PyType_GetModuleByDef(type, &g_module_def);
  return module == nullptr ? nullptr : GetState(module);
}

}  // namespace tarnwell::py

PyMODINIT_FUNC PyInit_tarnwell(void) {
  return PyModuleDef_Init(&tarnwell::py::g_module_def);
}
