// The class RecursiveCharacterTextSplitter: cuts texts into overlapping
// chunks before they are embedded elsewhere.

#include <cstdint>
#include <string>
#include <vector>

#include "src/python/module.h"
#include "src/text_splitter.h"

namespace tarnwell::py {

namespace {

using Splitter = RecursiveCharacterTextSplitter;

PyObject* SplitterNew(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  TW_PY_BEGIN
  static const char* kKeywords[] = {"chunk_size", "chunk_overlap", nullptr};
  PyObject* size_obj = nullptr;
  PyObject* overlap_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwds,
                                   "OO:RecursiveCharacterTextSplitter.__new__",
                                   const_cast<char**>(kKeywords), &size_obj,
                                   &overlap_obj)) {
    return nullptr;
  }
  // Any pair is accepted here; the splitter checks it when it splits.
  std::uint64_t chunk_size = 0;
  std::uint64_t chunk_overlap = 0;
  if (!ConvertCount(size_obj, "chunk_size", &chunk_size)) return nullptr;
  if (!ConvertCount(overlap_obj, "chunk_overlap", &chunk_overlap)) return nullptr;
  return NewNativeObject<Splitter>(type, chunk_size, chunk_overlap);
  TW_PY_END(nullptr)
}

// The UTF-8 form of `obj` without copying it: the buffer belongs to the str
// (which caches it) and lives as long as the argument does. Sets the usual
// argument errors, including UnicodeEncodeError for lone surrogates.
bool TextView(PyObject* obj, std::string_view* out) {
  if (PyUnicode_Check(obj)) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
    if (data != nullptr) {
      *out = std::string_view(data, static_cast<std::size_t>(size));
      return true;
    }
    PyErr_Clear();
  }
  // Let the shared conversion raise its own error for this argument.
  std::string unused;
  if (ConvertText(obj, "text", &unused)) {
    PyErr_SetString(PyExc_SystemError, "text conversion failed without an error");
  }
  return false;
}

PyObject* SplitText(PyObject* self, PyObject* args, PyObject* kwds) {
  TW_PY_BEGIN
  static const char* kKeywords[] = {"text", nullptr};
  PyObject* text_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwds,
                                   "O:RecursiveCharacterTextSplitter.split_text",
                                   const_cast<char**>(kKeywords), &text_obj)) {
    return nullptr;
  }
  Access access;
  if (!access.Shared(AccessOf<Splitter>(self))) return nullptr;
  std::string_view text;
  if (!TextView(text_obj, &text)) return nullptr;

  auto spans = NativeOf<Splitter>(self).SplitSpans(text);
  if (!spans.ok()) return RaiseValueError("Split failed: ", spans.error().text());

  // Chunks are byte ranges of the text on character boundaries, so each
  // decodes on its own.
  PyRef list = PyRef::Steal(PyList_New(static_cast<Py_ssize_t>(spans->size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < spans->size(); ++i) {
    const ChunkSpan& span = (*spans)[i];
    PyObject* chunk = TextToStr(text.substr(span.offset, span.size));
    if (chunk == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), chunk);  // steals
  }
  return list.release();
  TW_PY_END(nullptr)
}

PyObject* SplitterRepr(PyObject* self) {
  Access access;
  if (!access.Shared(AccessOf<Splitter>(self))) return nullptr;
  return PyUnicode_FromString("RecursiveCharacterTextSplitter()");
}

constexpr const char kSplitTextDoc[] =
    "split_text($self, text)\n--\n\n"
    "Split text into chunks\n"
    "\n"
    "Args:\n"
    "    text: Text to split\n"
    "\n"
    "Returns:\n"
    "    List of text chunks\n"
    "\n"
    "Example:\n"
    "    >>> splitter = RecursiveCharacterTextSplitter(500, 50)\n"
    "    >>> chunks = splitter.split_text(long_text)";

PyMethodDef kSplitterMethods[] = {
    {"split_text", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(SplitText)),
     METH_VARARGS | METH_KEYWORDS, kSplitTextDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSplitterSlots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "RecursiveCharacterTextSplitter(chunk_size, chunk_overlap)\n--\n\n"
                    "Python wrapper for RecursiveCharacterTextSplitter")},
    {Py_tp_new, reinterpret_cast<void*>(SplitterNew)},
    {Py_tp_dealloc, reinterpret_cast<void*>(DeallocNativeObject<Splitter>)},
    {Py_tp_repr, reinterpret_cast<void*>(SplitterRepr)},
    {Py_tp_methods, kSplitterMethods},
    {0, nullptr},
};

PyType_Spec kSplitterSpec = {
    "tarnwell.RecursiveCharacterTextSplitter",
    sizeof(NativeObject<Splitter>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    kSplitterSlots,
};

}  // namespace

PyTypeObject* CreateSplitterType(PyObject* module) {
  return reinterpret_cast<PyTypeObject*>(
      PyType_FromModuleAndSpec(module, &kSplitterSpec, nullptr));
}

}  // namespace tarnwell::py
