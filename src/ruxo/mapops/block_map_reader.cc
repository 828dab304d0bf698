#include "ruxo/mapops/block_map_reader.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "ruxo/blockmap/object_record_codec.h"

namespace ruxo::blockmap {

namespace {

Error NoFile() { return Error::New("blockmap: reader has no file"); }

}  // namespace

Result<BlockMapReader> BlockMapReader::Open(objectio::ObjectIO& file, uint64_t cacheSize) {
  BlockMapReader r(file);
  // Without a size the reads below still work, only unbounded; a store that
  // cannot stat the file tells its failure at the first fetch.
  Result<objectio::StatInfo> stat = file.Stat();
  if (stat.ok() && stat.value.Size() >= 0) r.file_size_ = static_cast<uint64_t>(stat.value.Size());
  // The first fetch must hold the header; later ones a whole record.
  const uint64_t firstFetch = std::max<uint64_t>(r.FetchLength(0, cacheSize), kBlockMapHeaderSize);
  if (Error err = r.Reserve(firstFetch)) return err;
  Result<uint64_t> got = r.Fetch(0, firstFetch);
  if (!got.ok() && !got.err.Is(ErrEOF())) return got.err;
  r.end_ = got.value;
  r.eof_ = !got.ok();
  if (r.file_size_ && !r.eof_ && got.value > *r.file_size_) r.file_size_.reset();

  // Also refuses fewer than 543 bytes, with the count read.
  Result<BlockMap> header = BlockMap::Decode(std::span(r.buf_.data(), r.end_));
  if (!header.ok()) return header.err;
  r.block_map_ = header.value;
  r.pos_ = kBlockMapHeaderSize;
  r.offset_ = kBlockMapHeaderSize;
  r.object_dir_ = r.block_map_.GetObjectDir();
  if (r.object_dir_.size() == kNameFieldSize) {
    return Error::New("Invalid block map header: object directory has no NUL byte");
  }

  // Decode keeps the blocks per object below 2^32, so none of this wraps.
  const uint8_t version = r.block_map_.Version();
  const uint64_t blocksPerObject =
      CeilQuotient(r.block_map_.max_object_size, r.block_map_.block_size);
  r.range_bytes_ = version == 1 ? 0 : countBytes(blocksPerObject);
  r.max_object_info_size_ = ObjectFixedPartSize(version) + (blocksPerObject + 7) / 8 +
                         blocksPerObject * (uint64_t{r.block_map_.index_bytes} + r.range_bytes_);
  r.cache_size_ = std::max(cacheSize, r.max_object_info_size_);
  return r;
}

uint64_t BlockMapReader::FetchLength(int64_t start, uint64_t wanted) const {
  if (!file_size_) return wanted;
  const auto from = static_cast<uint64_t>(start);
  const uint64_t left = *file_size_ > from ? *file_size_ - from : 0;
  return std::min(wanted, left + 1);
}

Error BlockMapReader::Reserve(uint64_t bytes) {
  const uint64_t unread = Unread();
  if (buf_.size() - end_ >= bytes) return {};
  if (buf_.size() - unread >= bytes) {
    if (unread > 0) std::memmove(buf_.data(), buf_.data() + pos_, unread);
  } else {
    // Room for one fetch on top of the longest tail a read leaves unread,
    // so that later fetches only move that tail. A fetch cut short by the
    // file's end is the last one: it needs no room for a further tail.
    const uint64_t keep = std::max(unread, std::min(max_object_info_size_, bytes));
    if (bytes > UINT64_MAX - keep) {
      return Error::Format("blockmap: read cache of %" PRIu64 " bytes is too large", bytes);
    }
    MallocBuffer grown = MallocBuffer::Uninitialized(keep + bytes);
    if (!grown.valid()) {
      return Error::Format("blockmap: cannot allocate a read cache of %" PRIu64 " bytes",
                           keep + bytes);
    }
    if (unread > 0) std::memcpy(grown.data(), buf_.data() + pos_, unread);
    buf_ = std::move(grown);
  }
  pos_ = 0;
  end_ = unread;
  return {};
}

Result<uint64_t> BlockMapReader::Fetch(int64_t start, uint64_t len) {
  const auto last = static_cast<int64_t>(static_cast<uint64_t>(start) + len - 1);
  Result<int64_t> got = reader_->ReadPart(std::span(buf_.data() + end_, len), start, last);
  if (!got.ok() && !got.err.Is(ErrEOF())) return got.err;
  // A count outside the buffer would make the cache claim bytes it lacks.
  if (got.value < 0 || static_cast<uint64_t>(got.value) > len) {
    return Error::Format("blockmap: read of %" PRIu64 " bytes at %" PRId64 " returned %" PRId64,
                         len, start, got.value);
  }
  return Result<uint64_t>(static_cast<uint64_t>(got.value), got.err);
}

Error BlockMapReader::RefreshCache() {
  if (reader_ == nullptr) return NoFile();
  const int64_t start = offset_ + static_cast<int64_t>(Unread());
  const uint64_t len = FetchLength(start, cache_size_);
  if (Error err = Reserve(len)) return err;
  Result<uint64_t> got = Fetch(start, len);
  if (got.err.Is(ErrEOF())) {
    eof_ = true;
    end_ += got.value;
    return got.err;
  }
  if (!got.ok()) return got.err;
  if (got.value < len) {
    return Error::Format("Tried to read %" PRIu64 " bytes, got %" PRIu64 " bytes", len,
                         got.value);
  }
  end_ += got.value;
  // The file grew past its stat: read on unbounded.
  if (file_size_ && static_cast<uint64_t>(start) + got.value > *file_size_) file_size_.reset();
  return {};
}

Result<ObjectInfo> BlockMapReader::NextRecord(std::span<const uint8_t>& blockField) {
  if (reader_ == nullptr) return NoFile();
  // A refresh that does not meet the end leaves at least the largest
  // allowed record unread; one that does leaves the rest of the file.
  // (A fetch bounded by a stat the file has outgrown leaves less: another
  // fetch, unbounded, follows.)
  while (!eof_ && Unread() < max_object_info_size_) {
    Error err = RefreshCache();
    if (err && !err.Is(ErrEOF())) return err;
  }
  const uint64_t unread = Unread();
  if (unread == 0) return ErrEOF();
  const uint8_t version = block_map_.Version();
  const uint64_t fixed = ObjectFixedPartSize(version);
  if (unread < fixed) return PARTIAL_OBJECT_ERR;

  const std::span<const uint8_t> data(buf_.data() + pos_, unread);
  Result<ObjectInfo> object = DecodeObjectFixedPart(data, version);
  if (!object.ok()) return object.err;
  if (object.value.object_dir.size() == kNameFieldSize) {
    return Error::Format("Invalid object record at offset %" PRId64
                         ": object directory has no NUL byte",
                         offset_);
  }
  // 64-bit sizes: corrupt counts must not wrap into a short record.
  const uint64_t bitmapBytes = BitmapBytes(object.value.total_num_blocks);
  const uint64_t fieldBytes =
      BlockFieldBytes(object.value, block_map_.index_bytes, range_bytes_, version);
  const uint64_t size = fixed + bitmapBytes + fieldBytes;
  // Short of the end of the file the cache holds at least the largest
  // allowed record, so a record reaching past it is too long, not partial.
  const bool cutOff = size > unread;
  if (size > max_object_info_size_ && !(cutOff && eof_)) {
    return Error::Format("Object of size %" PRIu64 " is greater than the max object size of %" PRIu64,
                         size, max_object_info_size_);
  }
  if (cutOff) return PARTIAL_OBJECT_ERR;

  object.value.bitmap = DecodeBitmap(data.subspan(fixed, bitmapBytes));
  blockField = data.subspan(fixed + bitmapBytes, fieldBytes);
  pos_ += size;
  offset_ += static_cast<int64_t>(size);
  return object;
}

Result<RawObjectRecord> BlockMapReader::ReadObjectNoBlocks() {
  std::span<const uint8_t> field;
  Result<ObjectInfo> object = NextRecord(field);
  if (!object.ok()) return object.err;
  return RawObjectRecord{std::move(object.value),
                         std::vector<uint8_t>(field.begin(), field.end())};
}

Result<ObjectInfo> BlockMapReader::ReadObject() {
  std::span<const uint8_t> field;
  Result<ObjectInfo> object = NextRecord(field);
  if (!object.ok()) return object;
  // Parsed straight from the cache: the raw field is not needed afterwards.
  if (Error err = object.value.ParseData(field, block_map_.index_bytes, range_bytes_,
                                         block_map_.Version())) {
    return err;
  }
  if (object.value.used_blocks.size() != object.value.used_num_blocks) {
    return Error::New("blockmap: Specified number of blocks not present");
  }
  return object;
}

}  // namespace ruxo::blockmap
