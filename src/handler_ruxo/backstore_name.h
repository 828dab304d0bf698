/* The backstore name of a device as the stock daemon knows it: from the
 * name attribute of the device's UIO device, which reads
 * "tcm-user/<hba>/<backstore name>/<cfgstring>". */
#ifndef RUXO_HANDLER_BACKSTORE_NAME_H
#define RUXO_HANDLER_BACKSTORE_NAME_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RUXO_UIO_CLASS_DIR "/sys/class/uio"

/* The backstore name within a UIO name attribute's text (a trailing newline
 * allowed). 0 and the zero-terminated name in name[0..size), -EINVAL when
 * the text is not of that form, -ENAMETOOLONG when the name does not fit. */
int ruxo_parse_backstore_name(const char *uio_text, char *name, size_t size);

/* Reads <uio_class_dir>/<uio>/name and parses it. 0 or a negative errno
 * value (-EINVAL also for a UIO name that is empty or holds a "/"). */
int ruxo_read_backstore_name(const char *uio_class_dir, const char *uio, char *name, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* RUXO_HANDLER_BACKSTORE_NAME_H */
