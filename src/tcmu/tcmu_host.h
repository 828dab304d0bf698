// A host for SCSI target handler plug-ins: it plays the daemon's part of
// the interface in tcmu_layer.h. It loads a plug-in (and, first, the library
// the plug-in needs), creates SCSI devices, queues commands in each device's
// ring and dispatches them to the handler's operations the way the daemon
// does when a handler has no command processing of its own.
//
//   auto host = Host::Load("handler_ruxo.so", "libruxo.so");
//   auto dev = host.value->CreateDevice({.name = "d1",
//                                        .cfgstring = "ruxo/x@42@y@8",
//                                        .size = 64 << 20});
//   dev->WriteBuffer(0, data, {.command_bytes = 1 << 20});
//   dev->ReadBuffer(0, out, {.command_bytes = 1 << 20, .queue_depth = 8});
//
// One process holds one host: the plug-in and its library are process-wide.
// A device is driven by one thread at a time.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "tcmu/scsi_cdb.h"
#include "tcmu/tcmu_layer.h"

namespace ruxo::tcmu {

enum class LogLevel { kError = 0, kInfo = 1, kDebug = 2 };

// A message a handler logged for a device.
struct LogLine {
  LogLevel level;
  std::string func;
  std::string text;
};

struct DeviceConfig {
  std::string name{};          // the daemon's device name
  std::string uio_name{"uio0"};  // the device's UIO device
  std::string cfgstring{};     // "<subtype>/<handler's configuration>"
  uint64_t size = 0;           // bytes
  uint32_t block_size = 4096;  // bytes
  uint32_t max_xfer_len = 2048;  // blocks
  int max_data_area_mb = 1024;
  bool size_unavailable = false;  // the "Size" lookup fails
  bool record_messages = false;   // keep the handler's messages (see Device::log)
};

// Statuses of the host's own, besides those a handler passes.
inline constexpr int kStatusNotCompleted = -1;  // the handler never called done
inline constexpr int kStatusNotSupported = -2;  // the handler has no such operation

// The outcome of one dispatched command.
struct Completion {
  uint64_t ticket;  // as returned when it was queued
  uint8_t opcode;
  int status;       // the first non-zero status passed to done, else 0
  int done_calls;   // how often done was called (1 per UNMAP descriptor)
};

struct UnmapRange {
  uint64_t lba;
  uint32_t blocks;
};

// How a buffer is cut into commands.
struct TransferOptions {
  size_t command_bytes = 1 << 20;  // bytes per READ or WRITE, a multiple of the block size
  size_t iov_entry_bytes = 0;      // bytes per iovec entry; 0: one entry per command
  unsigned queue_depth = 1;        // commands queued before they are dispatched
  CdbSize cdb = CdbSize::kAuto;
};

class Host;
struct HostCommand;

class Device {
 public:
  ~Device();  // closes the handler's device when it was opened
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  int open_result() const { return open_result_; }
  bool is_open() const { return open_result_ == 0; }
  const DeviceConfig& config() const { return config_; }

  // Queues a command; the iovecs point into memory that must stay valid
  // until Run() has dispatched it. Returns the command's ticket.
  Result<uint64_t> Queue(std::span<const uint8_t> cdb, std::vector<iovec> iov);
  // A READ or WRITE of `blocks` blocks at `lba`, through the first
  // blocks × block size bytes of the buffer.
  Result<uint64_t> QueueRead(uint64_t lba, uint32_t blocks, std::span<uint8_t> into,
                             size_t iov_entry_bytes = 0, CdbSize size = CdbSize::kAuto);
  Result<uint64_t> QueueWrite(uint64_t lba, uint32_t blocks, std::span<const uint8_t> from,
                              size_t iov_entry_bytes = 0, CdbSize size = CdbSize::kAuto);
  Result<uint64_t> QueueUnmap(std::span<const UnmapRange> ranges);
  Result<uint64_t> QueueFlush();
  size_t queued() const { return ring_.size(); }

  // Takes every queued command in ring order and dispatches it.
  std::vector<Completion> Run();

  // A whole buffer at `lba` through commands of options.command_bytes,
  // options.queue_depth of them queued at a time. Fails at the first
  // command that does not complete with status 0.
  Error WriteBuffer(uint64_t lba, std::span<const uint8_t> data, const TransferOptions& options);
  Error ReadBuffer(uint64_t lba, std::span<uint8_t> out, const TransferOptions& options);
  // UNMAP of the byte range (block-aligned), and FLUSH.
  Error Unmap(uint64_t lba, uint64_t blocks);
  Error Flush();

  // Offers a configuration change to the handler; applies a size change it
  // accepts. The handler's result.
  int Reconfigure(const tcmulib_cfg_info& change);

  // What the handler did to the device.
  int write_cache_enabled() const { return write_cache_enabled_; }  // -1: never set
  uint32_t cmd_tail() const { return tail_; }
  // Operations after which the handler left the ring cursor moved.
  uint64_t cursor_faults() const { return cursor_faults_; }
  // The handler's messages, when DeviceConfig::record_messages is set.
  const std::vector<LogLine>& log() const { return log_; }
  void ClearLog() { log_.clear(); }

  // The daemon's side of tcmu_layer.h; used by its C functions.
  struct tcmu_device* record() { return record_.get(); }
  static Device* From(struct tcmu_device* dev);
  void* handler_private() const { return private_; }
  void set_handler_private(void* p) { private_ = p; }
  const std::string& cfgstring() const { return config_.cfgstring; }
  void set_write_cache_enabled(int on) { write_cache_enabled_ = on; }
  void set_tail(uint32_t tail) { tail_ = tail; }
  struct tcmulib_cmd* PeekCopy();
  void AddLog(LogLevel level, const char* func, const char* fmt, va_list ap);

 private:
  friend class Host;
  Device(const tcmur_handler* handler, DeviceConfig config);
  Result<uint64_t> QueueReadWrite(Direction dir, uint64_t lba, uint32_t blocks, uint8_t* base,
                                  size_t available, size_t iov_entry_bytes, CdbSize size);
  Completion Dispatch(HostCommand& cmd);
  void DispatchUnmap(HostCommand& cmd);
  Error Transfer(Direction dir, uint64_t lba, std::span<uint8_t> buf, const TransferOptions& o);

  const tcmur_handler* handler_;
  DeviceConfig config_;
  std::unique_ptr<struct tcmu_device> record_;
  int open_result_ = -1;
  void* private_ = nullptr;
  int write_cache_enabled_ = -1;
  std::deque<std::unique_ptr<HostCommand>> ring_;
  uint32_t base_seq_ = 0;  // sequence of ring_.front()
  uint32_t tail_ = 0;      // the cursor: sequence of the next command to take
  uint64_t next_ticket_ = 0;
  uint64_t cursor_faults_ = 0;
  bool recording_ = false;
  std::vector<LogLine> log_;
};

class Host {
 public:
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Loads `library_path` (when not empty) into the global scope, so that the
  // plug-in's NEEDED entry of the same SONAME is satisfied by it, then the
  // plug-in, and calls its handler_init.
  static Result<std::unique_ptr<Host>> Load(const std::string& plugin_path,
                                            const std::string& library_path);

  int init_result() const { return init_result_; }
  // The handler registered by handler_init; null when none was.
  const tcmur_handler* handler() const { return handler_; }
  // An exported symbol of the plug-in, or null.
  void* Symbol(const char* name) const;

  // Creates a device and opens it with the handler; check open_result().
  std::unique_ptr<Device> CreateDevice(DeviceConfig config);

  // Messages at or below this level are printed to standard error
  // (default kError; the environment's RUXO_TCMU_LOG=info|debug raises it).
  static void SetPrintLevel(LogLevel level);

 private:
  Host() = default;
  void* library_ = nullptr;
  void* plugin_ = nullptr;
  int init_result_ = -1;
  const tcmur_handler* handler_ = nullptr;
};

}  // namespace ruxo::tcmu
