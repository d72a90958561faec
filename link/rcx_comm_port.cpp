// The tower port: opening and line settings, timed transfers, wake-up.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "rcx_comm.h"
#include "rcx_comm_internal.h"

int usb_flag = 0;

bool usb_mode() { return usb_flag == 1; }

namespace {

// Holds a descriptor that is being set up, so that every early return closes
// it. Closing keeps errno, which still has to say why the set-up failed.
struct PendingFd {
  int fd;
  ~PendingFd() {
    if (fd >= 0) {
      int saved = errno;
      close(fd);
      errno = saved;
    }
  }
  int release() {
    int handed = fd;
    fd = -1;
    return handed;
  }
};

int open_failed(const char *tty) {
  int saved = errno;
  perror(tty);
  errno = saved;
  return -1;
}

// Raw line: no input, output or local processing, so bytes pass untouched and
// nothing is echoed locally (the tower's own IR echo is the only echo). VMIN
// and VTIME stay 0: reads never block once poll has said there is data.
// Modem lines are ignored because the tower drives none.
bool set_line(int fd, int is_fast) {
  struct termios ios;
  memset(&ios, 0, sizeof ios);
  ios.c_cflag = CLOCAL | CREAD | CS8;
  speed_t speed = B4800;
  if (!is_fast) {
    ios.c_cflag |= PARENB | PARODD;  // the RCX frames bytes with odd parity
    speed = B2400;
  }
  cfsetispeed(&ios, speed);
  cfsetospeed(&ios, speed);
  return tcsetattr(fd, TCSANOW, &ios) == 0;
}

// Waits up to timeout ms for fd to become readable: 1 ready, 0 timed out, -1
// with errno set. poll, unlike an fd_set, takes any descriptor number.
int wait_readable(int fd, int timeout) {
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  if (timeout < 0) {
    errno = EINVAL;
    return -1;
  }
  struct pollfd pfd = {fd, POLLIN, 0};
  int ready = poll(&pfd, 1, timeout);
  if (ready > 0 && (pfd.revents & POLLNVAL)) {
    errno = EBADF;
    return -1;
  }
  return ready;
}

int nbread_serial(int fd, unsigned char *buf, int maxlen, int timeout) {
  int count = 0;
  while (count < maxlen) {
    int ready = wait_readable(fd, timeout);
    if (ready < 0) {
      perror("select");
      return RCX_READ_FAIL;
    }
    if (ready == 0) break;
    ssize_t n = read(fd, buf + count, maxlen - count);
    if (n < 0) {
      perror("read");
      return RCX_READ_FAIL;
    }
    if (n == 0) break;  // hung up
    count += n;
  }
  return count;
}

int nbread_usb(int fd, unsigned char *buf, int maxlen, int timeout) {
  int polls = timeout;
  if (__comm_debug) printf("nbread: enter timeout %d, maxlen %d\n", timeout, maxlen);
  if (polls < 100) polls = 100;
  int count = 0;
  while (polls > 0 && count < maxlen) {
    ssize_t n;
    do {
      n = read(fd, buf + count, maxlen - count);
    } while (n < 0 && errno == EINTR);
    if (n == 0) {
      fprintf(stderr, "nbread: std exit, read %d\n", count);
      return count;
    }
    if (n < 0) {
      if (errno != EAGAIN) {
        fprintf(stderr, "nbread: error exit !\n");
        return RCX_READ_FAIL;
      }
      if (__comm_debug) printf("nbread: sleeping %d\n", polls);
      usleep(5);
      polls--;
      continue;
    }
    count += n;
  }
  return count;
}

}  // namespace

int rcx_init(const char *tty, int is_fast) {
  if (__comm_debug) {
    printf("mode = %s\n", is_fast ? "fast" : "slow");
    printf("tty= %s\n", tty);
  }
  if (usb_mode()) {
    int fd = open(tty, O_RDWR | O_NONBLOCK | O_DSYNC);
    if (fd < 0) return open_failed(tty);
    if (is_fast) fprintf(stderr, "FAST mode not alowed with USB LINUX\n");
    return fd;
  }
  PendingFd port{open(tty, O_RDWR)};
  if (port.fd < 0) return open_failed(tty);
  if (!isatty(port.fd)) {
    int saved = errno;
    close(port.release());
    fprintf(stderr, "%s: not a tty\n", tty);
    errno = saved;
    return -1;
  }
  if (!set_line(port.fd, is_fast)) {
    perror("tcsetattr");
    return -1;
  }
  return port.release();
}

int rcx_close(int fd) { return close(fd); }

int mywrite(int fd, const void *buf, unsigned int len) {
  if (!usb_mode()) return static_cast<int>(write(fd, buf, len));

  const unsigned char *bytes = static_cast<const unsigned char *>(buf);
  if (__comm_debug) printf("mywrite: enter len %d\n", static_cast<int>(len));
  if (len == 0) return 0;
  unsigned int sent = 0;
  int budget = 250;
  while (sent < len) {
    ssize_t n = write(fd, bytes + sent, len - sent);
    if (n < 0) {
      if (errno != EINTR && errno != EAGAIN) return -1;
      n = 0;
      usleep(50);
      budget--;
    }
    sent += static_cast<unsigned int>(n);
    if (budget <= 0) return static_cast<int>(sent);
    usleep(50);
  }
  return static_cast<int>(len);
}

int nbread(int fd, void *buf, int maxlen, int timeout) {
  unsigned char *bytes = static_cast<unsigned char *>(buf);
  if (usb_mode()) return nbread_usb(fd, bytes, maxlen, timeout);
  return nbread_serial(fd, bytes, maxlen, timeout);
}

void rx_flush(int fd) {
  unsigned char scratch[RCX_BUFSIZE];
  nbread(fd, scratch, sizeof scratch, 200);
}

float timer_reset(struct timeval *timer) {
  gettimeofday(timer, nullptr);
  return 0.0f;
}

float timer_read(struct timeval *timer) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return static_cast<float>((now.tv_sec - timer->tv_sec) +
                            ((now.tv_usec * 0.001 - timer->tv_usec * 0.001) * 0.001));
}

int rcx_wakeup_tower(int fd, int timeout_ms) {
  if (usb_mode()) return RCX_OK;

  static const unsigned char preamble = 0xff;
  static const unsigned char probe[4] = {0x10, 0xfe, 0x10, 0xfe};
  unsigned char reply[RCX_BUFSIZE];
  int total = 0;

  mywrite(fd, &preamble, 1);  // only wakes the tower; its echo is flushed
  usleep(20000);
  rx_flush(fd);
  struct timeval timer;
  timer_reset(&timer);
  do {
    if (__comm_debug) {
      printf("writelen = %d\n", static_cast<int>(sizeof probe));
      hexdump("W", probe, sizeof probe);
    }
    if (mywrite(fd, probe, sizeof probe) != static_cast<int>(sizeof probe)) {
      myperror("write");
      return RCX_WRITE_FAIL;
    }
    int n = nbread(fd, reply, sizeof reply, 50);
    total += n;
    if (n < 0) return n;
    if (n == static_cast<int>(sizeof probe) && memcmp(reply, probe, sizeof probe) == 0) return RCX_OK;
    if (__comm_debug) {
      printf("recvlen = %d\n", n);
      hexdump("R", reply, n);
    }
    rx_flush(fd);
  } while (timer_read(&timer) < static_cast<float>(timeout_ms) / 1000.0f);
  return total == 0 ? RCX_NO_TOWER : RCX_BAD_LINK;
}
