/* Link-time stand-in for libruxo: gives the plug-in its NEEDED entry
 * "libruxo.so" without tying its build to the library's. Never loaded: at
 * run time the dynamic loader finds the real library by the run path. */
#define RUXO_BUILDING_LIBRARY
#include "device/tcmuruxo/ruxo_entry.h"

GoInt GoInit(void) { return 0; }
GoInt GoOpen(GoString config) { (void)config; return -1; }
GoInt GoClose(GoInt index) { (void)index; return 0; }
GoPread2_return GoPread2(GoInt64 index, GoUintptr buf, GoUintptr count, GoInt64 offset) {
  (void)index, (void)buf, (void)count, (void)offset;
  GoPread2_return r = {0, -1};
  return r;
}
GoInt64 GoPwrite(GoInt64 index, GoUintptr buf, GoUintptr count, GoInt64 offset) {
  (void)index, (void)buf, (void)count, (void)offset;
  return -1;
}
GoInt GoUnmap(GoInt64 index, GoInt64 offset, GoInt64 length) {
  (void)index, (void)offset, (void)length;
  return -1;
}
GoInt GoReadAhead(GoInt64 index, GoSlice start_lba_list, GoSlice count_list) {
  (void)index, (void)start_lba_list, (void)count_list;
  return -1;
}
