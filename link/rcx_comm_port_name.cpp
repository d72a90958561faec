// Which device a port name stands for. Pure, so that the open native, C++
// callers of rcx_init and the Java layer resolve a name by the same rules.
#include <cstring>

#include "rcxcomm/rcx_comm.h"

namespace {

bool is_set(const char *value) { return value && *value; }

}  // namespace

rcx_port rcx_resolve_port(const char *name, const char *rcxtty, const char *rcxusb) {
  const char *given = is_set(name) ? name : is_set(rcxtty) ? rcxtty : RCX_DEFAULT_SERIAL;
  if (std::strcmp(given, RCX_USB_NAME) == 0) return {given, is_set(rcxusb) ? rcxusb : RCX_DEFAULT_USB, 1};
  return {given, given, 0};
}
