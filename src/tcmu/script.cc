/*
 * Reads text commands line by line and turns each into calls on a named device, answering with one
 * line of output. Run feeds lines to Execute, which handles the short commands directly and sends
 * write, read and verify through one shared loop that moves a window of data at a time between a
 * file and the device. Open devices live in a map between commands, so a name must be opened
 * before other commands can use it. A failed command is reported and the session goes on.
 */
#include "tcmu/script.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <vector>

#include "common/fileio.h"

namespace ruxo::tcmu {

namespace {

// Splits on white space with no quoting, so a path or configuration string can't contain a space.
std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// strtoull would accept a minus sign and wrap the value, so it is refused first. Base 0 also takes
// hexadecimal and octal: 0x10 is 16 and 010 is 8.
bool ParseU64(const std::string& s, uint64_t* v) {
  if (s.empty() || s[0] == '-') return false;
  char* end = nullptr;
  // strtoull sets errno only on failure, so an old value must be cleared for the overflow check
  // below.
  errno = 0;
  *v = std::strtoull(s.c_str(), &end, 0);
  return errno == 0 && *end == '\0';
}

// The optional CMD_KIB, QD and IOV_KIB words from position `first` on.
Error ParseTransferOptions(const std::vector<std::string>& w, size_t first, TransferOptions* o) {
  // Starts from the defaults in KiB, so words left out keep them: 1 << 20 bytes becomes 1024 here
  // and is shifted back below.
  uint64_t values[3] = {o->command_bytes >> 10, o->queue_depth, o->iov_entry_bytes >> 10};
  for (size_t i = 0; i < 3 && first + i < w.size(); ++i) {
    if (!ParseU64(w[first + i], &values[i])) return Error::New("bad number " + w[first + i]);
  }
  o->command_bytes = values[0] << 10;
  o->queue_depth = static_cast<unsigned>(values[1]);
  o->iov_entry_bytes = values[2] << 10;
  return Error();
}

enum class Mode { kWrite, kRead, kVerify };

}  // namespace

bool ScriptSession::Run(std::istream& in) {
  bool all_ok = true;
  bool quit = false;
  for (std::string line; !quit && std::getline(in, line);) {
    // Execute stands first so that an earlier failure doesn't short-circuit it and skip the
    // remaining commands.
    all_ok = Execute(line, &quit) && all_ok;
  }
  return all_ok;
}

bool ScriptSession::Execute(const std::string& line, bool* quit) {
  std::vector<std::string> w = Words(line);
  if (w.empty() || w[0][0] == '#') return true;
  auto answer = [&](Error err, const std::string& detail) {
    if (err) {
      std::fprintf(out_, "error %s: %s\n", w[0].c_str(), err.c_str());
    } else {
      std::fprintf(out_, "ok %s%s\n", w[0].c_str(), detail.c_str());
    }
    // A program waiting on a pipe needs the answer before it sends the next command, so it can't
    // stay in the buffer.
    std::fflush(out_);
    return err.ok();
  };
  const std::string& cmd = w[0];
  if (cmd == "quit") {
    *quit = true;
    return answer(Error(), "");
  }
  if (w.size() < 2) return answer(Error::New("missing device name"), "");
  const std::string& name = w[1];

  if (cmd == "open") {
    uint64_t size = 0, block_size = 0;
    // The block size is a divisor in the transfer code and is narrowed to 32 bits below, hence
    // both limits.
    if (w.size() != 5 || !ParseU64(w[2], &size) || !ParseU64(w[3], &block_size) ||
        block_size == 0 || block_size > UINT32_MAX) {
      return answer(Error::New("usage: open NAME SIZE BLOCK_SIZE CFGSTRING"), "");
    }
    // Checked before the device is created, so the handler never sees a second open under a name
    // in use.
    if (devices_.count(name) != 0) return answer(Error::New(name + " is already open"), "");
    auto dev = host_.CreateDevice(
        {.name = name, .cfgstring = w[4], .size = size, .block_size = static_cast<uint32_t>(block_size)});
    if (!dev->is_open()) {
      return answer(Error::Format("open of %s returned %d", name.c_str(), dev->open_result()), "");
    }
    devices_[name] = std::move(dev);
    return answer(Error(), " " + name);
  }

  auto found = devices_.find(name);
  if (found == devices_.end()) return answer(Error::New("no open device " + name), "");
  Device& dev = *found->second;
  const uint64_t bs = dev.config().block_size;

  if (cmd == "close") {
    // The map owns the device; erasing the entry destroys it, and its destructor closes it with
    // the handler.
    devices_.erase(found);
    return answer(Error(), " " + name);
  }
  if (cmd == "flush") return answer(dev.Flush(), " " + name);
  if (cmd == "unmap") {
    uint64_t lba = 0, blocks = 0;
    if (w.size() != 4 || !ParseU64(w[2], &lba) || !ParseU64(w[3], &blocks)) {
      return answer(Error::New("usage: unmap NAME LBA BLOCKS"), "");
    }
    return answer(dev.Unmap(lba, blocks), " " + name);
  }

  Mode mode;
  // Index of the first optional word; it is 5 for read, which has a byte count before the file
  // name.
  size_t options_at;
  if (cmd == "write" && w.size() >= 4) {
    mode = Mode::kWrite, options_at = 4;
  } else if (cmd == "read" && w.size() >= 5) {
    mode = Mode::kRead, options_at = 5;
  } else if (cmd == "verify" && w.size() >= 4) {
    mode = Mode::kVerify, options_at = 4;
  } else {
    return answer(Error::New("unknown command or missing arguments"), "");
  }
  uint64_t lba = 0;
  if (!ParseU64(w[2], &lba)) return answer(Error::New("bad LBA " + w[2]), "");
  TransferOptions options;
  if (Error err = ParseTransferOptions(w, options_at, &options)) return answer(err, "");
  const std::string& path = mode == Mode::kRead ? w[4] : w[3];

  int flags = mode == Mode::kRead ? O_WRONLY | O_CREAT | O_TRUNC : O_RDONLY;
  auto file = OpenFile(path, flags | O_CLOEXEC, 0644);
  if (!file.ok()) return answer(file.err, "");
  uint64_t total = 0;
  if (mode == Mode::kRead) {
    if (!ParseU64(w[3], &total)) return answer(Error::New("bad byte count " + w[3]), "");
  } else {
    struct stat st;
    if (fstat(file.value.get(), &st) != 0) return answer(Error::FromErrno(path, errno), "");
    total = static_cast<uint64_t>(st.st_size);
  }

  // A window of queue_depth commands at a time between the file and the device.
  const size_t window = options.command_bytes * std::max(1u, options.queue_depth);
  // With a window of whole blocks, every window starts on a block boundary and at / bs below is
  // exact.
  if (window == 0 || window % bs != 0) return answer(Error::New("CMD_KIB must be whole blocks"), "");
  std::vector<uint8_t> buf(window), expect(mode == Mode::kVerify ? window : 0);
  auto start = std::chrono::steady_clock::now();
  Error err;
  for (uint64_t at = 0; at < total && !err; at += window) {
    size_t bytes = static_cast<size_t>(std::min<uint64_t>(window, total - at));
    // Rounds up to whole blocks, as the device moves nothing smaller: 5000 bytes with 4096-byte
    // blocks become 8192.
    size_t padded = (bytes + bs - 1) / bs * bs;
    std::span<uint8_t> chunk(buf.data(), padded);
    uint64_t chunk_lba = lba + at / bs;
    if (mode == Mode::kWrite) {
      // The buffer still holds the previous window, so it is cleared to make the padding after the
      // file's end zero.
      std::memset(buf.data(), 0, padded);
      auto got = PreadFull(file.value.get(), buf.data(), bytes, static_cast<off_t>(at));
      err = got.ok() ? dev.WriteBuffer(chunk_lba, chunk, options) : got.err;
    } else if (!(err = dev.ReadBuffer(chunk_lba, chunk, options))) {
      if (mode == Mode::kRead) {
        err = PwriteFull(file.value.get(), buf.data(), bytes, static_cast<off_t>(at));
      } else {
        // Only the file's own bytes are compared, so what follows them in the last block doesn't
        // matter.
        auto got = PreadFull(file.value.get(), expect.data(), bytes, static_cast<off_t>(at));
        if (!got.ok()) {
          err = got.err;
        } else if (std::memcmp(buf.data(), expect.data(), bytes) != 0) {
          // Needs no bound, because memcmp has already found a difference within these bytes.
          size_t i = 0;
          while (buf[i] == expect[i]) ++i;
          err = Error::Format("device differs from %s at byte %llu", path.c_str(),
                              static_cast<unsigned long long>(at + i));
        }
      }
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  char detail[160];
  std::snprintf(detail, sizeof detail, " %s bytes=%llu seconds=%.3f mib_per_s=%.1f", name.c_str(),
                static_cast<unsigned long long>(total), seconds,
                seconds > 0 ? static_cast<double>(total) / (1 << 20) / seconds : 0.0);
  // On failure the answer carries the error alone and the figures are dropped.
  return answer(err, detail);
}

}  // namespace ruxo::tcmu
