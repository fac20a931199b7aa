// The class RecursiveCharacterTextSplitter: cuts texts into overlapping
// chunks before they are embedded elsewhere.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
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

// Encodes `n` code points of one PEP 393 kind as UTF-8 into `out`, which has
// room for 4 bytes per code point when T is 32 bits wide, 3 for 16 and 2 for 8.
// Returns the encoded length, or -1 on a surrogate, which UTF-8 cannot hold.
// Runs of ASCII go eight code points at a time: prose is mostly ASCII, and
// this is several times faster than the interpreter's general encoder.
template <class T>
Py_ssize_t EncodeUtf8(const T* src, std::size_t n, char* out) {
  char* o = out;
  std::size_t i = 0;
  while (i < n) {
    if (n - i >= 8) {
      T any = 0;
      for (int k = 0; k < 8; ++k) any |= src[i + k];
      if (any < 0x80) {
        for (int k = 0; k < 8; ++k) o[k] = static_cast<char>(src[i + k]);
        o += 8;
        i += 8;
        continue;
      }
    }
    const std::uint32_t c = src[i++];
    if (c < 0x80) {
      *o++ = static_cast<char>(c);
    } else if (c < 0x800) {
      *o++ = static_cast<char>(0xC0 | (c >> 6));
      *o++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      if (c >= 0xD800 && c <= 0xDFFF) return -1;
      *o++ = static_cast<char>(0xE0 | (c >> 12));
      *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *o++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
      *o++ = static_cast<char>(0xF0 | (c >> 18));
      *o++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *o++ = static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return o - out;
}

// The UTF-8 form of `obj`. An ASCII str is its own UTF-8 and is read in
// place; any other str is encoded into `*buffer`, which is dropped after the
// call (the str's own UTF-8 cache would keep a second copy of a large
// document alive as long as the str). Sets the usual argument errors, and
// UnicodeEncodeError for lone surrogates.
bool TextView(PyObject* obj, std::unique_ptr<char[]>* buffer, std::string_view* out) {
  if (PyUnicode_Check(obj)) {
    const std::size_t n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(obj));
    const void* data = PyUnicode_DATA(obj);
    if (PyUnicode_IS_ASCII(obj)) {
      *out = std::string_view(static_cast<const char*>(data), n);
      return true;
    }
    const int kind = PyUnicode_KIND(obj);
    *buffer = std::make_unique_for_overwrite<char[]>(n * (kind == 1 ? 2 : kind == 2 ? 3 : 4));
    Py_ssize_t size = -1;
    switch (kind) {
      case PyUnicode_1BYTE_KIND:
        size = EncodeUtf8(static_cast<const Py_UCS1*>(data), n, buffer->get());
        break;
      case PyUnicode_2BYTE_KIND:
        size = EncodeUtf8(static_cast<const Py_UCS2*>(data), n, buffer->get());
        break;
      default:
        size = EncodeUtf8(static_cast<const Py_UCS4*>(data), n, buffer->get());
        break;
    }
    if (size >= 0) {
      *out = std::string_view(buffer->get(), static_cast<std::size_t>(size));
      return true;
    }
  }
  // Let the shared conversion raise its own error for this argument (a
  // surrogate gives the interpreter's UnicodeEncodeError).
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
  std::unique_ptr<char[]> utf8;
  std::string_view text;
  if (!TextView(text_obj, &utf8, &text)) return nullptr;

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
