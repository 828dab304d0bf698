/* The part of the SCSI target daemon's handler interface that the ruxo
 * handler plug-in uses: the handler record, the device, the command records
 * and the daemon functions a handler may call. Records, enum values and
 * signatures follow tcmu-runner 1.5.4 (x86-64 offsets pinned by
 * tests/tcmu/layer_layout_test.cc). The daemon (tcmu-runner, or the host in
 * this folder) defines the functions; a handler finds them in the process
 * when it is loaded. */
#ifndef RUXO_TCMU_LAYER_H
#define RUXO_TCMU_LAYER_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>
#include <sys/uio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One SCSI device of the daemon; opaque to handlers. */
struct tcmu_device;

/* The kernel's sense data size, fixed by the command ring's format. */
#define TCMU_SENSE_BUFFERSIZE 96

/* The library's view of one command. A record returned by tcmu_peek_cmd is
 * one allocation (the descriptor block inside it) that the caller releases
 * with free(). */
struct tcmulib_cmd {
  uint16_t cmd_id;
  uint8_t *cdb;
  struct iovec *iovec;
  size_t iov_cnt;
  uint8_t sense_buf[TCMU_SENSE_BUFFERSIZE];
  void *hm_private;
};

/* Command completion statuses a handler passes to the done callback. */
enum {
  TCMU_STS_OK = 0,
  TCMU_STS_WR_ERR = 4,
  TCMU_STS_RD_ERR = 5,
};

/* A two-pointer list link of the daemon's; handlers leave it alone. */
struct tcmu_list_node {
  struct tcmu_list_node *next, *prev;
};

/* The daemon's command record handed to the handler's I/O operations.
 * Handlers use lib_cmd and done; the rest is the daemon's bookkeeping. */
struct tcmur_cmd;
typedef void (*tcmur_cmd_done_fn)(struct tcmu_device *dev, struct tcmur_cmd *cmd, int status);
struct tcmur_cmd {
  struct tcmulib_cmd *lib_cmd;
  struct iovec *iovec;
  size_t iov_cnt;
  void *iov_base_copy;
  void *cmd_state;
  size_t requested;
  struct tcmu_list_node cmds_list_entry;
  struct timespec start_time;
  bool timed_out;
  /* Called once by the handler with the command's status. */
  tcmur_cmd_done_fn done;
};

/* A configuration change offered to a handler's reconfig operation. */
typedef enum tcmulib_cfg_type {
  TCMULIB_CFG_DEV_CFGSTR = 0,
  TCMULIB_CFG_DEV_SIZE = 1,
  TCMULIB_CFG_WRITE_CACHE = 2,
} tcmulib_cfg_type;
struct tcmulib_cfg_info {
  tcmulib_cfg_type type;
  union {
    uint64_t dev_size;
    char *dev_cfgstring;
    bool write_cache;
  } data;
};

typedef bool (*tcmur_check_config_fn)(const char *cfgstring, char **reason);
typedef int (*tcmur_open_fn)(struct tcmu_device *dev, bool reopen);
typedef void (*tcmur_close_fn)(struct tcmu_device *dev);
typedef int (*tcmur_reconfig_fn)(struct tcmu_device *dev, struct tcmulib_cfg_info *cfg);
typedef int (*tcmur_rw_fn)(struct tcmu_device *dev, struct tcmur_cmd *cmd, struct iovec *iovec,
                           size_t iov_cnt, size_t length, off_t offset);
typedef int (*tcmur_flush_fn)(struct tcmu_device *dev, struct tcmur_cmd *cmd);
typedef int (*tcmur_unmap_fn)(struct tcmu_device *dev, struct tcmur_cmd *cmd, uint64_t offset,
                              uint64_t length);
/* WRITE SAME and COMPARE AND WRITE over a byte range. */
typedef int (*tcmur_range_iov_fn)(struct tcmu_device *dev, struct tcmur_cmd *cmd, uint64_t offset,
                                  uint64_t length, struct iovec *iovec, size_t iov_cnt);
/* A handler's own command processing; when null the daemon dispatches
 * reads, writes, flushes and unmaps to the operations below. */
typedef int (*tcmur_handle_cmd_fn)(struct tcmu_device *dev, struct tcmur_cmd *cmd);

/* The handler record a plug-in registers. Fields a handler leaves empty are
 * zero. */
struct tcmur_handler {
  const char *name;
  const char *subtype;
  const char *cfg_desc;
  void *opaque;
  tcmur_check_config_fn check_config;
  tcmur_reconfig_fn reconfig;
  tcmur_open_fn open;
  tcmur_close_fn close;
  /* Worker threads the daemon runs per device; 0: commands are handled on
   * the thread that takes them from the ring. */
  int nr_threads;
  tcmur_handle_cmd_fn handle_cmd;
  tcmur_rw_fn read;
  tcmur_rw_fn write;
  tcmur_flush_fn flush;
  tcmur_unmap_fn unmap;
  tcmur_range_iov_fn writesame;
  tcmur_range_iov_fn caw;
  /* Lock and event operations of clustered handlers. */
  int (*report_event)(struct tcmu_device *dev);
  int (*lock)(struct tcmu_device *dev, uint16_t tag);
  int (*unlock)(struct tcmu_device *dev);
  int (*get_lock_tag)(struct tcmu_device *dev, uint16_t *tag);
  int (*get_lock_state)(struct tcmu_device *dev);
  /* Set by the daemon for handlers registered over its bus interface. */
  bool is_dbus_handler;
  int (*update_logdir)(void);
  int (*init)(void);
  void (*destroy)(void);
};

int tcmur_register_handler(struct tcmur_handler *handler);

void tcmur_dev_set_private(struct tcmu_device *dev, void *priv);
void *tcmur_dev_get_private(struct tcmu_device *dev);

/* Zero-terminated; owned by the daemon. */
const char *tcmu_dev_get_cfgstring(struct tcmu_device *dev);
/* The device's UIO device, e.g. "uio0"; its sysfs name attribute reads
 * "tcm-user/<hba>/<backstore name>/<cfgstring>". */
const char *tcmu_dev_get_uio_name(struct tcmu_device *dev);

/* Item "Size": the device size in bytes; *fn_ret below 0 on failure. */
uint64_t tcmu_cfgfs_dev_get_info_u64(struct tcmu_device *dev, const char *name, int *fn_ret);
/* A negative errno value when the attribute is unknown. */
int tcmu_cfgfs_dev_get_attr_int(struct tcmu_device *dev, const char *name);

uint32_t tcmu_dev_get_block_size(struct tcmu_device *dev);
uint64_t tcmu_dev_get_num_lbas(struct tcmu_device *dev);
uint32_t tcmu_dev_get_max_xfer_len(struct tcmu_device *dev);
void tcmu_dev_set_write_cache_enabled(struct tcmu_device *dev, bool enabled);

uint64_t tcmu_cdb_get_lba(uint8_t *cdb);
uint32_t tcmu_cdb_get_xfer_length(uint8_t *cdb);

/* Extensions beyond tcmu-runner 1.5.4, which exports none of these four: a
 * handler must bind them weakly and cope with their absence. */
/* The ring cursor: the position of the next command to be taken. */
uint32_t tcmu_get_cmd_tail(struct tcmu_device *dev);
void tcmu_set_cmd_tail(struct tcmu_device *dev, uint32_t tail);
/* The command at the cursor, advancing the cursor; null when none is
 * queued. The record is the caller's, to release with free(). */
struct tcmulib_cmd *tcmu_peek_cmd(struct tcmu_device *dev);
/* The device's backstore name. */
const char *tcmu_get_dev_name(struct tcmu_device *dev);

/* Moves the iovec array past count bytes; returns the bytes moved past. */
size_t tcmu_iovec_seek(struct iovec *iovec, size_t count);

void tcmu_dbg_message(struct tcmu_device *dev, const char *funcname, int linenr, const char *fmt,
                      ...) __attribute__((format(printf, 4, 5)));
void tcmu_info_message(struct tcmu_device *dev, const char *funcname, int linenr, const char *fmt,
                       ...) __attribute__((format(printf, 4, 5)));
void tcmu_err_message(struct tcmu_device *dev, const char *funcname, int linenr, const char *fmt,
                      ...) __attribute__((format(printf, 4, 5)));

#ifdef __cplusplus
}
#endif

#endif /* RUXO_TCMU_LAYER_H */
