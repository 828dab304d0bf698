/*
 * Decides which bytes of an HTTP answer belong to the range asked for and puts them into a buffer,
 * a row of buffers or a file. Each sink owns a RangeWindow: Begin sets it up from the answer's
 * headers, Append passes every chunk through Take, and Finish asks Complete whether the promised
 * bytes came. The calls must come in that order, with the chunks in body order, because the window
 * and the sinks keep running counts.
 */
#include "cloudio/body_sinks.h"

#include <fcntl.h>

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "common/logger.h"

namespace ruxo::cloudio {

namespace {

struct ContentRange {
  int64_t first = 0;
  std::optional<int64_t> last;
};

// "bytes 100-199/1000" -> 100 and 199.
std::optional<ContentRange> ParseContentRange(const std::string& value) {
  long long first = 0;
  long long last = 0;
  int n = std::sscanf(value.c_str(), "bytes %lld-%lld", &first, &last);
  if (n < 1) return std::nullopt;
  ContentRange out{first, std::nullopt};
  if (n == 2 && last >= first) out.last = last;
  return out;
}

std::optional<int64_t> ContentLength(const HttpResponse& head) {
  const std::string* v = head.Header("content-length");
  if (v == nullptr) return std::nullopt;
  char* end = nullptr;
  long long n = std::strtoll(v->c_str(), &end, 10);
  // No digits or a negative number count as no length at all, which leaves the body's end
  // unchecked and does not fail the get.
  if (end == v->c_str() || n < 0) return std::nullopt;
  return n;
}

}  // namespace

std::string ByteRange::HeaderValue() const {
  if (!last) return StringPrintf("bytes=%" PRId64 "-", first);
  return StringPrintf("bytes=%" PRId64 "-%" PRId64, first, *last);
}

Error RangeWindow::Begin(const HttpResponse& head) {
  // Bytes of the body the headers promise; libcurl holds a body to its
  // Content-Length only when it is the transfer's framing, and never holds
  // it to Content-Range.
  std::optional<int64_t> promised = ContentLength(head);
  if (!asked_) {
    announced_ = promised;
    return {};
  }
  if (head.status == 206) {
    const std::string* content_range = head.Header("content-range");
    std::optional<ContentRange> got =
        content_range ? ParseContentRange(*content_range) : std::nullopt;
    if (!got || got->first != asked_->first) {
      return Error::Format("answer to a get of %s holds %s", asked_->HeaderValue().c_str(),
                           content_range ? content_range->c_str() : "no Content-Range");
    }
    // The span named by Content-Range replaces the Content-Length: 100-199 promises 100 bytes.
    if (got->last) promised = *got->last - got->first + 1;
  } else {
    // The whole object: skip to the range.
    skip_ = asked_->first;
    // For a range 900-1099 of a 1000-byte object sent whole, 900 bytes are skipped and 100 are
    // promised. An object shorter than the start promises 0, not a negative count.
    if (promised) promised = std::max<int64_t>(*promised - skip_, 0);
  }
  // No more than the range, in either answer. A range to the largest end
  // has a length beyond 64 bits: no limit then, rather than a wrapped one.
  if (asked_->last && *asked_->last - asked_->first < std::numeric_limits<int64_t>::max()) {
    keep_ = *asked_->last - asked_->first + 1;
  }
  announced_ = promised;
  // In that example the range allows 200 bytes but only 100 are promised, so 100 are enough. The
  // smaller number keeps Complete from expecting bytes that Take would cut off or that the object
  // lacks.
  if (announced_ && keep_) announced_ = std::min(*announced_, *keep_);
  return {};
}

Error RangeWindow::Complete() const {
  // Without an announced length an early end cannot be told from a complete body, so it passes.
  if (!announced_ || taken_ >= *announced_) return {};
  return Error::Format("the answer ended after %" PRId64 " of the %" PRId64
                       " bytes it announced",
                       taken_, *announced_);
}

std::span<const uint8_t> RangeWindow::Take(std::span<const uint8_t> data) {
  // The skip may span several chunks: with 150 to skip and chunks of 100, the first is dropped
  // whole and the second loses its first 50 bytes.
  if (skip_ > 0) {
    size_t n = static_cast<size_t>(std::min<int64_t>(skip_, static_cast<int64_t>(data.size())));
    data = data.subspan(n);
    skip_ -= static_cast<int64_t>(n);
  }
  if (keep_) {
    size_t n = static_cast<size_t>(std::min<int64_t>(*keep_, static_cast<int64_t>(data.size())));
    data = data.first(n);
    *keep_ -= static_cast<int64_t>(n);
  }
  taken_ += static_cast<int64_t>(data.size());
  return data;
}

Error BufferSink::Append(std::span<const uint8_t> data) {
  data = window_.Take(data);
  // Counts the window's bytes even when the buffer has no room for them.
  body_bytes_ += static_cast<int64_t>(data.size());
  size_t room = buffer_.size() - static_cast<size_t>(copied_);
  size_t n = std::min(room, data.size());
  if (n > 0) {
    std::memcpy(buffer_.data() + copied_, data.data(), n);
    copied_ += static_cast<int64_t>(n);
  }
  return {};
}

Result<int64_t> BufferSink::Finish() const {
  // Checked before the empty body, so that a transfer cut off before its first byte is an error
  // and not the end of the object.
  if (Error cut = window_.Complete()) return Result<int64_t>(0, cut);
  if (body_bytes_ == 0 && !buffer_.empty()) return Result<int64_t>(0, ErrEOF());
  return copied_;
}

Error PartsSink::Append(std::span<const uint8_t> data) {
  data = window_.Take(data);
  // One chunk can complete several parts. With parts of 4, 0 and 4 bytes, a chunk of 6 reports
  // part 0 with 4 bytes and part 1 with 0, then leaves 2 bytes in part 2. Bytes beyond the last
  // part are dropped.
  while (next_ < parts_.size()) {
    const std::span<uint8_t> part = parts_[next_];
    const size_t n = std::min(part.size() - in_part_, data.size());
    if (n > 0) std::memcpy(part.data() + in_part_, data.data(), n);
    in_part_ += n;
    data = data.subspan(n);
    if (in_part_ < part.size()) break;
    filled_(next_++, static_cast<int64_t>(in_part_));
    in_part_ = 0;
  }
  return {};
}

Error PartsSink::Finish() {
  if (Error cut = window_.Complete()) return cut;
  // Only the first round can report a partial count, as in_part_ is then reset. Parts of 4, 4 and
  // 4 bytes with a body of 6 give 2 for part 1 and 0 for part 2.
  for (; next_ < parts_.size(); ++next_) {
    filled_(next_, static_cast<int64_t>(in_part_));
    in_part_ = 0;
  }
  return {};
}

Error FileSink::Begin(const HttpResponse& head) {
  // The window is checked before the file is opened, so a refused answer neither creates nor
  // changes the file.
  if (Error e = window_.Begin(head)) return e;
  Result<UniqueFd> f = OpenFile(path_, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (!f.ok()) return f.err;
  file_ = std::move(f.value);
  return {};
}

Error FileSink::Append(std::span<const uint8_t> data) {
  data = window_.Take(data);
  if (data.empty()) return {};
  // written_ is the offset in the local file, not in the object: a range that starts at 900 is
  // still written from offset 0.
  if (Error e = PwriteFull(file_.get(), data.data(), data.size(), written_)) return e;
  written_ += static_cast<int64_t>(data.size());
  return {};
}

}  // namespace ruxo::cloudio
