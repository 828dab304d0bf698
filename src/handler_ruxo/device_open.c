/* Opening, closing and reconfiguring a device. */
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "handler_ruxo/backstore_name.h"
#include "handler_ruxo/handler_internal.h"

/* The read-ahead depth: the fourth "@" field of the configuration proper,
 * read like atoi, then held within 1..RUXO_MAX_SEEK_SIZE so that an
 * announcement always has room for the current read and stays bounded. */
static int32_t parse_seek_size(const char *config) {
  const char *field = config;
  for (int i = 0; i < 3 && field != NULL; ++i) {
    field = strchr(field, '@');
    if (field != NULL) ++field;
  }
  long depth = field != NULL ? strtol(field, NULL, 10) : 0;
  if (depth < 1) return 1;
  if (depth > RUXO_MAX_SEEK_SIZE) return RUXO_MAX_SEEK_SIZE;
  return (int32_t)depth;
}

/* Logged only: commands of the largest transfer that fit the data area.
 * 0 when the transfer size is under 1 KiB and the quotient is undefined. */
static uint32_t seek_size_estimate(struct tcmu_device *dev, uint32_t block_size) {
  uint32_t data_area_kib = (uint32_t)tcmu_cfgfs_dev_get_attr_int(dev, "max_data_area_mb") * 1024u;
  uint32_t xfer_kib = (tcmu_dev_get_max_xfer_len(dev) * block_size) / 1024u;
  return xfer_kib == 0 ? 0 : data_area_kib / xfer_kib;
}

/* Whether the device's backstore name contains "offload". Without the
 * daemon's name accessor the name comes from the UIO device, as the stock
 * daemon finds it; a name that cannot be found is logged and the device
 * taken as no offload device, which forwards no unmap. */
static bool is_offload_device(struct tcmu_device *dev) {
  if (tcmu_get_dev_name != NULL) return strstr(tcmu_get_dev_name(dev), "offload") != NULL;
  const char *uio = tcmu_dev_get_uio_name(dev);
  char name[NAME_MAX + 1];
  int ret = ruxo_read_backstore_name(RUXO_UIO_CLASS_DIR, uio, name, sizeof(name));
  if (ret < 0) {
    ruxo_err(dev, "could not read the backstore name of %s: %s; taken as no offload device\n",
             uio != NULL ? uio : "(no UIO device)", strerror(-ret));
    return false;
  }
  return strstr(name, "offload") != NULL;
}

int file_open(struct tcmu_device *dev, bool reopen) {
  (void)reopen;
  char *config = strdup(tcmu_dev_get_cfgstring(dev));
  ruxo_dbg(dev, "file_open\n");
  struct dev_state *state = calloc(1, sizeof(*state));
  if (state == NULL || config == NULL) {
    free(state);
    free(config);
    return -ENOMEM;
  }
  tcmur_dev_set_private(dev, state);

  int ret = 0;
  uint64_t size = tcmu_cfgfs_dev_get_info_u64(dev, "Size", &ret);
  if (ret < 0) {
    ruxo_err(dev, "Could not get device size\n");
    goto fail;
  }
  uint32_t block_size = tcmu_dev_get_block_size(dev);
  ruxo_info(dev, "RUXO Info: (device_size:%ld, block_size:%u, num_lbas:%lu)\n", (long)size,
            block_size, (unsigned long)tcmu_dev_get_num_lbas(dev));

  char *proper = strchr(config, '/');
  if (proper == NULL) {
    ruxo_err(dev, "no configuration found in cfgstring\n");
    goto fail;
  }
  ++proper;
  tcmu_dev_set_write_cache_enabled(dev, 0);

  GoString text = {proper, (ptrdiff_t)strlen(proper)};
  state->fd = GoOpen(text);
  if (state->fd < 0) {
    ruxo_err(dev, "could not open %s, ret: %lld\n", proper, (long long)state->fd);
    goto fail;
  }
  ruxo_dbg(dev, "config %s\n", config);
  ruxo_dbg(dev, "open seek size: %i\n", (int)seek_size_estimate(dev, block_size));
  state->seek_size = parse_seek_size(proper);
  ruxo_dbg(dev, "seek_size:%i\n", state->seek_size);
  state->offload = is_offload_device(dev);
  if (!ruxo_can_peek()) {
    ruxo_info(dev, "read-ahead announcements off: the daemon offers no command ring look-ahead\n");
  }
  free(config);
  return 0;

fail:
  tcmur_dev_set_private(dev, NULL);
  free(state);
  free(config);
  return -EINVAL;
}

void file_close(struct tcmu_device *dev) {
  struct dev_state *state = tcmur_dev_get_private(dev);
  ruxo_dbg(dev, "file_close\n");
  if (state == NULL) return;
  if ((int32_t)GoClose(state->fd) < 0) ruxo_err(dev, "Close failed for fd %lld\n", (long long)state->fd);
  tcmur_dev_set_private(dev, NULL);
  free(state);
}

int file_reconfig(struct tcmu_device *dev, struct tcmulib_cfg_info *cfg) {
  (void)dev;
  return cfg->type == TCMULIB_CFG_DEV_SIZE ? 0 : -EOPNOTSUPP;
}
