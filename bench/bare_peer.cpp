#include "bare_peer.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

namespace bench {

namespace {

[[noreturn]] void fail(const char *what) { throw std::system_error(errno, std::generic_category(), what); }

// Raw from the master's side, so that a client that applies no line settings
// of its own (the USB mode) still gets bytes untouched. VMIN 1 makes an empty
// non-blocking read fail with EAGAIN, as the USB tower's driver does.
void make_raw(int fd) {
  struct termios ios;
  memset(&ios, 0, sizeof ios);
  ios.c_cflag = CS8 | CREAD | CLOCAL;
  ios.c_cc[VMIN] = 1;
  cfsetispeed(&ios, B38400);
  cfsetospeed(&ios, B38400);
  if (tcsetattr(fd, TCSANOW, &ios) != 0) fail("tcsetattr");
}

bool write_all(int fd, const std::uint8_t *bytes, std::size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, bytes, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

int peer_cpu = -1;
cpu_set_t client_cpus;
bool client_pinned = false;

void pin_self(int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  pthread_setaffinity_np(pthread_self(), sizeof one, &one);
}

}  // namespace

void pin_client_and_peers() {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) return;
  int first = -1;
  for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    if (first < 0) {
      first = cpu;
    } else {
      peer_cpu = cpu;
      break;
    }
  }
  client_cpus = allowed;
  client_pinned = true;
  pin_self(first);
}

void release_client() {
  if (!client_pinned) return;
  pthread_setaffinity_np(pthread_self(), sizeof client_cpus, &client_cpus);
  client_pinned = false;
  peer_cpu = -1;
}

BarePeer::BarePeer(bool echo, int request_len, std::vector<std::uint8_t> reply, bool answer_opcode)
    : echo_(echo), request_len_(request_len), answer_opcode_(answer_opcode && reply.size() >= 7),
      reply_(std::move(reply)) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0) fail("posix_openpt");
  char name[128];
  if (grantpt(master_) != 0 || unlockpt(master_) != 0 || ptsname_r(master_, name, sizeof name) != 0) {
    int saved = errno;
    close(master_);
    errno = saved;
    fail("pseudo-terminal");
  }
  path_ = name;
  make_raw(master_);
  if (pipe2(stop_, O_CLOEXEC) != 0) {
    int saved = errno;
    close(master_);
    errno = saved;
    fail("pipe2");
  }
  thread_ = std::thread(&BarePeer::run, this);
}

BarePeer::~BarePeer() {
  const char stop = 1;
  if (write(stop_[1], &stop, 1) != 1) {
    // The thread would never leave; better to end loudly than to hang.
    std::terminate();
  }
  thread_.join();
  close(stop_[0]);
  close(stop_[1]);
  close(master_);
}

void BarePeer::run() {
  if (peer_cpu >= 0) pin_self(peer_cpu);
  std::uint8_t buf[4096];
  long pending = 0;
  struct pollfd fds[2] = {{master_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    // POLLHUP alone: no client has the slave open (yet or any more).
    if (!(fds[0].revents & POLLIN)) {
      if (fds[0].revents & (POLLHUP | POLLERR)) usleep(1000);
      continue;
    }
    ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) continue;
    if (echo_ && !write_all(master_, buf, static_cast<std::size_t>(n))) return;
    if (request_len_ <= 0 || reply_.empty()) continue;
    // A chunk that opens with the message header starts a request; anything
    // else before a request (the wake-up's bytes, say) is not counted.
    const bool header = n >= 3 && buf[0] == 0x55 && buf[1] == 0xff && buf[2] == 0x00;
    if (header) pending = 0;
    if (pending == 0 && !header) continue;
    // The request's opcode sits at frame offset 3; the reply's first data byte
    // and its complement at 3 and 4, and the checksum pair last.
    if (answer_opcode_ && pending <= 3 && pending + n > 3) {
      const std::size_t last = reply_.size() - 2;
      std::uint8_t old = reply_[3];
      reply_[3] = static_cast<std::uint8_t>(~buf[3 - pending]);
      reply_[4] = static_cast<std::uint8_t>(~reply_[3]);
      reply_[last] = static_cast<std::uint8_t>(reply_[last] - old + reply_[3]);
      reply_[last + 1] = static_cast<std::uint8_t>(~reply_[last]);
    }
    pending += n;
    while (pending >= request_len_) {
      pending -= request_len_;
      if (!write_all(master_, reply_.data(), reply_.size())) return;
      answered_++;
    }
  }
}

}  // namespace bench
