// The block map reader on arbitrary files: header, then records to the end,
// each file read with a few cache sizes (every refill path), alternately with
// and without parsing the block fields.
#include <cstdint>
#include <span>

#include "fuzz/memory_file.h"
#include "objectio/file_io.h"
#include "ruxo/mapops/block_map_reader.h"

namespace {

void ReadAll(ruxo::objectio::ObjectIO& file, size_t fileSize, uint64_t cacheSize,
             bool parseBlocks) {
  auto reader = ruxo::blockmap::BlockMapReader::Open(file, cacheSize);
  if (!reader.ok()) return;
  auto next = [&] {
    return parseBlocks ? reader.value.ReadObject().ok() : reader.value.ReadObjectNoBlocks().ok();
  };
  // Every record takes bytes of the file: more records than bytes is a
  // reader that stopped advancing.
  size_t records = 0;
  while (next()) {
    if (++records > fileSize) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ruxo::fuzz::MemoryFile mem(std::span(data, size));
  ruxo::objectio::FileIO file(mem.path());
  ReadAll(file, size, 0, true);
  ReadAll(file, size, 1, false);
  ReadAll(file, size, 4096, true);
  return 0;
}
