// A SCSI device of the host: its ring and the dispatch of its commands.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/bigendian.h"
#include "common/logger.h"
#include "tcmu/host_internal.h"

namespace ruxo::tcmu {

namespace {

// An UNMAP parameter list: an 8-byte header, then one 16-byte descriptor
// (LBA, block count, reserved) per range.
constexpr size_t kUnmapHeaderBytes = 8;
constexpr size_t kUnmapDescriptorBytes = 16;

// Cuts the buffer into consecutive entries, the last one shorter when needed: 10240 bytes in
// entries of 4096 give 4096, 4096 and 2048. An entry size of 0 gives one entry for the whole
// buffer, and an empty buffer still gets one zero-length entry.
std::vector<iovec> SplitIntoEntries(uint8_t* base, size_t bytes, size_t entry_bytes) {
  std::vector<iovec> iov;
  if (entry_bytes == 0) entry_bytes = bytes;
  for (size_t at = 0; at < bytes || iov.empty(); at += entry_bytes) {
    iov.push_back({base + at, std::min(entry_bytes, bytes - at)});
    if (bytes == 0) break;
  }
  return iov;
}

}  // namespace

void CommandDone(struct tcmu_device*, struct tcmur_cmd* cmd, int status) {
  HostCommand* owner = reinterpret_cast<CommandRecord*>(cmd)->owner;
  // The first failure sticks: calls with 0, 5 and 4 leave 5. An UNMAP with several descriptors
  // completes once per descriptor, so a later success must not hide it.
  if (owner->status == 0) owner->status = status;
  ++owner->done_calls;
}

// The record points back at this object, so the object must keep its address while the handler
// holds the record. The device starts unopened, and Queue refuses commands until open_result_
// becomes 0.
Device::Device(const tcmur_handler* handler, DeviceConfig config)
    : handler_(handler), config_(std::move(config)), record_(new tcmu_device{this}),
      recording_(config_.record_messages) {}

Device::~Device() {
  // A device whose open failed is not passed to close. The members still exist here, so the
  // handler can log and read its private pointer while closing.
  if (is_open() && handler_->close != nullptr) handler_->close(record());
}

Device* Device::From(struct tcmu_device* dev) { return dev->owner; }

void Device::AddLog(LogLevel level, const char* func, const char* fmt, va_list ap) {
  bool print = level <= PrintLevel();
  if (!print && !recording_) return;
  // Formatted once for both uses, since a va_list cannot be walked twice without a copy.
  std::string text = StringVPrintf(fmt, ap);
  if (print) {
    // Indexed by LogLevel, so the order must follow the enum's values.
    static const char* const kNames[] = {"ERROR", "INFO", "DEBUG"};
    ProcessLog().Printf(nullptr, 0, "%s %s: %s: %s", kNames[static_cast<int>(level)],
                        config_.name.c_str(), func, text.c_str());
  }
  // Moves the text away, so it has to come after the printing.
  if (recording_) log_.push_back({level, func, std::move(text)});
}

Result<uint64_t> Device::Queue(std::span<const uint8_t> cdb, std::vector<iovec> iov) {
  if (!is_open()) return Error::New("device " + config_.name + " is not open");
  if (cdb.empty() || cdb.size() > kMaxCdbBytes) return Error::New("bad descriptor block size");
  auto cmd = std::make_unique<HostCommand>();
  cmd->ticket = next_ticket_++;
  // A shorter block leaves zeros behind it, as HostCommand clears its cdb; PeekCopy relies on all
  // 16 bytes being readable.
  std::memcpy(cmd->cdb, cdb.data(), cdb.size());
  cmd->iov = std::move(iov);
  ring_.push_back(std::move(cmd));
  return ring_.back()->ticket;
}

Result<uint64_t> Device::QueueReadWrite(Direction dir, uint64_t lba, uint32_t blocks,
                                        uint8_t* base, size_t available, size_t iov_entry_bytes,
                                        CdbSize size) {
  uint8_t cdb[kMaxCdbBytes];
  size_t bytes = uint64_t{blocks} * config_.block_size;
  // A larger buffer is accepted and only its front is used: 8 blocks of 4096 need 32768 bytes.
  if (available < bytes) return Error::New("buffer smaller than the transfer");
  if (!BuildReadWrite(dir, lba, blocks, size, cdb)) {
    return Error::New("LBA or length does not fit the descriptor block");
  }
  // The length is taken from the opcode just built, because kAuto may have chosen either the
  // 10-byte or the 16-byte form.
  return Queue({cdb, CdbLength(cdb[0])}, SplitIntoEntries(base, bytes, iov_entry_bytes));
}

Result<uint64_t> Device::QueueRead(uint64_t lba, uint32_t blocks, std::span<uint8_t> into,
                                   size_t iov_entry_bytes, CdbSize size) {
  return QueueReadWrite(Direction::kRead, lba, blocks, into.data(), into.size(), iov_entry_bytes,
                        size);
}

Result<uint64_t> Device::QueueWrite(uint64_t lba, uint32_t blocks, std::span<const uint8_t> from,
                                    size_t iov_entry_bytes, CdbSize size) {
  // The handler only reads a WRITE's data; iovec bases are not const.
  return QueueReadWrite(Direction::kWrite, lba, blocks, const_cast<uint8_t*>(from.data()),
                        from.size(), iov_entry_bytes, size);
}

Result<uint64_t> Device::QueueUnmap(std::span<const UnmapRange> ranges) {
  std::vector<uint8_t> list(kUnmapHeaderBytes + ranges.size() * kUnmapDescriptorBytes);
  // Neither length field counts itself or what precedes it. Two ranges make a list of 40 bytes: 38
  // here, and 32 for the descriptors alone in the next field.
  be::PutU16(list.data(), static_cast<uint16_t>(list.size() - 2));
  be::PutU16(list.data() + 2, static_cast<uint16_t>(list.size() - kUnmapHeaderBytes));
  for (size_t i = 0; i < ranges.size(); ++i) {
    uint8_t* d = list.data() + kUnmapHeaderBytes + i * kUnmapDescriptorBytes;
    be::PutU64(d, ranges[i].lba);
    be::PutU32(d + 8, ranges[i].blocks);
  }
  uint8_t cdb[10] = {op::kUnmap};
  be::PutU16(cdb + 7, static_cast<uint16_t>(list.size()));
  auto ticket = Queue(cdb, {});
  if (!ticket.ok()) return ticket;
  // Queue appends at the back, so this is the command just queued. It takes over the list, which
  // must outlive this call, and its iovec is then pointed at the memory it owns.
  HostCommand& cmd = *ring_.back();
  cmd.parameters = std::move(list);
  cmd.iov = {{cmd.parameters.data(), cmd.parameters.size()}};
  return ticket;
}

Result<uint64_t> Device::QueueFlush() {
  uint8_t cdb[10] = {op::kSyncCache10};
  return Queue(cdb, {});
}

struct tcmulib_cmd* Device::PeekCopy() {
  // Unsigned subtraction keeps the distance right when the sequence wraps. With base 5 and cursor
  // 7 it picks ring_[2]; a cursor set behind the base gives a huge distance and so null.
  uint32_t pos = tail_ - base_seq_;
  if (pos >= ring_.size()) return nullptr;
  const HostCommand& cmd = *ring_[pos];
  // One allocation, the descriptor block after the record: the handler
  // releases it with free().
  auto* copy = static_cast<tcmulib_cmd*>(std::calloc(1, sizeof(tcmulib_cmd) + kMaxCdbBytes));
  if (copy == nullptr) return nullptr;
  copy->cdb = reinterpret_cast<uint8_t*>(copy + 1);
  std::memcpy(copy->cdb, cmd.cdb, kMaxCdbBytes);
  // Advanced only after the copy succeeded, so a failed allocation leaves the cursor where it was.
  ++tail_;
  return copy;
}

std::vector<Completion> Device::Run() {
  std::vector<Completion> done;
  done.reserve(ring_.size());
  while (!ring_.empty()) {
    // Taken: the cursor is past it, the rest stays queued for peeking.
    std::unique_ptr<HostCommand> cmd = std::move(ring_.front());
    ring_.pop_front();
    // Popping and raising base_seq_ go together to keep it the sequence of the front command. Both
    // happen before Dispatch, so a handler that peeks during its operation sees the commands after
    // its own.
    tail_ = ++base_seq_;
    done.push_back(Dispatch(*cmd));
    // A handler that peeks must put the cursor back before returning: with base 3, two peeks leave
    // it at 5. The reset keeps one such fault from carrying over to the next command.
    if (tail_ != base_seq_) {
      ++cursor_faults_;
      tail_ = base_seq_;
    }
  }
  return done;
}

// The pointers are filled in here, not in Queue, because QueueUnmap replaces the iovec after
// queueing. The operations' return values are ignored; the outcome comes from done, which must be
// called before the operation returns, since Run then destroys the command.
Completion Device::Dispatch(HostCommand& cmd) {
  cmd.lib = {};
  cmd.lib.cdb = cmd.cdb;
  cmd.lib.iovec = cmd.iov.data();
  cmd.lib.iov_cnt = cmd.iov.size();
  cmd.record = {};
  cmd.record.cmd.lib_cmd = &cmd.lib;
  cmd.record.cmd.iovec = cmd.iov.data();
  cmd.record.cmd.iov_cnt = cmd.iov.size();
  cmd.record.cmd.done = CommandDone;
  cmd.record.owner = &cmd;
  const uint8_t opcode = cmd.cdb[0];
  const uint64_t bs = config_.block_size;
  // Handlers work in bytes: LBA 10 with 4096-byte blocks becomes offset 40960.
  const uint64_t offset = CdbLba(cmd.cdb) * bs;
  const uint64_t length = uint64_t{CdbTransferLength(cmd.cdb)} * bs;
  tcmur_rw_fn rw = IsRead(opcode) ? handler_->read : IsWrite(opcode) ? handler_->write : nullptr;
  if (rw != nullptr) {
    rw(record(), &cmd.record.cmd, cmd.iov.data(), cmd.iov.size(), length,
       static_cast<off_t>(offset));
  } else if ((opcode == op::kSyncCache10 || opcode == op::kSyncCache16) &&
             handler_->flush != nullptr) {
    handler_->flush(record(), &cmd.record.cmd);
  } else if (opcode == op::kUnmap && handler_->unmap != nullptr) {
    DispatchUnmap(cmd);
  } else {
    return {cmd.ticket, opcode, kStatusNotSupported, 0};
  }
  return {cmd.ticket, opcode, cmd.done_calls == 0 ? kStatusNotCompleted : cmd.status,
          cmd.done_calls};
}

// The daemon hands each descriptor to the handler as its own byte range;
// all of them complete through the one command record.
void Device::DispatchUnmap(HostCommand& cmd) {
  const auto& list = cmd.parameters;
  // An UNMAP queued directly through Queue carries no list. Returning without a done call makes
  // Dispatch report kStatusNotCompleted.
  if (list.size() < kUnmapHeaderBytes) return;
  // Bounded by both the declared length and the bytes present; the loop then passes over a
  // trailing partial descriptor, so 40 bytes yield two ranges.
  size_t bytes = std::min<size_t>(be::GetU16(list.data() + 2), list.size() - kUnmapHeaderBytes);
  for (size_t at = 0; at + kUnmapDescriptorBytes <= bytes; at += kUnmapDescriptorBytes) {
    const uint8_t* d = list.data() + kUnmapHeaderBytes + at;
    uint64_t bs = config_.block_size;
    handler_->unmap(record(), &cmd.record.cmd, be::GetU64(d) * bs, uint64_t{be::GetU32(d + 8)} * bs);
  }
}

int Device::Reconfigure(const tcmulib_cfg_info& change) {
  if (handler_->reconfig == nullptr) return -EOPNOTSUPP;
  // The handler gets a writable copy, so the type and size applied below are those the caller
  // offered. Until it accepts, size lookups still return the old value.
  tcmulib_cfg_info copy = change;
  int ret = handler_->reconfig(record(), &copy);
  if (ret == 0 && change.type == TCMULIB_CFG_DEV_SIZE) config_.size = change.data.dev_size;
  return ret;
}

}  // namespace ruxo::tcmu
