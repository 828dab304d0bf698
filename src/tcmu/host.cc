// Loading the plug-in and creating its devices.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "tcmu/host_internal.h"

namespace ruxo::tcmu {

namespace {

// Guards the two variables below. It is held only around reads and writes of them, never while the
// plug-in's code runs.
std::mutex registry_mutex;
const tcmur_handler* registered_handler = nullptr;
bool plugin_loaded = false;

LogLevel LevelFromEnvironment() {
  const char* v = std::getenv("RUXO_TCMU_LOG");
  if (v == nullptr) return LogLevel::kError;
  if (std::strcmp(v, "debug") == 0) return LogLevel::kDebug;
  if (std::strcmp(v, "info") == 0) return LogLevel::kInfo;
  return LogLevel::kError;
}

// The static is set from the environment on first use, so later changes to the variable have no
// effect. Returning a reference lets SetPrintLevel overwrite the same value.
LogLevel& PrintLevelSetting() {
  static LogLevel level = LevelFromEnvironment();
  return level;
}

// dlerror clears its message when read, so it is called once and the pointer kept.
std::string DlError() {
  const char* e = dlerror();
  return e != nullptr ? e : "unknown dynamic loader error";
}

}  // namespace

void SetRegisteredHandler(const tcmur_handler* handler) {
  std::lock_guard lock(registry_mutex);
  registered_handler = handler;
}

const tcmur_handler* RegisteredHandler() {
  std::lock_guard lock(registry_mutex);
  return registered_handler;
}

LogLevel PrintLevel() { return PrintLevelSetting(); }
void Host::SetPrintLevel(LogLevel level) { PrintLevelSetting() = level; }

Result<std::unique_ptr<Host>> Host::Load(const std::string& plugin_path,
                                         const std::string& library_path) {
  {
    // handler_init starts the library's process-wide service: once only.
    std::lock_guard lock(registry_mutex);
    if (plugin_loaded) return Error::New("a plug-in is already loaded in this process");
    // Set before loading starts and not reset, so after a failed load a second call is refused
    // too.
    plugin_loaded = true;
  }
  std::unique_ptr<Host> host(new Host());
  if (!library_path.empty()) {
    host->library_ = dlopen(library_path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (host->library_ == nullptr) return Error::New("loading " + library_path + ": " + DlError());
  }
  host->plugin_ = dlopen(plugin_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (host->plugin_ == nullptr) return Error::New("loading " + plugin_path + ": " + DlError());
  auto init = reinterpret_cast<int (*)()>(dlsym(host->plugin_, "handler_init"));
  if (init == nullptr) return Error::New(plugin_path + " has no handler_init");
  // registry_mutex must be free here: handler_init reaches SetRegisteredHandler through
  // tcmur_register_handler, which locks it. The result is stored for init_result() but not judged;
  // only a missing handler fails the load.
  host->init_result_ = init();
  host->handler_ = RegisteredHandler();
  if (host->handler_ == nullptr) return Error::New(plugin_path + " registered no handler");
  return host;
}

// The plug-in and its library stay loaded: the library runs threads of its
// own for the life of the process.
Host::~Host() = default;

void* Host::Symbol(const char* name) const { return dlsym(plugin_, name); }

std::unique_ptr<Device> Host::CreateDevice(DeviceConfig config) {
  std::unique_ptr<Device> dev(new Device(handler_, std::move(config)));
  // The device must exist before this call because open receives its record. A failed open still
  // returns the device, so callers check open_result().
  dev->open_result_ = handler_->open != nullptr ? handler_->open(dev->record(), false) : -EINVAL;
  return dev;
}

}  // namespace ruxo::tcmu
