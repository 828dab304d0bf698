/* The I/O operations: each completes its command through the callback. */
#include <stdlib.h>
#include <string.h>

#include "handler_ruxo/handler_internal.h"
#include "handler_ruxo/handler_ruxo.h"

static size_t min_size(size_t a, size_t b) { return a < b ? a : b; }

/* Moves past zero-length entries the way the daemon's seek would, but only
 * when the array holds the bytes, so that the seek cannot run off it. */
static void seek_after_empty_read(struct iovec *iov, size_t iov_cnt) {
  size_t held = 0;
  for (size_t i = 0; i < iov_cnt && held < iov_cnt; ++i) held += iov[i].iov_len;
  if (held >= iov_cnt) (void)tcmu_iovec_seek(iov, iov_cnt);
}

/* Fills the entries in order, asking libruxo for at most one entry's worth at a time. A short read
   is not an error: the entry is advanced in place and the next pass asks for its rest. If 1000
   bytes arrive for a 4096-byte entry, cur stays, the entry keeps 3096 bytes and offset grows by
   1000. The buffer in got.r0 belongs to this function and is freed on every path. */
static int read_entries(struct tcmu_device *dev, struct dev_state *state, struct iovec *iov,
                        size_t iov_cnt, size_t remaining, off_t offset) {
  size_t cur = 0;
  while (remaining > 0) {
    if (cur >= iov_cnt) return TCMU_STS_RD_ERR; /* fewer bytes than the command's length */
    size_t want = min_size(iov[cur].iov_len, remaining);
    GoPread2_return got = GoPread2(state->fd, (GoUintptr)iov[cur].iov_base, want, offset);
    /* A count above want has to be refused here, because the memcpy below would otherwise run past
       the end of the entry. */
    if (got.r1 < 0 || (uint64_t)got.r1 > want) {
      free(got.r0);
      ruxo_dbg(dev, "read failed: ret: %zu\n", (size_t)got.r1);
      return TCMU_STS_RD_ERR;
    }
    /* Nothing more to read ends the command with success. Looping on would never finish, since
       remaining would not shrink. */
    if (got.r1 == 0) {
      free(got.r0);
      seek_after_empty_read(iov, iov_cnt);
      return TCMU_STS_OK;
    }
    size_t n = (size_t)got.r1;
    memcpy(iov[cur].iov_base, got.r0, n);
    free(got.r0);
    /* n is at least 1 and no longer than the entry, so the seek returns 1 when the entry is full
       and 0 when part of it is left. */
    cur += ruxo_seek_in_iovecs(&iov[cur], n);
    offset += (off_t)n;
    remaining -= n;
  }
  return TCMU_STS_OK;
}

int file_read(struct tcmu_device *dev, struct tcmur_cmd *cmd, struct iovec *iov, size_t iov_cnt,
              size_t length, off_t offset) {
  struct dev_state *state = tcmur_dev_get_private(dev);
  ruxo_dbg(dev, "file_read: iov_cnt (%ld), length (%ld), offset (%ld)\n", (long)iov_cnt,
           (long)length, (long)offset);
  /* Announced before the read itself, so libruxo hears of the queued READs before this thread
     waits in GoPread2. */
  ruxo_read_ahead(dev, state, cmd->lib_cmd->cdb);
  /* The outcome travels only through the callback; the return value is 0 for a failed read too. */
  cmd->done(dev, cmd, read_entries(dev, state, iov, iov_cnt, length, offset));
  return 0;
}

/* A write result other than the bytes passed would put the next entry's
 * data at the wrong offset, so it fails the command. */
static int write_entries(struct tcmu_device *dev, struct dev_state *state, struct iovec *iov,
                         size_t iov_cnt, size_t remaining, off_t offset) {
  /* cur can move on in every pass, unlike in read_entries, because a pass either writes all of
     give or fails the command. For two 4096-byte entries and a length of 6000, the passes write
     4096 and then 1904 bytes. */
  for (size_t cur = 0; remaining > 0; ++cur) {
    if (cur >= iov_cnt) return TCMU_STS_WR_ERR;
    size_t give = min_size(iov[cur].iov_len, remaining);
    GoInt64 written = GoPwrite(state->fd, (GoUintptr)iov[cur].iov_base, give, offset);
    if (written < 0 || (uint64_t)written != give) {
      ruxo_dbg(dev, "write failed: ret: %zu\n", (size_t)written);
      return TCMU_STS_WR_ERR;
    }
    (void)ruxo_seek_in_iovecs(&iov[cur], give);
    offset += (off_t)give;
    remaining -= give;
  }
  return TCMU_STS_OK;
}

int file_write(struct tcmu_device *dev, struct tcmur_cmd *cmd, struct iovec *iov, size_t iov_cnt,
               size_t length, off_t offset) {
  struct dev_state *state = tcmur_dev_get_private(dev);
  uint8_t *cdb = cmd->lib_cmd->cdb;
  /* The block numbers decoded from the command serve the log line only; the write itself goes by
     offset and length. An lba of 100 with 8 blocks logs 107 as the last one. */
  uint64_t lba = tcmu_cdb_get_lba(cdb);
  uint32_t blocks = tcmu_cdb_get_xfer_length(cdb);
  ruxo_dbg(dev, "Write Start lba: %lu, number of lbas: %u, last lba: %lu\n", (unsigned long)lba,
           blocks, (unsigned long)(lba + blocks - 1));
  cmd->done(dev, cmd, write_entries(dev, state, iov, iov_cnt, length, offset));
  return 0;
}

/* Completes at once without a call to libruxo; file_open has turned the device's write cache off. */
int file_flush(struct tcmu_device *dev, struct tcmur_cmd *cmd) {
  cmd->done(dev, cmd, TCMU_STS_OK);
  return 0;
}

int file_unmap(struct tcmu_device *dev, struct tcmur_cmd *cmd, uint64_t offset, uint64_t length) {
  struct dev_state *state = tcmur_dev_get_private(dev);
  int status = TCMU_STS_OK;
  ruxo_dbg(dev, "Unmap Offset: %lu, Length:%lu\n", (unsigned long)offset, (unsigned long)length);
  /* Without the offload flag the command still completes with success, but libruxo is not told and
     no data is changed. */
  if (state->offload) {
    int32_t ret = (int32_t)GoUnmap(state->fd, (GoInt64)offset, (GoInt64)length);
    if (ret < 0) {
      ruxo_dbg(dev, "GoUnmap failed: ret: %d\n", ret);
      status = TCMU_STS_WR_ERR;
    }
  }
  cmd->done(dev, cmd, status);
  return 0;
}
