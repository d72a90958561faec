// Which device a port name given to open stands for.
#ifndef RCXCOMM_BRIDGE_PORT_NAME_H
#define RCXCOMM_BRIDGE_PORT_NAME_H

// The serial port used when neither the caller nor RCXTTY names one.
inline constexpr const char *RCX_DEFAULT_SERIAL = "/dev/ttyS0";
// The node of the USB tower driver, unless RCXUSB names another.
inline constexpr const char *RCX_DEFAULT_USB = "/dev/lego0";
// The port name that selects the USB tower.
inline constexpr const char *RCX_USB_NAME = "usb";

struct rcx_port {
  const char *device;  // the path to open: one of the arguments or a default
  int usb;             // 1 for the USB tower, else 0
};

// Resolves a port name, given the values of RCXTTY and RCXUSB (null when
// unset). A null or empty name means RCXTTY, or RCX_DEFAULT_SERIAL when that
// is unset or empty; the name "usb", given or from RCXTTY, means the USB tower
// at RCXUSB, or RCX_DEFAULT_USB when that is unset or empty. Reads no
// environment and keeps no state.
rcx_port rcx_resolve_port(const char *name, const char *rcxtty, const char *rcxusb);

#endif
