// A USB IR tower (0694:0001) on gadgetfs, inside a guest, for the kernel's
// legousbtower driver to bind to: it answers the driver's vendor requests
// (get version on probe, reset on every open), offers the interrupt IN and OUT
// endpoints of 8-byte packets the driver needs, and passes the bytes both ways
// to a terminal, rcxsim --usb's. Killing it is unplugging the tower.
//
//   tower_gadget TTY [--baud N]     (gadgetfs mounted on /dev/gadget)
//
// With --baud the OUT endpoint is taken one packet per line time of its bytes,
// as a real tower takes what it sends over IR: the driver's transfer then stays
// in flight as long as the line needs, and its next write meets EAGAIN.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/gadgetfs.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr int kPacket = 8;

usb_endpoint_descriptor endpoint(std::uint8_t address) {
  usb_endpoint_descriptor d{};
  d.bLength = USB_DT_ENDPOINT_SIZE;
  d.bDescriptorType = USB_DT_ENDPOINT;
  d.bEndpointAddress = address;
  d.bmAttributes = USB_ENDPOINT_XFER_INT;
  d.wMaxPacketSize = kPacket;
  d.bInterval = 10;
  return d;
}

const usb_endpoint_descriptor kIn = endpoint(USB_DIR_IN | 1);
const usb_endpoint_descriptor kOut = endpoint(USB_DIR_OUT | 2);

int tty = -1;
long byte_ns = 0;  // a byte's time on the line; 0: unpaced

void append(std::vector<unsigned char> &out, const void *p, std::size_t n) {
  auto *b = static_cast<const unsigned char *>(p);
  out.insert(out.end(), b, b + n);
}

bool write_all(int fd, const unsigned char *b, std::size_t n) {
  while (n > 0) {
    ssize_t k = write(fd, b, n);
    if (k < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (k <= 0) return false;
    b += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

// gadgetfs: an endpoint is configured by writing its descriptors (full and
// high speed) to its file, after a tag of 1.
int open_endpoint(const char *name, const usb_endpoint_descriptor &d) {
  std::string path = std::string("/dev/gadget/") + name;
  int fd = open(path.c_str(), O_RDWR);
  std::vector<unsigned char> config;
  std::uint32_t tag = 1;
  append(config, &tag, 4);
  append(config, &d, USB_DT_ENDPOINT_SIZE);
  append(config, &d, USB_DT_ENDPOINT_SIZE);
  if (fd < 0 || write(fd, config.data(), config.size()) < 0) {
    std::fprintf(stderr, "tower_gadget: endpoint %s: %s\n", name, std::strerror(errno));
    std::exit(1);
  }
  return fd;
}

void host_to_tower(int out) {
  unsigned char b[64];
  for (;;) {
    ssize_t n = read(out, b, byte_ns ? kPacket : sizeof b);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // disconnected
    if (!write_all(tty, b, static_cast<std::size_t>(n))) return;
    if (byte_ns) {
      struct timespec pause = {0, byte_ns * n};
      while (pause.tv_nsec >= 1000000000L) {
        pause.tv_sec++;
        pause.tv_nsec -= 1000000000L;
      }
      nanosleep(&pause, nullptr);
    }
  }
}

void tower_to_host(int in) {
  unsigned char b[kPacket];
  for (;;) {
    ssize_t n = read(tty, b, sizeof b);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (!write_all(in, b, static_cast<std::size_t>(n))) return;
  }
}

void start_endpoints() {
  static bool started = false;
  if (started) return;
  started = true;
  int in = open_endpoint("ep5in-int", kIn);
  int out = open_endpoint("ep-aout", kOut);
  std::thread(host_to_tower, out).detach();
  std::thread(tower_to_host, in).detach();
  std::fprintf(stderr, "tower_gadget: configured\n");
}

// gadgetfs ends a request without data by a read of nothing, and stalls one
// by a transfer against its direction.
void acknowledge(int ep0) {
  char none;
  (void)!read(ep0, &none, 0);
}

void stall(int ep0, const usb_ctrlrequest &s) {
  char none;
  if (s.bRequestType & USB_DIR_IN)
    (void)!read(ep0, &none, 0);
  else
    (void)!write(ep0, &none, 0);
}

// The tower's answers to the driver's vendor requests: a size, an error code
// and a spare byte, then for get-version the firmware's major, minor and build.
void vendor_request(int ep0, const usb_ctrlrequest &s) {
  static const unsigned char version[8] = {8, 0, 0, 0, 1, 0, 0x9a, 0x01};
  static const unsigned char reset[4] = {4, 0, 0, 0};
  const unsigned char *answer = nullptr;
  std::size_t size = 0;
  if (s.bRequest == 0xfd) answer = version, size = sizeof version;
  if (s.bRequest == 0x04) answer = reset, size = sizeof reset;
  if (!answer) {
    std::fprintf(stderr, "tower_gadget: vendor request 0x%02x stalled\n", s.bRequest);
    stall(ep0, s);
    return;
  }
  (void)!write(ep0, answer, s.wLength < size ? s.wLength : size);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2 && !(argc == 4 && std::strcmp(argv[2], "--baud") == 0)) {
    std::fprintf(stderr, "usage: tower_gadget TTY [--baud N]\n");
    return 2;
  }
  if (argc == 4) byte_ns = 11 * 1000000000L / std::atol(argv[3]);
  tty = open(argv[1], O_RDWR | O_NOCTTY);
  struct termios t;
  if (tty < 0 || tcgetattr(tty, &t) != 0) {
    std::fprintf(stderr, "tower_gadget: %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  cfmakeraw(&t);
  tcsetattr(tty, TCSANOW, &t);

  int ep0 = open("/dev/gadget/dummy_udc", O_RDWR);
  usb_config_descriptor config{};
  config.bLength = USB_DT_CONFIG_SIZE;
  config.bDescriptorType = USB_DT_CONFIG;
  config.wTotalLength = USB_DT_CONFIG_SIZE + USB_DT_INTERFACE_SIZE + 2 * USB_DT_ENDPOINT_SIZE;
  config.bNumInterfaces = 1;
  config.bConfigurationValue = 1;
  config.bmAttributes = USB_CONFIG_ATT_ONE;
  config.bMaxPower = 50;
  usb_interface_descriptor interface{};
  interface.bLength = USB_DT_INTERFACE_SIZE;
  interface.bDescriptorType = USB_DT_INTERFACE;
  interface.bNumEndpoints = 2;
  interface.bInterfaceClass = USB_CLASS_VENDOR_SPEC;
  usb_device_descriptor device{};
  device.bLength = USB_DT_DEVICE_SIZE;
  device.bDescriptorType = USB_DT_DEVICE;
  device.bcdUSB = 0x0110;
  device.bMaxPacketSize0 = 8;
  device.idVendor = 0x0694;
  device.idProduct = 0x0001;
  device.bcdDevice = 0x0100;
  device.bNumConfigurations = 1;
  // The device's configuration for gadgetfs: a tag of 0, the full-speed
  // configuration with its interface and endpoints, then the device.
  std::vector<unsigned char> all;
  std::uint32_t tag = 0;
  append(all, &tag, 4);
  append(all, &config, USB_DT_CONFIG_SIZE);
  append(all, &interface, USB_DT_INTERFACE_SIZE);
  append(all, &kIn, USB_DT_ENDPOINT_SIZE);
  append(all, &kOut, USB_DT_ENDPOINT_SIZE);
  append(all, &device, USB_DT_DEVICE_SIZE);
  if (ep0 < 0 || write(ep0, all.data(), all.size()) < 0) {
    std::fprintf(stderr, "tower_gadget: /dev/gadget/dummy_udc: %s\n", std::strerror(errno));
    return 1;
  }

  for (;;) {
    usb_gadgetfs_event events[5];
    ssize_t n = read(ep0, events, sizeof events);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      std::perror("tower_gadget: ep0");
      return 1;
    }
    for (std::size_t i = 0; i < static_cast<std::size_t>(n) / sizeof events[0]; i++) {
      if (events[i].type != GADGETFS_SETUP) continue;
      const usb_ctrlrequest &s = events[i].u.setup;
      if ((s.bRequestType & USB_TYPE_MASK) == USB_TYPE_VENDOR && (s.bRequestType & USB_DIR_IN)) {
        vendor_request(ep0, s);
      } else if (s.bRequestType == USB_DIR_OUT && s.bRequest == USB_REQ_SET_CONFIGURATION) {
        if (s.wValue == 1) start_endpoints();
        acknowledge(ep0);
      } else if (s.bRequestType == USB_RECIP_INTERFACE && s.bRequest == USB_REQ_SET_INTERFACE) {
        acknowledge(ep0);
      } else {
        stall(ep0, s);
      }
    }
  }
}
