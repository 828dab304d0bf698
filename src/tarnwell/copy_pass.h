// One pass of the copy: from a file in input blocks to output blocks, or of
// generated input blocks.
#pragma once

#include <cstdint>
#include <string>

#include "tarnwell/aligned_buffer.h"
#include "tarnwell/prng.h"
#include "tarnwell/run_error.h"
#include "tarnwell/settings.h"

namespace ruxo::tarnwell {

struct Totals {
  uint64_t r_full_total = 0;
  uint64_t r_partial_total = 0;
  uint64_t w_full_total = 0;
  uint64_t w_partial_total = 0;
};

// The open files of the run and the names their messages show.
struct Endpoints {
  int in_fd = -1;
  int out_fd = -1;
  std::string in_name;
  std::string out_name;
};

// Buffers, allocated at the first pass and reused by the others.
struct Buffers {
  AlignedBuffer in;
  AlignedBuffer out;
  AlignedBuffer source;  // 2 x the input block size, for pseudo-random inputs
  bool ready = false;
};

RunError AllocateBuffers(const Settings& s, Buffers* buffers, Prng& prng);

// Copies one pass from the input's current position to the output's.
// `max_records` is the pass's limit of full input blocks.
RunError CopyFilePass(const Settings& s, uint64_t max_records, const Endpoints& io,
                      Buffers& buffers, Totals* totals);

// Writes `max_records` generated input blocks.
RunError CopyGeneratedPass(const Settings& s, uint64_t max_records, const Endpoints& io,
                           Buffers& buffers, Prng& prng, Totals* totals);

}  // namespace ruxo::tarnwell
