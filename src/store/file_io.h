// The file operations the store's persistence is built on: durable writes,
// renames, directory flushes and whole-file reads.
//
// Every operation that changes the file system first consults an optional
// fault hook, so tests can make any single step fail (disk full, I/O error)
// or stop the process at that step. Errors are ChainedErrors whose message is
// the operating system's description of the failure.

#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <system_error>

#include "src/store/error.h"

namespace tarnwell::fileio {

// The steps the fault hook can intercept.
enum class FileOp : std::uint8_t {
  kMakeDir,   // creating a directory
  kCreate,    // creating or truncating a file for writing
  kWrite,     // one write of bytes to an open file
  kSync,      // flushing a file to stable storage
  kRename,    // renaming a file over another
  kRemove,    // removing a file
  kSyncDir,   // flushing a directory's entries to stable storage
};

// Called before each step with the step and the path it works on. A non-zero
// error code makes the step fail with that error instead of running.
using FaultHook = std::function<std::error_code(FileOp op, const std::filesystem::path& path)>;

// Installs `hook` (an empty function removes it). For tests only: not
// thread-safe, and it affects every caller in the process.
void SetFaultHookForTesting(FaultHook hook);

// Bytes of a whole file, followed by kPadding zero bytes that are not part of
// the content (the JSON parser reads a little past the end). Move-only.
class FileBytes {
 public:
  static constexpr std::size_t kPadding = 64;

  FileBytes() = default;
  // A padded copy of `bytes`.
  static FileBytes Copy(std::string_view bytes);
  // Room for `size` bytes of content (left uninitialised) and the padding.
  static FileBytes Allocate(std::size_t size);

  char* data() { return data_.get(); }
  const char* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  std::string_view view() const { return {data_.get(), size_}; }
  // Shortens the content (the bytes after it become padding).
  void Truncate(std::size_t size);

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
};

// A file open for writing. Closes (without flushing) on destruction.
class OutputFile {
 public:
  // Creates or truncates `path` (permission bits 0666 before the umask).
  static Result<OutputFile> Create(std::filesystem::path path);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  // Writes all of `bytes` at the end of what was written so far.
  Status Append(std::string_view bytes);
  // Flushes the file's data to stable storage and closes it.
  Status SyncAndClose();

  const std::filesystem::path& path() const { return path_; }

 private:
  OutputFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_ = -1;
};

// Overwrites `path` from byte `offset` on with `bytes` and cuts the file off
// after them; SyncFile makes that durable. The file must exist and be
// at least `offset` bytes long. Writing the same bytes at the same offset
// again gives the same file, so an interrupted call can simply be repeated.
Status WriteAt(const std::filesystem::path& path, std::uint64_t offset, std::string_view bytes);

// What tells two versions of a file apart without reading them: a file
// replaced by a rename has another inode, one written in place another size
// or modification time.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
Result<FileIdentity> Identify(const std::filesystem::path& path);

// Creates `dir` and its missing parents; each directory it creates is made
// durable in its parent. An existing directory is fine.
Status CreateDirectories(const std::filesystem::path& dir);
// Flushes an existing file's data to stable storage.
Status SyncFile(const std::filesystem::path& path);
// Flushes the entries of `dir` (renames, creations, removals) to stable storage.
Status SyncDirectory(const std::filesystem::path& dir);
// Renames `from` to `to`, replacing `to` if it exists.
Status RenameFile(const std::filesystem::path& from, const std::filesystem::path& to);
// Renames `from` (a file or a directory) to `to` unless `to` exists. Returns
// false, with nothing changed, when `to` exists.
Result<bool> RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);
// Removes a file; a file that does not exist is not an error.
Status RemoveFile(const std::filesystem::path& path);
// Whether `path` exists. Errors other than "no such file" are returned.
Result<bool> PathExists(const std::filesystem::path& path);
// Reads a whole file. A file longer than `max_size` fails with "File too large"
// before anything is allocated for it.
Result<FileBytes> ReadWholeFile(const std::filesystem::path& path,
                                std::size_t max_size = SIZE_MAX);

// The directory that holds `path`: its parent, or "." for a bare name.
std::filesystem::path ParentDirectory(const std::filesystem::path& path);

}  // namespace tarnwell::fileio
