/*
 * Decides from the parsed settings alone whether a run can start, and reports the first rule that
 * is broken. CheckSettings goes from missing parameters to the pattern block size and then to the
 * byte spans, which pass through CheckSpan to SpanFits. The two rules about a missing count have
 * status codes of their own, while the other refusals share kStatusArguments.
 */
#include "tarnwell/checks.h"

#include <cstdint>
#include <limits>
#include <string>

#include "tarnwell/pattern.h"

namespace ruxo::tarnwell {

namespace {

RunError Refuse(std::string message) { return {kStatusArguments, std::move(message)}; }

RunError CheckSpan(const char* key, uint64_t records, const char* bs_key, uint64_t block_size) {
  uint64_t span;
  if (SpanFits(records, block_size, &span)) return {};
  return Refuse(std::string(key) + "=" + std::to_string(records) + " with " + bs_key + "=" +
                std::to_string(block_size) + " reaches beyond the largest file offset\n");
}

}  // namespace

bool SpanFits(uint64_t records, uint64_t block_size, uint64_t* span) {
  constexpr uint64_t kLimit = std::numeric_limits<int64_t>::max();
  // Divides rather than multiplies, so the test itself cannot overflow; the 1 taken off leaves
  // room for the byte added below. With 4096-byte blocks 2251799813685247 records fit and one more
  // does not. On refusal span is not written.
  if (block_size != 0 && records > (kLimit - 1) / block_size) return false;
  *span = records * block_size + 1;
  return true;
}

RunError CheckSettings(const Settings& s) {
  const InputKind kind = s.input_kind();
  if (s.iterations_given && !s.count_given) {
    return {kStatusIterationsNeedCount,
            "If the number of iterations is specified, then a value for the count parameter "
            "must be specified\n"};
  }
  if (kind != InputKind::kFile && !s.count_given) {
    return {kStatusGeneratedNeedsCount,
            "If the input file is zero, randlow, randmed, or randhigh, then a value for the "
            "count parameter must be specified\n"};
  }
  // Must stay ahead of the pattern check, whose message dereferences input_file.
  if (!s.input_file) return Refuse("no input file given: if=FILE is required\n");
  if (!s.output_file) return Refuse("no output file given: of=FILE is required\n");
  if (int type = PatternType(kind); type != 0) {
    std::string why = PatternRefusal(type, s.input_blocksize);
    if (!why.empty()) {
      return Refuse("input " + *s.input_file + " cannot use a block size of " +
                    std::to_string(s.input_blocksize) + " bytes: " + why + "\n");
    }
  }
  if (s.count_given) {
    // The same count is tried with both block sizes, as the larger one reaches further.
    if (RunError e = CheckSpan("count", s.max_records, "ibs", s.input_blocksize); !e.ok()) return e;
    if (RunError e = CheckSpan("count", s.max_records, "obs", s.output_blocksize); !e.ok()) {
      return e;
    }
    if (kind == InputKind::kFile) {
      if (RunError e = CheckSpan("skip", s.skip_records, "ibs", s.input_blocksize); !e.ok()) {
        return e;
      }
    }
  }
  if (s.notrunc) {
    if (RunError e = CheckSpan("seek", s.seek_records, "obs", s.output_blocksize); !e.ok()) {
      return e;
    }
  }
  return {};
}

}  // namespace ruxo::tarnwell
