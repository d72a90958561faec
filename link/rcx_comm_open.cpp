// Opening a tower in one call, for every face of the library: the port name
// is resolved, the port opened and the serial tower woken here alone, and the
// caller says what it likes of a failure.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

#include "rcxcomm/rcx_comm.h"
#include "rcx_comm_internal.h"

rcx_opened rcx_open_port(const char *name, int options) {
  rcx_opened opened{};
  opened.fd = -1;
  opened.port = rcx_port_from_env(name);
  int mode = opened.port.usb == 1 ? RCX_MODE_USB : RCX_MODE_SERIAL;
  // Atomic: another thread may be exchanging on a tower meanwhile.
  if (options & RCX_OPEN_SHARED_MODE) __atomic_store_n(&usb_flag, opened.port.usb, __ATOMIC_RELAXED);
  const char *debug = getenv("RCXCOMM_DEBUG");
  if (debug && strcmp(debug, "Y") == 0) __comm_debug = 1;

  int fd = rcx_init_quietly(opened.port.device, 0, mode, opened.message, sizeof opened.message);
  if (fd == -1) {
    opened.status = RCX_OPEN_FAIL;
    opened.error = errno;
    return opened;
  }
  // A USB tower is its driver's character device. A file or a directory would
  // take every frame and answer each read at once with nothing: refused
  // before anything is written to it.
  struct stat st;
  if ((options & RCX_OPEN_CHARACTER_DEVICE) && opened.port.usb == 1 && fstat(fd, &st) == 0 &&
      !S_ISCHR(st.st_mode)) {
    rcx_close(fd);
    snprintf(opened.message, sizeof opened.message, "%s: not a character device", opened.port.device);
    opened.status = RCX_OPEN_FAIL;
    opened.error = ENODEV;
    return opened;
  }
  opened.fd = fd;
  opened.status = rcx_wakeup_tower_as(fd, RCX_WAKEUP_BUDGET_MS, mode);
  if (opened.status != RCX_OK) opened.error = errno;
  return opened;
}
