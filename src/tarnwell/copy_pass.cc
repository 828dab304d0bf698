/*
 * Moves the data of one pass to the output descriptor, from a file or a generated pattern, and
 * adds its record counts to Totals. AllocateBuffers must succeed first, since both passes use the
 * buffers without checking them. CopyFilePass regroups input blocks into output blocks, while
 * CopyGeneratedPass writes blocks of the input size and ignores the output size. Neither pass
 * seeks, so the caller has to position the descriptors.
 */
#include "tarnwell/copy_pass.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/fileio.h"
#include "tarnwell/pattern.h"

namespace ruxo::tarnwell {

namespace {

// Retries only an interrupted call. A short read is returned as it is, so that the caller can
// count it as a partial record.
ssize_t ReadOnce(int fd, uint8_t* buf, size_t len) {
  ssize_t n;
  do {
    n = ::read(fd, buf, len);
  } while (n < 0 && errno == EINTR);
  return n;
}

RunError ReadError(const Endpoints& io, const char* detail = "") {
  return {kStatusIo, "error reading '" + io.in_name + "': " + detail};
}

RunError WriteError(const Endpoints& io) {
  return {kStatusIo, "error writing to '" + io.out_name + "': "};
}

}  // namespace

RunError AllocateBuffers(const Settings& s, Buffers* b, Prng& prng) {
  const RunError no_memory{kStatusBuffers, "Error allocating aligned memory\n"};
  b->in = AllocateAligned(s.input_blocksize);
  b->out = AllocateAligned(s.output_blocksize);
  if (!b->in || !b->out) return no_memory;
  InputKind kind = s.input_kind();
  // Filled once here, because CopyGeneratedPass leaves the block as it is when the pattern type is
  // 0.
  if (kind == InputKind::kZero) std::memset(b->in.get(), 0, s.input_blocksize);
  if (PatternType(kind) != 0) {
    b->source = AllocateAligned(2 * s.input_blocksize);
    if (!b->source) return no_memory;
    prng.FillBytes(b->source.get(), 2 * s.input_blocksize);
  }
  // Set last, so a failed allocation never marks the buffers ready.
  b->ready = true;
  return {};
}

RunError CopyFilePass(const Settings& s, uint64_t max_records, const Endpoints& io,
                      Buffers& buffers, Totals* t) {
  const uint64_t ibs = s.input_blocksize;
  const uint64_t obs = s.output_blocksize;
  uint8_t* const out_buf = buffers.out.get();
  const uint8_t* pending_at = nullptr;
  uint64_t pending = 0;
  uint64_t out_len = 0;
  uint64_t full_in_pass = 0;
  bool first_read = true;
  bool end_seen = false;
  bool written = false;
  for (;;) {
    if (pending == 0) {
      ssize_t n = ReadOnce(io.in_fd, buffers.in.get(), ibs);
      if (n < 0) return ReadError(io);
      // End of file on the very first read is an error, so an empty input fails just like a skip
      // beyond the end.
      if (first_read && n == 0) return ReadError(io, "skipping past EOF");
      first_read = false;
      if (n > 0) {
        // Short reads are copied but do not raise full_in_pass, so they use up none of
        // max_records.
        if (static_cast<uint64_t>(n) < ibs) {
          ++t->r_partial_total;
        } else {
          ++t->r_full_total;
          ++full_in_pass;
        }
      }
      pending = static_cast<uint64_t>(n);
      pending_at = buffers.in.get();
    }

    // A whole output block of pending input goes out straight from the input
    // buffer; only the rest is gathered in the output buffer.
    const uint8_t* block = out_buf;
    uint64_t block_len = out_len;
    uint64_t moved = 0;
    if (pending == 0) {
      end_seen = true;
    } else if (out_len == 0 && pending >= obs) {
      block = pending_at;
      block_len = moved = obs;
    } else {
      // With ibs=4096 and obs=10240, the third full read finds 8192 bytes gathered, moves 2048 to
      // fill the block and leaves 2048 pending, which the next turn takes up without reading.
      moved = std::min(pending, obs - out_len);
      std::memcpy(out_buf + out_len, pending_at, moved);
      block_len = out_len += moved;
    }

    // pending is not yet reduced by moved, so 0 here means the input has ended and the gathered
    // rest goes out as a partial block.
    if (block_len == obs || (pending == 0 && block_len > 0) || full_in_pass == max_records) {
      // A short write is continued: what the count claims must reach the file.
      if (WriteFull(io.out_fd, block, block_len)) return WriteError(io);
      if (block_len < obs) {
        ++t->w_partial_total;
      } else {
        ++t->w_full_total;
      }
      out_len = 0;
      written = true;
    }
    pending -= moved;
    pending_at += moved;
    if ((end_seen && written) || full_in_pass == max_records) return {};
  }
}

RunError CopyGeneratedPass(const Settings& s, uint64_t max_records, const Endpoints& io,
                           Buffers& buffers, Prng& prng, Totals* t) {
  const uint64_t ibs = s.input_blocksize;
  const int type = PatternType(s.input_kind());
  uint8_t* const block = buffers.in.get();
  for (uint64_t m = 0; m < max_records; ++m) {
    if (type != 0) {
      // Records 2k and 2k + 1 draw from the same source.
      if (m % 2 == 0) prng.FillBytes(buffers.source.get(), 2 * ibs);
      genPseudoRand(m, type, buffers.source.get(), block, static_cast<int32_t>(ibs), prng);
    }
    if (WriteFull(io.out_fd, block, ibs)) return WriteError(io);
    // Counted only after the whole block is written, so a failed record is not in the totals.
    ++t->r_full_total;
    ++t->w_full_total;
  }
  return {};
}

}  // namespace ruxo::tarnwell
