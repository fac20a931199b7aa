// The class RecursiveCharacterTextSplitter: cuts texts into overlapping
// chunks before they are embedded elsewhere.

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__) && !defined(TARNWELL_SPLITTER_PORTABLE)
#include <immintrin.h>
#endif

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

// Copies n code points into narrower units; every code point fits.
template <class From, class To>
void NarrowUnits(const From* src, std::size_t n, To* dst) {
  std::size_t i = 0;
#if defined(__SSE2__)
  // Saturating packs are exact on values that fit. SSE2 packs 32-bit lanes
  // only as signed, so 16-bit results are moved into the signed range and
  // back.
  if constexpr (sizeof(From) == 4 && sizeof(To) == 1) {
    for (; n - i >= 16; i += 16) {
      const __m128i* s = reinterpret_cast<const __m128i*>(src + i);
      const __m128i lo = _mm_packs_epi32(_mm_loadu_si128(s), _mm_loadu_si128(s + 1));
      const __m128i hi = _mm_packs_epi32(_mm_loadu_si128(s + 2), _mm_loadu_si128(s + 3));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_packus_epi16(lo, hi));
    }
  } else if constexpr (sizeof(From) == 4 && sizeof(To) == 2) {
    const __m128i bias32 = _mm_set1_epi32(0x8000);
    const __m128i bias16 = _mm_set1_epi16(static_cast<short>(0x8000));
    for (; n - i >= 8; i += 8) {
      const __m128i* s = reinterpret_cast<const __m128i*>(src + i);
      const __m128i a = _mm_sub_epi32(_mm_loadu_si128(s), bias32);
      const __m128i b = _mm_sub_epi32(_mm_loadu_si128(s + 1), bias32);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                       _mm_xor_si128(_mm_packs_epi32(a, b), bias16));
    }
  } else if constexpr (sizeof(From) == 2 && sizeof(To) == 1) {
    for (; n - i >= 16; i += 16) {
      const __m128i* s = reinterpret_cast<const __m128i*>(src + i);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                       _mm_packus_epi16(_mm_loadu_si128(s), _mm_loadu_si128(s + 1)));
    }
  }
#endif
  for (; i < n; ++i) dst[i] = static_cast<To>(src[i]);
}

// TARNWELL_SPLITTER_PORTABLE keeps to SSE2 here too, to test that path.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(TARNWELL_SPLITTER_PORTABLE)
#define TW_HAVE_AVX2_COPY 1
// The same with 32-byte vectors. AVX2 packs work within each 16-byte half,
// so the packed quarters are put back in order afterwards.
template <class From, class To>
[[gnu::target("avx2")]] void NarrowUnitsAvx2(const From* src, std::size_t n, To* dst) {
  std::size_t i = 0;
  const __m256i* s = reinterpret_cast<const __m256i*>(src);
  if constexpr (sizeof(From) == 4 && sizeof(To) == 1) {
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    for (; n - i >= 32; i += 32, s += 4) {
      const __m256i ab = _mm256_packs_epi32(_mm256_loadu_si256(s), _mm256_loadu_si256(s + 1));
      const __m256i cd = _mm256_packs_epi32(_mm256_loadu_si256(s + 2), _mm256_loadu_si256(s + 3));
      const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(ab, cd), order);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), bytes);
    }
  } else if constexpr (sizeof(From) == 4 && sizeof(To) == 2) {
    const __m256i bias32 = _mm256_set1_epi32(0x8000);
    const __m256i bias16 = _mm256_set1_epi16(static_cast<short>(0x8000));
    for (; n - i >= 16; i += 16, s += 2) {
      const __m256i a = _mm256_sub_epi32(_mm256_loadu_si256(s), bias32);
      const __m256i b = _mm256_sub_epi32(_mm256_loadu_si256(s + 1), bias32);
      const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_xor_si256(packed, bias16));
    }
  } else if constexpr (sizeof(From) == 2 && sizeof(To) == 1) {
    for (; n - i >= 32; i += 32, s += 2) {
      const __m256i packed =
          _mm256_packus_epi16(_mm256_loadu_si256(s), _mm256_loadu_si256(s + 1));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i),
                          _mm256_permute4x64_epi64(packed, 0xD8));
    }
  }
  for (; i < n; ++i) dst[i] = static_cast<To>(src[i]);
}

bool UseAvx2() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}
#endif

template <class From, class To>
void Narrow(const From* src, std::size_t n, To* dst) {
#ifdef TW_HAVE_AVX2_COPY
  if (UseAvx2()) return NarrowUnitsAvx2(src, n, dst);
#endif
  NarrowUnits(src, n, dst);
}

// A new str holding p[0, n) in its canonical (narrowest) storage form, which
// is what the interpreter's own slicing would return. `high_bits` is the OR
// of the code points with bits 0 to 6 cleared: the storage form follows from
// its highest bit, since the limits of the forms (0x80, 0x100, 0x10000) are
// powers of two.
template <class T>
PyObject* NewChunk(const T* p, std::size_t n, std::uint32_t high_bits) {
  const Py_UCS4 max_char = high_bits < 0x80      ? 0x7F
                           : high_bits < 0x100   ? 0xFF
                           : high_bits < 0x10000 ? 0xFFFF
                                                 : 0x10FFFF;
  PyObject* str = PyUnicode_New(static_cast<Py_ssize_t>(n), max_char);
  if (str == nullptr) return nullptr;
  void* out = PyUnicode_DATA(str);
  const int kind = PyUnicode_KIND(str);
  if (kind == static_cast<int>(sizeof(T))) {
    std::memcpy(out, p, n * sizeof(T));
  } else if constexpr (sizeof(T) > 1) {
    if (kind == PyUnicode_1BYTE_KIND) {
      Narrow(p, n, static_cast<Py_UCS1*>(out));
    } else if constexpr (sizeof(T) > 2) {
      Narrow(p, n, static_cast<Py_UCS2*>(out));
    }
  }
  return str;
}

// Raises the error of a text that UTF-8 cannot hold: the interpreter's own
// UnicodeEncodeError, as for any text argument.
PyObject* RaiseUnencodable(PyObject* text_obj) {
  std::string unused;
  if (ConvertText(text_obj, "text", &unused)) {
    PyErr_SetString(PyExc_SystemError, "text conversion failed without an error");
  }
  return nullptr;
}

// Turns each chunk into a str as soon as the splitter finds it, while its
// code points are still in cache, and collects them in a list.
template <class T>
class ChunkList final : public ChunkSink {
 public:
  ChunkList(const T* data, PyRef list) : data_(data), list_(std::move(list)) {}

  bool Take(const ChunkSpan& span, std::uint32_t high_bits) override {
    PyRef chunk =
        PyRef::Steal(NewChunk(data_ + span.offset, span.size, high_bits));
    return chunk && PyList_Append(list_.get(), chunk.get()) == 0;
  }

  PyRef Release() { return std::move(list_); }

 private:
  const T* data_;
  PyRef list_;
};

// Splits the code points of one storage form of a str in place: nothing is
// encoded or decoded, and each chunk is copied straight from the str.
template <class T>
PyObject* SplitUnitsToList(const Splitter& splitter, PyObject* text_obj) {
  const T* data = static_cast<const T*>(PyUnicode_DATA(text_obj));
  const std::size_t n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text_obj));
  PyRef list = PyRef::Steal(PyList_New(0));
  if (!list) return nullptr;
  ChunkList<T> chunks(data, std::move(list));
  bool has_surrogate = false;
  auto whole = splitter.SplitCodePoints(std::span<const T>(data, n), chunks,
                                        &has_surrogate);
  if (!whole.ok()) {
    // A text that UTF-8 cannot hold is refused before its settings are
    // looked at.
    bool surrogate = false;
    if constexpr (sizeof(T) > 1) {
      for (std::size_t i = 0; i < n && !surrogate; ++i) {
        surrogate = data[i] >= 0xD800 && data[i] <= 0xDFFF;
      }
    }
    if (surrogate) return RaiseUnencodable(text_obj);
    return RaiseValueError("Split failed: ", whole.error().text());
  }
  if (!*whole) return nullptr;  // the error of the failed chunk is set
  // Every code point has been looked at: the chunks made so far are dropped.
  if (has_surrogate) return RaiseUnencodable(text_obj);
  return chunks.Release().release();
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
  if (!PyUnicode_Check(text_obj)) {
    // The shared conversion raises the usual argument error.
    return RaiseUnencodable(text_obj);
  }
  const Splitter& splitter = NativeOf<Splitter>(self);
  switch (PyUnicode_KIND(text_obj)) {
    case PyUnicode_1BYTE_KIND:
      return SplitUnitsToList<Py_UCS1>(splitter, text_obj);
    case PyUnicode_2BYTE_KIND:
      return SplitUnitsToList<Py_UCS2>(splitter, text_obj);
    default:
      return SplitUnitsToList<Py_UCS4>(splitter, text_obj);
  }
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
    {"split_text", AsCFunction(SplitText),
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
