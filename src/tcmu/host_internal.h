// The host's records behind the C interface of tcmu_layer.h.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <vector>

#include "tcmu/scsi_cdb.h"
#include "tcmu/tcmu_host.h"
#include "tcmu/tcmu_layer.h"

struct tcmu_device {
  ruxo::tcmu::Device* owner;
};

namespace ruxo::tcmu {

struct HostCommand;

// The daemon's command record as handed to a handler; first member, so that
// the callback finds its command from the pointer it is given.
struct CommandRecord {
  tcmur_cmd cmd;
  HostCommand* owner;
};

struct HostCommand {
  uint64_t ticket = 0;
  uint8_t cdb[kMaxCdbBytes] = {};
  std::vector<iovec> iov;
  std::vector<uint8_t> parameters;  // an UNMAP's parameter list
  tcmulib_cmd lib{};
  CommandRecord record{};
  int status = 0;
  int done_calls = 0;
};

// The completion callback every command record carries.
void CommandDone(struct tcmu_device* dev, struct tcmur_cmd* cmd, int status);

// Where tcmur_register_handler puts the handler a plug-in registers.
void SetRegisteredHandler(const tcmur_handler* handler);
const tcmur_handler* RegisteredHandler();

LogLevel PrintLevel();

}  // namespace ruxo::tcmu
