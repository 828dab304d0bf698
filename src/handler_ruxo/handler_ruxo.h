/* The exports of the ruxo handler plug-in besides handler_init. */
#ifndef RUXO_HANDLER_RUXO_H
#define RUXO_HANDLER_RUXO_H

#include <stddef.h>
#include <sys/uio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The daemon's entry point into the plug-in: starts libruxo and registers
 * the handler; the registration's result. */
int handler_init(void);

/* Consumes n bytes of the iovec array in place: entries no longer than
 * what is left are consumed whole (length set to 0), a longer entry is
 * advanced. Returns the entries consumed whole. n must not exceed the bytes
 * the array holds. */
size_t ruxo_seek_in_iovecs(struct iovec *iovec, size_t n);

#ifdef __cplusplus
}
#endif

#endif /* RUXO_HANDLER_RUXO_H */
