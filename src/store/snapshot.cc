// Named snapshots of a store, kept under "snapshots" in its directory.

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <ctime>

#include <fmt/format.h>
#include <simdjson.h>

#include "src/store/file_io.h"
#include "src/store/json_writer.h"
#include "src/store/mod.h"

namespace tarnwell {

namespace {

namespace fs = std::filesystem;

// Snapshots live at directory_/snapshots/{name}. Staging directories are made beside this one, not
// inside it, so list_snapshots never walks a half-built snapshot.
constexpr char kSnapshotsDir[] = "snapshots";
constexpr char kSnapshotFile[] = "snapshot.json";

// Snapshot names become directory names: only a single plain path component
// may reach the file system.
Status CheckSnapshotName(std::string_view name) {
  // The length 3 is spelled out because a string_view built from the literal alone would stop at
  // the embedded NUL and never look for it.
  const bool plain = !name.empty() && name != "." && name != ".." &&
                     name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
  if (plain) return {};
  return Fail(fmt::format(
      "Invalid snapshot name '{}': a snapshot name must be a single path component, "
      "not empty, '.' or '..', and without '/', '\\' or NUL characters",
      name));
}

// The current UTC time as RFC 3339 with a numeric offset: no fraction when
// the sub-second part is zero, otherwise 3, 6 or 9 digits, the fewest that
// hold it exactly.
std::string Rfc3339Now() {
  using namespace std::chrono;
  const auto now = time_point_cast<nanoseconds>(system_clock::now());
  const std::int64_t ns_total = now.time_since_epoch().count();
  // Division truncates toward zero, so a time before the epoch leaves ns negative. Example: -1 ns
  // gives secs 0 and ns -1, then after the borrow secs -1 and ns 999999999.
  std::int64_t secs = ns_total / 1'000'000'000;
  std::int64_t ns = ns_total % 1'000'000'000;
  if (ns < 0) {
    ns += 1'000'000'000;
    --secs;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Example: 120,000,000 ns is a multiple of 1,000,000 and gives ".120". 123,000 ns is a multiple
  // of 1,000 only and gives ".000123".
  if (ns != 0) {
    if (ns % 1'000'000 == 0) {
      out += fmt::format(".{:03}", ns / 1'000'000);
    } else if (ns % 1'000 == 0) {
      out += fmt::format(".{:06}", ns / 1'000);
    } else {
      out += fmt::format(".{:09}", ns);
    }
  }
  out += "+00:00";
  return out;
}

// record_count and dimension are written here, but list_snapshots reads back only name, created_at
// and record_count.
std::string SnapshotJson(std::string_view name, const std::string& created_at,
                         std::uint64_t record_count, std::uint64_t dimension) {
  std::string out;
  JsonWriter w(&out, JsonWriter::Style::kPretty);
  w.BeginObject();
  w.Key("created_at");
  w.String(created_at);
  w.Key("dimension");
  w.Unsigned(dimension);
  w.Key("name");
  w.String(name);
  w.Key("record_count");
  w.Unsigned(record_count);
  w.EndObject();
  return out;
}

// Renames `from` to `to` unless `to` exists, in one step.
Status RenameNoReplace(const fs::path& from, const fs::path& to) {
  // RENAME_NOREPLACE makes the existence check and the rename a single step, so a name taken after
  // the check in create_snapshot still fails here, with EEXIST, instead of being overwritten.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return MakeUnexpected(ChainedError::FromErrno(errno));
  }
  return {};
}

// A staging directory beside "snapshots", unique to this process and call.
fs::path StagingDirectory(const fs::path& store_dir) {
  // The pid separates processes and the counter separates calls within one process.
  // create_snapshot is const, so several calls may run at once.
  static std::atomic<std::uint64_t> counter{0};
  return store_dir / fmt::format(".snapshot-staging-{}-{}", ::getpid(),
                                 counter.fetch_add(1, std::memory_order_relaxed));
}

Unexpected<ChainedError> AlreadyExists(std::string_view name) {
  return Fail(fmt::format(
      "Snapshot '{}' already exists. Use a different name or delete the old snapshot.", name));
}

}  // namespace

Status Tarnwell::create_snapshot(std::string_view name) const {
  TW_TRY(CheckSnapshotName(name));
  const fs::path root = directory_ / kSnapshotsDir;
  const fs::path target = root / std::string(name);
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link also counts as taken. A lookup
  // refused with EACCES is treated as taken as well, not as free.
  if (fs::symlink_status(target, ec).type() != fs::file_type::not_found || ec.value() == EACCES) {
    return AlreadyExists(name);
  }
  if (Status made = fileio::CreateDirectories(root); !made.ok()) {
    return Fail(fmt::format("Failed to create snapshot directory: {}", made.error().text()));
  }
  // The snapshot is assembled aside and renamed into place only when it is
  // complete, so a failed create leaves nothing that looks like a snapshot.
  const fs::path staging = StagingDirectory(directory_);
  // Removes the staging directory on every early return, including those hidden in TW_TRY and
  // TW_ASSIGN_OR_RETURN. It holds a reference to `staging`, which is declared before it and so
  // outlives it.
  struct Cleanup {
    const fs::path& dir;
    bool armed = true;
    ~Cleanup() {
      std::error_code ignored;
      if (armed) fs::remove_all(dir, ignored);
    }
  } cleanup{staging};
  if (Status made = fileio::CreateDirectories(staging); !made.ok()) {
    return Fail(fmt::format("Failed to create snapshot directory: {}", made.error().text()));
  }
  {
    // The block ends the transaction before snapshot.json is written. Without a tail, StageInto
    // writes vectors.bin whole, which suits the empty staging directory.
    TW_ASSIGN_OR_RETURN(SaveTransaction txn, SaveTransaction::Begin(staging));
    TW_TRY(StageInto(txn));
    TW_TRY(txn.Commit());
  }
  // records_.size() also counts records marked deleted, so this can exceed len().
  const std::string json = SnapshotJson(name, Rfc3339Now(), records_.size(), dimension_);
  TW_ASSIGN_OR_RETURN(fileio::OutputFile file, fileio::OutputFile::Create(staging / kSnapshotFile));
  TW_TRY(file.Append(json));
  TW_TRY(file.SyncAndClose());
  // Everything is synced before the rename, so a snapshot that becomes visible is already complete
  // on disk.
  TW_TRY(fileio::SyncDirectory(staging));
  if (Status moved = RenameNoReplace(staging, target); !moved.ok()) {
    // The name was taken between the check and the rename. Cleanup still removes the staging copy.
    if (fs::exists(target, ec)) return AlreadyExists(name);
    return moved;
  }
  cleanup.armed = false;
  // Syncs the parent so the rename itself lasts.
  return fileio::SyncDirectory(root);
}

Result<std::vector<SnapshotInfo>> Tarnwell::list_snapshots() const {
  std::vector<SnapshotInfo> out;
  const fs::path root = directory_ / kSnapshotsDir;
  std::error_code ec;
  // A store with no "snapshots" directory lists nothing. A failure while checking for it is an
  // error.
  if (!fs::exists(root, ec)) {
    if (ec) return MakeUnexpected(ChainedError::FromErrorCode(ec));
    return out;
  }
  fs::directory_iterator it(root, ec);
  if (ec) return MakeUnexpected(ChainedError::FromErrorCode(ec));
  simdjson::dom::parser parser;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return MakeUnexpected(ChainedError::FromErrorCode(ec));
    if (!it->is_directory(ec)) continue;
    const fs::path file = it->path() / kSnapshotFile;
    if (!fs::exists(file, ec)) continue;
    // A single unreadable or unparsable snapshot.json fails the whole listing.
    TW_ASSIGN_OR_RETURN(fileio::FileBytes bytes, fileio::ReadWholeFile(file));
    simdjson::dom::element doc;
    if (auto err = parser.parse(bytes.data(), bytes.size(), false).get(doc)) {
      return Fail(simdjson::error_message(err));
    }
    // Fields that are missing or of the wrong type keep these placeholders.
    SnapshotInfo info{"unknown", "unknown", 0};
    std::string_view text;
    if (!doc["name"].get_string().get(text)) info.name = std::string(text);
    if (!doc["created_at"].get_string().get(text)) info.created_at = std::string(text);
    simdjson::dom::element count;
    if (!doc["record_count"].get(count)) {
      // Only a plain non-negative integer counts; 5.0, 1e3 and -1 give 0.
      if (count.type() == simdjson::dom::element_type::INT64) {
        const std::int64_t v = count.get_int64().value_unsafe();
        info.record_count = v < 0 ? 0 : static_cast<std::uint64_t>(v);
      } else if (count.type() == simdjson::dom::element_type::UINT64) {
        info.record_count = count.get_uint64().value_unsafe();
      }
    }
    out.push_back(std::move(info));
  }
  // Orders by comparing the text of created_at. Fixed-width fields make this chronological for
  // four-digit years, and '+' sorts below '.', so a whole second comes before the same second with
  // a fraction. "unknown" sorts ahead of every dated entry.
  std::stable_sort(out.begin(), out.end(), [](const SnapshotInfo& a, const SnapshotInfo& b) {
    return a.created_at > b.created_at;
  });
  return out;
}

Status Tarnwell::restore_snapshot(std::string_view name) {
  TW_TRY(CheckSnapshotName(name));
  const fs::path dir = directory_ / kSnapshotsDir / std::string(name);
  std::error_code ec;
  // A dangling link counts as present here and is then reported as corrupted by the manifest
  // check.
  if (fs::symlink_status(dir, ec).type() == fs::file_type::not_found) {
    return Fail(fmt::format(
        "Snapshot '{}' not found. Use list_snapshots() to see available snapshots.", name));
  }
  if (!fs::exists(dir / kManifestFile, ec)) {
    return Fail(fmt::format("Snapshot '{}' is corrupted (missing manifest)", name));
  }
  TW_ASSIGN_OR_RETURN(LoadedStore loaded, read_store(dir));
  // Everything is built first and swapped in only on success.
  TW_ASSIGN_OR_RETURN(Tarnwell restored, FromLoaded(directory_, config_, std::move(loaded)));
  *this = std::move(restored);
  return {};
}

}  // namespace tarnwell
