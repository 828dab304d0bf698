// The ceph.conf of a test cluster: one monitor "a" and one OSD "0" with
// `store_bytes` of memory, radosgw "client.rgw.a" with the beast frontend,
// all on 127.0.0.1 without authentication between them, and every file they
// write below `dir`.
#pragma once

#include <cstdint>
#include <string>

namespace ruxo::testing {

std::string RgwPeerConfig(const std::string& dir, const std::string& fsid, int mon_port, int rgw_port,
                          uint64_t store_bytes);

}  // namespace ruxo::testing
