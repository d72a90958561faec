// The tower port: opening and line settings, timed transfers, wake-up.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include "rcxcomm/rcx_comm.h"
#include "rcx_comm_internal.h"
#include "rcx_opcodes.h"
#include "unique_fd.h"

int usb_flag = 0;

// Read atomically: one thread's open may set it while another exchanges.
bool usb_mode() { return __atomic_load_n(&usb_flag, __ATOMIC_RELAXED) == 1; }

int rcx_mode(int mode) {
  if (mode == RCX_MODE_SERIAL || mode == RCX_MODE_USB) return mode;
  return usb_mode() ? RCX_MODE_USB : RCX_MODE_SERIAL;
}

namespace {

using rcxcomm::UniqueFd;

// A terminal's exclusive mode taken while its port is set up: given up again
// on every early return, before the descriptor closes, unless kept.
class ExclusiveMode {
 public:
  explicit ExclusiveMode(int fd) : fd_(ioctl(fd, TIOCEXCL) == 0 ? fd : -1) {}
  ~ExclusiveMode() {
    if (fd_ >= 0) {
      int saved = errno;
      ioctl(fd_, TIOCNXCL);
      errno = saved;
    }
  }
  ExclusiveMode(const ExclusiveMode &) = delete;
  ExclusiveMode &operator=(const ExclusiveMode &) = delete;
  bool taken() const { return fd_ >= 0; }
  void keep() { fd_ = -1; }

 private:
  int fd_;
};

// The line a failure prints, kept for the caller; errno is left as it was.
void say(char *message, int size, const char *format, const char *what) {
  int saved = errno;
  if (size > 0) snprintf(message, static_cast<std::size_t>(size), format, what);
  errno = saved;
}

// perror's line, "WHAT: the system's text", without printing it.
int open_failed(const char *what, char *message, int size) {
  int saved = errno;
  char buf[128];
  const char *text = strerror_r(saved, buf, sizeof buf);
  if (size > 0) snprintf(message, static_cast<std::size_t>(size), "%s: %s", what, text);
  errno = saved;
  return -1;
}

// One program per port: two clients on one tower read each other's replies.
// The lock is taken before anything touches the line, so that a refused
// second open leaves the first user's line as it was. flock's EWOULDBLOCK
// is reported as EBUSY, the error an exclusive terminal gives.
bool lock_port(const char *tty, int fd, char *message, int size) {
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  if (errno == EWOULDBLOCK) errno = EBUSY;
  open_failed(tty, message, size);
  return false;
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

// Sleeps until the deadline. A signal only interrupts the sleep, never
// shortens it: the pauses are what the tower needs, not what the caller asked.
void sleep_until(rcx_deadline end) {
  auto since = end.time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  struct timespec at = {static_cast<time_t>(secs.count()),
                        static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count())};
  // steady_clock is CLOCK_MONOTONIC; EINTR leaves the absolute time as it was.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
}

void pause_for(std::chrono::steady_clock::duration length) { sleep_until(std::chrono::steady_clock::now() + length); }

// Whether this thread's own set holds the pending SIGPIPE, from the kernel's
// account of it: sigpending() gives the thread's set and the process's
// together, and a write's SIGPIPE goes to the thread's. Unknown where /proc
// does not show what sigpending() did (no procfs, or an emulator's).
enum class ThreadPipe { pending, clear, unknown };

ThreadPipe thread_pipe_signal() {
  int fd = open("/proc/thread-self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ThreadPipe::unknown;
  char text[4096];
  std::size_t have = 0;
  while (have < sizeof text - 1) {
    ssize_t n = read(fd, text + have, sizeof text - 1 - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  close(fd);
  text[have] = '\0';
  // Each set is a hexadecimal mask whose bit n - 1 is signal n.
  auto holds = [&](const char *key) {
    const char *at = std::strstr(text, key);
    return at && (std::strtoull(at + std::strlen(key), nullptr, 16) >> (SIGPIPE - 1) & 1) == 1;
  };
  if (holds("\nSigPnd:")) return ThreadPipe::pending;
  return holds("\nShdPnd:") ? ThreadPipe::clear : ThreadPipe::unknown;
}

// Takes the SIGPIPE pending for this thread, which a write raised. The
// kernel sends it as from this process to itself (SI_USER, this pid); any
// other one is a caller's that reached the thread first, the write's merged
// into it, and goes back as it came.
void take_write_signal(const sigset_t &pipe_signal) {
  static const struct timespec now = {0, 0};
  siginfo_t info;
  int got;
  while ((got = sigtimedwait(&pipe_signal, &info, &now)) < 0 && errno == EINTR) {
  }
  if (got != SIGPIPE || (info.si_code == SI_USER && info.si_pid == getpid())) return;
  syscall(SYS_rt_tgsigqueueinfo, getpid(), gettid(), SIGPIPE, &info);
}

// What a descriptor is, as far as SIGPIPE goes: only pipes and sockets raise it.
enum class Kind { other, socket, fifo };

// The kind of the last descriptor written, so that a tower's writes ask
// once. Process-wide and racy on purpose: a stale answer costs a socket's
// writes their flag or a pipe's their look first, never their safety.
std::atomic<long> last_kind{-1};

Kind kind_of(int fd) {
  long known = last_kind.load(std::memory_order_relaxed);
  if (fd >= 0 && known >= 0 && known >> 2 == fd) return static_cast<Kind>(known & 3);
  struct stat st;
  Kind kind = fstat(fd, &st) != 0     ? Kind::other
              : S_ISSOCK(st.st_mode) ? Kind::socket
              : S_ISFIFO(st.st_mode) ? Kind::fifo
                                     : Kind::other;
  if (fd >= 0) last_kind.store(static_cast<long>(fd) << 2 | static_cast<long>(kind), std::memory_order_relaxed);
  return kind;
}

// A write to a pipe or socket whose reader has gone raises SIGPIPE, whose
// default action ends the process: the caller gets EPIPE instead, whatever its
// signal settings, and no handler or signal of its is touched. A socket is
// told not to raise it, and a pipe that poll() shows readerless is not
// written at all: a SIGPIPE of the caller's that reached the thread while the
// write's was pending would merge into it, and be lost with it.
//
// Otherwise SIGPIPE is blocked in this thread for the write, and the one the
// write raised (failing, or cut short when the reader went in the middle) is
// taken before the mask comes back; one that was pending before stays for
// its owner, where it was.
ssize_t write_quietly(int fd, const void *buf, std::size_t len) {
  Kind kind = kind_of(fd);
  if (kind == Kind::socket) {
    ssize_t n = send(fd, buf, len, MSG_NOSIGNAL);
    if (n >= 0 || errno != ENOTSOCK) return n;
    last_kind.store(-1, std::memory_order_relaxed);
  }
  if (kind == Kind::fifo) {
    struct pollfd pfd = {fd, POLLOUT, 0};
    if (poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLERR)) {
      errno = EPIPE;
      return -1;
    }
  }
  sigset_t pipe_signal, before;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  if (pthread_sigmask(SIG_BLOCK, &pipe_signal, &before) != 0) return write(fd, buf, len);
  // Only a SIGPIPE already pending costs the look at /proc.
  sigset_t pending;
  ThreadPipe was = ThreadPipe::clear;
  if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) was = thread_pipe_signal();
  ssize_t n = write(fd, buf, len);
  int saved = errno;
  // One pending for the thread already took the write's into it. Not knowing
  // where one was, leave it: an extra signal rather than a lost one.
  bool may_have_raised = n < 0 ? saved == EPIPE : static_cast<std::size_t>(n) < len;
  if (may_have_raised && was == ThreadPipe::clear && sigpending(&pending) == 0 &&
      sigismember(&pending, SIGPIPE) == 1 && thread_pipe_signal() != ThreadPipe::clear) {
    take_write_signal(pipe_signal);
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  errno = saved;
  return n;
}

// Waits until fd is readable or the deadline passes: 1 ready, 0 timed out, -1
// with errno set. A signal does not end the wait: it goes on to the same
// deadline. poll, unlike an fd_set, takes any descriptor number.
int wait_readable(int fd, rcx_deadline end) {
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  for (;;) {
    struct pollfd pfd = {fd, POLLIN, 0};
    int ready = poll(&pfd, 1, rcx_ms_left(end));
    if (ready < 0 && errno == EINTR) continue;
    if (ready > 0 && (pfd.revents & POLLNVAL)) {
      errno = EBADF;
      return -1;
    }
    return ready;
  }
}

rcx_deadline earlier(rcx_deadline a, rcx_deadline b) { return a < b ? a : b; }

// Waits until fd takes a write or the deadline passes; a failed wait ends it
// early, and the next write tells what became of the device.
void wait_writable(int fd, rcx_deadline end) {
  struct pollfd pfd = {fd, POLLOUT, 0};
  while (poll(&pfd, 1, rcx_ms_left(end)) < 0 && errno == EINTR) {
  }
}

// Waits for each next chunk at most timeout ms (none when it is negative), and
// never past the deadline. What a signal interrupts is taken up again within
// the same bounds, and bytes already read are kept.
int nbread_serial(int fd, unsigned char *buf, int maxlen, int timeout, rcx_deadline deadline) {
  int count = 0;
  while (count < maxlen) {
    int ready = wait_readable(fd, earlier(rcx_deadline_in(timeout), deadline));
    if (ready < 0) {
      perror("select");
      return RCX_READ_FAIL;
    }
    if (ready == 0) break;
    ssize_t n = read(fd, buf + count, maxlen - count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      perror("read");
      return RCX_READ_FAIL;
    }
    if (n == 0) break;  // hung up
    count += n;
  }
  return count;
}

// Each empty poll waits up to RCX_USB_POLL_MS for the device to become
// readable, so the time-out is about that many milliseconds of silence at
// almost no CPU; bytes arriving start the count again. A negative time-out
// takes what is there and waits for nothing; first_extra polls more are
// allowed before the first byte.
int nbread_usb(int fd, unsigned char *buf, int maxlen, int timeout, int first_extra, rcx_deadline deadline) {
  int budget = timeout;
  if (__comm_debug) printf("nbread: enter timeout %d, maxlen %d\n", timeout, maxlen);
  bool no_wait = timeout < 0;
  if (budget < RCX_USB_MIN_POLLS) budget = RCX_USB_MIN_POLLS;
  int polls = no_wait ? budget : budget + first_extra;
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
      if (no_wait) break;
      if (__comm_debug) printf("nbread: sleeping %d\n", polls);
      if (rcx_ms_left(deadline) == 0) break;
      // A failed wait only ends this poll early; the next read tells what
      // became of the device. A signal does not: the poll keeps its length.
      wait_readable(fd, earlier(rcx_deadline_in(RCX_USB_POLL_MS), deadline));
      polls--;
      continue;
    }
    count += n;
    polls = budget;
  }
  return count;
}

}  // namespace

int rcx_init_quietly(const char *tty, int is_fast, int mode, char *message, int size) {
  if (size > 0) message[0] = '\0';
  if (!tty) {
    errno = EFAULT;
    say(message, size, "%s", "rcx_init: no device named");
    return -1;
  }
  if (__comm_debug) {
    printf("mode = %s\n", is_fast ? "fast" : "slow");
    printf("tty= %s\n", tty);
  }
  if (rcx_usb(mode)) {
    // O_NOCTTY: a process without a terminal must not make the port its
    // controlling terminal, or a hang-up of the line would send it SIGHUP.
    UniqueFd port(open(tty, O_RDWR | O_NONBLOCK | O_DSYNC | O_NOCTTY));
    if (!port.valid()) return open_failed(tty, message, size);
    if (!lock_port(tty, port.get(), message, size)) return -1;
    return port.release();
  }
  // Non-blocking only while it is set up, so that the open cannot wait for a
  // carrier the tower never raises; CLOCAL then makes the line ignore it.
  UniqueFd port(open(tty, O_RDWR | O_NOCTTY | O_NONBLOCK));
  if (!port.valid()) return open_failed(tty, message, size);
  if (!isatty(port.get())) {
    int saved = errno;
    port.reset();
    errno = saved;
    say(message, size, "%s: not a tty", tty);
    return -1;
  }
  if (!lock_port(tty, port.get(), message, size)) return -1;
  // The terminal's exclusive mode also turns away programs that take no lock
  // (root passes it; the lock still holds for root). rcx_close clears it.
  ExclusiveMode exclusive(port.get());
  if (!exclusive.taken()) return open_failed("TIOCEXCL", message, size);
  if (!set_line(port.get(), is_fast)) return open_failed("tcsetattr", message, size);
  int flags = fcntl(port.get(), F_GETFL);
  if (flags < 0 || fcntl(port.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return open_failed("fcntl", message, size);
  exclusive.keep();
  return port.release();
}

int rcx_init(const char *tty, int is_fast) {
  char message[sizeof rcx_opened::message];
  int mode = rcx_mode(RCX_MODE_SHARED);
  int fd = rcx_init_quietly(tty, is_fast, mode, message, sizeof message);
  int saved = errno;
  if (fd < 0) fprintf(stderr, "%s\n", message);
  if (fd >= 0 && is_fast && mode == RCX_MODE_USB) fprintf(stderr, "FAST mode not alowed with USB LINUX\n");
  errno = saved;
  return fd;
}

int rcx_close(int fd) {
  // Exclusive mode outlives the descriptor while anyone else (a simulator's
  // own side of the line) holds the terminal open: give it up first, so that
  // the next open works for every user. Not a terminal: nothing to give up.
  int saved = errno;
  if (isatty(fd)) ioctl(fd, TIOCNXCL);
  errno = saved;
  return close(fd);
}

int mywrite(int fd, const void *buf, unsigned int len) { return mywrite_as(fd, buf, len, RCX_MODE_SHARED); }

int mywrite_as(int fd, const void *buf, unsigned int len, int mode) {
  const unsigned char *bytes = static_cast<const unsigned char *>(buf);
  if (len > 0 && !bytes) {
    errno = EFAULT;  // what the system says of a bad buffer, before any byte is written
    return -1;
  }
  if (!rcx_usb(mode)) {
    // One write, unless a signal cuts it short: then the rest follows.
    unsigned int sent = 0;
    while (sent < len) {
      ssize_t n = write_quietly(fd, bytes + sent, len - sent);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return sent > 0 ? static_cast<int>(sent) : static_cast<int>(n);
      sent += static_cast<unsigned int>(n);
    }
    return static_cast<int>(len);
  }

  if (__comm_debug) printf("mywrite: enter len %d\n", static_cast<int>(len));
  if (len == 0) return 0;
  unsigned int sent = 0;
  int budget = RCX_USB_WRITE_BUDGET;
  // Until then the driver may still be passing on what it took last.
  rcx_deadline in_flight = std::chrono::steady_clock::now();
  while (sent < len) {
    ssize_t n = write_quietly(fd, bytes + sent, len - sent);
    if (n < 0) {
      if (errno != EINTR && errno != EAGAIN) return -1;
      n = 0;
      // A frame longer than one transfer meets EAGAIN for as long as the
      // line needs to carry the transfer before it: that is no stall.
      if (errno == EAGAIN && rcx_ms_left(in_flight) > 0) {
        wait_writable(fd, in_flight);
        pause_for(RCX_USB_WRITE_PAUSE);
        continue;
      }
      pause_for(RCX_USB_WRITE_PAUSE);
      budget--;
    } else if (n > 0) {
      in_flight = rcx_line_deadline(n < RCX_USB_TRANSFER_MAX ? static_cast<int>(n) : RCX_USB_TRANSFER_MAX,
                                    RCX_ECHO_TIMEOUT);
    }
    sent += static_cast<unsigned int>(n);
    if (budget <= 0) return static_cast<int>(sent);
    pause_for(RCX_USB_WRITE_PAUSE);
  }
  return static_cast<int>(len);
}

void usb_wait_sent(int fd, int count) {
  wait_writable(fd, rcx_line_deadline(count < RCX_USB_TRANSFER_MAX ? count : RCX_USB_TRANSFER_MAX,
                                      RCX_ECHO_TIMEOUT));
}

int nbread_until(int fd, void *buf, int maxlen, int timeout, rcx_deadline deadline, int usb_first_extra,
                 int mode) {
  unsigned char *bytes = static_cast<unsigned char *>(buf);
  if (!bytes) maxlen = 0;  // nothing can be read into it, as for a length of 0 or less
  if (rcx_usb(mode)) return nbread_usb(fd, bytes, maxlen, timeout, usb_first_extra, deadline);
  return nbread_serial(fd, bytes, maxlen, timeout, deadline);
}

int nbread(int fd, void *buf, int maxlen, int timeout) {
  return nbread_until(fd, buf, maxlen, timeout, RCX_NO_DEADLINE);
}

int nbread_as(int fd, void *buf, int maxlen, int timeout, int mode) {
  return nbread_until(fd, buf, maxlen, timeout, RCX_NO_DEADLINE, 0, mode);
}

void rx_flush(int fd, rcx_deadline deadline, int mode) {
  rcx_deadline limit = rcx_deadline_in(RCX_DRAIN_LIMIT_MS);
  if (deadline < limit) limit = deadline;
  unsigned char scratch[RCX_BUFSIZE];
  // A full buffer means the line is still talking: go on until it is quiet.
  mode = rcx_mode(mode);
  while (nbread_until(fd, scratch, sizeof scratch, RCX_FLUSH_TIMEOUT, limit, 0, mode) == RCX_BUFSIZE &&
         rcx_ms_left(limit) > 0) {
  }
}

rcx_deadline rcx_deadline_in(int ms) {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
}

rcx_deadline rcx_line_deadline(int count, int timeout, int at_least_ms) {
  long long ms = rcx_line_ms(count);
  if (ms < at_least_ms) ms = at_least_ms;
  ms += timeout < 0 ? 0 : timeout;
  return rcx_deadline_in(ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
}

int rcx_ms_left(rcx_deadline deadline) {
  auto now = std::chrono::steady_clock::now();
  if (deadline <= now) return 0;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

namespace {

// Whether the probe came back whole among what was read: bytes of IR noise
// before or after it do not make a good echo bad.
bool holds_probe(const unsigned char *bytes, int n, const unsigned char *probe, int probe_len) {
  for (int at = 0; at + probe_len <= n; at++)
    if (memcmp(bytes + at, probe, static_cast<std::size_t>(probe_len)) == 0) return true;
  return false;
}

}  // namespace

int rcx_wakeup_tower(int fd, int timeout_ms) { return rcx_wakeup_tower_as(fd, timeout_ms, RCX_MODE_SHARED); }

int rcx_wakeup_tower_as(int fd, int timeout_ms, int mode) {
  if (rcx_usb(mode)) return RCX_OK;
  mode = RCX_MODE_SERIAL;

  static const unsigned char preamble = 0xff;
  static const unsigned char probe[4] = {rcxproto::ALIVE, 0xfe, rcxproto::ALIVE, 0xfe};
  unsigned char reply[RCX_BUFSIZE];
  int total = 0;
  // One deadline for everything, flushes included: a noisy line keeps each
  // read going as long as bytes come, and must not stretch the budget.
  rcx_deadline deadline = rcx_deadline_in(timeout_ms);
  // A flush here only tidies the line (the echo is found among noise), so on
  // a line that never falls silent it must not eat the budget.
  auto flush = [&] { rx_flush(fd, earlier(deadline, rcx_deadline_in(RCX_FLUSH_TIMEOUT)), mode); };

  mywrite_as(fd, &preamble, 1, mode);  // only wakes the tower; its echo is flushed
  pause_for(RCX_PREAMBLE_PAUSE);
  flush();
  do {
    if (__comm_debug) {
      printf("writelen = %d\n", static_cast<int>(sizeof probe));
      hexdump("W", probe, sizeof probe);
    }
    if (mywrite_as(fd, probe, sizeof probe, mode) != static_cast<int>(sizeof probe)) {
      myperror("write");
      return RCX_WRITE_FAIL;
    }
    // The next probe waits for the line to carry this one: a descriptor that
    // takes writes at once and answers nothing (a file, a pipe) gets the
    // line's pace, not a flood.
    rcx_deadline carried = rcx_line_deadline(sizeof probe, 0);
    // The echo gets what a message's echo gets, so a tower that exchanges
    // messages (through a slow path too) is woken: its first byte may take
    // the echo time-out, and all of it the probe's line time on top. Every
    // pass, the first included once the budget is spent, has this wait.
    rcx_deadline echo_end = rcx_line_deadline(sizeof probe, RCX_ECHO_TIMEOUT);
    int n = nbread_until(fd, reply, 1, RCX_ECHO_TIMEOUT, echo_end, 0, mode);
    if (n > 0) {
      int rest = nbread_until(fd, reply + 1, sizeof reply - 1, RCX_PROBE_TIMEOUT, echo_end, 0, mode);
      n = rest < 0 ? rest : n + rest;
    }
    if (n < 0) return n;
    total += n;
    if (holds_probe(reply, n, probe, sizeof probe)) return RCX_OK;
    if (__comm_debug) {
      printf("recvlen = %d\n", n);
      hexdump("R", reply, n);
    }
    flush();
    sleep_until(earlier(carried, deadline));
  } while (rcx_ms_left(deadline) > 0);
  return total == 0 ? RCX_NO_TOWER : RCX_BAD_LINK;
}
