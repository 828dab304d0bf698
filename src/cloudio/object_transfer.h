// Pieces both cloud back-ends share: the local file of an upload, the
// metadata of an answer, and the checks of a requested range.
#pragma once

#include <cstdint>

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

// A range the back-ends refuse before asking: a negative start, or an end
// before the start.
Error CheckRange(int64_t start, int64_t end);

}  // namespace ruxo::cloudio
