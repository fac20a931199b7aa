// The files of a store directory, and how they are written and read.
//
//   "manifest.json"    pretty JSON: schema version, dimension, counts, config
//   "vectors.bin"      compact JSON array of every record (despite the name)
//   "meta.bin"         little-endian binary: the vector index's id maps and
//                      its next index
//   "text_index.json"  compact JSON object, identifier -> indexed text;
//                      present only while the keyword index holds texts
//   "hnsw.idx.hnsw.graph", "hnsw.idx.hnsw.data"
//                      the graph dump, written by the index, never read here
//
// Saving is all-or-nothing. Every file of a save is first written under its
// temporary name ("manifest.tmp", "vectors.tmp", ...) and flushed to stable
// storage. Then a commit marker ("save.commit") listing the renames is
// written, flushed and renamed into place: that rename is the moment the new
// state wins. The renames follow, the directory is flushed and the marker is
// removed. Whoever finds a marker (the loader, the next save) completes its
// renames, so a save interrupted at any point (killed process, full disk,
// I/O error, power loss) leaves a directory that loads as the complete old
// state or the complete new state, never a mix of two saves.
//
// A save may also extend "vectors.bin" in place rather than replace it (see
// VectorsTail): the new records are staged in "vectors.tmp", and the marker
// says to write them over the file's closing bracket. That write is
// repeatable, so completing the save again after a crash gives the same file.
// The graph dump is staged and renamed with the rest but not flushed on its
// own: the store never reads it, and the next save writes it again.
//
// Thread safety: none of these functions take locks. Keeping two saves, or a
// save and a load, of one directory apart is the caller's business.

#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "src/store/error.h"
#include "src/store/file_io.h"
#include "src/store/hnsw_backend.h"  // IdToIdx, IdxToId
#include "src/store/hybrid.h"        // TextMap
#include "src/store/types.h"         // RecordTable

namespace tarnwell {

// The format version every save writes. Versions 1 to 3 can be read.
inline constexpr std::uint32_t kSchemaVersion = 3;

inline constexpr char kManifestFile[] = "manifest.json";
inline constexpr char kVectorsFile[] = "vectors.bin";
inline constexpr char kMetaFile[] = "meta.bin";
inline constexpr char kTextIndexFile[] = "text_index.json";
// The commit marker of a save whose renames may not all have happened yet.
inline constexpr char kCommitMarkerFile[] = "save.commit";
// Basename of the graph dump, and the basename a save stages it under.
inline constexpr char kGraphDumpBasename[] = "hnsw.idx";
inline constexpr char kStagedGraphDumpBasename[] = "hnsw.idx.tmp";
// The files the graph dump writes: its basename followed by these.
inline constexpr char kGraphDumpGraphSuffix[] = ".hnsw.graph";
inline constexpr char kGraphDumpDataSuffix[] = ".hnsw.data";


struct Manifest {
  std::uint32_t schema_version = kSchemaVersion;
  std::uint64_t dimension = 0;
  // Entries of the record table at the time of the save, deleted ones
  // included. Informational: not checked on load.
  std::uint64_t record_count = 0;
  std::uint64_t next_idx = 0;
  std::optional<Config> config;
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// Everything read_store returns.
struct LoadedStore {
  Manifest manifest;
  RecordTable records;
  IdToIdx id_to_idx;
  IdxToId idx_to_id;
  std::uint64_t next_idx = 0;
  // The keyword index's texts; nullopt when there is no text index to load
  // (no "text_index.json", or a directory of schema version 1 or 2).
  std::optional<TextMap> texts;
};

// The state a save writes, borrowed from the store for the save's duration.
struct StoreContents {
  const RecordTable& records;
  const IdToIdx& id_to_idx;
  const IdxToId& idx_to_id;
  std::uint64_t next_idx;
  std::uint64_t dimension;
  const Config* config;   // null: the store has no configuration
  const TextMap* texts;   // null or empty: the keyword index holds no text
};

// How a save extends the "vectors.bin" of the previous save instead of
// writing every record again. The file is one JSON array, and a reader keeps
// the last of several records with one identifier, so the records added or
// replaced since then can be written over the closing bracket, followed by a
// new one. Removed records cannot be dropped this way: they need a full save.
struct VectorsTail {
  std::uint64_t offset = 0;            // where the file's closing ']' is
  bool after_existing = false;         // the array already holds records
  std::span<const std::string> ids;    // the records to write, in order
};

// Writes the store's files into `dir` as one all-or-nothing save. `dir` and
// its missing parents are created. `config` and `texts` may be null. With no
// texts (null or empty), a "text_index.json" left by an earlier save is
// removed, so that emptied keyword indexes stay empty after a reload.
// Errors: "Failed to create directory: {dir}", "Failed to write temp file:
// {temporary path}", "Failed to rename temp file to: {path}", each with the
// operating system's error as cause, or a serialiser's error (text that is
// not valid UTF-8). See SaveTransaction::Commit for failures after the
// commit point.
[[nodiscard]] Status write_store(const std::filesystem::path& dir, const RecordTable& records,
                                 const IdToIdx& id_to_idx, const IdxToId& idx_to_id,
                                 std::uint64_t next_idx, std::uint64_t dimension,
                                 const Config* config, const TextMap* texts);

// Loads the store in `dir`, first completing a save that was committed but
// not fully applied. Errors (each keeps the underlying error as its cause):
// "Store does not exist at {dir}", "Failed to read manifest", "Failed to
// parse manifest", "Unsupported schema version: {v}. Expected 1, 2, or 3",
// "Failed to read vectors", "Failed to deserialize vectors", "Failed to read
// metadata", "Failed to deserialize metadata", "Failed to read text index",
// "Failed to deserialize text index", "Failed to complete interrupted save
// in {dir}". Never writes anything except to complete such a save.
[[nodiscard]] Result<LoadedStore> read_store(const std::filesystem::path& dir);

// Replaces the file `path` by `bytes`: writes the temporary file (extension
// replaced by "tmp"), flushes it, renames it over `path` and flushes the
// directory. Errors: "Failed to write temp file: {temporary path}",
// "Failed to rename temp file to: {path}", with the I/O error as cause.
[[nodiscard]] Status write_atomic(const std::filesystem::path& path, std::string_view bytes);

// Whether `dir` holds a store: its "manifest.json" exists, or a committed
// save that will create it is pending. Use this, not a plain check of
// "manifest.json", to decide between opening and creating a store.
[[nodiscard]] Result<bool> StoreExists(const std::filesystem::path& dir);

// Completes a save into `dir` that passed its commit point but was
// interrupted before all its renames happened; does nothing when none is
// pending. Temporary files of uncommitted saves are left alone.
[[nodiscard]] Status RecoverInterruptedSave(const std::filesystem::path& dir);

// One all-or-nothing save into a directory. Typical use, with the graph dump
// in the same save:
//
//   TW_ASSIGN_OR_RETURN(auto txn, SaveTransaction::Begin(dir));
//   TW_TRY(txn.StageStore(contents));
//   if (dimension != 0) {
//     TW_TRY(backend.save(txn.GraphDumpStagingPath()));
//     TW_TRY(txn.AdoptGraphDump());
//   }
//   TW_TRY(txn.Commit());
//
// A transaction that is destroyed without a successful Commit removes what
// it staged and leaves the directory's state as it was. Move-only.
class SaveTransaction {
 public:
  // Creates `dir` (and missing parents; "Failed to create directory: {dir}"),
  // completes a pending committed save ("Failed to complete interrupted save
  // in {dir}") and removes temporary files of uncommitted ones.
  [[nodiscard]] static Result<SaveTransaction> Begin(std::filesystem::path dir);

  SaveTransaction(SaveTransaction&& other) noexcept;
  SaveTransaction& operator=(SaveTransaction&& other) = delete;
  SaveTransaction(const SaveTransaction&) = delete;
  SaveTransaction& operator=(const SaveTransaction&) = delete;
  ~SaveTransaction();

  const std::filesystem::path& dir() const { return dir_; }

  // Stages the store's files: manifest, vectors, meta, and the text index
  // (or the removal of a stale one). With a `tail`, "vectors.bin" is not
  // written again but extended in place by the tail's records (see
  // VectorsTail). Errors as for write_store.
  [[nodiscard]] Status StageStore(const StoreContents& contents,
                                  const VectorsTail* tail = nullptr);

  // Writes `bytes` to the temporary file of `name` (its extension replaced by
  // "tmp"); the commit flushes it and renames it to `name`.
  // Error: "Failed to write temp file: {temporary path}".
  [[nodiscard]] Status Stage(std::string_view name, std::string_view bytes);

  // Stages `bytes` to be written into the existing file `name` from byte
  // `offset` on, replacing the rest of it: the way a save extends a large
  // file without writing it all again. The piece is written to the
  // temporary file of `name` now; the commit flushes it and writes it into
  // place.
  // Error: "Failed to write temp file: {temporary path}".
  [[nodiscard]] Status StageAppend(std::string_view name, std::uint64_t offset,
                                   std::string_view bytes);

  // Takes a file the caller wrote itself, dir()/staged_name, into the save:
  // flushes it now (unless `flush` is false); the commit renames it to
  // `final_name`.
  // Error: "Failed to write temp file: {staged path}".
  [[nodiscard]] Status Adopt(std::string_view staged_name, std::string_view final_name,
                             bool flush = true);

  // Where the graph dump is to be written (a path whose basename is
  // kStagedGraphDumpBasename), and the adoption of the two files it writes.
  std::filesystem::path GraphDumpStagingPath() const;
  // With `data_offset`, the staged data file is only the end of the dump's
  // data file, written over the existing one from that byte on (see
  // DataResume in graph/hnswio.h).
  [[nodiscard]] Status AdoptGraphDump(const std::uint64_t* data_offset = nullptr);
  // Takes a file the caller wrote itself, dir()/staged_name, into the save
  // as a piece that the commit writes into `final_name` from byte `offset`
  // on (as StageAppend does with bytes).
  [[nodiscard]] Status AdoptAppend(std::string_view staged_name, std::string_view final_name,
                                   std::uint64_t offset);

  // The commit removes `name` from the directory if it is there.
  void RemoveOnCommit(std::string_view name);

  // Makes everything staged the directory's state at once. A failure before
  // the commit point (writing or placing the marker) leaves the old state
  // and removes the staged files. A failure after it ("Failed to rename temp
  // file to: {path}", or a directory flush error) is returned, but the new
  // state has already won: the next read_store or save completes it.
  [[nodiscard]] Status Commit();

 private:
  explicit SaveTransaction(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path TempPath(std::string_view name) const;
  void Discard();

  struct Rename {
    std::string from;
    std::string to;
  };
  struct Append {
    std::string from;
    std::string to;
    std::uint64_t offset = 0;
  };

  Status CheckNotStaged(std::string_view tmp_name, std::string_view name) const;
  // The temporary name `name` is staged under, once checked.
  Result<std::string> StagedNameFor(std::string_view name) const;
  // Writes `bytes` to dir()/tmp_name; Commit flushes it.
  Status WriteStaged(std::string_view tmp_name, std::string_view bytes);

  std::filesystem::path dir_;
  std::vector<Rename> renames_;
  std::vector<Append> appends_;
  // Staged files written but not yet flushed; Commit flushes them together.
  std::vector<fileio::OutputFile> unsynced_;
  std::vector<std::string> removals_;
  bool active_ = true;  // false once committed or moved from
};

// The encoders and decoders of the individual files, for tests and
// benchmarks. Decoder errors are the cause texts read_store puts under its
// messages.
std::string SerializeManifest(const Manifest& manifest);
[[nodiscard]] Result<std::string> SerializeRecords(const RecordTable& records);
// The records `ids` as they continue an array (a leading comma when
// `after_existing`), and the closing bracket.
[[nodiscard]] Result<std::string> SerializeRecordsTail(const RecordTable& records,
                                                       std::span<const std::string> ids,
                                                       bool after_existing);
// The same text in pieces of about a megabyte, each handed to `sink`; the
// first error (of the sink or the serialiser) stops the stream.
[[nodiscard]] Status StreamRecords(const RecordTable& records,
                                   const std::function<Status(std::string_view chunk)>& sink);
[[nodiscard]] Result<std::string> SerializeMeta(const IdToIdx& id_to_idx, const IdxToId& idx_to_id,
                                                std::uint64_t next_idx);
[[nodiscard]] Result<std::string> SerializeTexts(const TextMap& texts);
[[nodiscard]] Result<Manifest> ParseManifest(const fileio::FileBytes& json);
[[nodiscard]] Result<RecordTable> ParseRecords(const fileio::FileBytes& json);
struct MetaMaps {
  IdToIdx id_to_idx;
  IdxToId idx_to_id;
  std::uint64_t next_idx = 0;
};
[[nodiscard]] Result<MetaMaps> DecodeMeta(std::string_view bytes);
[[nodiscard]] Result<TextMap> ParseTexts(const fileio::FileBytes& json);

}  // namespace tarnwell
