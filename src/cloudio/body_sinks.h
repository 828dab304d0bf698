// Where the body of a get goes: a caller's buffer or a local file. Both
// back-ends use them.
//
// A ranged get may be answered with 200 and the whole object by a store that
// ignores Range; the sinks then skip to the range and keep only its bytes,
// so the object's first bytes are never taken for the range. A 206 answer
// whose Content-Range starts elsewhere is refused, and one that runs on past
// the range is cut at its end. A body that ends before the bytes its
// Content-Length or Content-Range announced is an error, not a short object.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "cloudio/http_client.h"
#include "common/fileio.h"
#include "objectio/object_io.h"

namespace ruxo::cloudio {

// Bytes first..last of an object, last included; no last means to the end.
struct ByteRange {
  int64_t first = 0;
  std::optional<int64_t> last;

  // "bytes=first-last" or "bytes=first-".
  std::string HeaderValue() const;
};

// The part of an answer's body that belongs to the range asked for.
class RangeWindow {
 public:
  explicit RangeWindow(std::optional<ByteRange> asked) : asked_(asked) {}
  Error Begin(const HttpResponse& head);
  // The part of the next body bytes that lies in the window.
  std::span<const uint8_t> Take(std::span<const uint8_t> data);
  // Once the body is in: an error when it ended before the window's bytes
  // that the answer's headers announced.
  Error Complete() const;

 private:
  std::optional<ByteRange> asked_;
  int64_t skip_ = 0;
  std::optional<int64_t> keep_;  // bytes still wanted; none: all
  std::optional<int64_t> announced_;  // bytes of the window the headers promise
  int64_t taken_ = 0;
};

// copyToBuffer: the body's first bytes (in the window) go to the front of the
// buffer; bytes past the buffer are dropped; buffer bytes past the count are
// never touched.
class BufferSink : public BodySink {
 public:
  BufferSink(std::span<uint8_t> buffer, std::optional<ByteRange> range) : buffer_(buffer), window_(range) {}
  Error Begin(const HttpResponse& head) override { return window_.Begin(head); }
  Error Append(std::span<const uint8_t> data) override;

  // The count and error of copyToBuffer: an empty body gives 0 and the
  // end-of-file indication when the buffer has room, else 0 and no error;
  // a body cut short of what its headers announced is an error.
  Result<int64_t> Finish() const;

 private:
  std::span<uint8_t> buffer_;
  RangeWindow window_;
  int64_t body_bytes_ = 0;
  int64_t copied_ = 0;
};

// A ranged get into consecutive buffers: each is filled before the next, and
// `filled` is told as soon as one is complete, while the body still streams.
class PartsSink : public BodySink {
 public:
  PartsSink(std::span<const std::span<uint8_t>> parts, ByteRange range,
            const objectio::ObjectIO::PartFilled& filled)
      : parts_(parts), window_(range), filled_(filled) {}
  Error Begin(const HttpResponse& head) override { return window_.Begin(head); }
  Error Append(std::span<const uint8_t> data) override;
  // Once the whole answer is in: reports the part the body ended in, with
  // the bytes it got, and every later part as holding nothing. A body cut
  // short of what its headers announced reports nothing more and is an
  // error.
  Error Finish();

 private:
  std::span<const std::span<uint8_t>> parts_;
  RangeWindow window_;
  const objectio::ObjectIO::PartFilled& filled_;
  size_t next_ = 0;    // the part being filled
  size_t in_part_ = 0;  // its bytes so far
};

// copyToFile: the body is written from the start of the local file, which is
// opened (created 0600, never truncated) only once a successful answer has
// begun; bytes the file held beyond the body stay.
class FileSink : public BodySink {
 public:
  FileSink(std::string path, std::optional<ByteRange> range) : path_(std::move(path)), window_(range) {}
  Error Begin(const HttpResponse& head) override;
  Error Append(std::span<const uint8_t> data) override;
  // Closes the file; an error of the close is dropped, as the body is
  // written already. A body cut short of what its headers announced is an
  // error (the bytes that came stay written).
  Error Finish() {
    file_.Reset();
    return window_.Complete();
  }

 private:
  std::string path_;
  RangeWindow window_;
  UniqueFd file_;
  int64_t written_ = 0;
};

}  // namespace ruxo::cloudio
