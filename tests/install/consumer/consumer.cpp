// A program from outside the project, built against an installed rcxcomm: the
// public header as <rcxcomm/rcx_comm.h>, the link's functions and data from
// librcxcomm.so. It moves bytes through a pipe, which the serial-mode calls
// treat like any descriptor, so no tower is needed.
#include <rcxcomm/rcx_comm.h>

#include <cstdio>
#include <cstring>

#include <unistd.h>

int main() {
  const char *text = rcx_strerror(RCX_NO_RESPONSE);
  if (std::strcmp(text, "no response from rcx") != 0) {
    std::fprintf(stderr, "consumer: rcx_strerror(-4) gave \"%s\"\n", text);
    return 1;
  }

  // The port-name rules the open native follows, for C++ callers of rcx_init.
  rcx_port port = rcx_resolve_port(nullptr, "usb", "/dev/usb/legousbtower0");
  if (port.usb != 1 || std::strcmp(port.device, "/dev/usb/legousbtower0") != 0) {
    std::fprintf(stderr, "consumer: RCXTTY=usb resolved to %s (usb %d)\n", port.device, port.usb);
    return 1;
  }

  int fds[2];
  if (pipe(fds) != 0) {
    std::perror("consumer: pipe");
    return 1;
  }
  usb_flag = 0;
  const unsigned char out[] = {0x55, 0xff, 0x00};
  unsigned char in[8] = {};
  int written = mywrite(fds[1], out, sizeof out);
  int got = nbread(fds[0], in, sizeof in, 50);
  close(fds[0]);
  close(fds[1]);
  if (written != 3 || got != 3 || std::memcmp(in, out, 3) != 0) {
    std::fprintf(stderr, "consumer: mywrite gave %d, nbread %d\n", written, got);
    return 1;
  }
  std::printf("consumer: ok\n");
  return 0;
}
