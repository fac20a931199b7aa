/*
 * Implements the byte-level input and output behind graph dumps: a buffered writer whose errors
 * persist until Finish, a reader that checks every read against the bytes left, and the codec for
 * the description header. Writer fields go into a 1 MiB buffer and reach the file through Flush
 * and WriteOut. Every Reader field passes through Bytes, which advances pos_ against the size
 * found at open. WriteDescription and ReadDescription use the same field order, and the level
 * scale is present only from version 4. HnswIo builds both paths from directory and basename and
 * caches the description once it has been read.
 */
#include "graph/hnswio.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace tarnwell {
namespace hnswio {

namespace {

std::string ErrnoText(int err) { return std::generic_category().message(err); }

}  // namespace

GraphResult<std::unique_ptr<Writer>> Writer::Create(const std::filesystem::path& path,
                                                     std::string_view failure_text) {
  int fd;
  do {
    // The open is retried while a signal interrupts it; the 0666 mode is further narrowed by the
    // process umask.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const std::string text = std::string(failure_text) + path.string();
    PrintLine(text);
    return GraphFail(text);
  }
  return std::unique_ptr<Writer>(new Writer(fd, path.string()));
}

Writer::Writer(int fd, std::string path)
    : fd_(fd), path_(std::move(path)), buffer_(new char[kBufferSize]) {}

// After Finish, fd_ is -1, so this only flushes and closes a writer that was never finished, and
// any error on that path goes unreported.
Writer::~Writer() {
  // A dump that stops early (no entry point) still leaves what it wrote.
  if (fd_ >= 0) {
    Flush();
    ::close(fd_);
  }
}

void Writer::BytesSlow(const void* data, std::size_t n) {
  Flush();
  // Flush has emptied the buffer, so a field shorter than the buffer always fits. For example,
  // with used_ at kBufferSize-2, a 4-byte field comes here and leaves used_ = 4. A field at least
  // as large as the buffer is written directly instead of being copied.
  if (n >= kBufferSize) {
    WriteOut(static_cast<const char*>(data), n);
  } else {
    std::memcpy(buffer_.get(), data, n);
    used_ = n;
  }
}

void Writer::Flush() {
  WriteOut(buffer_.get(), used_);
  used_ = 0;
}

void Writer::WriteOut(const char* data, std::size_t n) {
  // Once a write fails, this and every later call writes nothing, so error_ keeps the first errno
  // and Finish reports it.
  while (n > 0 && !failed_) {
    const ssize_t w = ::write(fd_, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      failed_ = true;
      error_ = errno;
      return;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
}

GraphResult<void> Writer::Finish() {
  Flush();
  const int fd = fd_;
  fd_ = -1;
  // A close interrupted by a signal is not counted as a failure. An earlier write error keeps its
  // own errno because failed_ is tested first.
  if (::close(fd) != 0 && !failed_ && errno != EINTR) {
    failed_ = true;
    error_ = errno;
  }
  if (failed_) return GraphFail(fmt::format("could not write {}: {}", path_, ErrnoText(error_)));
  return {};
}

std::unique_ptr<Reader> Reader::Open(const std::filesystem::path& path) {
  std::error_code ec;
  // A directory is refused here, so it is reported as a file that cannot be opened.
  if (std::filesystem::is_directory(path, ec)) return nullptr;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return nullptr;
  std::uint64_t size = 0;
  // If the seek or ftell fails, or the file is empty, size stays 0 and the first read reports
  // truncation.
  if (std::fseek(f, 0, SEEK_END) == 0) {
    const long end = std::ftell(f);
    if (end > 0) size = static_cast<std::uint64_t>(end);
  }
  if (std::fseek(f, 0, SEEK_SET) != 0) {
    std::fclose(f);
    return nullptr;
  }
  return std::make_unique<Reader>(f, size, path.string());
}

Reader::~Reader() {
  if (f_ != nullptr) std::fclose(f_);
}

GraphError Reader::Truncated(std::string_view what) const {
  return GraphError{fmt::format("unexpected end of file {} reading {}", name_, what)};
}

GraphResult<void> Reader::Bytes(void* out, std::uint64_t n, std::string_view what) {
  // A length is checked against the known remaining size before fread, so a forged count never
  // reads past it. A zero length returns without touching the file.
  if (n > remaining()) return MakeUnexpected(Truncated(what));
  if (n == 0) return {};
  // A short read is also reported as truncation, and pos_ only moves after a complete read.
  if (std::fread(out, 1, n, f_) != n) return MakeUnexpected(Truncated(what));
  pos_ += n;
  return {};
}

GraphResult<void> Reader::Skip(std::uint64_t n, std::string_view what) {
  if (n > remaining()) return MakeUnexpected(Truncated(what));
  // Skipping reads through Bytes in 4096-byte pieces so that pos_ stays exact. For example, n =
  // 10000 reads 4096, 4096, then 1808.
  unsigned char buf[4096];
  while (n > 0) {
    const std::uint64_t chunk = std::min<std::uint64_t>(n, sizeof(buf));
    TW_TRY(Bytes(buf, chunk, what));
    n -= chunk;
  }
  return {};
}

GraphResult<std::uint8_t> Reader::U8(std::string_view what) {
  std::uint8_t v;
  TW_TRY(Bytes(&v, 1, what));
  return v;
}

GraphResult<std::uint32_t> Reader::U32(std::string_view what) {
  unsigned char b[4];
  TW_TRY(Bytes(b, 4, what));
  // Little-endian: the bytes 01 02 03 04 give 0x04030201.
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

GraphResult<std::int32_t> Reader::I32(std::string_view what) {
  TW_ASSIGN_OR_RETURN(std::uint32_t v, U32(what));
  // The bits are reinterpreted, so 0xFFFFFFFF becomes -1.
  return static_cast<std::int32_t>(v);
}

GraphResult<std::uint64_t> Reader::U64(std::string_view what) {
  unsigned char b[8];
  TW_TRY(Bytes(b, 8, what));
  std::uint64_t v = 0;
  // The loop starts at b[7], so after eight shifts b[0] ends up in the lowest byte.
  for (int i = 7; i >= 0; --i) v = v << 8 | b[i];
  return v;
}

GraphResult<float> Reader::F32(std::string_view what) {
  TW_ASSIGN_OR_RETURN(std::uint32_t v, U32(what));
  return std::bit_cast<float>(v);
}

GraphResult<double> Reader::F64(std::string_view what) {
  TW_ASSIGN_OR_RETURN(std::uint64_t v, U64(what));
  return std::bit_cast<double>(v);
}

GraphResult<void> WriteDescription(Writer& w, const Description& d) {
  // ReadDescription expects this exact field order. The writer always stamps version 4 and
  // dumpmode 1.
  w.U32(kMagicDescriptionV4);
  TW_LOG(kInfo, kHnswIoLogTarget, " dumping magic {:#x}", kMagicDescriptionV4);
  w.U8(1);
  TW_LOG(kInfo, kHnswIoLogTarget, " dumpmode : {}", 1);
  w.U8(d.max_nb_connection);
  TW_LOG(kInfo, kHnswIoLogTarget, " max_nb_connection : {}", d.max_nb_connection);
  // An absent level scale is written as 0.0, since version 4 always carries the field.
  const double scale = d.level_scale.value_or(0.0);
  w.F64(scale);
  TW_LOG(kInfo, kHnswIoLogTarget, " level scale : {}", scale);
  w.U8(d.nb_layer);
  TW_LOG(kInfo, kHnswIoLogTarget, " nb_layer : {}", d.nb_layer);
  if (d.nb_layer != kNbMaxLayer) {
    PrintLine("dump of Description, nb_layer != NB_MAX_LAYER");
    return GraphFail("dump of Description, nb_layer != NB_MAX_LAYER");
  }
  w.U64(d.ef);
  TW_LOG(kInfo, kHnswIoLogTarget, " ef : {}", d.ef);
  w.U64(d.nb_point);
  TW_LOG(kInfo, kHnswIoLogTarget, " nb_point : {}", d.nb_point);
  w.U64(d.dimension);
  TW_LOG(kInfo, kHnswIoLogTarget, " data dimension : {}", d.dimension);
  // Each name is written as a U64 length followed by raw bytes, with no terminator.
  w.U64(d.distname.size());
  w.Bytes(d.distname.data(), d.distname.size());
  TW_LOG(kInfo, kHnswIoLogTarget, " distance name : {}", d.distname);
  w.U64(d.t_name.size());
  w.Bytes(d.t_name.data(), d.t_name.size());
  TW_LOG(kInfo, kHnswIoLogTarget, " T name : {}", d.t_name);
  return {};
}

// Reads a length-prefixed type name (`what`: "distance name" or "T name") of
// at most kMaxTypeNameLength bytes of UTF-8; `too_long` is the error text of
// a longer one.
GraphResult<std::string> ReadTypeName(Reader& r, std::string_view what, std::string_view too_long) {
  TW_ASSIGN_OR_RETURN(std::uint64_t len, r.U64(fmt::format("{} length", what)));
  // This check bounds the allocation below to 256 bytes, whatever length the file claims.
  if (len > kMaxTypeNameLength) {
    PrintLine(fmt::format(" length of {} should not exceed 256", what));
    return GraphFail(std::string(too_long));
  }
  std::string name(len, '\0');
  TW_TRY(r.Bytes(name.data(), len, what));
  if (!IsUtf8(name)) return GraphFail(fmt::format("{} is not valid UTF-8", what));
  TW_LOG(kInfo, kHnswIoLogTarget, " {} : {}", what, name);
  return name;
}

GraphResult<Description> ReadDescription(Reader& r) {
  Description d;
  TW_ASSIGN_OR_RETURN(std::uint32_t magic, r.U32("description magic"));
  // Versions 2, 3 and 4 share the layout except for the level scale, which only version 4 has, so
  // the version taken from the magic steers the optional read below.
  switch (magic) {
    case kMagicDescriptionV4: d.format_version = 4; break;
    case kMagicDescriptionV3: d.format_version = 3; break;
    case kMagicDescriptionV2: d.format_version = 2; break;
    default:
      TW_LOG(kError, kHnswIoLogTarget, "bad magic");
      return GraphFail("bad magic at descr beginning");
  }
  TW_LOG(kDebug, kHnswIoLogTarget, " format version : {}", d.format_version);
  TW_ASSIGN_OR_RETURN(d.dumpmode, r.U8("dumpmode"));
  TW_LOG(kInfo, kHnswIoLogTarget, " dumpmode : {}", d.dumpmode);
  TW_ASSIGN_OR_RETURN(d.max_nb_connection, r.U8("max_nb_connection"));
  TW_LOG(kInfo, kHnswIoLogTarget, " max_nb_connection : {}", d.max_nb_connection);
  if (d.format_version >= 4) {
    TW_ASSIGN_OR_RETURN(double scale, r.F64("level scale"));
    d.level_scale = scale;
    TW_LOG(kInfo, kHnswIoLogTarget, " level scale : {}", scale);
  }
  TW_ASSIGN_OR_RETURN(d.nb_layer, r.U8("nb_layer"));
  TW_LOG(kInfo, kHnswIoLogTarget, " nb_layer : {}", d.nb_layer);
  TW_ASSIGN_OR_RETURN(d.ef, r.U64("ef"));
  TW_LOG(kInfo, kHnswIoLogTarget, " ef : {}", d.ef);
  TW_ASSIGN_OR_RETURN(d.nb_point, r.U64("nb_point"));
  TW_LOG(kInfo, kHnswIoLogTarget, " nb_point : {}", d.nb_point);
  TW_ASSIGN_OR_RETURN(d.dimension, r.U64("data dimension"));
  TW_LOG(kInfo, kHnswIoLogTarget, " data dimension : {}", d.dimension);

  TW_ASSIGN_OR_RETURN(d.distname, ReadTypeName(r, "distance name", "bad length for distance name"));
  TW_ASSIGN_OR_RETURN(d.t_name, ReadTypeName(r, "T name", "bad lenght for T name"));
  return d;
}

bool IsUtf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t cp;
    // The lead byte gives the sequence length and its payload bits. For example, é is C3 A9: len
    // 2, cp = 0x03 << 6 | 0x29 = 0xE9.
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      // Stray continuation bytes (0x80–0xBF) and 0xF8–0xFF never start a sequence.
      return false;
    }
    // A sequence cut off by the end of the string is rejected before its bytes are indexed.
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      // Each following byte must be 10xxxxxx. For example, C0 80 passes this test but decodes to
      // 0, which is below the 2-byte minimum, so it is rejected further down.
      if ((cc & 0xC0) != 0x80) return false;
      cp = cp << 6 | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr std::uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

void PrintLine(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  // Flushing at once keeps each line from waiting in the stdio buffer.
  std::fflush(stdout);
}

double SecondsSince(std::chrono::steady_clock::time_point t0) {
  // The steady clock is monotonic, so clock adjustments cannot make the result negative.
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace hnswio

HnswIo::HnswIo(std::filesystem::path directory, std::string basename)
    : directory_(std::move(directory)), basename_(std::move(basename)) {}

std::filesystem::path HnswIo::graph_path() const {
  return directory_ / (basename_ + ".hnsw.graph");
}

std::filesystem::path HnswIo::data_path() const { return directory_ / (basename_ + ".hnsw.data"); }

GraphResult<Description> HnswIo::load_description() {
  // A cached description is returned without reopening the file; load_hnsw also fills this cache
  // through Load.
  if (description_) return *description_;
  const std::filesystem::path path = graph_path();
  std::unique_ptr<hnswio::Reader> r = hnswio::Reader::Open(path);
  if (!r) {
    const std::string text = "HnswIo::reload_hnsw : could not open file " + path.string();
    hnswio::PrintLine(text);
    return GraphFail(text);
  }
  TW_ASSIGN_OR_RETURN(Description d, hnswio::ReadDescription(*r));
  // Only a successful read is cached, so after a failure the next call reads the file again.
  description_ = d;
  return d;
}

}  // namespace tarnwell
