// Access to stored objects. An ObjectIO is a handle on one object named by its
// address; an ObjectIOFactory makes handles for addresses of one store. The
// S3, Azure Blob and local-file back-ends implement the pair.
//
// Contract shared by all back-ends:
// - Offsets are byte positions from the object's start; in ReadPart and
//   FReadPart `end` is the last byte wanted, included.
// - The count of Read/ReadPart is the number of bytes placed at the front of
//   the buffer; bytes beyond it are left as they were.
// - A range that runs past the object's end gives the bytes up to the end
//   together with ErrEOF(); a range starting at or past the end gives 0 bytes
//   and ErrEOF().
// - Errors of the store or the file system come back unchanged; nothing is
//   logged.
// A factory is shared by many threads, each using its own handles; a handle
// is used by one thread at a time and keeps nothing open between operations.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "common/error.h"

namespace ruxo::objectio {

// Metadata of a stored object. A StatInfo returned with an error is empty.
class StatInfo {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  TimePoint LastModified() const { return last_modified_; }
  const std::string& ETag() const { return etag_; }
  int64_t Size() const { return size_; }
  const std::string& ContentType() const { return content_type_; }

  void SetLastModified(TimePoint t) { last_modified_ = t; }
  void SetETag(std::string etag) { etag_ = std::move(etag); }
  void SetSize(int64_t size) { size_ = size; }
  void SetContentType(std::string type) { content_type_ = std::move(type); }

 private:
  TimePoint last_modified_{};
  std::string etag_;
  int64_t size_ = 0;
  std::string content_type_;
};

class ObjectIO {
 public:
  virtual ~ObjectIO() = default;

  // The address given to the factory's New.
  virtual const std::string& Address() const = 0;
  // Removes the object.
  virtual Error Delete() = 0;
  // Copies the whole object into the local file `local_file`.
  virtual Error FRead(const std::string& local_file) = 0;
  // Copies the object's bytes start..end (end included) into `local_file`.
  virtual Error FReadPart(const std::string& local_file, int64_t start, int64_t end) = 0;
  // Stores the whole content of `local_file` as the object; the count is the
  // file's size.
  virtual Result<int64_t> FWrite(const std::string& local_file) = 0;
  // Reads from the object's first byte, at most buf.size() bytes.
  virtual Result<int64_t> Read(std::span<uint8_t> buf) = 0;
  // Reads the bytes start..end (end included) into the front of `buf`, at
  // most buf.size() bytes. The count may come together with ErrEOF().
  virtual Result<int64_t> ReadPart(std::span<uint8_t> buf, int64_t start, int64_t end) = 0;
  // Told that part `index` of a ReadParts holds its bytes: `count` of them,
  // fewer than the part's size when the object ends inside it (0 past it).
  using PartFilled = std::function<void(size_t index, int64_t count)>;
  // Reads the object's bytes from `start` on into `parts`, one part after
  // the other, calling `filled` for each part in order as soon as it is
  // complete. A back-end whose factory combines reads (CombinedReadBytes)
  // asks for all of them in one ranged read; the default reads each part
  // with ReadPart. On an error the parts already reported keep their bytes
  // and the others are not reported; the end of the object is no error.
  virtual Error ReadParts(std::span<const std::span<uint8_t>> parts, int64_t start,
                          const PartFilled& filled);
  // Asks the store to have the bytes start..end (end included) ready for a
  // read that follows soon. Only a hint: nothing is returned, nothing is
  // counted, and back-ends without such a hint do nothing.
  virtual void Prefetch(int64_t /*start*/, int64_t /*end*/) {}
  // The object's metadata.
  virtual Result<StatInfo> Stat() = 0;
  // Stores `buf` as the whole object; the count is buf.size().
  virtual Result<int64_t> Write(std::span<const uint8_t> buf) = 0;
};

class ObjectIOFactory {
 public:
  virtual ~ObjectIOFactory() = default;
  // A fresh handle for `address`. Performs no I/O and cannot fail; an
  // unusable address fails at the handle's first operation. Safe to call
  // from many threads at once.
  virtual std::unique_ptr<ObjectIO> New(const std::string& address) const = 0;
  // The most bytes worth asking for in one ReadParts of its handles, where
  // one request for several runs of an object costs less than one request
  // for each; 0 when it saves nothing (each part is read on its own).
  virtual int64_t CombinedReadBytes() const { return 0; }
};

}  // namespace ruxo::objectio
