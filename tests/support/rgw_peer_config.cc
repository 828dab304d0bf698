#include "support/rgw_peer_config.h"

namespace ruxo::testing {

std::string RgwPeerConfig(const std::string& dir, const std::string& fsid, int mon_port, int rgw_port,
                          uint64_t store_bytes) {
  return "[global]\n"
         "fsid = " + fsid + "\n"
         "mon_host = [v2:127.0.0.1:" + std::to_string(mon_port) + "]\n"
         "mon_initial_members = a\n"
         "public_addr = 127.0.0.1\n"
         "cluster_addr = 127.0.0.1\n"
         "public_network = 127.0.0.1/32\n"
         "ms_bind_msgr1 = false\n"
         "ms_bind_msgr2 = true\n"
         "ms_bind_ipv6 = false\n"
         // No authentication between the daemons. radosgw asks for "secure"
         // monitor connections, which auth "none" cannot give (it then hangs
         // in get_initial_auth_request): every mode is crc.
         "auth_cluster_required = none\n"
         "auth_service_required = none\n"
         "auth_client_required = none\n"
         "ms_mon_client_mode = crc\n"
         "ms_mon_service_mode = crc\n"
         "ms_mon_cluster_mode = crc\n"
         "ms_client_mode = crc\n"
         "ms_service_mode = crc\n"
         "ms_cluster_mode = crc\n"
         "mon_allow_pool_size_one = true\n"
         "mon_warn_on_pool_no_redundancy = false\n"
         "mon_warn_on_insecure_global_id_reclaim_allowed = false\n"
         "osd_pool_default_size = 1\n"
         "osd_pool_default_min_size = 1\n"
         "osd_pool_default_pg_num = 8\n"
         "osd_pool_default_pgp_num = 8\n"
         "osd_pool_default_pg_autoscale_mode = off\n"
         "mon_max_pg_per_osd = 1000\n"
         "osd_crush_chooseleaf_type = 0\n"
         // Each pool radosgw makes costs a monitor commit: ~2 s at the
         // default interval, 18 s to ready instead of a few.
         "paxos_propose_interval = 0.05\n"
         "paxos_min_wait = 0.01\n"
         "mon_data_avail_crit = 1\n"
         "mon_data_avail_warn = 2\n"
         // Nothing outside the directory: the cluster log and crash reports
         // default to /var.
         "mon_cluster_log_to_file = false\n"
         "mon_cluster_log_file = " + dir + "/log/$cluster.$channel.log\n"
         "crash_dir = " + dir + "/crash\n"
         "run_dir = " + dir + "/run\n"
         "admin_socket = " + dir + "/run/$cluster-$name.asok\n"
         "log_file = " + dir + "/log/$cluster-$name.log\n"
         "pid_file = " + dir + "/run/$name.pid\n"
         "keyring = " + dir + "/keyring\n"
         "mon_data = " + dir + "/mon/$cluster-$id\n"
         "osd_data = " + dir + "/osd/$cluster-$id\n"
         // The OSD keeps objects in memory (about twice the bytes stored):
         // ready in ~1.5 s, where bluestore on a file takes ~6 s syncing it.
         "[osd]\n"
         "osd_objectstore = memstore\n"
         "memstore_device_bytes = " + std::to_string(store_bytes) + "\n"
         "[client.rgw.a]\n"
         "rgw_frontends = beast endpoint=127.0.0.1:" + std::to_string(rgw_port) + "\n"
         "rgw_data = " + dir + "/rgw\n";
}

}  // namespace ruxo::testing
