// VecDatabase and Collection: the Python classes of the multi-collection
// database. A Collection object holds its own handle, which shares the
// database's manager, so it outlives the VecDatabase object that made it.

#include <string>
#include <utility>
#include <vector>

#include "src/collection.h"
#include "src/python/module.h"
#include "src/python/results.h"

namespace tarnwell::py {

namespace {

// Parses the single text argument `name` of a database or collection method.
bool ParseOneText(PyObject* args, PyObject* kwds, const char* format, const char* keyword,
                  std::string* out) {
  // The keyword array is built per call from `keyword`, so this one helper serves every method
  // that takes a single text argument; the const_cast only adapts the array to the char**
  // parameter type of PyArg_ParseTupleAndKeywords.
  const char* keywords[] = {keyword, nullptr};
  PyObject* obj = nullptr;
  // The "O" format takes a borrowed reference without checking its type, so a wrong type is
  // reported by ConvertText with its "argument '{name}': ..." text.
  if (!PyArg_ParseTupleAndKeywords(args, kwds, format, const_cast<char**>(keywords), &obj)) {
    return false;
  }
  return ConvertText(obj, keyword, out);
}

// ---------------------------------------------------------------------------
// Collection

PyObject* NewCollectionObject(PyObject* database_self, Collection collection) {
  // The Collection class is taken from the module state of the database object's own type, so each
  // module instance builds collections of its own class.
  PyTypeObject* type = StateOf(Py_TYPE(database_self))->collection_type;
  return NewNativeObject<Collection>(type, std::move(collection));
}

// Installed as tp_new so that Python code cannot construct a Collection directly; instances come
// only from NewCollectionObject, called by the database methods.
PyObject* CollectionNew(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "No constructor defined for Collection");
  return nullptr;
}

PyObject* CollectionName(PyObject* self, PyObject*) {
  Access access;
  // Shared access suffices because name() is only read; the call fails with RuntimeError while an
  // exclusive user holds this object.
  if (!access.Shared(AccessOf<Collection>(self))) return nullptr;
  return TextToStr(NativeOf<Collection>(self).name());
}

PyObject* CollectionUpsert(PyObject* self, PyObject* args, PyObject* kwds) {
  TW_PY_BEGIN
  static const char* kKeywords[] = {"id", "vector", "metadata", nullptr};
  PyObject* id_obj = nullptr;
  PyObject* vector_obj = nullptr;
  PyObject* metadata_obj = nullptr;
  // "OOO" makes all three parameters required, each accepted by position or keyword; their types
  // are checked by the conversions below, not here.
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOO:Collection.upsert",
                                   const_cast<char**>(kKeywords), &id_obj, &vector_obj,
                                   &metadata_obj)) {
    return nullptr;
  }
  // Access comes first, so the metadata conversion runs under it.
  Access access;
  // Exclusive access makes any call on this same object from Python code run during conversion
  // fail with RuntimeError instead of interleaving with the upsert.
  if (!access.Exclusive(AccessOf<Collection>(self))) return nullptr;
  std::string id;
  std::vector<float> vector;
  Metadata metadata;
  // The || chain stops at the first failed conversion and leaves that converter's exception set,
  // so later arguments are not converted.
  if (!ConvertText(id_obj, "id", &id) || !ConvertVector(vector_obj, "vector", &vector) ||
      !ConvertMetadata(metadata_obj, "metadata", &metadata)) {
    return nullptr;
  }
  // The converted values are moved into upsert; a store failure comes back as ValueError with the
  // store's text after the "Upsert failed: " prefix.
  StoreResult<void> done = NativeOf<Collection>(self).upsert(std::move(id), std::move(vector),
                                                             std::move(metadata));
  if (!done.ok()) return RaiseValueError("Upsert failed: ", done.error().text());
  Py_RETURN_NONE;
  TW_PY_END(nullptr)
}

PyObject* CollectionQuery(PyObject* self, PyObject* args, PyObject* kwds) {
  TW_PY_BEGIN
  static const char* kKeywords[] = {"vector", "k", "filter", nullptr};
  PyObject* vector_obj = nullptr;
  PyObject* k_obj = nullptr;
  PyObject* filter_obj = nullptr;
  // "OO|O" makes filter optional; when it is omitted, filter_obj stays null.
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO|O:Collection.query",
                                   const_cast<char**>(kKeywords), &vector_obj, &k_obj,
                                   &filter_obj)) {
    return nullptr;
  }
  Access access;
  if (!access.Shared(AccessOf<Collection>(self))) return nullptr;
  Query query;
  std::optional<std::string> filter_text;
  // The conversions fill the Query in place, and ParseFilterArg leaves the filter pointer empty
  // for absent text, so a malformed filter raises ValueError before any search runs.
  if (!ConvertVector(vector_obj, "vector", &query.vector) ||
      !ConvertCount(k_obj, "k", &query.k) ||
      !ConvertOptionalText(filter_obj, "filter", &filter_text) ||
      !ParseFilterArg(filter_text, &query.filter)) {
    return nullptr;
  }
  // The search runs under shared access: other readers of this object may run, but upsert and
  // delete on it fail until this call returns.
  StoreResult<std::vector<Neighbor>> result = NativeOf<Collection>(self).query(query);
  if (!result.ok()) return RaiseValueError("Query failed: ", result.error().text());
  // Results are built with the SearchResult class from the same module state that supplied this
  // type.
  return NeighborsToList(StateOf(Py_TYPE(self))->search_result_type, *result);
  TW_PY_END(nullptr)
}

PyObject* CollectionDelete(PyObject* self, PyObject* args, PyObject* kwds) {
  TW_PY_BEGIN
  std::string id;
  // The id is converted before access is taken: str conversion runs no
  // Python code, so the order cannot be observed.
  if (!ParseOneText(args, kwds, "O:Collection.delete", "id", &id)) return nullptr;
  Access access;
  if (!access.Exclusive(AccessOf<Collection>(self))) return nullptr;
  StoreResult<void> done = NativeOf<Collection>(self).remove(id);
  if (!done.ok()) return RaiseValueError("Delete failed: ", done.error().text());
  Py_RETURN_NONE;
  TW_PY_END(nullptr)
}

PyObject* CollectionCount(PyObject* self, PyObject*) {
  TW_PY_BEGIN
  Access access;
  if (!access.Shared(AccessOf<Collection>(self))) return nullptr;
  StoreResult<std::uint64_t> count = NativeOf<Collection>(self).count();
  if (!count.ok()) return RaiseValueError("Count failed: ", count.error().text());
  // PyLong_FromUnsignedLongLong covers the whole uint64 range, so a large count is not truncated.
  return PyLong_FromUnsignedLongLong(*count);
  TW_PY_END(nullptr)
}

// SetItem takes ownership of `value` in every case: a null value (a failed creation) returns false
// with that creation's exception set, and a created value is dropped after the dict has taken its
// own reference.
bool SetItem(PyObject* dict, const char* key, PyObject* value) {
  PyRef owned = PyRef::Steal(value);
  return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

PyObject* CollectionStats(PyObject* self, PyObject*) {
  TW_PY_BEGIN
  Access access;
  if (!access.Shared(AccessOf<Collection>(self))) return nullptr;
  StoreResult<NamespaceStats> stats = NativeOf<Collection>(self).stats();
  if (!stats.ok()) return RaiseValueError("Stats failed: ", stats.error().text());
  // The dict is held by PyRef so every early return drops it; release hands the new reference to
  // the caller only once all keys are set.
  PyRef dict = PyRef::Steal(PyDict_New());
  if (!dict) return nullptr;
  // Keys are added in order and the chain stops at the first failure; for example, a failed
  // "deleted_count" leaves two keys in a dict that is then discarded.
  if (!SetItem(dict.get(), "vector_count", PyLong_FromUnsignedLongLong(stats->vector_count)) ||
      !SetItem(dict.get(), "active_count", PyLong_FromUnsignedLongLong(stats->active_count)) ||
      !SetItem(dict.get(), "deleted_count", PyLong_FromUnsignedLongLong(stats->deleted_count)) ||
      !SetItem(dict.get(), "dimension", PyLong_FromUnsignedLongLong(stats->dimension)) ||
      !SetItem(dict.get(), "quota_utilization", PyFloat_FromDouble(stats->quota_utilization))) {
    return nullptr;
  }
  return dict.release();
  TW_PY_END(nullptr)
}

PyObject* CollectionRepr(PyObject* self) {
  TW_PY_BEGIN
  Access access;
  if (!access.Shared(AccessOf<Collection>(self))) return nullptr;
  const Collection& collection = NativeOf<Collection>(self);
  // If count fails the repr raises ValueError rather than producing a partial text.
  StoreResult<std::uint64_t> count = collection.count();
  if (!count.ok()) return RaiseValueError("Count failed: ", count.error().text());
  // Example: a collection named docs holding 3 vectors gives Collection(name='docs', vectors=3);
  // the name is inserted as it stands, without quoting or escaping.
  return TextToStr("Collection(name='" + collection.name() +
                   "', vectors=" + std::to_string(*count) + ")");
  TW_PY_END(nullptr)
}

// The first line followed by "--" is CPython's signature convention, which becomes
// __text_signature__ and is what inspect.signature reports.
constexpr const char kUpsertDoc[] =
    "upsert($self, id, vector, metadata)\n--\n\n"
    "Insert or update a vector with metadata\n\n"
    "Args:\n"
    "    id: Unique identifier for the vector\n"
    "    vector: List of floats representing the embedding\n"
    "    metadata: Dictionary of metadata\n\n"
    "Example:\n"
    "    >>> collection.upsert(\"doc1\", [0.1, 0.2, 0.3], {\"title\": \"Document 1\"})";

constexpr const char kQueryDoc[] =
    "query($self, vector, k, filter=None)\n--\n\n"
    "Search for similar vectors\n\n"
    "Args:\n"
    "    vector: Query vector (list of floats)\n"
    "    k: Number of results to return\n"
    "    filter: Optional SQL-like filter string\n\n"
    "Returns:\n"
    "    List of SearchResult objects\n\n"
    "Example:\n"
    "    >>> results = collection.query([0.1, 0.2, 0.3], k=10)";

constexpr const char kDeleteDoc[] =
    "delete($self, id)\n--\n\n"
    "Delete a vector by ID\n\n"
    "Args:\n"
    "    id: Vector ID to delete\n\n"
    "Example:\n"
    "    >>> collection.delete(\"doc1\")";

constexpr const char kStatsDoc[] =
    "stats($self)\n--\n\n"
    "Get collection statistics\n\n"
    "Returns:\n"
    "    Dictionary with statistics (vector_count, active_count, deleted_count, etc.)";

// Keyword-taking functions pass through AsCFunction to fit the PyCFunction field; METH_NOARGS
// entries already have that shape.
PyMethodDef kCollectionMethods[] = {
    {"name", CollectionName, METH_NOARGS, "name($self)\n--\n\nGet the collection name"},
    {"upsert", AsCFunction(CollectionUpsert), METH_VARARGS | METH_KEYWORDS, kUpsertDoc},
    {"query", AsCFunction(CollectionQuery), METH_VARARGS | METH_KEYWORDS, kQueryDoc},
    {"delete", AsCFunction(CollectionDelete), METH_VARARGS | METH_KEYWORDS, kDeleteDoc},
    {"count", CollectionCount, METH_NOARGS,
     "count($self)\n--\n\nGet the number of vectors in the collection"},
    {"stats", CollectionStats, METH_NOARGS, kStatsDoc},
    {nullptr, nullptr, 0, nullptr},
};

// Dealloc runs the Collection destructor and frees the object; the type has no garbage-collector
// flag, so its objects are not tracked.
PyType_Slot kCollectionSlots[] = {
    {Py_tp_doc, const_cast<char*>("Python wrapper for Collection")},
    {Py_tp_new, reinterpret_cast<void*>(CollectionNew)},
    {Py_tp_dealloc, reinterpret_cast<void*>(DeallocNativeObject<Collection>)},
    {Py_tp_methods, kCollectionMethods},
    {Py_tp_repr, reinterpret_cast<void*>(CollectionRepr)},
    {0, nullptr},
};

// Py_TPFLAGS_IMMUTABLETYPE forbids setting attributes on the class itself; the item size of 0
// means every object has the fixed NativeObject size.
PyType_Spec kCollectionSpec = {
    "tarnwell.Collection",
    sizeof(NativeObject<Collection>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    kCollectionSlots,
};

// ---------------------------------------------------------------------------
// VecDatabase

PyObject* DatabaseNew(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  // The database is opened before any object is allocated, so a failed open raises ValueError and
  // no VecDatabase object is created.
  TW_PY_BEGIN
  std::string path;
  if (!ParseOneText(args, kwds, "O:VecDatabase.__new__", "path", &path)) return nullptr;
  StoreResult<VecDatabase> db = VecDatabase::open(path);
  if (!db.ok()) return RaiseValueError("Failed to open database: ", db.error().text());
  // The opened database is moved into the new object's storage; if allocation fails,
  // NewNativeObject returns null and `db` destroys it here.
  return NewNativeObject<VecDatabase>(type, std::move(*db));
  TW_PY_END(nullptr)
}

PyObject* CreateCollection(PyObject* self, PyObject* args, PyObject* kwds) {
  TW_PY_BEGIN
  std::string name;
  if (!ParseOneText(args, kwds, "O:VecDatabase.create_collection", "name", &name)) {
    return nullptr;
  }
  Access access;
  // Creating a collection changes the database, so it takes exclusive access and fails with
  // RuntimeError while any other call holds this object.
  if (!access.Exclusive(AccessOf<VecDatabase>(self))) return nullptr;
  StoreResult<Collection> collection = NativeOf<VecDatabase>(self).create_collection(name);
  if (!collection.ok()) {
    return RaiseValueError("Failed to create collection: ", collection.error().text());
  }
  // The new Collection object carries its own AccessState, so holding it never blocks calls on
  // this database object.
  return NewCollectionObject(self, std::move(*collection));
  TW_PY_END(nullptr)
}

PyObject* GetCollection(PyObject* self, PyObject* args, PyObject* kwds) {
  TW_PY_BEGIN
  std::string name;
  if (!ParseOneText(args, kwds, "O:VecDatabase.get_collection", "name", &name)) return nullptr;
  Access access;
  if (!access.Shared(AccessOf<VecDatabase>(self))) return nullptr;
  std::optional<Collection> collection = NativeOf<VecDatabase>(self).get_collection(name);
  // An unknown name is not an error: the method returns None.
  if (!collection) Py_RETURN_NONE;
  return NewCollectionObject(self, std::move(*collection));
  TW_PY_END(nullptr)
}

PyObject* ListCollections(PyObject* self, PyObject*) {
  TW_PY_BEGIN
  Access access;
  if (!access.Shared(AccessOf<VecDatabase>(self))) return nullptr;
  const std::vector<std::string> names = NativeOf<VecDatabase>(self).list_collections();
  // The list is preallocated with one slot per name and PyList_SET_ITEM takes each item's
  // reference; if a conversion fails midway, PyRef drops the list with its later slots still null,
  // which list deallocation accepts.
  PyRef list = PyRef::Steal(PyList_New(static_cast<Py_ssize_t>(names.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < names.size(); ++i) {
    PyObject* item = TextToStr(names[i]);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
  TW_PY_END(nullptr)
}

PyObject* DeleteCollection(PyObject* self, PyObject* args, PyObject* kwds) {
  TW_PY_BEGIN
  std::string name;
  if (!ParseOneText(args, kwds, "O:VecDatabase.delete_collection", "name", &name)) {
    return nullptr;
  }
  Access access;
  if (!access.Exclusive(AccessOf<VecDatabase>(self))) return nullptr;
  StoreResult<void> done = NativeOf<VecDatabase>(self).delete_collection(name);
  if (!done.ok()) return RaiseValueError("Failed to delete collection: ", done.error().text());
  Py_RETURN_NONE;
  TW_PY_END(nullptr)
}

PyObject* DatabaseRepr(PyObject* self) {
  TW_PY_BEGIN
  Access access;
  if (!access.Shared(AccessOf<VecDatabase>(self))) return nullptr;
  // %zu matches the size_t returned by size(); the shown number is the length of
  // list_collections().
  return PyUnicode_FromFormat(
      "VecDatabase(collections=%zu)", NativeOf<VecDatabase>(self).list_collections().size());
  TW_PY_END(nullptr)
}

constexpr const char kCreateCollectionDoc[] =
    "create_collection($self, name)\n--\n\n"
    "Create a new collection\n\n"
    "Args:\n"
    "    name: Collection name (must be unique)\n\n"
    "Returns:\n"
    "    Collection object\n\n"
    "Example:\n"
    "    >>> db = VecDatabase(\"./my_db\")\n"
    "    >>> collection = db.create_collection(\"documents\")";

constexpr const char kGetCollectionDoc[] =
    "get_collection($self, name)\n--\n\n"
    "Get an existing collection\n\n"
    "Args:\n"
    "    name: Collection name\n\n"
    "Returns:\n"
    "    Collection object or None if not found\n\n"
    "Example:\n"
    "    >>> collection = db.get_collection(\"documents\")";

constexpr const char kListCollectionsDoc[] =
    "list_collections($self)\n--\n\n"
    "List all collections in the database\n\n"
    "Returns:\n"
    "    List of collection names\n\n"
    "Example:\n"
    "    >>> names = db.list_collections()";

constexpr const char kDeleteCollectionDoc[] =
    "delete_collection($self, name)\n--\n\n"
    "Delete a collection and all its data\n\n"
    "Args:\n"
    "    name: Collection name to delete\n\n"
    "Example:\n"
    "    >>> db.delete_collection(\"old_documents\")";

PyMethodDef kDatabaseMethods[] = {
    {"create_collection", AsCFunction(CreateCollection), METH_VARARGS | METH_KEYWORDS,
     kCreateCollectionDoc},
    {"get_collection", AsCFunction(GetCollection), METH_VARARGS | METH_KEYWORDS,
     kGetCollectionDoc},
    {"list_collections", ListCollections, METH_NOARGS, kListCollectionsDoc},
    {"delete_collection", AsCFunction(DeleteCollection), METH_VARARGS | METH_KEYWORDS,
     kDeleteCollectionDoc},
    {nullptr, nullptr, 0, nullptr},
};

// The "VecDatabase(path)" first line supplies the constructor's signature to inspect.
PyType_Slot kDatabaseSlots[] = {
    {Py_tp_doc, const_cast<char*>("VecDatabase(path)\n--\n\nPython wrapper for VecDatabase")},
    {Py_tp_new, reinterpret_cast<void*>(DatabaseNew)},
    {Py_tp_dealloc, reinterpret_cast<void*>(DeallocNativeObject<VecDatabase>)},
    {Py_tp_methods, kDatabaseMethods},
    {Py_tp_repr, reinterpret_cast<void*>(DatabaseRepr)},
    {0, nullptr},
};

PyType_Spec kDatabaseSpec = {
    "tarnwell.VecDatabase",
    sizeof(NativeObject<VecDatabase>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    kDatabaseSlots,
};

}  // namespace

// PyType_FromModuleAndSpec links the type to `module`, which is what lets StateOf find the module
// state later through PyType_GetModuleByDef.
PyTypeObject* CreateVecDatabaseType(PyObject* module) {
  return reinterpret_cast<PyTypeObject*>(
      PyType_FromModuleAndSpec(module, &kDatabaseSpec, nullptr));
}

PyTypeObject* CreateCollectionType(PyObject* module) {
  return reinterpret_cast<PyTypeObject*>(
      PyType_FromModuleAndSpec(module, &kCollectionSpec, nullptr));
}

}  // namespace tarnwell::py
