#include "objectio/file_io.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "common/fileio.h"

namespace ruxo::objectio {

namespace {

constexpr mode_t kCreateMode = 0666;

// Opens without waiting: opening a FIFO for reading would wait for a writer,
// for ever when none comes. A FIFO is refused; for every other kind of file
// the descriptor reads as a plain one.
Result<UniqueFd> OpenForReading(const std::string& path) {
  Result<UniqueFd> fd = OpenFile(path, O_RDONLY | O_NONBLOCK);
  if (!fd.ok()) return fd;
  struct stat st {};
  if (::fstat(fd.value.get(), &st) != 0) return Error::FromErrno("stat " + path, errno);
  if (S_ISFIFO(st.st_mode)) return Error::New("open " + path + ": a FIFO, not a regular file");
  if (!S_ISREG(st.st_mode) && ::fcntl(fd.value.get(), F_SETFL, 0) != 0) {
    return Error::FromErrno("fcntl " + path, errno);
  }
  return fd;
}

// An existing file is emptied at open, so its old content is gone even when the copy or write that
// follows fails.
Result<UniqueFd> CreateTruncated(const std::string& path) {
  return OpenFile(path, O_RDWR | O_CREAT | O_TRUNC, kCreateMode);
}

// Copies `len` bytes of `in` from offset `off` (all of it to its end when
// len is negative) to the current position of `out`, in the kernel where it
// can. Returns the bytes copied, fewer than len when `in` ends first.
Result<int64_t> CopyRange(int in, int out, off_t off, int64_t len) {
  constexpr int64_t kMaxChunk = 1 << 30;
  int64_t copied = 0;
  // The size of the next request: a len of 2500000000 is asked for as 1073741824, 1073741824 and
  // 352516352 bytes when each request is met in full. A negative len always asks for a full chunk
  // and stops at the end of the input.
  auto want = [&] { return len < 0 ? kMaxChunk : std::min(kMaxChunk, len - copied); };
  for (;;) {
    if (want() == 0) return copied;
    // sendfile advances off by the bytes it moved and may move fewer than asked, so the loop
    // simply requests the rest from the new offset.
    ssize_t n = ::sendfile(out, in, &off, static_cast<size_t>(want()));
    if (n > 0) {
      copied += n;
      continue;
    }
    if (n == 0) return copied;
    if (errno == EINTR) continue;
    // off and copied already include what the kernel moved, so the buffered loop below continues
    // from the same place.
    if (errno == EINVAL || errno == ENOSYS) break;  // not supported here: copy by hand
    return Result<int64_t>(copied, Error::FromErrno("sendfile", errno));
  }
  std::vector<uint8_t> buf(1 << 20);
  for (;;) {
    size_t chunk = static_cast<size_t>(std::min<int64_t>(want(), static_cast<int64_t>(buf.size())));
    if (chunk == 0) return copied;
    Result<size_t> r = PreadFull(in, buf.data(), chunk, off);
    if (!r.ok()) return Result<int64_t>(copied, r.err);
    if (r.value == 0) return copied;
    // The chunk is counted only after it is written in full; a failure here reports the bytes of
    // the earlier chunks.
    if (Error err = WriteFull(out, buf.data(), r.value)) return Result<int64_t>(copied, err);
    off += static_cast<off_t>(r.value);
    copied += static_cast<int64_t>(r.value);
  }
}

Result<int64_t> CopyAll(int in, int out) { return CopyRange(in, out, 0, -1); }

Error NegativeOffset(int64_t start) {
  return Error::Format("read at negative offset %lld", static_cast<long long>(start));
}

}  // namespace

Error FileIO::Delete() {
  if (::unlink(address_.c_str()) != 0) return Error::FromErrno("remove " + address_, errno);
  return {};
}

Error FileIO::FRead(const std::string& local_file) {
  Result<UniqueFd> in = OpenForReading(address_);
  if (!in.ok()) return in.err;
  // The source is opened first, so a missing one leaves an existing local file untouched.
  Result<UniqueFd> out = CreateTruncated(local_file);
  if (!out.ok()) return out.err;
  if (Error err = CopyAll(in.value.get(), out.value.get()).err) return err;
  return out.value.Close();
}

Error FileIO::FReadPart(const std::string& local_file, int64_t start, int64_t end) {
  Result<UniqueFd> in = OpenForReading(address_);
  if (!in.ok()) return in.err;
  Result<UniqueFd> out = CreateTruncated(local_file);
  if (!out.ok()) return out.err;
  if (start < 0) return NegativeOffset(start);
  // An end of start - 1 is accepted as an empty range: start 5 and end 4 give a len of 0, which
  // succeeds if the file has at least 5 bytes.
  if (end < start - 1) {
    return Error::Format("invalid range %lld-%lld", static_cast<long long>(start),
                         static_cast<long long>(end));
  }
  // A range past the end leaves the local file empty, so look before copying
  // (which also spares a buffer of the range's size).
  struct stat st {};
  if (::fstat(in.value.get(), &st) != 0) return Error::FromErrno("stat " + address_, errno);
  // Compared as end - start, since end - start + 1 overflows for the
  // largest end.
  if (st.st_size < start || end - start >= st.st_size - start) return ErrEOF();
  const int64_t len = end - start + 1;
  Result<int64_t> copied = CopyRange(in.value.get(), out.value.get(), start, len);
  if (!copied.ok()) return copied.err;
  if (copied.value < len) return ErrEOF();  // the file shrank meanwhile
  return out.value.Close();
}

Result<int64_t> FileIO::FWrite(const std::string& local_file) {
  Result<UniqueFd> in = OpenForReading(local_file);
  if (!in.ok()) return Result<int64_t>(0, in.err);
  Result<UniqueFd> out = CreateTruncated(address_);
  if (!out.ok()) return Result<int64_t>(0, out.err);
  Result<int64_t> copied = CopyAll(in.value.get(), out.value.get());
  if (!copied.ok()) return copied;
  return Result<int64_t>(copied.value, out.value.Close());
}

Result<int64_t> FileIO::Read(std::span<uint8_t> buf) {
  Result<UniqueFd> in = OpenForReading(address_);
  if (!in.ok()) return Result<int64_t>(0, in.err);
  Result<size_t> r = PreadFull(in.value.get(), buf.data(), buf.size(), 0);
  auto n = static_cast<int64_t>(r.value);
  if (!r.ok()) return Result<int64_t>(n, r.err);
  // An empty file is reported as ErrEOF, but an empty buffer gets 0 bytes without an error, as
  // nothing was asked for.
  if (n == 0 && !buf.empty()) return Result<int64_t>(0, ErrEOF());
  return n;
}

Result<int64_t> FileIO::ReadPart(std::span<uint8_t> buf, int64_t start, int64_t /*end*/) {
  Result<UniqueFd> in = OpenForReading(address_);
  if (!in.ok()) return Result<int64_t>(0, in.err);
  if (start < 0) return Result<int64_t>(0, NegativeOffset(start));
  Result<size_t> r = PreadFull(in.value.get(), buf.data(), buf.size(), start);
  auto n = static_cast<int64_t>(r.value);
  if (!r.ok()) {
    return Result<int64_t>(n, Error::Format("Buffer has size %zu, read %lld bytes\n", buf.size(),
                                            static_cast<long long>(n)));
  }
  // Reading 8 bytes at offset 6 of a 10-byte file returns the count 4 together with ErrEOF.
  if (r.value < buf.size()) return Result<int64_t>(n, ErrEOF());
  return n;
}

void FileIO::Prefetch(int64_t start, int64_t end) {
  // Unusable ranges are dropped silently, since a hint has no way to report them. An empty range
  // must not go on: posix_fadvise takes a length of 0 as everything up to the end of the file.
  if (start < 0 || end < start) return;
  Result<UniqueFd> in = OpenForReading(address_);
  if (!in.ok()) return;
  (void)::posix_fadvise(in.value.get(), start, end - start + 1, POSIX_FADV_WILLNEED);
}

Result<StatInfo> FileIO::Stat() {
  Result<UniqueFd> in = OpenForReading(address_);
  if (!in.ok()) return in.err;
  struct stat st {};
  if (::fstat(in.value.get(), &st) != 0) return Error::FromErrno("stat " + address_, errno);
  StatInfo info;
  info.SetSize(st.st_size);
  // Whole seconds and nanoseconds are added first and then cut to the resolution of the system
  // clock's time points.
  info.SetLastModified(StatInfo::TimePoint(std::chrono::duration_cast<StatInfo::TimePoint::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))));
  return info;
}

Result<int64_t> FileIO::Write(std::span<const uint8_t> buf) {
  Result<UniqueFd> out = CreateTruncated(address_);
  if (!out.ok()) return Result<int64_t>(0, out.err);
  // The count is 0 on a failed write, although part of buf may already be in the file.
  if (Error err = WriteFull(out.value.get(), buf.data(), buf.size())) return Result<int64_t>(0, err);
  return Result<int64_t>(static_cast<int64_t>(buf.size()), out.value.Close());
}

}  // namespace ruxo::objectio
