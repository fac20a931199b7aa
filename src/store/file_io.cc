/*
 * Implements the store's file operations on POSIX calls. Each returns a Status or Result whose
 * error is a ChainedError made from an errno value. Create, write, sync, directory sync, rename,
 * remove and directory creation first ask the process-wide fault hook, which can fail the step
 * before any system call runs; reads, Identify and PathExists skip the hook. Durability comes from
 * steps the caller runs in order: write through OutputFile or WriteAt, flush with SyncAndClose or
 * SyncFile, rename, then SyncDirectory on the parent so the new entry survives a crash.
 */
#include "src/store/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

namespace tarnwell::fileio {
namespace {

FaultHook& Hook() {
  // A function-local static exists before its first use, whatever the static initialisation order.
  // It is read without locking.
  static FaultHook hook;
  return hook;
}

// Runs the fault hook for one step; returns the injected errno, or 0.
int Injected(FileOp op, const std::filesystem::path& path) {
  const FaultHook& hook = Hook();
  if (!hook) return 0;
  const std::error_code ec = hook(op, path);
  if (!ec) return 0;
  // Errors from other categories have values that are meaningless as errno, so they become EIO.
  // For example, std::make_error_code(std::errc::no_space_on_device) is generic and passes through
  // as ENOSPC.
  return ec.category() == std::generic_category() || ec.category() == std::system_category()
             ? ec.value()
             : EIO;
}

Unexpected<ChainedError> Errno(int err) { return {ChainedError::FromErrno(err)}; }

}  // namespace

void SetFaultHookForTesting(FaultHook hook) { Hook() = std::move(hook); }

FileBytes FileBytes::Allocate(std::size_t size) {
  FileBytes b;
  // Only the padding is cleared here: the content is about to be overwritten,
  // and clearing hundreds of megabytes first would double the cost of a read.
  b.data_.reset(new char[size + kPadding]);
  std::memset(b.data_.get() + size, 0, kPadding);
  b.size_ = size;
  return b;
}

FileBytes FileBytes::Copy(std::string_view bytes) {
  FileBytes b = Allocate(bytes.size());
  // The copy is skipped for an empty view, whose data() may be null.
  if (!bytes.empty()) std::memcpy(b.data_.get(), bytes.data(), bytes.size());
  return b;
}

void FileBytes::Truncate(std::size_t size) {
  if (size >= size_) return;
  // The cut-off bytes are zeroed so they join the zero padding that follows the content. A size at
  // or above the current one changes nothing.
  std::memset(data_.get() + size, 0, size_ - size);
  size_ = size;
}

Result<OutputFile> OutputFile::Create(std::filesystem::path path) {
  if (int err = Injected(FileOp::kCreate, path)) return Errno(err);
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Errno(errno);
  return OutputFile(std::move(path), fd);
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_) {
  // Setting the source to -1 stops its destructor from closing the descriptor that this object now
  // owns.
  other.fd_ = -1;
}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

Status OutputFile::Append(std::string_view bytes) {
  if (fd_ < 0) return Errno(EBADF);
  // The hook is asked once per Append call, not once per underlying write.
  if (int err = Injected(FileOp::kWrite, path_)) return Errno(err);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno(errno);
    }
    // write may accept fewer bytes than asked, so the loop continues after the accepted prefix
    // until every byte is written.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status OutputFile::SyncAndClose() {
  if (fd_ < 0) return Errno(EBADF);
  const int fd = fd_;
  // The descriptor is released before any step can fail. Afterwards the object counts as closed
  // whatever the outcome, and a second call returns EBADF.
  fd_ = -1;
  if (int err = Injected(FileOp::kSync, path_)) {
    ::close(fd);
    return Errno(err);
  }
  if (::fdatasync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return Errno(err);
  }
  // A failing close after a successful flush can still report a deferred
  // write error (some network file systems do): treat it as a failure.
  if (::close(fd) != 0 && errno != EINTR) return Errno(errno);
  return {};
}

namespace {

// Opens `path` read-only and flushes it with fsync.
Status SyncPath(const std::filesystem::path& path, FileOp op, int flags) {
  if (int err = Injected(op, path)) return Errno(err);
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Errno(errno);
  // The descriptor is opened only to flush it. A directory has to be opened like this for fsync to
  // flush its entries.
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return Errno(err);
  }
  ::close(fd);
  return {};
}

}  // namespace

std::filesystem::path ParentDirectory(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  // For example, "db.json" has an empty parent, which becomes "." so that SyncDirectory still has
  // a directory to open.
  return parent.empty() ? std::filesystem::path(".") : parent;
}

Status CreateDirectories(const std::filesystem::path& dir) {
  // Find the missing directories, innermost first.
  std::vector<std::filesystem::path> missing;
  // The walk climbs until it finds a path that exists. For example, for a/b/c with only a present,
  // missing ends as [a/b/c, a/b], and creation runs from a/b inwards.
  for (std::filesystem::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Errno(ENOTDIR);
      break;
    }
    if (errno != ENOENT) return Errno(errno);
    missing.push_back(p);
    // A root path is its own parent, so the walk stops there.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (int err = Injected(FileOp::kMakeDir, *it)) return Errno(err);
    if (::mkdir(it->c_str(), 0777) != 0) {
      // EEXIST means the entry appeared in the meantime. It is accepted only if it is a directory.
      if (errno != EEXIST) return Errno(errno);
      struct stat st;
      if (::stat(it->c_str(), &st) != 0) return Errno(errno);
      if (!S_ISDIR(st.st_mode)) return Errno(ENOTDIR);
      continue;
    }
    // The new entry only survives a crash once its parent is flushed.
    TW_TRY(SyncDirectory(ParentDirectory(*it)));
  }
  return {};
}

Status WriteAt(const std::filesystem::path& path, std::uint64_t offset, std::string_view bytes) {
  if (int err = Injected(FileOp::kWrite, path)) return Errno(err);
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Errno(errno);
  auto fail = [fd](int err) {
    ::close(fd);
    return Errno(err);
  };
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(errno);
  // An offset beyond the current end is rejected with EINVAL before anything is written.
  if (static_cast<std::uint64_t>(st.st_size) < offset) return fail(EINVAL);
  std::uint64_t at = offset;
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    at += static_cast<std::uint64_t>(n);
  }
  // Cutting the file at the end of the new bytes drops any longer old tail. For example, 10 bytes
  // written at offset 100 of a 200-byte file leave a 110-byte file.
  if (::ftruncate(fd, static_cast<off_t>(at)) != 0) return fail(errno);
  if (::close(fd) != 0 && errno != EINTR) return Errno(errno);
  return {};
}

Result<FileIdentity> Identify(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Errno(errno);
  FileIdentity id;
  id.device = static_cast<std::uint64_t>(st.st_dev);
  id.inode = static_cast<std::uint64_t>(st.st_ino);
  id.size = static_cast<std::uint64_t>(st.st_size);
  // Seconds and nanoseconds combine into one count. For example, 2 s and 5 ns give 2000000005.
  id.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return id;
}

Status SyncFile(const std::filesystem::path& path) {
  return SyncPath(path, FileOp::kSync, O_RDONLY);
}

Status SyncDirectory(const std::filesystem::path& dir) {
  return SyncPath(dir, FileOp::kSyncDir, O_RDONLY | O_DIRECTORY);
}

Status RenameFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (int err = Injected(FileOp::kRename, from)) return Errno(err);
  if (::rename(from.c_str(), to.c_str()) != 0) return Errno(errno);
  return {};
}

Result<bool> RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (int err = Injected(FileOp::kRename, from)) return Errno(err);
  // RENAME_NOREPLACE makes the existence check and the rename one atomic step. EEXIST means `to`
  // exists and nothing moved.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  // EINVAL or ENOSYS lead to the check-then-rename fallback below. Any other error is returned.
  if (errno != EINVAL && errno != ENOSYS) return Errno(errno);
  // A file system without RENAME_NOREPLACE: check, then rename. Only a
  // concurrent creator of `to` can slip between the two.
  struct stat st;
  // lstat does not follow symlinks, so a symlink at `to`, even a dangling one, counts as existing.
  if (::lstat(to.c_str(), &st) == 0) return false;
  if (errno != ENOENT) return Errno(errno);
  if (::rename(from.c_str(), to.c_str()) != 0) return Errno(errno);
  return true;
}

Status RemoveFile(const std::filesystem::path& path) {
  if (int err = Injected(FileOp::kRemove, path)) return Errno(err);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Errno(errno);
  return {};
}

Result<bool> PathExists(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  // ENOTDIR means a component of the path is not a directory, so the path cannot exist.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return Errno(errno);
}

Result<FileBytes> ReadWholeFile(const std::filesystem::path& path, std::size_t max_size) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Errno(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat st;
  if (::fstat(fd, &st) != 0) return Errno(errno);
  if (S_ISDIR(st.st_mode)) return Errno(EISDIR);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The second check keeps size + kPadding within size_t in Allocate. Either limit fails with
  // EFBIG before anything is allocated.
  if (size > max_size || size > SIZE_MAX - FileBytes::kPadding) return Errno(EFBIG);

  FileBytes bytes;
  try {
    bytes = FileBytes::Allocate(static_cast<std::size_t>(size));
  } catch (const std::bad_alloc&) {
    return Errno(ENOMEM);
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno(errno);
    }
    // At most the size seen by fstat is read. A file that grew afterwards is cut at that size.
    if (n == 0) break;  // the file shrank under us: keep what is there
    done += static_cast<std::size_t>(n);
  }
  // The content is trimmed to the bytes actually read, and the unread rest is zeroed into padding.
  bytes.Truncate(done);
  return bytes;
}

}  // namespace tarnwell::fileio
