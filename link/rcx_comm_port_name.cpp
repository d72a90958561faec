// Which device a port name stands for, by one set of rules for the open, C++
// callers of rcx_init and the Java layer. Only rcx_port_from_env reads the
// environment.
#include <cstdlib>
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

rcx_port rcx_port_from_env(const char *name) {
  return rcx_resolve_port(name, std::getenv("RCXTTY"), std::getenv("RCXUSB"));
}
