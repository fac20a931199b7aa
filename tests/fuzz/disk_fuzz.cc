// libFuzzer target for the store file decoders. The first input byte picks
// the decoder, the rest is the file. Whatever decodes must encode again and
// decode to the same value; nothing may crash.
//
// Not part of the CMake build. Build and run (from the repository root):
//   clang++-14 -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -I. \
//     tests/fuzz/disk_fuzz.cc src/store/disk.cc src/store/file_io.cc \
//     src/store/json_writer.cc src/store/types.cc src/store/error.cc \
//     -lsimdjson -lfmt -o /tmp/disk_fuzz
//   /tmp/disk_fuzz -max_total_time=120 -max_len=2048 CORPUS_DIR

#include <cstddef>
#include <cstdint>

#include "src/store/disk.h"

namespace {

using tarnwell::fileio::FileBytes;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnwell;
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const FileBytes bytes = FileBytes::Copy(in);
  switch (data[0] % 4) {
    case 0: {
      auto records = ParseRecords(bytes);
      if (!records.ok()) break;
      auto text = SerializeRecords(*records);
      if (!text.ok()) break;  // e.g. a vector that only the writer rejects
      auto again = ParseRecords(FileBytes::Copy(*text));
      Check(again.ok() && *again == *records);
      break;
    }
    case 1: {
      auto manifest = ParseManifest(bytes);
      if (!manifest.ok()) break;
      auto again = ParseManifest(FileBytes::Copy(SerializeManifest(*manifest)));
      Check(again.ok() && *again == *manifest);
      break;
    }
    case 2: {
      auto maps = DecodeMeta(in);
      if (!maps.ok()) break;
      auto text = SerializeMeta(maps->id_to_idx, maps->idx_to_id, maps->next_idx);
      Check(text.ok());
      auto again = DecodeMeta(*text);
      Check(again.ok() && again->id_to_idx == maps->id_to_idx &&
            again->idx_to_id == maps->idx_to_id && again->next_idx == maps->next_idx);
      break;
    }
    case 3: {
      auto texts = ParseTexts(bytes);
      if (!texts.ok()) break;
      auto text = SerializeTexts(*texts);
      Check(text.ok());
      auto again = ParseTexts(FileBytes::Copy(*text));
      Check(again.ok() && *again == *texts);
      break;
    }
  }
  return 0;
}
