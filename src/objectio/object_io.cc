/*
 * Fills a list of buffers with consecutive bytes of an object, one ReadPart per non-empty buffer,
 * and reports each buffer before the next is read.
 */
#include "objectio/object_io.h"

namespace ruxo::objectio {

Error ObjectIO::ReadParts(std::span<const std::span<uint8_t>> parts, int64_t start,
                          const PartFilled& filled) {
  int64_t at = start;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::span<uint8_t> part = parts[i];
    const auto size = static_cast<int64_t>(part.size());
    int64_t count = 0;
    if (size > 0) {
      Result<int64_t> r = ReadPart(part, at, at + size - 1);
      // ErrEOF comes with a usable count, so it goes on to the short-part check below instead of
      // failing the call.
      if (!r.ok() && !r.err.Is(ErrEOF())) return r.err;
      count = r.value;
    }
    filled(i, count);
    if (count < size) {
      // The object ended: nothing lies in the parts after this one.
      for (size_t j = i + 1; j < parts.size(); ++j) filled(j, 0);
      return {};
    }
    at += size;
  }
  return {};
}

}  // namespace ruxo::objectio
