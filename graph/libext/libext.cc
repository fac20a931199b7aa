// The exported C functions over the HNSW graph.
//
// A handle boxes one Hnsw<T, D> with the table of its operations, so that the
// functions of one element type serve every distance. The table also names
// its element type: a handle passed to a function of another element type is
// refused instead of being misread. No exception leaves this file: every
// exported function catches everything and returns its failure value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "graph/api.h"
#include "graph/dist/distances.h"
#include "graph/hnsw.h"
#include "graph/hnswio.h"
#include "graph/libext/tarnwell_hnsw.h"
#include "graph/log.h"

namespace tarnwell::libext {

// Target name of every log record written here; the sink keys one logger per target, so
// TARNWELL_LOG can set a level for this name alone.
inline constexpr std::string_view kTarget = "layergraph::libext";

// Capacity and layers of the init_* functions.
inline constexpr std::size_t kDefaultMaxElements = 10000;
// With kDefaultMaxElements, used by the init_hnsw_* and init_hnsw_ptrdist_* functions; only the
// new_hnsw_* functions take their own capacity and layer count.
inline constexpr std::size_t kDefaultMaxLayer = 16;

// The element type recorded in each operations table; a handle is accepted only by the functions
// whose T maps to the same value.
enum class Element : std::uint8_t { kF32, kI32, kU32, kU16, kU8, kNoData };

template <class T>
constexpr Element ElementOf() {
  // Resolved at compile time; any T outside the five listed types, such as NoData, maps to
  // kNoData, which no typed function accepts.
  if constexpr (std::is_same_v<T, float>) return Element::kF32;
  else if constexpr (std::is_same_v<T, std::int32_t>) return Element::kI32;
  else if constexpr (std::is_same_v<T, std::uint32_t>) return Element::kU32;
  else if constexpr (std::is_same_v<T, std::uint16_t>) return Element::kU16;
  else if constexpr (std::is_same_v<T, std::uint8_t>) return Element::kU8;
  else return Element::kNoData;
}

// The part of every operations table that does not depend on T; it is the
// first member of Ops<T>, so a pointer to it is a pointer to the table.
struct OpsHeader {
  // Deletes the graph as the exact Hnsw<T, D> the table was built for, so dropping needs neither T
  // nor D.
  void (*release)(void* graph);
  Element element;
};

template <class T>
struct Ops {
  // Must stay the first member: OpsFor turns a header pointer back into the whole table by
  // reinterpret_cast.
  OpsHeader header;
  // Each entry takes the graph as a type-erased pointer; D is fixed inside the lambda, so one
  // Ops<T> layout serves every distance of T.
  GraphResult<void> (*insert)(void* graph, std::span<const T> data, std::uint64_t id);
  GraphResult<std::vector<GraphHit>> (*search)(const void* graph, std::span<const T> query,
                                               std::size_t k, std::size_t ef);
  GraphResult<void> (*parallel_insert)(
      void* graph, std::span<const std::pair<std::span<const T>, std::uint64_t>> items);
  GraphResult<std::vector<std::vector<GraphHit>>> (*parallel_search)(
      const void* graph, std::span<const std::span<const T>> queries, std::size_t k,
      std::size_t ef);
  // Writes the dump into the current directory under `basename`.
  GraphResult<std::string> (*dump)(const void* graph, std::string_view basename);
};

// The lambdas capture nothing, so each converts to the plain function pointer its field expects.
template <class T, class D>
const Ops<T>* OpsOf() {
  using G = Hnsw<T, D>;
  // A function-local static initialized once, one table per (T, D) pair; handles keep a pointer
  // into it, which stays valid for the life of the program.
  static const Ops<T> ops = {
      {[](void* g) { delete static_cast<G*>(g); }, ElementOf<T>()},
      [](void* g, std::span<const T> data, std::uint64_t id) {
        return static_cast<G*>(g)->insert(data, id);
      },
      [](const void* g, std::span<const T> q, std::size_t k, std::size_t ef) {
        return static_cast<const G*>(g)->search(q, k, ef);
      },
      [](void* g, std::span<const std::pair<std::span<const T>, std::uint64_t>> items) {
        return static_cast<G*>(g)->parallel_insert(items);
      },
      [](const void* g, std::span<const std::span<const T>> qs, std::size_t k, std::size_t ef) {
        return static_cast<const G*>(g)->parallel_search(qs, k, ef);
      },
      [](const void* g, std::string_view basename) {
        return file_dump(*static_cast<const G*>(g), ".", basename);
      },
  };
  return &ops;
}

}  // namespace tarnwell::libext

// The opaque object handed to C callers; it owns `graph`, which only Drop frees, and `ops` points
// into a static table that is never freed.
struct HnswHandle {
  void* graph;
  const tarnwell::libext::OpsHeader* ops;
};

// Wraps the reader in a global type so C callers see one opaque HnswIo name.
struct HnswIo {
  tarnwell::HnswIo io;
};

namespace tarnwell::libext {
namespace {

// The handle is allocated before ownership is released: if `new` throws, `g` still owns the graph
// and deletes it, so nothing leaks.
template <class T, class D>
HnswHandle* Box(std::unique_ptr<Hnsw<T, D>> g) {
  auto* h = new HnswHandle{g.get(), &OpsOf<T, D>()->header};
  g.release();
  return h;
}

template <class T, class D>
HnswHandle* Make(std::size_t m, std::size_t ef, std::size_t max_elements, std::size_t max_layer,
                 D distance = D{}) {
  // Hnsw::Create takes its arguments in another order (m, max_elements, max_layer, ef) than Make
  // does; keep the two in step when changing either.
  GraphResult<std::unique_ptr<Hnsw<T, D>>> g =
      Hnsw<T, D>::Create(m, max_elements, max_layer, ef, std::move(distance));
  // A failed creation is only logged; the caller sees a null handle.
  if (!g.ok()) {
    TW_LOG(kWarn, kTarget, "could not create the graph: {}", g.error().message);
    return nullptr;
  }
  return Box(std::move(*g));
}

// Decodes bytes as UTF-8, replacing every invalid sequence by U+FFFD.
std::string DecodeLossy(std::size_t len, const std::uint8_t* bytes) {
  // A null pointer with a non-zero length also yields an empty string, which matches no distance
  // name.
  if (len == 0 || bytes == nullptr) return {};
  const std::string_view in(reinterpret_cast<const char*>(bytes), len);
  // Fast path: input that is already valid UTF-8 is copied whole.
  if (hnswio::IsUtf8(in)) return std::string(in);
  std::string out;
  std::size_t i = 0;
  while (i < in.size()) {
    std::size_t n = 1;
    const auto c = static_cast<unsigned char>(in[i]);
    // The lead byte gives the sequence length; a stray continuation byte (0x80 to 0xBF) or ASCII
    // keeps n at 1. For "a\xC3" of length 2, 'a' is copied, then 0xC3 asks for 2 bytes but only 1
    // remains, so U+FFFD is written: "a" followed by U+FFFD.
    if (c >= 0xF0) n = 4;
    else if (c >= 0xE0) n = 3;
    else if (c >= 0xC0) n = 2;
    if (i + n <= in.size() && hnswio::IsUtf8(in.substr(i, n))) {
      out.append(in.substr(i, n));
      i += n;
    } else {
      // The three-byte UTF-8 encoding of U+FFFD; only one byte is skipped, so a valid sequence
      // right after a bad byte is still kept.
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

// The graph of a handle as element type T, or null (after a warning) if the
// handle is null or of another element type.
template <class T>
const Ops<T>* OpsFor(HnswHandle* h, std::string_view function) {
  // The function name only labels the warning.
  if (h == nullptr) {
    TW_LOG(kWarn, kTarget, "{} received a null handle", function);
    return nullptr;
  }
  // This check makes the cast below sound: the table was built as Ops<T> for some D, and the
  // layout of Ops<T> does not depend on D.
  if (h->ops->element != ElementOf<T>()) {
    TW_LOG(kWarn, kTarget, "{} received a handle of another element type", function);
    return nullptr;
  }
  return reinterpret_cast<const Ops<T>*>(h->ops);
}

// Tries each distance type whose short name equals `name`.
template <class T, class... Ds>
bool CreateByName(std::string_view name, HnswHandle** out, std::size_t m, std::size_t ef,
                  std::size_t max_elements, std::size_t max_layer) {
  // A fold over ||, so it stops at the first match; it returns true even when Make fails, leaving
  // *out null. If nothing matches, *out is not touched. For "DistL2" with int32_t, DistHamming and
  // DistL1 fail, and Make<int32_t, DistL2> runs.
  return ((name == TypeNameTail(Ds::kTypeName)
               ? (*out = Make<T, Ds>(m, ef, max_elements, max_layer), true)
               : false) ||
          ...);
}

template <class T>
HnswHandle* CreateNamed(std::string_view name, std::size_t m, std::size_t ef,
                        std::size_t max_elements, std::size_t max_layer) {
  // Stays null when no distance of T has the given name.
  HnswHandle* h = nullptr;
  // These lists must name the same distances as the lists in Accepted: Init checks Accepted first,
  // so a name accepted there but missing here gives a null handle without a warning.
  if constexpr (std::is_same_v<T, float>) {
    CreateByName<T, DistL1, DistL2, DistDot, DistHellinger, DistJeffreys, DistJensenShannon>(
        name, &h, m, ef, max_elements, max_layer);
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    CreateByName<T, DistHamming, DistL1, DistL2>(name, &h, m, ef, max_elements, max_layer);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    CreateByName<T, DistJaccard, DistHamming, DistL1, DistL2>(name, &h, m, ef, max_elements,
                                                              max_layer);
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    CreateByName<T, DistLevenshtein, DistHamming, DistJaccard, DistL1, DistL2>(
        name, &h, m, ef, max_elements, max_layer);
  } else {
    // Reached for uint8_t, the fifth element type of the exported functions.
    CreateByName<T, DistHamming, DistJaccard, DistL1, DistL2>(name, &h, m, ef, max_elements,
                                                              max_layer);
  }
  return h;
}

// Tells whether a decoded distance name may be used with an element type; kNoData and any other
// value accept nothing.
bool Accepted(Element e, std::string_view name) {
  static constexpr std::string_view kF32[] = {"DistL1", "DistL2", "DistDot", "DistHellinger",
                                              "DistJeffreys", "DistJensenShannon"};
  static constexpr std::string_view kI32[] = {"DistHamming", "DistL1", "DistL2"};
  static constexpr std::string_view kU32[] = {"DistJaccard", "DistHamming", "DistL1", "DistL2"};
  static constexpr std::string_view kU16[] = {"DistLevenshtein", "DistHamming", "DistJaccard",
                                              "DistL1", "DistL2"};
  static constexpr std::string_view kU8[] = {"DistHamming", "DistJaccard", "DistL1", "DistL2"};
  std::span<const std::string_view> names;
  switch (e) {
    case Element::kF32: names = kF32; break;
    case Element::kI32: names = kI32; break;
    case Element::kU32: names = kU32; break;
    case Element::kU16: names = kU16; break;
    case Element::kU8: names = kU8; break;
    default: return false;
  }
  // A linear scan; the longest list has six names.
  for (std::string_view n : names) {
    if (n == name) return true;
  }
  return false;
}

// The "entering init_hnsw_*" record of each element type.
template <class T>
void LogInitEntry() {
  // Called only for init_hnsw_*; new_hnsw_* logs its own record in Init.
  if constexpr (std::is_same_v<T, float>) TW_LOG(kInfo, kTarget, "entering init_hnsw_f32");
  else if constexpr (std::is_same_v<T, std::int32_t>) TW_LOG(kInfo, kTarget, "entering init_hnsw_i32");
  else if constexpr (std::is_same_v<T, std::uint32_t>) TW_LOG(kInfo, kTarget, "Entering init_hnsw_u32");
  else if constexpr (std::is_same_v<T, std::uint16_t>) TW_LOG(kInfo, kTarget, "entering init_hnsw_u16");
  else TW_LOG(kInfo, kTarget, "entering init_hnsw_u8");
}

template <class T>
HnswHandle* Init(std::size_t m, std::size_t ef, std::size_t name_len, const std::uint8_t* name,
                 std::size_t max_elements, std::size_t max_layer, bool explicit_capacity) {
  // explicit_capacity is true only for new_hnsw_*; apart from choosing log records it does not
  // change the result, since the capacity always comes from the arguments.
  constexpr bool kF32 = std::is_same_v<T, float>;
  if (!explicit_capacity) LogInitEntry<T>();
  if (explicit_capacity && kF32) TW_LOG(kDebug, kTarget, "entering new_hnsw_f32");
  // Invalid bytes become U+FFFD, so a malformed name can never match a distance name.
  const std::string decoded = DecodeLossy(name_len, name);
  if (!Accepted(ElementOf<T>(), decoded)) {
    // Only f32 warns about an unknown name; the other element types return null without a record.
    if (kF32) TW_LOG(kWarn, kTarget, "init_hnsw_f32 received unknow distance {} ", decoded);
    return nullptr;
  }
  if (decoded == "DistL1") {
    if (kF32 && explicit_capacity) TW_LOG(kInfo, kTarget, " received DistL1");
    if (!kF32) TW_LOG(kInfo, kTarget, "Received DistL1");
  }
  // Reached only with an accepted name, so CreateNamed finds a distance unless the two name lists
  // have drifted apart.
  return CreateNamed<T>(decoded, m, ef, max_elements, max_layer);
}

template <class T>
HnswHandle* InitPtrDist(std::size_t m, std::size_t ef, typename DistCFFI<T>::Function fn) {
  // Logs the pointer value before the null check, so a null function is still recorded.
  TW_LOG(kInfo, kTarget, "init_ hnsw_ptrdist: ptr  {}", reinterpret_cast<const void*>(fn));
  if (fn == nullptr) return nullptr;
  // Uses the default capacity and layer count; the graph keeps `fn` inside DistCFFI and calls it
  // for every distance.
  return Make<T, DistCFFI<T>>(m, ef, kDefaultMaxElements, kDefaultMaxLayer, DistCFFI<T>(fn));
}

template <class T>
void Insert(HnswHandle* h, std::size_t len, const T* data, std::size_t id) {
  // The element name appears only in log records.
  constexpr std::string_view type = kElementName<T>;
  if constexpr (std::is_same_v<T, float>) {
    TW_LOG(kTrace, kTarget, "entering insert_f32, vec len is {}, id : {}", len, id);
  } else {
    TW_LOG(kTrace, kTarget, "entering insert, type {} vec len is {}", type, len);
    TW_LOG(kTrace, kTarget, "calling insert data");
  }
  // A null or mismatched handle is logged and ignored; the function has no way to report failure
  // to C.
  const Ops<T>* ops = OpsFor<T>(h, "insert");
  if (ops == nullptr) return;
  // `len` counts elements, not bytes; the id is widened from size_t to the graph's 64-bit id.
  GraphResult<void> r = ops->insert(h->graph, std::span<const T>(data, len), id);
  if (!r.ok()) TW_LOG(kWarn, kTarget, "insert of id {} failed: {}", id, r.error().message);
  if constexpr (!std::is_same_v<T, float>) {
    TW_LOG(kTrace, kTarget, "exiting insert for type {}", type);
  }
}

template <class T>
void ParallelInsert(HnswHandle* h, std::size_t nb_vec, std::size_t len, const T* const* data,
                    const std::size_t* ids) {
  if constexpr (!std::is_same_v<T, float>) {
    TW_LOG(kTrace, kTarget, "entering parallel_insert type {}  , vec len is {}, nb_vec : {}",
           kElementName<T>, len, nb_vec);
  }
  const Ops<T>* ops = OpsFor<T>(h, "parallel_insert");
  if (ops == nullptr) return;
  // Every row shares the same length `len`, and row i is paired with ids[i]; with nb_vec zero, an
  // empty batch is passed on.
  std::vector<std::pair<std::span<const T>, std::uint64_t>> items;
  items.reserve(nb_vec);
  for (std::size_t i = 0; i < nb_vec; ++i) items.emplace_back(std::span<const T>(data[i], len), ids[i]);
  GraphResult<void> r = ops->parallel_insert(h->graph, items);
  // A failed batch is only logged.
  if (!r.ok()) TW_LOG(kWarn, kTarget, "parallel_insert failed: {}", r.error().message);
  TW_LOG(kTrace, kTarget, "exiting parallel_insert");
}

// Fills `out` with the hits; false if the array cannot be allocated.
void FillNeighbourhood(const std::vector<GraphHit>& hits, NeighbourhoodC& out) {
  // count is set before allocating, so if allocation throws, `out` holds the count with null
  // neighbours; delete[] of null is harmless in the drop functions.
  out.count = hits.size();
  out.neighbours = nullptr;
  if (hits.empty()) return;
  auto array = std::make_unique<NeighbourC[]>(hits.size());
  for (std::size_t i = 0; i < hits.size(); ++i) {
    array[i] = NeighbourC{hits[i].origin_id, hits[i].distance};
  }
  // Ownership passes to `out`; the array is freed with delete[] by drop_neighbourhood or
  // drop_neighbourhood_list.
  out.neighbours = array.release();
}

template <class T>
NeighbourhoodC* Search(HnswHandle* h, std::size_t len, const T* data, std::size_t k,
                       std::size_t ef) {
  const std::span<const T> query(data, len);
  if constexpr (std::is_same_v<T, float>) {
    TW_LOG(kTrace, kTarget, "entering search_neighbours , vec len is {}, id : {} ef_search {}",
           len, k, ef);
    TW_LOG(kTrace, kTarget, "calling search neighbours {}", fmt::join(query, ", "));
  } else {
    TW_LOG(kTrace, kTarget, "entering search_neighbours type {}, vec len is {}", kElementName<T>,
           len);
  }
  // Allocated first, so a null or mismatched handle and a failed search all return a non-null,
  // empty neighbourhood (count 0, neighbours null); only an allocation failure yields null,
  // through Guard.
  auto result = std::make_unique<NeighbourhoodC>(NeighbourhoodC{0, nullptr});
  const Ops<T>* ops = OpsFor<T>(h, "search_neighbours");
  if (ops == nullptr) return result.release();
  GraphResult<std::vector<GraphHit>> hits = ops->search(h->graph, query, k, ef);
  if (!hits.ok()) {
    TW_LOG(kWarn, kTarget, "search_neighbours failed: {}", hits.error().message);
    return result.release();
  }
  TW_LOG(kTrace, kTarget, " got nb neighbours {}", hits->size());
  // The caller must free the result with drop_neighbourhood.
  FillNeighbourhood(*hits, *result);
  TW_LOG(kTrace, kTarget, "search_neighbours returning nb neighbours {} id ptr {} ", result->count,
         static_cast<const void*>(result->neighbours));
  return result.release();
}

template <class T>
NeighbourhoodListC* ParallelSearch(HnswHandle* h, std::size_t nb_vec, std::size_t len,
                                   const T* const* data, std::size_t k, std::size_t ef) {
  TW_LOG(kTrace, kTarget, "recieving // search request for type: {} with {} vectors",
         kElementName<T>, nb_vec);
  // One span per query row, all of length `len`.
  std::vector<std::span<const T>> queries;
  queries.reserve(nb_vec);
  for (std::size_t i = 0; i < nb_vec; ++i) queries.emplace_back(data[i], len);
  TW_LOG(kTrace, kTarget, " reconstructed output  pointers to vectors");
  // Sized to nb_vec, so when the handle is refused or the search fails, each query still gets an
  // empty neighbourhood.
  std::vector<std::vector<GraphHit>> all(nb_vec);
  if (const Ops<T>* ops = OpsFor<T>(h, "parallel_search_neighbours")) {
    GraphResult<std::vector<std::vector<GraphHit>>> r = ops->parallel_search(h->graph, queries, k, ef);
    if (r.ok()) {
      all = std::move(*r);
    } else {
      TW_LOG(kWarn, kTarget, "parallel_search_neighbours failed: {}", r.error().message);
    }
  }
  // The count is always nb_vec, matching the array that drop_neighbourhood_list walks.
  auto list = std::make_unique<NeighbourhoodListC>(NeighbourhoodListC{nb_vec, nullptr});
  // With no queries, neighbourhoods stays null, which drop_neighbourhood_list accepts.
  if (nb_vec == 0) return list.release();
  // make_unique value-initializes the entries, so each starts with null neighbours.
  auto hoods = std::make_unique<NeighbourhoodC[]>(nb_vec);
  struct Undo {  // frees the arrays already filled if a later one cannot be allocated
    NeighbourhoodC* hoods;
    std::size_t filled = 0;
    ~Undo() {
      for (std::size_t i = 0; i < filled; ++i) delete[] hoods[i].neighbours;
    }
  } undo{hoods.get()};
  // If FillNeighbourhood throws at query i, Undo frees the arrays of queries 0 to i-1; the
  // unique_ptrs then free `hoods` and `list`, and Guard returns null.
  for (std::size_t i = 0; i < nb_vec; ++i) {
    FillNeighbourhood(all[i], hoods[i]);
    undo.filled = i + 1;
  }
  // Disarms Undo once every array is filled, so ownership passes to the list intact.
  undo.filled = 0;
  list->neighbourhoods = hoods.release();
  return list.release();
}

template <class T>
std::int64_t Dump(HnswHandle* h, std::size_t name_len, const std::uint8_t* name) {
  TW_LOG(kInfo, kTarget, "receiving request for file dump");
  const Ops<T>* ops = OpsFor<T>(h, "file_dump");
  if (ops == nullptr) return -1;
  // The string that dump returns is not used; only success or failure matters.
  GraphResult<std::string> r = ops->dump(h->graph, DecodeLossy(name_len, name));
  if (!r.ok()) {
    TW_LOG(kWarn, kTarget, "file_dump failed: {}", r.error().message);
    return -1;
  }
  // 1 on success, -1 on any failure, including a refused handle.
  return 1;
}

// Checks no element type, so any handle can be dropped through it; both drop_hnsw_f32 and
// drop_hnsw_u16 land here.
void Drop(HnswHandle* h) {
  if (h == nullptr) return;
  // The graph is released before the handle is deleted, since release reads h->graph.
  h->ops->release(h->graph);
  delete h;
}

template <class T, class D>
HnswHandle* Reload(::HnswIo* io) {
  if (io == nullptr) return nullptr;
  // T and D are fixed by the exported function that was called; the boxed handle then gets the
  // table of that pair.
  GraphResult<std::unique_ptr<Hnsw<T, D>>> g = io->io.load_hnsw<T, D>();
  if (!g.ok()) {
    TW_LOG(kWarn, kTarget, "an error occured, could not reload data from {}", io->io.basename());
    return nullptr;
  }
  // For NoData the element is kNoData, so the typed functions refuse this handle; it can only be
  // dropped.
  return Box(std::move(*g));
}

DescriptionC* LoadDescription(std::size_t name_len, const std::uint8_t* name) {
  const std::string file = DecodeLossy(name_len, name);
  // The file name is opened as given, relative to the current directory.
  std::unique_ptr<hnswio::Reader> r = hnswio::Reader::Open(file);
  if (!r) {
    const std::string text = "no such file, load_hnsw_description: could not open file " + file;
    TW_LOG(kError, kTarget, "{}", text);
    // Failures are printed as well as logged, so they are seen even when logging is off.
    hnswio::PrintLine(text);
    return nullptr;
  }
  GraphResult<Description> d = hnswio::ReadDescription(*r);
  if (!d.ok()) {
    const std::string text = "could not get descrption of hnsw from file " + file + " ";
    TW_LOG(kError, kTarget, "{}", text);
    hnswio::PrintLine(text);
    return nullptr;
  }
  // make_unique value-initializes the buffer, so the extra byte is a terminating zero; the stored
  // lengths exclude it.
  auto copy = [](const std::string& s) {
    auto buf = std::make_unique<std::uint8_t[]>(s.size() + 1);
    std::memcpy(buf.get(), s.data(), s.size());
    return buf;
  };
  // Both buffers stay owned by unique_ptrs until `out` exists, so an allocation failure frees
  // them.
  auto dn = copy(d->distname);
  auto tn = copy(d->t_name);
  auto out = std::make_unique<DescriptionC>();
  // dumpmode is always 1 and nb_point always 0 here, whatever the file holds.
  out->dumpmode = 1;
  out->max_nb_connection = d->max_nb_connection;
  out->nb_layer = d->nb_layer;
  out->ef = d->ef;
  out->nb_point = 0;
  out->data_dimension = d->dimension;
  out->distname_len = d->distname.size();
  out->distname = dn.release();
  out->t_name_len = d->t_name.size();
  out->t_name = tn.release();
  // The caller frees the result and both strings with drop_description.
  return out.release();
}

// Runs `f`, turning any exception (allocation failure) into `fallback`.
template <class R, class F>
R Guard(R fallback, F&& f) noexcept {
  // Every exported function goes through Guard or GuardVoid, so no exception crosses into C.
  try {
    return f();
  } catch (...) {
    return fallback;
  }
}
template <class F>
void GuardVoid(F&& f) noexcept {
  // Any exception is swallowed; a void function has no failure value to return.
  try {
    f();
  } catch (...) {
  }
}

}  // namespace
}  // namespace tarnwell::libext

using namespace tarnwell::libext;  // NOLINT: the helpers of the exported functions below

extern "C" {

// Expands to the seven functions of one element type with suffix S; DistFn##S##Alias maps that
// suffix to the header's function pointer type.
#define TW_FAMILY(T, S)                                                                           \
  HnswHandle* init_hnsw_##S(size_t m, size_t ef, size_t name_len, const uint8_t* name) {         \
    return Guard<HnswHandle*>(nullptr, [&] {                                                      \
      return Init<T>(m, ef, name_len, name, kDefaultMaxElements, kDefaultMaxLayer, false);        \
    });                                                                                           \
  }                                                                                               \
  HnswHandle* init_hnsw_ptrdist_##S(size_t m, size_t ef, DistFn##S##Alias fn) {                  \
    return Guard<HnswHandle*>(nullptr, [&] { return InitPtrDist<T>(m, ef, fn); });                \
  }                                                                                               \
  void insert_##S(HnswHandle* h, size_t len, const T* data, size_t id) {                          \
    GuardVoid([&] { Insert<T>(h, len, data, id); });                                              \
  }                                                                                               \
  void parallel_insert_##S(HnswHandle* h, size_t nb_vec, size_t len, const T* const* data,       \
                           const size_t* ids) {                                                   \
    GuardVoid([&] { ParallelInsert<T>(h, nb_vec, len, data, ids); });                             \
  }                                                                                               \
  NeighbourhoodC* search_neighbours_##S(HnswHandle* h, size_t len, const T* data, size_t knbn,   \
                                        size_t ef_search) {                                       \
    return Guard<NeighbourhoodC*>(nullptr, [&] { return Search<T>(h, len, data, knbn, ef_search); }); \
  }                                                                                               \
  NeighbourhoodListC* parallel_search_neighbours_##S(HnswHandle* h, size_t nb_vec, size_t len,   \
                                                     const T* const* data, size_t knbn,          \
                                                     size_t ef_search) {                          \
    return Guard<NeighbourhoodListC*>(                                                            \
        nullptr, [&] { return ParallelSearch<T>(h, nb_vec, len, data, knbn, ef_search); });       \
  }                                                                                               \
  int64_t file_dump_##S(HnswHandle* h, size_t name_len, const uint8_t* name) {                    \
    return Guard<int64_t>(-1, [&] { return Dump<T>(h, name_len, name); });                        \
  }

using DistFnf32Alias = DistFnF32;
using DistFni32Alias = DistFnI32;
using DistFnu32Alias = DistFnU32;
using DistFnu16Alias = DistFnU16;
using DistFnu8Alias = DistFnU8;

// One family per element type, matching the five Element values other than kNoData.
TW_FAMILY(float, f32)
TW_FAMILY(int32_t, i32)
TW_FAMILY(uint32_t, u32)
TW_FAMILY(uint16_t, u16)
TW_FAMILY(uint8_t, u8)
#undef TW_FAMILY

HnswHandle* new_hnsw_f32(size_t m, size_t ef, size_t name_len, const uint8_t* name,
                         size_t max_elements, size_t max_layer) {
  // Only f32 and u16 have a constructor that takes an explicit capacity.
  return Guard<HnswHandle*>(
      nullptr, [&] { return Init<float>(m, ef, name_len, name, max_elements, max_layer, true); });
}

HnswHandle* new_hnsw_u16(size_t m, size_t ef, size_t name_len, const uint8_t* name,
                         size_t max_elements, size_t max_layer) {
  return Guard<HnswHandle*>(nullptr, [&] {
    return Init<uint16_t>(m, ef, name_len, name, max_elements, max_layer, true);
  });
}

// Either name drops a handle of any element type, since Drop relies on the handle's own release
// function.
void drop_hnsw_f32(HnswHandle* h) { GuardVoid([&] { Drop(h); }); }
void drop_hnsw_u16(HnswHandle* h) { GuardVoid([&] { Drop(h); }); }

// The reader is bound to the current directory and the decoded basename; free it with drop_hnswio.
HnswIo* get_hnswio(size_t name_len, const uint8_t* name) {
  return Guard<HnswIo*>(nullptr, [&] {
    return new ::HnswIo{tarnwell::HnswIo(".", DecodeLossy(name_len, name))};
  });
}

// Expands to load_hnswdump_<S>_<D>; the token D names both the exported function and the tarnwell
// distance type.
#define TW_RELOAD(S, T, D) \
  HnswHandle* load_hnswdump_##S##_##D(HnswIo* io) { \
    return Guard<HnswHandle*>(nullptr, [&] { return Reload<T, tarnwell::D>(io); }); \
  }
// Each line enables reloading one element and distance pair; a dump of an unlisted pair has no
// loader.
TW_RELOAD(f32, float, DistL1)
TW_RELOAD(f32, float, DistL2)
TW_RELOAD(f32, float, DistCosine)
TW_RELOAD(f32, float, DistDot)
TW_RELOAD(f32, float, DistJensenShannon)
TW_RELOAD(f32, float, DistJeffreys)
TW_RELOAD(i32, int32_t, DistL1)
TW_RELOAD(i32, int32_t, DistL2)
TW_RELOAD(i32, int32_t, DistHamming)
TW_RELOAD(u32, uint32_t, DistL1)
TW_RELOAD(u32, uint32_t, DistL2)
TW_RELOAD(u32, uint32_t, DistHamming)
TW_RELOAD(u32, uint32_t, DistJaccard)
TW_RELOAD(u16, uint16_t, DistL1)
TW_RELOAD(u16, uint16_t, DistL2)
TW_RELOAD(u16, uint16_t, DistHamming)
TW_RELOAD(u16, uint16_t, DistLevenshtein)
TW_RELOAD(u8, uint8_t, DistL1)
TW_RELOAD(u8, uint8_t, DistL2)
TW_RELOAD(u8, uint8_t, DistHamming)
TW_RELOAD(u8, uint8_t, DistJaccard)
#undef TW_RELOAD

HnswHandle* load_hnswdump_NoData_DistNoDist(HnswIo* io) {
  // Loads a graph without its data; the handle is refused by every typed function and can only be
  // dropped.
  return Guard<HnswHandle*>(nullptr, [&] { return Reload<tarnwell::NoData, tarnwell::NoDist>(io); });
}

DescriptionC* load_hnsw_description(size_t name_len, const uint8_t* name) {
  return Guard<DescriptionC*>(nullptr, [&] { return LoadDescription(name_len, name); });
}

// Frees in the reverse order of Search's allocations: first the array with delete[], then the
// struct.
void drop_neighbourhood(NeighbourhoodC* n) {
  if (n == nullptr) return;
  delete[] n->neighbours;
  delete n;
}

void drop_neighbourhood_list(NeighbourhoodListC* l) {
  if (l == nullptr) return;
  if (l->neighbourhoods != nullptr) {
    // Walks `count` entries, which equals the length of the array ParallelSearch allocated.
    for (uint64_t i = 0; i < l->count; ++i) delete[] l->neighbourhoods[i].neighbours;
    delete[] l->neighbourhoods;
  }
  delete l;
}

// Both strings were allocated with new[] in LoadDescription, so they are freed with delete[].
void drop_description(DescriptionC* d) {
  if (d == nullptr) return;
  delete[] d->distname;
  delete[] d->t_name;
  delete d;
}

// Deleting a null pointer does nothing, so a null reader is accepted.
void drop_hnswio(HnswIo* io) { delete io; }

}  // extern "C"

// These asserts fix the C layout the header promises: 8-byte fields at fixed offsets. The build
// fails if the layout changes.
static_assert(sizeof(NeighbourC) == 16 && offsetof(NeighbourC, distance) == 8);
static_assert(sizeof(NeighbourhoodC) == 16 && offsetof(NeighbourhoodC, neighbours) == 8);
static_assert(sizeof(NeighbourhoodListC) == 16 && offsetof(NeighbourhoodListC, neighbourhoods) == 8);
static_assert(sizeof(DescriptionC) == 64 && offsetof(DescriptionC, ef) == 8 &&
              offsetof(DescriptionC, nb_point) == 16 && offsetof(DescriptionC, data_dimension) == 24 &&
              offsetof(DescriptionC, distname_len) == 32 && offsetof(DescriptionC, distname) == 40 &&
              offsetof(DescriptionC, t_name_len) == 48 && offsetof(DescriptionC, t_name) == 56);
// A handle is two pointers, the graph and its table header.
static_assert(sizeof(HnswHandle) == 2 * sizeof(void*));
