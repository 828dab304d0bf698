/* The part of the SCSI target daemon's handler interface that the ruxo
 * handler plug-in uses: the handler record, the device, the command records
 * and the daemon functions a handler may call. The daemon (here: the host in
 * this folder) defines the functions; a handler finds them in the process
 * when it is loaded. */
#ifndef RUXO_TCMU_LAYER_H
#define RUXO_TCMU_LAYER_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <sys/uio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One SCSI device of the daemon; opaque to handlers. */
struct tcmu_device;

/* The library's view of one command: its descriptor block. A record
 * returned by tcmu_peek_cmd is one allocation (the descriptor block inside
 * it) that the caller releases with free(). */
struct tcmulib_cmd {
  uint8_t *cdb;
  struct iovec *iovec;
  size_t iov_cnt;
};

/* Command completion statuses a handler passes to the done callback. */
enum {
  TCMU_STS_OK = 0,
  TCMU_STS_WR_ERR = 4,
  TCMU_STS_RD_ERR = 5,
};

/* The daemon's command record handed to the handler's I/O operations. */
struct tcmur_cmd;
typedef void (*tcmur_cmd_done_fn)(struct tcmu_device *dev, struct tcmur_cmd *cmd, int status);
struct tcmur_cmd {
  struct tcmulib_cmd *lib_cmd;
  /* Called once by the handler with the command's status. */
  tcmur_cmd_done_fn done;
};

/* A configuration change offered to a handler's reconfig operation. */
enum tcmulib_cfg_type {
  TCMULIB_CFG_DEV_CFGSTR = 0,
  TCMULIB_CFG_DEV_SIZE = 1,
  TCMULIB_CFG_WRITE_CACHE = 2,
};
struct tcmulib_cfg_info {
  enum tcmulib_cfg_type type;
  union {
    uint64_t dev_size;
    const char *dev_cfgstring;
    bool write_cache;
  } data;
};

typedef int (*tcmur_open_fn)(struct tcmu_device *dev, bool reopen);
typedef void (*tcmur_close_fn)(struct tcmu_device *dev);
typedef int (*tcmur_reconfig_fn)(struct tcmu_device *dev, struct tcmulib_cfg_info *cfg);
typedef int (*tcmur_rw_fn)(struct tcmu_device *dev, struct tcmur_cmd *cmd, struct iovec *iovec,
                           size_t iov_cnt, size_t length, off_t offset);
typedef int (*tcmur_flush_fn)(struct tcmu_device *dev, struct tcmur_cmd *cmd);
typedef int (*tcmur_unmap_fn)(struct tcmu_device *dev, struct tcmur_cmd *cmd, uint64_t offset,
                              uint64_t length);
/* A handler's own command processing; when null the daemon dispatches
 * reads, writes, flushes and unmaps to the operations below. */
typedef int (*tcmur_handle_cmd_fn)(struct tcmu_device *dev, struct tcmur_cmd *cmd);

/* The handler record a plug-in registers. */
struct tcmur_handler {
  const char *name;
  const char *subtype;
  const char *cfg_desc;
  tcmur_reconfig_fn reconfig;
  tcmur_open_fn open;
  tcmur_close_fn close;
  tcmur_rw_fn read;
  tcmur_rw_fn write;
  tcmur_flush_fn flush;
  tcmur_unmap_fn unmap;
  /* Worker threads the daemon runs per device; 0: commands are handled on
   * the thread that takes them from the ring. */
  int nr_threads;
  tcmur_handle_cmd_fn handle_cmd;
  void *opaque;
};

int tcmur_register_handler(struct tcmur_handler *handler);

void tcmur_dev_set_private(struct tcmu_device *dev, void *priv);
void *tcmur_dev_get_private(struct tcmu_device *dev);

/* Zero-terminated; owned by the daemon. */
const char *tcmu_dev_get_cfgstring(struct tcmu_device *dev);
const char *tcmu_get_dev_name(struct tcmu_device *dev);

/* Item "Size": the device size in bytes; *fn_ret below 0 on failure. */
uint64_t tcmu_cfgfs_dev_get_info_u64(struct tcmu_device *dev, const char *name, int *fn_ret);
/* A negative errno value when the attribute is unknown. */
int tcmu_cfgfs_dev_get_attr_int(struct tcmu_device *dev, const char *name);

uint32_t tcmu_dev_get_block_size(struct tcmu_device *dev);
uint64_t tcmu_dev_get_num_lbas(struct tcmu_device *dev);
uint32_t tcmu_dev_get_max_xfer_len(struct tcmu_device *dev);
void tcmu_dev_set_write_cache_enabled(struct tcmu_device *dev, int enabled);

uint64_t tcmu_cdb_get_lba(uint8_t *cdb);
uint32_t tcmu_cdb_get_xfer_length(uint8_t *cdb);

/* The ring cursor: the position of the next command to be taken. */
uint32_t tcmu_get_cmd_tail(struct tcmu_device *dev);
void tcmu_set_cmd_tail(struct tcmu_device *dev, uint32_t tail);
/* The command at the cursor, advancing the cursor; null when none is
 * queued. The record is the caller's, to release with free(). */
struct tcmulib_cmd *tcmu_peek_cmd(struct tcmu_device *dev);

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
