/* Loads the plug-in the way tcmu-runner 1.5.4 does, into a process that
 * offers exactly that daemon's symbols: the stub library given (generated
 * from the package's exports) defines all of them but the registration
 * call, which this program exports itself. Then it checks the registered
 * handler record at tcmu-runner 1.5.4's x86-64 offsets, written out here
 * rather than taken from our own declarations.
 *
 *   stock_loader <daemon stub.so> <libruxo.so> <handler_ruxo.so>
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

static const unsigned char *registered;
static int failures;

int tcmur_register_handler(void *handler) {
  registered = handler;
  return 0;
}

#define CHECK(cond, ...)                    \
  do {                                      \
    if (!(cond)) {                          \
      fprintf(stderr, "FAIL: " __VA_ARGS__); \
      fputc('\n', stderr);                  \
      ++failures;                           \
    }                                       \
  } while (0)

static void *pointer_at(size_t offset) {
  void *p;
  memcpy(&p, registered + offset, sizeof(p));
  return p;
}

static const char *text_at(size_t offset) {
  const char *s = pointer_at(offset);
  return s != NULL ? s : "(null)";
}

/* The handler record's pointer fields: set ones must be the plug-in's. */
static const struct {
  const char *name;
  size_t offset;
  bool set;
} kPointers[] = {
    {"opaque", 24, false},         {"check_config", 32, false},  {"reconfig", 40, true},
    {"open", 48, true},            {"close", 56, true},          {"handle_cmd", 72, false},
    {"read", 80, true},            {"write", 88, true},          {"flush", 96, true},
    {"unmap", 104, true},          {"writesame", 112, false},    {"caw", 120, false},
    {"report_event", 128, false},  {"lock", 136, false},         {"unlock", 144, false},
    {"get_lock_tag", 152, false},  {"get_lock_state", 160, false},
    {"update_logdir", 176, false}, {"init", 184, false},         {"destroy", 192, false},
};

static bool in_plugin(void *fn, void *plugin_base) {
  Dl_info info;
  return dladdr(fn, &info) != 0 && info.dli_fbase == plugin_base;
}

static int done_calls, done_status;
static void *done_cmd;
static void record_done(void *dev, void *cmd, int status) {
  (void)dev;
  ++done_calls;
  done_status = status;
  done_cmd = cmd;
}

/* Calls operations through their offsets: reconfig (at 40) with change
 * records whose type is at 0, flush (at 96) with a daemon command record
 * whose completion callback is at 88. */
static void call_operations(void) {
  int (*reconfig)(void *, void *) = (int (*)(void *, void *))pointer_at(40);
  unsigned char change[16] = {0};
  int32_t type = 1; /* the device size */
  memcpy(change, &type, sizeof(type));
  CHECK(reconfig(NULL, change) == 0, "reconfig refuses a size change");
  type = 0;
  memcpy(change, &type, sizeof(type));
  CHECK(reconfig(NULL, change) == -EOPNOTSUPP, "reconfig accepts a cfgstring change");

  int (*flush)(void *, void *) = (int (*)(void *, void *))pointer_at(96);
  _Alignas(8) unsigned char cmd[96] = {0};
  void (*done)(void *, void *, int) = record_done;
  memcpy(cmd + 88, &done, sizeof(done));
  CHECK(flush(NULL, cmd) == 0, "flush does not return 0");
  CHECK(done_calls == 1 && done_status == 0 && done_cmd == cmd,
        "flush completed %d times with status %d", done_calls, done_status);
}

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s <daemon stub.so> <libruxo.so> <handler_ruxo.so>\n", argv[0]);
    return 2;
  }
  if (dlopen(argv[1], RTLD_NOW | RTLD_GLOBAL) == NULL || dlopen(argv[2], RTLD_NOW | RTLD_GLOBAL) == NULL) {
    fprintf(stderr, "FAIL: %s\n", dlerror());
    return 1;
  }
  static const char *const kAbsent[] = {"tcmu_peek_cmd", "tcmu_get_cmd_tail", "tcmu_set_cmd_tail",
                                        "tcmu_get_dev_name"};
  for (size_t i = 0; i < sizeof(kAbsent) / sizeof(kAbsent[0]); ++i) {
    CHECK(dlsym(RTLD_DEFAULT, kAbsent[i]) == NULL, "the process offers %s", kAbsent[i]);
  }

  void *plugin = dlopen(argv[3], RTLD_NOW | RTLD_LOCAL);
  if (plugin == NULL) {
    fprintf(stderr, "FAIL: %s\n", dlerror());
    return 1;
  }
  int (*handler_init)(void) = (int (*)(void))dlsym(plugin, "handler_init");
  if (handler_init == NULL) {
    fprintf(stderr, "FAIL: no handler_init\n");
    return 1;
  }
  CHECK(handler_init() == 0, "handler_init failed");
  if (registered == NULL) {
    fprintf(stderr, "FAIL: handler_init registered no handler\n");
    return 1;
  }
  Dl_info self;
  if (dladdr((void *)handler_init, &self) == 0) return 1;

  CHECK(strcmp(text_at(0), "Ruxolane") == 0, "name is %s", text_at(0));
  CHECK(strcmp(text_at(8), "ruxo") == 0, "subtype is %s", text_at(8));
  CHECK(strcmp(text_at(16), "The path to the file to use as a backstore.") == 0, "cfg_desc is %s",
        text_at(16));
  int32_t nr_threads;
  memcpy(&nr_threads, registered + 64, sizeof(nr_threads));
  CHECK(nr_threads == 0, "nr_threads is %d", nr_threads);
  CHECK(registered[168] == 0, "is_dbus_handler is set");
  for (size_t i = 0; i < sizeof(kPointers) / sizeof(kPointers[0]); ++i) {
    void *p = pointer_at(kPointers[i].offset);
    if (kPointers[i].set) {
      CHECK(p != NULL && in_plugin(p, self.dli_fbase), "%s is not an operation of the plug-in",
            kPointers[i].name);
    } else {
      CHECK(p == NULL, "%s is set", kPointers[i].name);
    }
  }
  if (failures == 0) call_operations();
  if (failures == 0) printf("the plug-in loads and registers its handler as tcmu-runner 1.5.4 expects\n");
  return failures == 0 ? 0 : 1;
}
