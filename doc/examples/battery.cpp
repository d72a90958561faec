// Asks an RCX for its battery level through rcxcomm's C++ interface.
//
//   g++ -std=c++17 battery.cpp $(pkg-config --cflags --libs rcxcomm) -o battery
//   ./battery [PORT]
//
// PORT is a device such as /dev/ttyUSB0, or "usb" for the USB tower; without
// it, RCXTTY names the port, else /dev/ttyS0.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <rcxcomm/rcx_comm.h>

int main(int argc, char **argv) {
  const char *name = argc > 1 ? argv[1] : nullptr;
  std::printf("rcxcomm %s\n", RCXCOMM_VERSION);

  // The port-name rules as the Java layer and the C interface apply them.
  rcx_port port = rcx_resolve_port(name, std::getenv("RCXTTY"), std::getenv("RCXUSB"));
  usb_flag = port.usb;  // the link mode, before rcx_init
  int fd = rcx_init(port.device, 0);
  if (fd < 0) {
    std::fprintf(stderr, "battery: cannot open %s: %s (%s)\n", port.device, std::strerror(errno),
                 rcx_strerror(RCX_OPEN_FAIL));
    return 1;
  }
  int status = rcx_wakeup_tower(fd, 4000);  // at once for the USB tower
  if (status == RCX_OK && !rcx_is_alive(fd, 1)) status = RCX_NO_RESPONSE;
  unsigned char reply[3];  // the reply's opcode, then millivolts, low byte first
  if (status == RCX_OK) {
    const unsigned char request[] = {0x30};
    status = rcx_sendrecv(fd, request, sizeof request, reply, sizeof reply, 150, 5, 1);
  }
  rcx_close(fd);
  if (status != 3) {
    std::fprintf(stderr, "battery: %s\n", status < 0 ? rcx_strerror(status) : "short reply");
    return 1;
  }
  std::printf("battery: %d mV\n", reply[1] | reply[2] << 8);
  return 0;
}
