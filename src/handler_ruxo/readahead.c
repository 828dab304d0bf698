/* Look-ahead in the command ring: the READs queued behind the one being
 * served are announced to libruxo so that it can fetch their data early. */
#include <stdlib.h>

#include "handler_ruxo/handler_internal.h"

static bool is_read(const uint8_t *cdb) {
  switch (cdb[0]) {
    case 0x08: /* READ(6) */
    case 0x28: /* READ(10) */
    case 0x88: /* READ(16) */
    case 0xA8: /* READ(12) */
      return true;
    default:
      return false;
  }
}

/* The count a READ is announced with. The announcement holds 8-bit counts;
 * a longer READ is announced as its first 255 blocks rather than cut down
 * modulo 256, which would announce a 256-block READ as 0 blocks. */
static uint8_t announced_count(uint8_t *cdb) {
  uint32_t blocks = tcmu_cdb_get_xfer_length(cdb);
  return blocks > UINT8_MAX ? UINT8_MAX : (uint8_t)blocks;
}

/* Peeks at up to seek_size - 1 queued commands and records each READ after
 * entry 0; the ring cursor is restored so that nothing is consumed.
 * Returns whether any command was queued. */
static bool peek_reads(struct tcmu_device *dev, struct dev_state *state, uint64_t *lbas,
                       uint8_t *counts) {
  bool seen = false;
  uint32_t tail = tcmu_get_cmd_tail(dev);
  for (int32_t i = 1; i < state->seek_size; ++i) {
    struct tcmulib_cmd *next = tcmu_peek_cmd(dev);
    if (next == NULL) break;
    seen = true;
    if (is_read(next->cdb)) {
      int32_t slot = ++state->readahead_pending;
      lbas[slot] = tcmu_cdb_get_lba(next->cdb);
      counts[slot] = announced_count(next->cdb);
      ruxo_dbg(dev, "Read Next Start lba(%i): %lu, number of lbas: %u, last lba: %lu\n", i + 1,
               (unsigned long)lbas[slot], counts[slot],
               (unsigned long)(lbas[slot] + counts[slot] - 1));
    }
    free(next);
  }
  tcmu_set_cmd_tail(dev, tail);
  return seen;
}

void ruxo_read_ahead(struct tcmu_device *dev, struct dev_state *state, uint8_t *cdb) {
  uint64_t lbas[RUXO_MAX_SEEK_SIZE];
  uint8_t counts[RUXO_MAX_SEEK_SIZE];
  lbas[0] = tcmu_cdb_get_lba(cdb);
  counts[0] = announced_count(cdb);
  ruxo_dbg(dev, "Read Start lba: %lu, number of lbas: %u, last lba: %lu\n", (unsigned long)lbas[0],
           counts[0], (unsigned long)(lbas[0] + counts[0] - 1));

  if (state->readahead_pending > 0) {
    --state->readahead_pending; /* this read is one of those announced */
    return;
  }
  if (state->offload || !ruxo_can_peek() || !peek_reads(dev, state, lbas, counts)) return;

  int32_t entries = state->readahead_pending + 1;
  for (int32_t j = 0; j < entries; ++j) {
    ruxo_dbg(dev, "Read Array Start lba(%i): %lu, number of lbas: %u, last lba: %lu\n", j,
             (unsigned long)lbas[j], counts[j], (unsigned long)(lbas[j] + counts[j] - 1));
  }
  GoSlice lba_list = {lbas, entries, entries};
  GoSlice count_list = {counts, entries, entries};
  (void)GoReadAhead(state->fd, lba_list, count_list);
}
