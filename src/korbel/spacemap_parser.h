// Metaslab dumps: per metaslab of a device, the byte ranges marked allocated
// or freed, in the order they are to be applied. A parser walks a dump
// forwards, one metaslab at a time, and replays a metaslab's ranges into its
// bitmap (bit b - startBlock for block b, least significant bit first; set
// means allocated).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "common/error.h"

namespace ruxo::korbel {

// Returned by GetNextMetaslab once a dump has no further metaslab.
extern const Error& ERR_NO_MORE_METASLABS;

// Dump offsets count from this many bytes into the device.
inline constexpr uint64_t kDumpOffsetBase = 0xC00000;

// Block number (counted from 1) of the device byte at dump offset `offset`.
inline uint64_t DumpOffsetBlock(uint64_t offset, uint64_t bsize) {
  return (offset + kDumpOffsetBase) / bsize + 1;
}

struct Metaslab {
  uint64_t offset = 0;
  int64_t index = -1;
};

// Blocks marked by allocated and by freed ranges; a block marked twice
// counts twice.
struct MarkedBlocks {
  uint64_t allocated = 0;
  uint64_t freed = 0;

  MarkedBlocks& operator+=(const MarkedBlocks& o) {
    allocated += o.allocated;
    freed += o.freed;
    return *this;
  }
};

// Calling order: GetNextMetaslab, ProcessMetaslab of that metaslab,
// GetNextMetaslab again, ...; Close at the end.
class SpacemapParser {
 public:
  virtual ~SpacemapParser() = default;

  // Releases what the parser holds; the dump file stays open for its owner.
  virtual void Close() = 0;
  // The next metaslab, or {0, -1} with ERR_NO_MORE_METASLABS.
  virtual Result<Metaslab> GetNextMetaslab() = 0;
  // The metaslab count the dump states, not the number it holds.
  virtual int64_t NumMetaslabs() const = 0;
  // Replays the ranges of the metaslab last returned into bitmap, whose bit 0
  // is startBlock; endBlock is the first block after the window.
  virtual Result<MarkedBlocks> ProcessMetaslab(uint64_t startBlock, uint64_t endBlock,
                                               std::span<uint8_t> bitmap) = 0;
  // After ProcessMetaslab: the offset of the metaslab that GetNextMetaslab
  // will return next, without moving on; nullopt when there is none. Lets
  // the caller keep one metaslab's trim out of its successor's blocks.
  virtual Result<std::optional<uint64_t>> PeekNextMetaslabOffset() = 0;
  // In place of ProcessMetaslab: moves past the ranges of the metaslab last
  // returned without reading them, so a walk can list the metaslabs cheaply.
  virtual Error SkipMetaslab() = 0;
};

// Replays one range: type 0 clears the bits of its blocks (freed), any other
// type sets them (allocated). Nothing is marked when the range is refused.
Result<MarkedBlocks> ProcessSpacemapRange(std::span<uint8_t> bitmap, uint8_t type,
                                          uint64_t offset, uint64_t size, uint64_t bsize,
                                          uint64_t startBlock, uint64_t endBlock);

}  // namespace ruxo::korbel
