/* Shared between the plug-in's source files; nothing here is exported. */
#ifndef RUXO_HANDLER_INTERNAL_H
#define RUXO_HANDLER_INTERNAL_H

#include <stdbool.h>
#include <stdint.h>

#include "device/tcmuruxo/ruxo_entry.h"
#include "tcmu/tcmu_layer.h"

/* tcmu-runner 1.5.4 exports none of these: bound weakly, they are null
 * there and the plug-in does without them. */
#pragma weak tcmu_get_cmd_tail
#pragma weak tcmu_set_cmd_tail
#pragma weak tcmu_peek_cmd
#pragma weak tcmu_get_dev_name

/* An announcement never holds more entries than this; deeper look-ahead
 * settings are cut down to it. */
#define RUXO_MAX_SEEK_SIZE 256

/* One open device. */
struct dev_state {
  int64_t fd;                /* the libruxo device id */
  int32_t readahead_pending; /* announced READs not yet served */
  bool offload;              /* device name contains "offload" */
  int32_t seek_size;         /* entries of one announcement, 1..RUXO_MAX_SEEK_SIZE */
};

#define ruxo_dbg(dev, ...) tcmu_dbg_message(dev, __func__, __LINE__, __VA_ARGS__)
#define ruxo_info(dev, ...) tcmu_info_message(dev, __func__, __LINE__, __VA_ARGS__)
#define ruxo_err(dev, ...) tcmu_err_message(dev, __func__, __LINE__, __VA_ARGS__)

int file_open(struct tcmu_device *dev, bool reopen);
void file_close(struct tcmu_device *dev);
int file_reconfig(struct tcmu_device *dev, struct tcmulib_cfg_info *cfg);
int file_read(struct tcmu_device *dev, struct tcmur_cmd *cmd, struct iovec *iov, size_t iov_cnt,
              size_t length, off_t offset);
int file_write(struct tcmu_device *dev, struct tcmur_cmd *cmd, struct iovec *iov, size_t iov_cnt,
               size_t length, off_t offset);
int file_flush(struct tcmu_device *dev, struct tcmur_cmd *cmd);
int file_unmap(struct tcmu_device *dev, struct tcmur_cmd *cmd, uint64_t offset, uint64_t length);

/* Whether the daemon lets the plug-in look ahead in the command ring. */
static inline bool ruxo_can_peek(void) {
  return tcmu_get_cmd_tail != NULL && tcmu_set_cmd_tail != NULL && tcmu_peek_cmd != NULL;
}

/* Announces the READs queued behind the current one (or counts down the
 * ones announced before). */
void ruxo_read_ahead(struct tcmu_device *dev, struct dev_state *state, uint8_t *cdb);

#endif /* RUXO_HANDLER_INTERNAL_H */
