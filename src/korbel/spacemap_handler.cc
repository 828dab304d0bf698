/*
 * Walks a metaslab dump twice through one descriptor. New first gathers the start of each
 * metaslab, rewinds, and makes the parser that GetNextMetaslab later advances. For each metaslab
 * PrepareBitmap fills a temporary bitmap through a memory map, limits the trim by the nearest
 * start above, and passes the file on by path. Both readings share one file position, so the first
 * must be over and rewound before the second parser is made.
 */
#include "korbel/spacemap_handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>

#include "common/memory_map.h"
#include "common/path.h"
#include "korbel/binary_spacemap_parser.h"
#include "korbel/dump_spool.h"
#include "korbel/text_spacemap_parser.h"

namespace ruxo::korbel {

namespace {

// An explicit directory wins, then a non-empty TMPDIR, then /tmp.
std::string TempDirectory(const std::string& tmpDir) {
  if (!tmpDir.empty()) return tmpDir;
  const char* env = std::getenv("TMPDIR");
  return env != nullptr && *env != '\0' ? env : "/tmp";
}

// A new bitmap file, removed when dropped unless kept.
class BitmapFile {
 public:
  static Result<BitmapFile> Create(const std::string& dir) {
    std::string path = PathJoin({dir, "spacemap_bitmap_XXXXXX"});
    int fd = ::mkstemp(path.data());
    if (fd < 0) return Error::FromErrno("open " + path, errno);
    BitmapFile f;
    f.fd_ = UniqueFd(fd);
    // Stored only now because mkstemp has just put the real name into path; from here on the
    // destructor removes the file.
    f.path_ = std::move(path);
    return f;
  }
  BitmapFile() = default;
  BitmapFile(BitmapFile&& o) noexcept
      : fd_(std::move(o.fd_)), path_(std::move(o.path_)), keep_(o.keep_) {
    // With its path cleared the source no longer unlinks the file, which now belongs to the new
    // object alone.
    o.path_.clear();
  }
  BitmapFile& operator=(BitmapFile&&) = delete;
  ~BitmapFile() {
    fd_.Reset();
    if (!keep_ && !path_.empty()) ::unlink(path_.c_str());
  }

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  // Closes the file and leaves it in place.
  std::string Keep() {
    fd_.Reset();
    keep_ = true;
    return path_;
  }

 private:
  UniqueFd fd_;
  std::string path_;
  bool keep_ = false;
};

// Gives both formats the same pointer type, so that callers need not know which parser they hold.
Result<std::unique_ptr<SpacemapParser>> NewParser(int fd, bool textFormat, uint64_t bsize) {
  if (textFormat) {
    auto parser = NewTextSpacemapParser(fd, bsize);
    if (!parser.ok()) return parser.err;
    return std::unique_ptr<SpacemapParser>(std::move(parser.value));
  }
  auto parser = NewBinarySpacemapParser(fd, bsize);
  if (!parser.ok()) return parser.err;
  return std::unique_ptr<SpacemapParser>(std::move(parser.value));
}

}  // namespace

std::string SpacemapStats::ToJson() const {
  // The values are all integers, so nothing needs JSON escaping.
  return StringPrintf("{\n  \"num_metaslabs\": %" PRId64 ",\n  \"num_freed_blocks\": %" PRIu64
                      ",\n  \"num_allocated_blocks\": %" PRIu64 "\n}",
                      num_metaslabs, num_freed_blocks, num_allocated_blocks);
}

std::string MetaslabInfo::String() const {
  return StringPrintf("Index: %" PRId64 ", startBlock: %" PRIu64 ", endBlock: %" PRIu64
                      ", bitmapFile: %s",
                      index, start_block, end_block, bitmap_file.c_str());
}

Result<std::unique_ptr<SpacemapHandler>> SpacemapHandler::New(
    const std::string& spacemapFile, bool textFormat, const std::string& tmpDir,
    const blockmap::TrimSettings& settings, LineLogger& logger) {
  auto bsize = settings.find(blockmap::kBlockSizeSetting);
  auto maxBlocks = settings.find(blockmap::kNumMaxMetaslabBlocksSetting);
  // The block size is a divisor in WindowOf and in the alignment test of GetNextMetaslab, so zero
  // must not get past this point.
  if (bsize == settings.end() || bsize->second <= 0 || maxBlocks == settings.end()) {
    return Error::New("ERR: NewSpacemapHandler: settings need a positive \"blockSize\" and "
                      "\"numMaxMetaslabBlocks\"");
  }
  // The constructor is private, which puts it out of reach of std::make_unique.
  std::unique_ptr<SpacemapHandler> h(new SpacemapHandler(spacemapFile, tmpDir, logger));
  h->bsize_ = static_cast<uint64_t>(bsize->second);
  h->num_max_metaslab_blocks_ = static_cast<uint64_t>(maxBlocks->second);
  // One bit for each block: 32768 blocks take 4096 bytes. Fewer than 8 blocks give 0, which
  // PrepareBitmap refuses.
  h->bitmap_file_size_ = maxBlocks->second / 8;

  auto file = OpenFile(spacemapFile, O_RDONLY);
  if (!file.ok()) {
    return Error::Format("ERR: NewSpacemapHandler: Open(%s) failed, reason: (%s) ",
                         spacemapFile.c_str(), file.err.c_str());
  }
  h->sm_file_handle_ = std::move(file.value);
  struct stat dump {};
  if (::fstat(h->sm_file_handle_.get(), &dump) != 0) {
    return Error::FromErrno("ERR: NewSpacemapHandler: stat " + spacemapFile, errno);
  }
  if (!S_ISREG(dump.st_mode)) {
    // Read once only: the first reading needs a copy to read again.
    auto spool = SpoolToTempFile(h->sm_file_handle_.get(), TempDirectory(tmpDir));
    if (!spool.ok()) return spool.err.Wrap("ERR: NewSpacemapHandler: ");
    // From here on the copy is the dump, already at its start, and both readings use it.
    h->sm_file_handle_ = std::move(spool.value);
  }
  // Has to run before parser_ is made, since it moves the file position that parser_ will read
  // from.
  if (Error err = h->FindMetaslabStarts(textFormat)) return err;
  auto parser = h->NewDumpParser(textFormat);
  if (!parser.ok()) return parser.err;
  h->parser_ = std::move(parser.value);
  h->stats_.num_metaslabs = h->parser_->NumMetaslabs();
  return h;
}

Result<std::unique_ptr<SpacemapParser>> SpacemapHandler::NewDumpParser(bool textFormat) const {
  auto parser = NewParser(sm_file_handle_.get(), textFormat, bsize_);
  if (!parser.ok()) {
    return Error::Format("ERR: New%sSpacemapParser failed, reason: (%s)",
                         textFormat ? "Text" : "Binary", parser.err.c_str());
  }
  return std::move(parser.value);
}

Error SpacemapHandler::FindMetaslabStarts(bool textFormat) {
  auto parser = NewDumpParser(textFormat);
  if (!parser.ok()) return parser.err;
  MetaslabStarts starts(bsize_, num_max_metaslab_blocks_);
  while (true) {
    auto m = parser.value->GetNextMetaslab();
    if (!m.ok()) break;  // the end of the dump, or what the walk will stop at
    if (Error err = starts.Add(m.value)) return err;
    if (parser.value->SkipMetaslab()) break;
  }
  parser.value->Close();
  // starts_ is set only after Finish has sorted the list and found no duplicates, which Contains
  // and NextAbove depend on.
  if (Error err = starts.Finish()) return err;
  starts_ = std::move(starts);
  // The next parser reads from the current position, so without this it would begin where the
  // first reading stopped.
  if (::lseek(sm_file_handle_.get(), 0, SEEK_SET) != 0) {
    return Error::FromErrno("ERR: NewSpacemapHandler: seek " + spacemap_file_, errno);
  }
  return {};
}

Result<MetaslabInfo> SpacemapHandler::GetNextMetaslab() {
  auto m = parser_->GetNextMetaslab();
  if (!m.ok()) return m.err;
  // The division in WindowOf would silently drop the remainder of an unaligned offset. With
  // 4096-byte blocks 8192 passes, while 9000 leaves 808 and is refused.
  if (m.value.offset % bsize_ != 0) {
    return Error::Format("ERR: Metaslab %" PRId64 " Offset (%" PRIu64
                         ") is not multiple of block size.\n",
                         m.value.index, m.value.offset);
  }
  // Bounds come from the first reading: a metaslab it did not see could
  // lose its blocks to another's trim.
  if (!starts_->Contains(m.value.offset)) {
    return Error::Format("ERR: Metaslab %" PRId64 " Offset (%" PRIu64
                         ") was not in the dump when it was first read: the dump changed.\n",
                         m.value.index, m.value.offset);
  }
  return PrepareBitmap(m.value);
}

// Expects parser_ to stand at m, as it does right after its GetNextMetaslab. Each early return
// drops the BitmapFile, whose destructor removes the file, and leaves the totals untouched.
Result<MetaslabInfo> SpacemapHandler::PrepareBitmap(const Metaslab& m) {
  auto file = BitmapFile::Create(TempDirectory(tmp_dir_));
  if (!file.ok()) {
    return Error::Format("ERR: getNextMetaslab: TempFile error (%s)", file.err.c_str());
  }
  BitmapFile& bitmapFile = file.value;
  // Sized by its last byte, so the file is sparse and reads as zeros.
  Error err;
  if (bitmap_file_size_ <= 0) {
    err = Error::New("writeat " + bitmapFile.path() + ": negative offset");
  } else {
    const uint8_t zero = 0;
    // The file needs its full length before it is mapped, because touching a mapped page beyond
    // the end of a file raises SIGBUS.
    err = PwriteFull(bitmapFile.fd(), &zero, 1, static_cast<off_t>(bitmap_file_size_ - 1));
  }
  if (err) return Error::Format("ERR: getNextMetaslab: WriteAt error (%s)", err.c_str());
  auto map = MemoryMap::Map(bitmapFile.fd(), static_cast<size_t>(bitmap_file_size_),
                            PROT_READ | PROT_WRITE);
  if (!map.ok()) return Error::Format("ERR: getNextMetaslab: Mmap error (%s)", map.err.c_str());

  // Uses the same sizes as the first reading, whose Add already refused wrapping windows, so start
  // and end agree with what was checked there.
  const std::optional<MetaslabWindow> window = WindowOf(m.offset, bsize_, num_max_metaslab_blocks_);
  if (!window) return WrappingMetaslab(m);
  MetaslabInfo info;
  info.index = m.index;
  info.start_block = window->start_block;
  info.end_block = window->end_block;
  auto marked = parser_->ProcessMetaslab(info.start_block, info.end_block, map.value.bytes());
  if (!marked.ok()) {
    return Error::Format("ERR: getNextMetaslab: ProcessMetaslab error (%s)", marked.err.c_str());
  }
  // end_block is exclusive, so a window of 11 to 19 ends its trim at block 18 when no other
  // metaslab begins inside it.
  info.last_trim_block = info.end_block - 1;
  if (std::optional<uint64_t> next = starts_->NextAbove(m.offset)) {
    // At least startBlock: the offsets above this aligned one start no lower.
    const uint64_t nextStart = DumpOffsetBlock(*next, bsize_);
    // In that window, a neighbour starting at block 15 lowers the limit to 14, and one starting at
    // 19 leaves it at 18. A neighbour at block 11 gives 10, below start_block, so nothing is left
    // to trim. The subtraction cannot wrap, since nextStart is at least start_block and that is at
    // least 1.
    if (nextStart <= info.last_trim_block) info.last_trim_block = nextStart - 1;
  }
  map.value.Unmap();
  // Kept only after the last step that can fail; from here on removing the file is up to the
  // caller.
  info.bitmap_file = bitmapFile.Keep();
  stats_.num_allocated_blocks += marked.value.allocated;
  stats_.num_freed_blocks += marked.value.freed;
  return info;
}

// Logs the totals so far, so they cover the whole dump only once the walk has reached its end.
Error SpacemapHandler::LogStats() {
  RUXO_LOGF(logger_, "INFO: Stats:\n%s\n", stats_.ToJson().c_str());
  return {};
}

void SpacemapHandler::Close() {
  // The parser reads through the descriptor, so it is closed first. It is null when New gave up
  // before making it, and the destructor still comes through here, also after an explicit Close.
  if (parser_) parser_->Close();
  sm_file_handle_.Reset();
}

}  // namespace ruxo::korbel
