// Asks an RCX for its battery level through rcxcomm's C interface.
//
//   cc -std=c99 battery.c $(pkg-config --cflags --libs rcxcomm) -o battery
//   ./battery [PORT]
//
// PORT is a device such as /dev/ttyUSB0, or "usb" for the USB tower; without
// it, RCXTTY names the port, else /dev/ttyS0.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <rcxcomm/rcxcomm.h>

int main(int argc, char **argv) {
  const char *port = argc > 1 ? argv[1] : NULL;
  printf("rcxcomm %s\n", rcxcomm_version());

  int fd = rcxcomm_open(port);
  if (fd < 0) {
    // errno says why the port would not open; a wake-up that failed has its status alone.
    int error = errno;
    fprintf(stderr, "battery: cannot open %s: ", port ? port : "the default port");
    if (fd == RCX_OPEN_FAIL)
      fprintf(stderr, "%s (%s)\n", strerror(error), rcxcomm_strerror(fd));
    else
      fprintf(stderr, "%s\n", rcxcomm_strerror(fd));
    return 1;
  }
  if (!rcxcomm_is_alive(fd)) {
    fprintf(stderr, "battery: no RCX answers; is it on, and facing the tower?\n");
    rcxcomm_close(fd);
    return 1;
  }

  // The reply carries its opcode (the complement of the request's), then the
  // level in millivolts, low byte first.
  const unsigned char request[] = {0x30};
  unsigned char reply[3];
  int n = rcxcomm_exchange(fd, request, sizeof request, reply, sizeof reply, 150, 5);
  rcxcomm_close(fd);
  if (n != 3) {
    fprintf(stderr, "battery: %s\n", n < 0 ? rcxcomm_strerror(n) : "short reply");
    return 1;
  }
  printf("battery: %d mV\n", reply[1] | reply[2] << 8);
  return 0;
}
