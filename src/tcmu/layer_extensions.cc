// The daemon functions of tcmu_layer.h beyond tcmu-runner 1.5.4: the ring
// peek and the device name. Left out of the stock host library, so that a
// plug-in can be run the way it runs in the stock daemon.
#include "tcmu/host_internal.h"

using ruxo::tcmu::Device;

extern "C" {

const char* tcmu_get_dev_name(struct tcmu_device* dev) {
  return Device::From(dev)->config().name.c_str();
}

uint32_t tcmu_get_cmd_tail(struct tcmu_device* dev) { return Device::From(dev)->cmd_tail(); }
void tcmu_set_cmd_tail(struct tcmu_device* dev, uint32_t tail) {
  Device::From(dev)->set_tail(tail);
}
struct tcmulib_cmd* tcmu_peek_cmd(struct tcmu_device* dev) {
  return Device::From(dev)->PeekCopy();
}

}  // extern "C"
