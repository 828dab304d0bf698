#include "cloudio/body_sinks.h"

#include <fcntl.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <limits>

#include "common/logger.h"

namespace ruxo::cloudio {

namespace {

// "bytes 100-199/1000" -> 100.
std::optional<int64_t> ContentRangeFirst(const std::string& value) {
  long long first = 0;
  if (std::sscanf(value.c_str(), "bytes %lld-", &first) != 1) return std::nullopt;
  return first;
}

}  // namespace

std::string ByteRange::HeaderValue() const {
  if (!last) return StringPrintf("bytes=%" PRId64 "-", first);
  return StringPrintf("bytes=%" PRId64 "-%" PRId64, first, *last);
}

Error RangeWindow::Begin(const HttpResponse& head) {
  if (!asked_) return {};
  if (head.status == 206) {
    const std::string* content_range = head.Header("content-range");
    std::optional<int64_t> first = content_range ? ContentRangeFirst(*content_range) : std::nullopt;
    if (!first || *first != asked_->first) {
      return Error::Format("answer to a get of %s holds %s", asked_->HeaderValue().c_str(),
                           content_range ? content_range->c_str() : "no Content-Range");
    }
  } else {
    // The whole object: skip to the range.
    skip_ = asked_->first;
  }
  // No more than the range, in either answer. A range to the largest end
  // has a length beyond 64 bits: no limit then, rather than a wrapped one.
  if (asked_->last && *asked_->last - asked_->first < std::numeric_limits<int64_t>::max()) {
    keep_ = *asked_->last - asked_->first + 1;
  }
  return {};
}

std::span<const uint8_t> RangeWindow::Take(std::span<const uint8_t> data) {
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
  return data;
}

Error BufferSink::Append(std::span<const uint8_t> data) {
  data = window_.Take(data);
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
  if (body_bytes_ == 0 && !buffer_.empty()) return Result<int64_t>(0, ErrEOF());
  return copied_;
}

Error PartsSink::Append(std::span<const uint8_t> data) {
  data = window_.Take(data);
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

void PartsSink::Finish() {
  for (; next_ < parts_.size(); ++next_) {
    filled_(next_, static_cast<int64_t>(in_part_));
    in_part_ = 0;
  }
}

Error FileSink::Begin(const HttpResponse& head) {
  if (Error e = window_.Begin(head)) return e;
  Result<UniqueFd> f = OpenFile(path_, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (!f.ok()) return f.err;
  file_ = std::move(f.value);
  return {};
}

Error FileSink::Append(std::span<const uint8_t> data) {
  data = window_.Take(data);
  if (data.empty()) return {};
  if (Error e = PwriteFull(file_.get(), data.data(), data.size(), written_)) return e;
  written_ += static_cast<int64_t>(data.size());
  return {};
}

}  // namespace ruxo::cloudio
