/*
 * Opens upload files, reads object metadata out of answer headers and serves a read of several
 * consecutive buffers with one ranged get. GetParts leaves the sending to the caller's `get`,
 * which keeps it independent of the store's protocol; a PartsSink spreads the body over the
 * buffers.
 */
#include "cloudio/object_transfer.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cinttypes>
#include <cstdlib>

#include "cloudio/http_date.h"

namespace ruxo::cloudio {

Result<UploadFile> OpenUploadFile(const std::string& path) {
  Result<UniqueFd> f = OpenFile(path, O_RDONLY | O_CLOEXEC);
  if (!f.ok()) return f.err;
  struct stat st {};
  // Asks the open descriptor, not the path, so the size belongs to the opened file even if the
  // path is replaced meanwhile.
  if (::fstat(f.value.get(), &st) != 0) return Error::FromErrno("stat " + path, errno);
  UploadFile out;
  out.fd = std::move(f.value);
  out.size = st.st_size;
  return out;
}

objectio::StatInfo StatInfoFromHeaders(const HttpResponse& r) {
  objectio::StatInfo info;
  if (const std::string* v = r.Header("last-modified")) {
    if (auto t = ParseHttpDate(*v)) info.SetLastModified(*t);
  }
  if (const std::string* v = r.Header("content-length")) info.SetSize(std::strtoll(v->c_str(), nullptr, 10));
  if (const std::string* v = r.Header("etag")) info.SetETag(*v);
  if (const std::string* v = r.Header("content-type")) info.SetContentType(*v);
  return info;
}

// Both ends are included, so start == end is a valid range of one byte.
Error CheckRange(int64_t start, int64_t end) {
  if (start < 0 || end < start) {
    return Error::Format("invalid byte range %" PRId64 "-%" PRId64, start, end);
  }
  return {};
}

Error GetParts(std::span<const std::span<uint8_t>> parts, int64_t start,
               const objectio::ObjectIO::PartFilled& filled,
               const std::function<HttpOutcome(const ByteRange& range, BodySink* sink)>& get) {
  int64_t total = 0;
  for (const std::span<uint8_t>& p : parts) total += static_cast<int64_t>(p.size());
  // Parts of 100 and 50 bytes from offset 1000 ask for 1000-1149. With a total of 0 the end falls
  // before the start, so no request is sent.
  const ByteRange range{start, start + total - 1};
  PartsSink sink(parts, range, filled);
  if (total > 0) {
    if (Error e = CheckRange(range.first, *range.last)) return e;
    HttpOutcome out = get(range, &sink);
    // A 416 is let through so that Finish can report the parts as empty.
    if (out.err && !RangeNotSatisfiable(out)) return out.err;
  }
  return sink.Finish();
}

}  // namespace ruxo::cloudio
