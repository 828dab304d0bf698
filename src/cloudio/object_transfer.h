// Pieces both cloud back-ends share: the local file of an upload, the
// metadata of an answer, and the checks of a requested range.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "cloudio/body_sinks.h"
#include "cloudio/http_client.h"
#include "common/fileio.h"
#include "objectio/object_io.h"

namespace ruxo::cloudio {

struct UploadFile {
  UniqueFd fd;
  int64_t size = 0;
};

// Opens `path` for reading and reads its size.
Result<UploadFile> OpenUploadFile(const std::string& path);

// Last-Modified, Content-Length, ETag and Content-Type of an answer; a
// header the answer lacks leaves its field empty.
objectio::StatInfo StatInfoFromHeaders(const HttpResponse& response);

// The store refused a range that starts at or past the object's end.
inline bool RangeNotSatisfiable(const HttpOutcome& outcome) { return outcome.response.status == 416; }

// The most bytes one get of several consecutive parts asks for: a request
// costs a store far more than its bytes, up to reads of several MiB.
inline constexpr int64_t kCombinedReadBytes = int64_t{8} << 20;

// ReadParts over one ranged get: `get` sends the get of `range` with its
// body going to `sink`. A range starting at or past the end reports every
// part as holding nothing.
Error GetParts(std::span<const std::span<uint8_t>> parts, int64_t start,
               const objectio::ObjectIO::PartFilled& filled,
               const std::function<HttpOutcome(const ByteRange& range, BodySink* sink)>& get);

// A range the back-ends refuse before asking: a negative start, or an end
// before the start.
Error CheckRange(int64_t start, int64_t end);

}  // namespace ruxo::cloudio
