/* Finding a device's backstore name without the daemon's help. */
#include "handler_ruxo/backstore_name.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static const char kUioPrefix[] = "tcm-user/";

/* One sysfs attribute is at most a page. */
#define RUXO_UIO_TEXT_MAX 4096

/* Example: "tcm-user/3/vol1/cfg" skips the 9-byte prefix, takes "3" as the hba and copies the 4
   bytes of "vol1", so size must be at least 5. On failure name is left untouched. */
int ruxo_parse_backstore_name(const char *uio_text, char *name, size_t size) {
  size_t prefix = sizeof(kUioPrefix) - 1;
  if (strncmp(uio_text, kUioPrefix, prefix) != 0) return -EINVAL;
  const char *hba = uio_text + prefix;
  const char *hba_end = strchr(hba, '/');
  if (hba_end == NULL || hba_end == hba) return -EINVAL;
  const char *start = hba_end + 1;
  /* Stopping at a newline too lets a text without a cfgstring end cleanly after the name. */
  size_t len = strcspn(start, "/\n");
  if (len == 0) return -EINVAL;
  if (len >= size) return -ENAMETOOLONG;
  memcpy(name, start, len);
  name[len] = '\0';
  return 0;
}

/* Reads the whole attribute into text[0..size), zero-terminated. */
static int read_attribute(const char *path, char *text, size_t size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  size_t have = 0;
  int ret = 0;
  /* A read may return less than asked, so this goes on until end of file or a full buffer, keeping
     one byte for the zero. */
  while (have < size - 1) {
    ssize_t n = read(fd, text + have, size - 1 - have);
    if (n < 0 && errno == EINTR) continue;
    /* Saved at once, since close() may overwrite errno. */
    if (n < 0) ret = -errno;
    if (n <= 0) break;
    have += (size_t)n;
  }
  close(fd);
  text[have] = '\0';
  return ret;
}

int ruxo_read_backstore_name(const char *uio_class_dir, const char *uio, char *name, size_t size) {
  /* The name becomes one path component, so it must not lead out of the class directory. */
  if (uio == NULL || uio[0] == '\0' || strchr(uio, '/') != NULL || strcmp(uio, "..") == 0) {
    return -EINVAL;
  }
  char path[PATH_MAX];
  int len = snprintf(path, sizeof(path), "%s/%s/name", uio_class_dir, uio);
  if (len < 0 || (size_t)len >= sizeof(path)) return -ENAMETOOLONG;
  char text[RUXO_UIO_TEXT_MAX + 1];
  int ret = read_attribute(path, text, sizeof(text));
  return ret < 0 ? ret : ruxo_parse_backstore_name(text, name, size);
}
