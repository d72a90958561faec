// The line between exchanges: what the Java layer asks of it before a new
// request, and whether it has gone, each without waiting.
#include <cerrno>

#include <poll.h>
#include <unistd.h>

#include "rcxcomm/rcx_comm.h"
#include "rcx_comm_internal.h"

namespace {

// Readable, or an error, right now.
int ready_now(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  int r;
  do {
    r = poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  return r <= 0 ? r : p.revents;
}

}  // namespace

int rx_discard(int fd) {
  unsigned char scratch[RCX_BUFSIZE];
  int total = 0;
  // What is waiting is at most the device's buffer; bytes that keep coming
  // (noise at one byte per 4.6 ms at best) must not keep this going.
  for (int reads = 0; reads < 16; reads++) {
    int ready = ready_now(fd);
    if (ready < 0) return RCX_READ_FAIL;
    if (!(ready & POLLIN)) return total;
    ssize_t n = read(fd, scratch, sizeof scratch);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return total;
    if (n < 0) return RCX_READ_FAIL;
    if (n == 0) return total;  // end of file: nothing more to discard
    total += static_cast<int>(n);
  }
  return total;
}

bool rcx_line_gone(int fd) {
  int ready = ready_now(fd);
  return ready < 0 || (ready & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}
