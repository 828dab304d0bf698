// The command language of tcmu_host: one command a line, one answer a line
// on the output ("ok ..." or "error ..."), so that a script or a program on
// the other end of a pipe can drive the host step by step.
//
//   open NAME SIZE BLOCK_SIZE CFGSTRING     create a device and open it
//   close NAME                              close it with the handler
//   write NAME LBA FILE [CMD_KIB [QD [IOV_KIB]]]
//                                           the whole file at LBA, through
//                                           WRITEs of CMD_KIB (default 1024),
//                                           QD queued at a time (default 1),
//                                           iovec entries of IOV_KIB (0: one)
//   read NAME LBA BYTES FILE [CMD_KIB [QD [IOV_KIB]]]
//                                           BYTES at LBA into FILE via READs
//   verify NAME LBA FILE [CMD_KIB [QD [IOV_KIB]]]
//                                           READs of the file's length,
//                                           compared with the file
//   unmap NAME LBA BLOCKS                   one UNMAP command
//   flush NAME                              SYNCHRONIZE CACHE
//   quit                                    ends the session
//
// Blank lines and lines starting with '#' are skipped. Transfers answer
// "ok <command> NAME bytes=N seconds=S mib_per_s=R". A file's last block is
// padded with zeros on write.
#pragma once

#include <cstdio>
#include <istream>
#include <map>
#include <memory>
#include <string>

#include "tcmu/tcmu_host.h"

namespace ruxo::tcmu {

class ScriptSession {
 public:
  ScriptSession(Host& host, std::FILE* out) : host_(host), out_(out) {}

  // Runs commands until end of input or quit; false when any failed.
  bool Run(std::istream& in);
  // One command line; false when it failed. Sets *quit on "quit".
  bool Execute(const std::string& line, bool* quit);

 private:
  Host& host_;
  std::FILE* out_;
  std::map<std::string, std::unique_ptr<Device>> devices_;
};

}  // namespace ruxo::tcmu
