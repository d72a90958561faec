// The C interface: each function a thin call of the link's C++ one, in
// complement framing. A negative descriptor is the closed tower's, as in
// Tower's fh, so it is "not open" rather than a failed system call.
#include "rcxcomm/rcxcomm.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

#include "port_env.h"
#include "rcxcomm/rcx_comm.h"
#include "rcx_comm_internal.h"

namespace {

constexpr int COMPLEMENT = 1;

}  // namespace

extern "C" {

int rcxcomm_open(const char *port) {
  rcx_port where = rcx_port_from_env(port);
  usb_flag = where.usb;
  const char *debug = getenv("RCXCOMM_DEBUG");
  if (debug && strcmp(debug, "Y") == 0) __comm_debug = 1;

  int fd = rcx_init(where.device, 0);
  if (fd == -1) return RCX_OPEN_FAIL;
  // A USB tower is its driver's character device. A file or a directory would
  // take every frame and answer each read at once with nothing: refused here,
  // before anything is written to it.
  struct stat st;
  if (where.usb == 1 && fstat(fd, &st) == 0 && !S_ISCHR(st.st_mode)) {
    fprintf(stderr, "%s: not a character device\n", where.device);
    rcx_close(fd);
    errno = ENODEV;
    return RCX_OPEN_FAIL;
  }
  int status = rcxcomm_wakeup(fd);
  if (status != RCX_OK) {
    // The caller gets no descriptor to close, and errno should tell why the
    // wake-up failed, not what close said.
    int error = errno;
    rcx_close(fd);
    errno = error;
    return status;
  }
  return fd;
}

int rcxcomm_wakeup(int fd) {
  if (fd < 0) return RCX_NOT_OPEN;
  return rcx_wakeup_tower(fd, RCX_WAKEUP_BUDGET_MS);
}

int rcxcomm_send(int fd, const void *data, int len) {
  if (fd < 0) return RCX_NOT_OPEN;
  return rcx_send(fd, data, len, COMPLEMENT);
}

int rcxcomm_receive(int fd, void *buf, int max, int timeout_ms) {
  if (fd < 0) return RCX_NOT_OPEN;
  return rcx_recv(fd, buf, max, timeout_ms, COMPLEMENT);
}

int rcxcomm_exchange(int fd, const void *request, int len, void *reply, int max, int timeout_ms,
                     int attempts) {
  if (fd < 0) return RCX_NOT_OPEN;
  return rcx_sendrecv(fd, request, len, reply, max, timeout_ms, attempts, COMPLEMENT);
}

int rcxcomm_is_alive(int fd) { return rcx_is_alive(fd, COMPLEMENT); }

const char *rcxcomm_strerror(int status) { return rcx_strerror(status); }

int rcxcomm_close(int fd) {
  if (fd < 0) return RCX_ALREADY_CLOSED;
  // Linux releases the descriptor whatever else close reports.
  if (rcx_close(fd) != 0 && errno == EBADF) return RCX_ALREADY_CLOSED;
  return RCX_OK;
}

const char *rcxcomm_version(void) { return RCXCOMM_VERSION; }

}  // extern "C"
