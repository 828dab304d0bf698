/* The C interface of libruxo: the seven entry points the handler plug-in
 * calls. Shared by the library (C++) and the plug-in (C). */
#ifndef RUXO_ENTRY_H
#define RUXO_ENTRY_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef long long GoInt64;
typedef GoInt64 GoInt;
typedef unsigned long GoUintptr;

/* A text by address and length; no terminating zero is read. */
typedef struct {
  const char *p;
  ptrdiff_t n;
} GoString;

/* An array by address, element count and capacity (capacity is not read). */
typedef struct {
  void *data;
  GoInt len;
  GoInt cap;
} GoSlice;

/* r0: a malloc'ed buffer the caller frees; r1: its length, or -1 (r0 null). */
typedef struct {
  void *r0;
  GoInt64 r1;
} GoPread2_return;

#if defined(__GNUC__) && defined(RUXO_BUILDING_LIBRARY)
#define RUXO_EXPORT __attribute__((visibility("default")))
#else
#define RUXO_EXPORT
#endif

RUXO_EXPORT GoInt GoInit(void);
RUXO_EXPORT GoInt GoOpen(GoString config);
RUXO_EXPORT GoInt GoClose(GoInt index);
RUXO_EXPORT GoPread2_return GoPread2(GoInt64 index, GoUintptr buf, GoUintptr count, GoInt64 offset);
RUXO_EXPORT GoInt64 GoPwrite(GoInt64 index, GoUintptr buf, GoUintptr count, GoInt64 offset);
RUXO_EXPORT GoInt GoUnmap(GoInt64 index, GoInt64 offset, GoInt64 length);
/* start_lba_list: unsigned 64-bit LBAs; count_list: unsigned 8-bit block counts. */
RUXO_EXPORT GoInt GoReadAhead(GoInt64 index, GoSlice start_lba_list, GoSlice count_list);

#ifdef __cplusplus
}
#endif

#endif /* RUXO_ENTRY_H */
