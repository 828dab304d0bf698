/* The handler record and the plug-in's entry point. */
#include "handler_ruxo/handler_ruxo.h"

#include <stddef.h>

#include "handler_ruxo/handler_internal.h"

#define RUXO_EXPORTED __attribute__((visibility("default")))

static const char file_cfg_desc[] = "The path to the file to use as a backstore.";

static struct tcmur_handler file_handler = {
    .name = "Ruxolane",
    .subtype = "ruxo",
    .cfg_desc = file_cfg_desc,
    .reconfig = file_reconfig,
    .open = file_open,
    .close = file_close,
    .read = file_read,
    .write = file_write,
    .flush = file_flush,
    .unmap = file_unmap,
    .nr_threads = 0,
};

/* GoInit runs before the registration, so libruxo is started by the time the daemon can reach
   file_open through the record. */
RUXO_EXPORTED int handler_init(void) {
  (void)GoInit();
  return tcmur_register_handler(&file_handler);
}

RUXO_EXPORTED size_t ruxo_seek_in_iovecs(struct iovec *iovec, size_t n) {
  size_t consumed = 0;
  while (n > 0) {
    /* An entry exactly as long as n counts as consumed whole, not as advanced to length 0. With
       lengths 4 and 8 and n = 6, the first entry is consumed, the second moves on by 2 and keeps
       6, and the result is 1. */
    if (iovec->iov_len <= n) {
      n -= iovec->iov_len;
      iovec->iov_len = 0;
      ++consumed;
      ++iovec;
    } else {
      iovec->iov_base = (char *)iovec->iov_base + n;
      iovec->iov_len -= n;
      n = 0;
    }
  }
  return consumed;
}
