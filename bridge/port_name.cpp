// Resolving the port name given to open.
#include "port_name.h"

#include <cstring>

namespace {

bool is_set(const char *value) { return value && *value; }

}  // namespace

rcx_port rcx_resolve_port(const char *name, const char *rcxtty, const char *rcxusb) {
  const char *tty = name;
  if (!is_set(tty)) tty = is_set(rcxtty) ? rcxtty : RCX_DEFAULT_SERIAL;
  // Tested after the fallback, so RCXTTY=usb lands here too; the match is exact, so "USB" stays a
  // serial path.
  if (std::strcmp(tty, RCX_USB_NAME) == 0) return {is_set(rcxusb) ? rcxusb : RCX_DEFAULT_USB, 1};
  // Not a copy: device lasts only as long as the string passed in.
  return {tty, 0};
}
