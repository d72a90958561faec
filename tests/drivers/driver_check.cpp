// The link's calls through a real driver, inside a guest: a case list that
// prints one "ok NAME" or "not ok NAME: why" line each, a holder of a port for
// a second open to meet, and a timing of alive checks for the benchmark record.
//
//   driver_check cases PORT       the cases; exit 1 when one fails
//   driver_check hold PORT        open PORT, say "held", keep it until stdin ends
//   driver_check alive PORT N     N alive checks; prints how long they took
//   driver_check reads PORT       the memory map's reply read as it comes;
//                                 prints its size and the reads that brought it
//   driver_check blocking PORT    one blocking read of a silent tower, as a
//                                 program other than the library reads;
//                                 prints how long it took and its system time
//
// PORT is named as users name it: a device, or "usb" (RCXUSB, else /dev/lego0).
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include "rcxcomm/rcx_comm.h"

namespace {

using Bytes = std::vector<unsigned char>;

struct Port {
  rcx_port where;
  int fd = -1;
};

Port open_port(const char *name) {
  Port p{rcx_resolve_port(name, std::getenv("RCXTTY"), std::getenv("RCXUSB"))};
  usb_flag = p.where.usb;
  p.fd = rcx_init(p.where.device, 0);
  return p;
}

// Each case gives the empty string when it passes, else what went wrong.
using Check = std::string (*)(Port &);

std::string line_settings(Port &p) {
  if (p.where.usb) return "";  // no line: the USB tower's driver has no termios
  struct termios t;
  if (tcgetattr(p.fd, &t) != 0) return std::string("tcgetattr: ") + std::strerror(errno);
  std::string wrong;
  if (cfgetospeed(&t) != B2400 || cfgetispeed(&t) != B2400) wrong += " speed not 2400";
  if ((t.c_cflag & CSIZE) != CS8) wrong += " not 8 data bits";
  if (!(t.c_cflag & PARENB)) wrong += " parity off";
  if (!(t.c_cflag & PARODD)) wrong += " parity not odd";
  if (t.c_cflag & CSTOPB) wrong += " 2 stop bits";
  return wrong;
}

std::string wake_up(Port &p) {
  int status = rcx_wakeup_tower(p.fd, 4000);
  return status == RCX_OK ? "" : rcx_strerror(status);
}

std::string alive(Port &p) { return rcx_is_alive(p.fd, 1) == 1 ? "" : "no RCX answered"; }

// Expects a reply of want data bytes, opcode first, to request.
std::string exchange(Port &p, const Bytes &request, int want) {
  Bytes reply(static_cast<std::size_t>(want) + 1);
  int n = rcx_sendrecv(p.fd, request.data(), static_cast<int>(request.size()), reply.data(),
                       static_cast<int>(reply.size()), 500, 5, 1);
  if (n < 0) return rcx_strerror(n);
  if (n != want) return "reply of " + std::to_string(n) + " bytes, not " + std::to_string(want);
  if (reply[0] != static_cast<unsigned char>(~request[0])) return "reply to another opcode";
  return "";
}

std::string memory_map(Port &p) { return exchange(p, {0x20}, 189); }

// The longest request there is: 255 data bytes, a 517-byte frame, more than
// the USB tower driver takes in one write (480). A data block answers with a
// status byte, whatever the RCX makes of it.
std::string longest_request(Port &p) {
  Bytes block{0x45, 0x01, 0x00, 249, 0x00};
  unsigned sum = 0;
  for (int i = 0; i < 249; i++) {
    block.push_back(static_cast<unsigned char>(i * 7));
    sum += block.back();
  }
  block.push_back(static_cast<unsigned char>(sum));
  if (block.size() != RCX_MAX_DATA) return "the request is not the longest";
  return exchange(p, block, 2);
}

// A second open of a port in use fails at once with EBUSY: the USB tower's
// driver says it itself, and the library's lock does for a serial port.
std::string second_open(Port &p) {
  auto start = std::chrono::steady_clock::now();
  int fd = rcx_init(p.where.device, 0);
  int why = errno;
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (fd >= 0) {
    rcx_close(fd);
    return "opened twice";
  }
  if (why != EBUSY) return std::string("errno ") + std::strerror(why) + ", not EBUSY";
  if (took > 2) return "took " + std::to_string(took) + " s";
  return "";
}

struct Case {
  const char *name;
  Check check;
};

const Case kCases[] = {
    {"line settings 2400 8O1", line_settings},
    {"wake-up", wake_up},
    {"alive check", alive},
    {"memory map", memory_map},
    {"longest request (517-byte frame)", longest_request},
    {"second open: EBUSY", second_open},
};

int run_cases(const char *name) {
  Port p = open_port(name);
  if (p.fd < 0) {
    std::printf("not ok open %s: %s\n", p.where.device, std::strerror(errno));
    return 1;
  }
  int failed = 0;
  for (const Case &c : kCases) {
    std::string why = c.check(p);
    if (why.empty()) {
      std::printf("ok %s\n", c.name);
    } else {
      std::printf("not ok %s: %s\n", c.name, why.c_str());
      failed++;
    }
    std::fflush(stdout);
  }
  rcx_close(p.fd);
  return failed ? 1 : 0;
}

int hold(const char *name) {
  Port p = open_port(name);
  if (p.fd < 0) return 1;
  std::printf("held %s\n", p.where.device);
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0 || errno == EINTR) {
  }
  rcx_close(p.fd);
  return 0;
}

int time_alive(const char *name, int count) {
  Port p = open_port(name);
  if (p.fd < 0 || rcx_wakeup_tower(p.fd, 4000) != RCX_OK) return 1;
  int answered = 0;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; i++) answered += rcx_is_alive(p.fd, 1);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rcx_close(p.fd);
  std::printf("alive %d of %d in %.3f s\n", answered, count, took);
  return answered == count ? 0 : 1;
}

// How the driver hands a reply over: the USB tower's holds it back until the
// line has been still for its packet time-out (one read), or, with none,
// passes each byte on as it comes (many reads).
int count_reads(const char *name) {
  Port p = open_port(name);
  if (p.fd < 0 || rcx_wakeup_tower(p.fd, 4000) != RCX_OK) return 1;
  const unsigned char request[] = {0x20};
  if (rcx_send(p.fd, request, 1, 1) != 1) return 1;
  unsigned char buf[1024];  // more than the reply
  int bytes = 0, reads = 0;
  // The driver's poll does not wake when a held reply becomes readable, so
  // this reads as the library does: again after each millisecond of nothing.
  // A reply held back whole comes after all of it crossed the line (383
  // bytes: 1.8 s at 2400 baud); once it flows, it has no gap of half a second.
  using std::chrono::milliseconds;
  pollfd pfd{p.fd, POLLIN, 0};
  auto quiet_since = std::chrono::steady_clock::now();
  while (bytes < static_cast<int>(sizeof buf) &&
         std::chrono::steady_clock::now() - quiet_since < milliseconds(bytes ? 500 : 4000)) {
    ssize_t n = read(p.fd, buf + bytes, sizeof buf - static_cast<std::size_t>(bytes));
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      poll(&pfd, 1, 1);
      continue;
    }
    if (n <= 0) break;
    bytes += static_cast<int>(n);
    reads++;
    quiet_since = std::chrono::steady_clock::now();
  }
  rcx_close(p.fd);
  std::printf("reply of %d bytes in %d reads\n", bytes, reads);
  return bytes > 0 ? 0 : 1;
}

double system_seconds() {
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  return static_cast<double>(use.ru_stime.tv_sec) + static_cast<double>(use.ru_stime.tv_usec) / 1e6;
}

// What the packet time-out costs a program that reads the node blocking: the
// driver's wait for a packet until its read time-out.
int blocking_read(const char *name) {
  rcx_port where = rcx_resolve_port(name, std::getenv("RCXTTY"), std::getenv("RCXUSB"));
  int fd = open(where.device, O_RDWR | O_NOCTTY);
  if (fd < 0) {
    std::printf("cannot open %s: %s\n", where.device, std::strerror(errno));
    return 1;
  }
  unsigned char buf[8];
  double cpu = system_seconds();
  auto start = std::chrono::steady_clock::now();
  ssize_t n = read(fd, buf, sizeof buf);
  int why = errno;
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  cpu = system_seconds() - cpu;
  close(fd);
  std::printf("blocking read of %s: %s after %.3f s, %.3f s of system time\n", where.device,
              n < 0 ? std::strerror(why) : (std::to_string(n) + " bytes").c_str(), took, cpu);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  std::string what = argc > 2 ? argv[1] : "";
  if (what == "cases" && argc == 3) return run_cases(argv[2]);
  if (what == "hold" && argc == 3) return hold(argv[2]);
  if (what == "alive" && argc == 4) return time_alive(argv[2], std::atoi(argv[3]));
  if (what == "reads" && argc == 3) return count_reads(argv[2]);
  if (what == "blocking" && argc == 3) return blocking_read(argv[2]);
  std::fprintf(stderr, "usage: driver_check cases|hold|reads|blocking PORT, driver_check alive PORT COUNT\n");
  return 2;
}
