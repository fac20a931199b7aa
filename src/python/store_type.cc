// Tarnwell: the Python class of one store bound to one directory.

#include <string>
#include <vector>

#include "src/python/module.h"
#include "src/python/results.h"
#include "src/store/mod.h"

namespace tarnwell::py {

namespace {

using Store = Tarnwell;

// Short names for the native store and its access state inside self.
Store& StoreOf(PyObject* self) { return NativeOf<Store>(self); }
AccessState* StoreAccess(PyObject* self) { return AccessOf<Store>(self); }

// The store is opened with a default Config before any Python object exists. An open failure
// becomes ValueError "Failed to open store: ..." and allocates nothing.
PyObject* StoreNew(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  TW_PY_BEGIN
  static const char* kKeywords[] = {"path", nullptr};
  PyObject* path_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:Tarnwell.__new__",
                                   const_cast<char**>(kKeywords), &path_obj)) {
    return nullptr;
  }
  std::string path;
  if (!ConvertText(path_obj, "path", &path)) return nullptr;
  Result<Store> store = Store::open(path, Config{});
  if (!store.ok()) return RaiseValueError("Failed to open store: ", store.error().text());
  return NewNativeObject<Store>(type, std::move(*store));
  TW_PY_END(nullptr)
}

PyObject* Upsert(PyObject* self, PyObject* args, PyObject* kwds) {
  TW_PY_BEGIN
  static const char* kKeywords[] = {"id", "vector", "metadata", nullptr};
  PyObject* id_obj = nullptr;
  PyObject* vector_obj = nullptr;
  PyObject* metadata_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOO:Tarnwell.upsert",
                                   const_cast<char**>(kKeywords), &id_obj, &vector_obj,
                                   &metadata_obj)) {
    return nullptr;
  }
  // Access comes first, so the metadata conversion runs under it.
  Access access;
  if (!access.Exclusive(StoreAccess(self))) return nullptr;
  std::string id;
  std::vector<float> vector;
  Metadata metadata;
  // The `||` chain stops at the first failed conversion, in order id, vector, metadata, and
  // returns with that conversion's error.
  if (!ConvertText(id_obj, "id", &id) || !ConvertVector(vector_obj, "vector", &vector) ||
      !ConvertMetadata(metadata_obj, "metadata", &metadata)) {
    return nullptr;
  }
  // All three values are moved into the store, so nothing is copied after conversion.
  Status status = StoreOf(self).upsert(std::move(id), std::move(vector), std::move(metadata));
  if (!status.ok()) return RaiseValueError("Upsert failed: ", status.error().text());
  Py_RETURN_NONE;
  TW_PY_END(nullptr)
}

PyObject* Remove(PyObject* self, PyObject* args, PyObject* kwds) {
  TW_PY_BEGIN
  static const char* kKeywords[] = {"id", nullptr};
  PyObject* id_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:Tarnwell.remove",
                                   const_cast<char**>(kKeywords), &id_obj)) {
    return nullptr;
  }
  // Remove takes exclusive access, like upsert, and converts the id only after holding it.
  Access access;
  if (!access.Exclusive(StoreAccess(self))) return nullptr;
  std::string id;
  if (!ConvertText(id_obj, "id", &id)) return nullptr;
  Status status = StoreOf(self).remove(id);
  if (!status.ok()) return RaiseValueError("Remove failed: ", status.error().text());
  Py_RETURN_NONE;
  TW_PY_END(nullptr)
}

// Queries need only shared access. The filter text is converted first and then parsed by
// ParseFilterArg into query.filter, so a bad filter raises before the store is called.
PyObject* QueryMethod(PyObject* self, PyObject* args, PyObject* kwds) {
  TW_PY_BEGIN
  static const char* kKeywords[] = {"vector", "k", "filter", nullptr};
  PyObject* vector_obj = nullptr;
  PyObject* k_obj = nullptr;
  PyObject* filter_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO|O:Tarnwell.query",
                                   const_cast<char**>(kKeywords), &vector_obj, &k_obj,
                                   &filter_obj)) {
    return nullptr;
  }
  Access access;
  if (!access.Shared(StoreAccess(self))) return nullptr;
  Query query;
  std::optional<std::string> filter_text;
  if (!ConvertVector(vector_obj, "vector", &query.vector) ||
      !ConvertCount(k_obj, "k", &query.k) ||
      !ConvertOptionalText(filter_obj, "filter", &filter_text) ||
      !ParseFilterArg(filter_text, &query.filter)) {
    return nullptr;
  }
  // NeighborsToList moves ids and metadata out of *result. The vector is not used after that.
  Result<std::vector<Neighbor>> result = StoreOf(self).query(query);
  if (!result.ok()) return RaiseValueError("Query failed: ", result.error().text());
  // The SearchResult type is found through the module state of self's type. That state is
  // reachable because the type was made with PyType_FromModuleAndSpec.
  return NeighborsToList(StateOf(Py_TYPE(self))->search_result_type, *result);
  TW_PY_END(nullptr)
}

PyObject* HybridQueryMethod(PyObject* self, PyObject* args, PyObject* kwds) {
  TW_PY_BEGIN
  static const char* kKeywords[] = {"vector", "keywords", "k", "alpha", "filter", nullptr};
  PyObject* vector_obj = nullptr;
  PyObject* keywords_obj = nullptr;
  PyObject* k_obj = nullptr;
  PyObject* alpha_obj = nullptr;
  PyObject* filter_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOOO|O:Tarnwell.hybrid_query",
                                   const_cast<char**>(kKeywords), &vector_obj, &keywords_obj,
                                   &k_obj, &alpha_obj, &filter_obj)) {
    return nullptr;
  }
  // Hybrid queries take shared access like query. Besides the vector, they convert keywords and
  // alpha with the same helpers as HybridQueryValue.
  Access access;
  if (!access.Shared(StoreAccess(self))) return nullptr;
  HybridQuery query;
  std::optional<std::string> filter_text;
  if (!ConvertVector(vector_obj, "vector", &query.vector) ||
      !ConvertText(keywords_obj, "keywords", &query.keywords) ||
      !ConvertCount(k_obj, "k", &query.k) || !ConvertWeight(alpha_obj, "alpha", &query.alpha) ||
      !ConvertOptionalText(filter_obj, "filter", &filter_text) ||
      !ParseFilterArg(filter_text, &query.filter)) {
    return nullptr;
  }
  Result<std::vector<Neighbor>> result = StoreOf(self).hybrid_query(query);
  if (!result.ok()) return RaiseValueError("Hybrid query failed: ", result.error().text());
  return NeighborsToList(StateOf(Py_TYPE(self))->search_result_type, *result);
  TW_PY_END(nullptr)
}

PyObject* IndexText(PyObject* self, PyObject* args, PyObject* kwds) {
  TW_PY_BEGIN
  static const char* kKeywords[] = {"id", "text", nullptr};
  PyObject* id_obj = nullptr;
  PyObject* text_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO:Tarnwell.index_text",
                                   const_cast<char**>(kKeywords), &id_obj, &text_obj)) {
    return nullptr;
  }
  Access access;
  // Indexing text changes the store, so it takes exclusive access before converting id and text.
  if (!access.Exclusive(StoreAccess(self))) return nullptr;
  std::string id;
  std::string text;
  if (!ConvertText(id_obj, "id", &id) || !ConvertText(text_obj, "text", &text)) return nullptr;
  Status status = StoreOf(self).index_text(id, text);
  if (!status.ok()) return RaiseValueError("Text indexing failed: ", status.error().text());
  Py_RETURN_NONE;
  TW_PY_END(nullptr)
}

// save runs under shared access, the same as queries, and not under the exclusive access that
// upsert and remove take.
PyObject* Save(PyObject* self, PyObject*) {
  TW_PY_BEGIN
  Access access;
  if (!access.Shared(StoreAccess(self))) return nullptr;
  Status status = StoreOf(self).save();
  if (!status.ok()) return RaiseValueError("Save failed: ", status.error().text());
  Py_RETURN_NONE;
  TW_PY_END(nullptr)
}

// create_snapshot and restore_snapshot: one text argument `name`.
template <bool kExclusive>
PyObject* SnapshotCall(PyObject* self, PyObject* args, PyObject* kwds, const char* format,
                       const char* prefix, Status (*call)(Store&, std::string_view)) {
  // One helper serves both snapshot calls. kExclusive picks the access mode at compile time:
  // create_snapshot passes false for shared access, and restore_snapshot passes true for exclusive
  // access.
  static const char* kKeywords[] = {"name", nullptr};
  PyObject* name_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, format, const_cast<char**>(kKeywords),
                                   &name_obj)) {
    return nullptr;
  }
  Access access;
  if (!(kExclusive ? access.Exclusive(StoreAccess(self)) : access.Shared(StoreAccess(self)))) {
    return nullptr;
  }
  std::string name;
  if (!ConvertText(name_obj, "name", &name)) return nullptr;
  // `call` is a plain function pointer; the captureless lambdas below convert to it. The
  // std::string name converts to a string_view that stays valid for the call.
  Status status = call(StoreOf(self), name);
  if (!status.ok()) return RaiseValueError(prefix, status.error().text());
  Py_RETURN_NONE;
}

PyObject* CreateSnapshot(PyObject* self, PyObject* args, PyObject* kwds) {
  TW_PY_BEGIN
  return SnapshotCall<false>(self, args, kwds, "O:Tarnwell.create_snapshot",
                             "Snapshot creation failed: ",
                             [](Store& s, std::string_view n) { return s.create_snapshot(n); });
  TW_PY_END(nullptr)
}

PyObject* RestoreSnapshot(PyObject* self, PyObject* args, PyObject* kwds) {
  TW_PY_BEGIN
  return SnapshotCall<true>(self, args, kwds, "O:Tarnwell.restore_snapshot",
                            "Snapshot restore failed: ",
                            [](Store& s, std::string_view n) { return s.restore_snapshot(n); });
  TW_PY_END(nullptr)
}

// Each snapshot becomes a tuple (name, created_at, record_count). PyTuple_Pack takes its own
// references, so the PyRefs drop theirs at the end of each pass. If a later item fails, the partly
// filled list is dropped.
PyObject* ListSnapshots(PyObject* self, PyObject*) {
  TW_PY_BEGIN
  Access access;
  if (!access.Shared(StoreAccess(self))) return nullptr;
  Result<std::vector<SnapshotInfo>> list = StoreOf(self).list_snapshots();
  if (!list.ok()) return RaiseValueError("Failed to list snapshots: ", list.error().text());
  PyRef out = PyRef::Steal(PyList_New(static_cast<Py_ssize_t>(list->size())));
  if (!out) return nullptr;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const SnapshotInfo& info = (*list)[i];
    PyRef name = PyRef::Steal(TextToStr(info.name));
    PyRef created = PyRef::Steal(TextToStr(info.created_at));
    PyRef count = PyRef::Steal(PyLong_FromUnsignedLongLong(info.record_count));
    if (!name || !created || !count) return nullptr;
    PyObject* tuple = PyTuple_Pack(3, name.get(), created.get(), count.get());
    if (tuple == nullptr) return nullptr;
    PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), tuple);
  }
  return out.release();
  TW_PY_END(nullptr)
}

// Len takes shared access like the other readers, and PyLong_FromUnsignedLongLong accepts any
// size_t count.
PyObject* Len(PyObject* self, PyObject*) {
  Access access;
  if (!access.Shared(StoreAccess(self))) return nullptr;
  return PyLong_FromUnsignedLongLong(StoreOf(self).len());
}

PyObject* IsEmpty(PyObject* self, PyObject*) {
  Access access;
  if (!access.Shared(StoreAccess(self))) return nullptr;
  // PyBool_FromLong maps the C++ bool to True or False.
  return PyBool_FromLong(StoreOf(self).is_empty());
}

// optimize changes the index, so it takes exclusive access. The count it returns is passed back to
// Python as an int.
PyObject* Optimize(PyObject* self, PyObject*) {
  TW_PY_BEGIN
  Access access;
  if (!access.Exclusive(StoreAccess(self))) return nullptr;
  return PyLong_FromUnsignedLongLong(StoreOf(self).optimize());
  TW_PY_END(nullptr)
}

// This backs Python's len(store). Returning -1 tells the interpreter an exception is set, which is
// why a failed access check returns -1 and not 0.
Py_ssize_t SqLength(PyObject* self) {
  Access access;
  if (!access.Shared(StoreAccess(self))) return -1;
  return static_cast<Py_ssize_t>(StoreOf(self).len());
}

PyObject* Repr(PyObject* self) {
  Access access;
  if (!access.Shared(StoreAccess(self))) return nullptr;
  // The explicit cast makes the argument match %llu whatever integer type len() returns.
  return PyUnicode_FromFormat("Tarnwell(vectors=%llu)",
                              static_cast<unsigned long long>(StoreOf(self).len()));
}

constexpr const char kUpsertDoc[] =
    "upsert($self, id, vector, metadata)\n--\n\n"
    "Insert or update a vector with metadata\n\n"
    "Args:\n"
    "    id: Unique identifier for the vector\n"
    "    vector: List of floats representing the embedding\n"
    "    metadata: Dictionary of metadata (supports str, int, float, bool, None)\n\n"
    "Example:\n"
    "    >>> store.upsert(\"doc1\", [0.1, 0.2, 0.3], {\"title\": \"Document 1\"})";

constexpr const char kQueryDoc[] =
    "query($self, vector, k, filter=None)\n--\n\n"
    "Search for similar vectors\n\n"
    "Args:\n"
    "    vector: Query vector (list of floats)\n"
    "    k: Number of results to return\n"
    "    filter: Optional SQL-like filter string (e.g., \"category = 'tech'\")\n\n"
    "Returns:\n"
    "    List of SearchResult objects\n\n"
    "Example:\n"
    "    >>> results = store.query([0.1, 0.2, 0.3], k=10, filter=\"category = 'tech'\")\n"
    "    >>> for result in results:\n"
    "    ...     print(f\"{result.id}: {result.score}\")";

constexpr const char kHybridQueryDoc[] =
    "hybrid_query($self, vector, keywords, k, alpha, filter=None)\n--\n\n"
    "Hybrid search combining vector similarity and keyword search\n\n"
    "Args:\n"
    "    vector: Query vector (list of floats)\n"
    "    keywords: Search keywords (string)\n"
    "    k: Number of results to return\n"
    "    alpha: Weight for vector vs keyword (0.0 = pure keyword, 1.0 = pure vector)\n"
    "    filter: Optional SQL-like filter string\n\n"
    "Returns:\n"
    "    List of SearchResult objects\n\n"
    "Example:\n"
    "    >>> results = store.hybrid_query(\n"
    "    ...     vector=[0.1, 0.2, 0.3],\n"
    "    ...     keywords=\"machine learning\",\n"
    "    ...     k=10,\n"
    "    ...     alpha=0.7\n"
    "    ... )";

constexpr const char kIndexTextDoc[] =
    "index_text($self, id, text)\n--\n\n"
    "Index text for keyword search (required for hybrid search)\n\n"
    "Args:\n"
    "    id: Vector ID\n"
    "    text: Text content to index";

// Keyword-taking functions have three parameters, so AsCFunction adapts them to the PyCFunction
// slot type. METH_NOARGS functions already take (self, unused) and need no adapter.
PyMethodDef kMethods[] = {
    {"upsert", AsCFunction(Upsert),
     METH_VARARGS | METH_KEYWORDS, kUpsertDoc},
    {"remove", AsCFunction(Remove),
     METH_VARARGS | METH_KEYWORDS, "remove($self, id)\n--\n\nRemove a vector by ID"},
    {"query", AsCFunction(QueryMethod),
     METH_VARARGS | METH_KEYWORDS, kQueryDoc},
    {"hybrid_query",
     AsCFunction(HybridQueryMethod),
     METH_VARARGS | METH_KEYWORDS, kHybridQueryDoc},
    {"index_text", AsCFunction(IndexText),
     METH_VARARGS | METH_KEYWORDS, kIndexTextDoc},
    {"save", Save, METH_NOARGS, "save($self)\n--\n\nSave the store to disk"},
    {"len", Len, METH_NOARGS, "len($self)\n--\n\nGet the number of vectors in the store"},
    {"is_empty", IsEmpty, METH_NOARGS, "is_empty($self)\n--\n\nCheck if the store is empty"},
    {"create_snapshot",
     AsCFunction(CreateSnapshot),
     METH_VARARGS | METH_KEYWORDS, "create_snapshot($self, name)\n--\n\nCreate a named snapshot"},
    {"restore_snapshot",
     AsCFunction(RestoreSnapshot),
     METH_VARARGS | METH_KEYWORDS,
     "restore_snapshot($self, name)\n--\n\nRestore from a named snapshot"},
    {"list_snapshots", ListSnapshots, METH_NOARGS,
     "list_snapshots($self)\n--\n\nList all available snapshots"},
    {"optimize", Optimize, METH_NOARGS,
     "optimize($self)\n--\n\nOptimize the index by removing ghost entries from deletions"},
    {nullptr, nullptr, 0, nullptr},
};

// Py_sq_length makes len(store) call SqLength. The rest of the interface is the method table.
PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>("Tarnwell(path)\n--\n\nPython wrapper for Tarnwell")},
    {Py_tp_new, reinterpret_cast<void*>(StoreNew)},
    {Py_tp_dealloc, reinterpret_cast<void*>(DeallocNativeObject<Store>)},
    {Py_tp_methods, kMethods},
    {Py_tp_repr, reinterpret_cast<void*>(Repr)},
    {Py_sq_length, reinterpret_cast<void*>(SqLength)},
    {0, nullptr},
};

// As with the query types, IMMUTABLETYPE stops changes to the class and leaves out subclassing.
PyType_Spec kSpec = {
    "tarnwell.Tarnwell",
    sizeof(NativeObject<Store>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    kSlots,
};

}  // namespace

// This returns a new type reference bound to `module`, or null with an exception set.
PyTypeObject* CreateTarnwellType(PyObject* module) {
  return reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &kSpec, nullptr));
}

}  // namespace tarnwell::py
