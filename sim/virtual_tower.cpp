#include "virtual_tower.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace rcxsim {

namespace {

// A client's write reaches the master in pieces; a gap this long ends it.
constexpr int BURST_GAP_MS = 3;
constexpr int IDLE_POLL_MS = 5;

[[noreturn]] void fail(const char *what) { throw std::system_error(errno, std::generic_category(), what); }

// Raw, 8 data bits, no parity. Zeroed rather than edited from the current
// settings: a pseudo-terminal refuses to be set again to what a client set.
// VMIN 1 makes an empty non-blocking read fail with EAGAIN, as the USB tower's
// driver does, instead of returning 0.
bool make_raw(int fd) {
  struct termios ios;
  memset(&ios, 0, sizeof ios);
  ios.c_cflag = CS8 | CREAD | CLOCAL;
  ios.c_cc[VMIN] = 1;
  cfsetispeed(&ios, B38400);
  cfsetospeed(&ios, B38400);
  return tcsetattr(fd, TCSANOW, &ios) == 0;
}

void write_all(int fd, const Bytes &bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      struct pollfd pfd = {fd, POLLOUT, 0};
      if (poll(&pfd, 1, 100) <= 0) return;  // the client is not reading: drop the rest
    } else {
      return;  // no client on the line; what it would have heard is lost, as on air
    }
  }
}

}  // namespace

bool parse_request(std::span<const std::uint8_t> frame, bool *complement, Bytes *data) {
  data->clear();
  std::size_t n = frame.size();
  if (n >= 5 && n % 2 == 1 && frame[0] == 0x55 && frame[1] == 0xff && frame[2] == 0x00) {
    unsigned sum = 0;
    for (std::size_t p = 3; p + 2 < n; p += 2) {
      if ((frame[p] ^ frame[p + 1]) != 0xff) return false;
      data->push_back(frame[p]);
      sum += frame[p];
    }
    if ((frame[n - 2] ^ frame[n - 1]) != 0xff || frame[n - 2] != (sum & 0xff)) return false;
    *complement = true;
    return true;
  }
  if (n >= 2 && frame[0] == 0xff) {
    unsigned sum = 0;
    for (std::size_t p = 1; p + 1 < n; p++) {
      data->push_back(frame[p]);
      sum += frame[p];
    }
    if (frame[n - 1] != (sum & 0xff)) return false;
    *complement = false;
    return true;
  }
  return false;
}

bool find_request(const Bytes &burst, bool *complement, Bytes *data) {
  // No message is longer than this; looking further back only costs time.
  constexpr std::size_t LONGEST = 1024;
  std::size_t from = burst.size() > LONGEST ? burst.size() - LONGEST : 0;
  // Complement framing first: a complement frame's tail can pass for a plain one.
  for (std::size_t at = from; at + 2 < burst.size(); at++)
    if (burst[at] == 0x55 && burst[at + 1] == 0xff && burst[at + 2] == 0x00 &&
        parse_request(std::span(burst).subspan(at), complement, data) && *complement)
      return true;
  for (std::size_t at = from; at < burst.size(); at++)
    if (burst[at] == 0xff && parse_request(std::span(burst).subspan(at), complement, data))
      return true;
  return false;
}

Bytes frame_reply(const Bytes &data, bool complement) {
  Bytes frame = {0x55, 0xff, 0x00};
  unsigned sum = 0;
  for (std::uint8_t b : data) {
    frame.push_back(b);
    if (complement) frame.push_back(static_cast<std::uint8_t>(~b));
    sum += b;
  }
  frame.push_back(static_cast<std::uint8_t>(sum));
  if (complement) frame.push_back(static_cast<std::uint8_t>(~sum));
  return frame;
}

VirtualTower::VirtualTower(Link link) : link_(link) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0) fail("posix_openpt");
  char name[128];
  // Non-blocking, so that a client that stops reading cannot hold the tower
  // (and its lock) in a write for ever.
  if (grantpt(master_) != 0 || unlockpt(master_) != 0 || ptsname_r(master_, name, sizeof name) != 0 ||
      fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK) != 0) {
    int saved = errno;
    close(master_);
    errno = saved;
    fail("pseudo-terminal");
  }
  path_ = name;
  if (!make_raw(master_)) {
    int saved = errno;
    close(master_);
    errno = saved;
    fail("tcsetattr");
  }
  thread_ = std::thread(&VirtualTower::run, this);
}

VirtualTower::~VirtualTower() {
  stop();
  if (master_ >= 0) close(master_);
}

void VirtualTower::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  if (thread_.joinable()) thread_.join();
}

void VirtualTower::set_echo(Echo echo) {
  std::lock_guard lock(mutex_);
  echo_ = echo;
}

void VirtualTower::set_rcx(bool answers) {
  std::lock_guard lock(mutex_);
  rcx_ = answers;
}

void VirtualTower::script_reply(Bytes reply) {
  std::lock_guard lock(mutex_);
  scripted_.push_back(std::move(reply));
}

void VirtualTower::send(const Bytes &bytes) {
  std::lock_guard lock(mutex_);
  transmit(bytes);
}

void VirtualTower::stall(bool stalled) {
  std::lock_guard lock(mutex_);
  stalled_ = stalled;
}

void VirtualTower::hang_up() {
  stop();
  std::lock_guard lock(mutex_);
  if (master_ >= 0) close(master_);
  master_ = -1;
}

void VirtualTower::reset_line() {
  std::lock_guard lock(mutex_);
  if (master_ >= 0 && !make_raw(master_)) fail("tcsetattr");
}

struct termios VirtualTower::line() const {
  struct termios ios;
  memset(&ios, 0, sizeof ios);
  std::lock_guard lock(mutex_);
  // On a master, the terminal calls act on the client's side.
  if (master_ < 0 || tcgetattr(master_, &ios) != 0) fail("tcgetattr");
  return ios;
}

Bytes VirtualTower::received() const {
  std::lock_guard lock(mutex_);
  Bytes all;
  for (const Event &e : log_)
    if (e.direction == Direction::from_client) all.insert(all.end(), e.bytes.begin(), e.bytes.end());
  return all;
}

Bytes VirtualTower::transmitted() const {
  std::lock_guard lock(mutex_);
  Bytes all;
  for (const Event &e : log_)
    if (e.direction == Direction::to_client) all.insert(all.end(), e.bytes.begin(), e.bytes.end());
  return all;
}

std::vector<Event> VirtualTower::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::vector<Event> VirtualTower::log_since(std::size_t first) const {
  std::lock_guard lock(mutex_);
  if (first >= log_.size()) return {};
  return std::vector<Event>(log_.begin() + static_cast<std::ptrdiff_t>(first), log_.end());
}

int VirtualTower::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void VirtualTower::clear_log() {
  std::lock_guard lock(mutex_);
  log_.clear();
  received_count_ = 0;
  requests_ = 0;
}

bool VirtualTower::wait_received(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return received_count_ >= n; });
}

void VirtualTower::transmit(const Bytes &bytes) {
  if (bytes.empty() || master_ < 0) return;
  log_.push_back({Direction::to_client, bytes});
  write_all(master_, bytes);
}

void VirtualTower::take_burst(const Bytes &burst, const Bytes *request, bool complement) {
  std::lock_guard lock(mutex_);
  log_.push_back({Direction::from_client, burst});
  received_count_ += burst.size();
  changed_.notify_all();

  if (link_ == Link::serial) {
    Bytes echo = burst;
    switch (echo_) {
      case Echo::full:
        break;
      case Echo::none:
        echo.clear();
        break;
      case Echo::shorter:
        echo.pop_back();
        break;
      case Echo::garbled:
        for (std::uint8_t &b : echo) b ^= 0x5a;
        break;
      case Echo::extra:
        echo.push_back(0x00);
        break;
    }
    transmit(echo);
  }

  if (!request) return;
  requests_++;
  if (!scripted_.empty()) {
    Bytes reply = std::move(scripted_.front());
    scripted_.pop_front();
    transmit(reply);
  } else if (rcx_ && !request->empty()) {
    transmit(frame_reply({static_cast<std::uint8_t>(~request->front())}, complement));
  }
}

void VirtualTower::run() {
  bool connected = false;
  Bytes burst;
  // Whether the burst so far ends in a well-formed request, and its data.
  bool found = false;
  bool complement = true;
  Bytes data;
  std::uint8_t chunk[4096];
  for (;;) {
    int fd;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      fd = stalled_ ? -1 : master_;
    }
    if (fd < 0) {
      usleep(IDLE_POLL_MS * 1000);
      continue;
    }
    struct pollfd pfd = {fd, POLLIN, 0};
    int ready = poll(&pfd, 1, burst.empty() ? IDLE_POLL_MS : BURST_GAP_MS);
    bool hung_up = ready > 0 && (pfd.revents & POLLHUP);
    if (ready >= 0 && !hung_up) connected = true;
    if (ready > 0 && (pfd.revents & POLLIN)) {
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n > 0) {
        burst.insert(burst.end(), chunk, chunk + n);
        // A complete request is answered at once: a USB client polls only briefly.
        found = find_request(burst, &complement, &data);
        if (!found && burst.size() < 65536) continue;
      } else if (!hung_up) {
        usleep(IDLE_POLL_MS * 1000);
      }
    }
    if (!burst.empty()) {
      take_burst(burst, found ? &data : nullptr, complement);
      burst.clear();
      found = false;
      continue;
    }
    if (hung_up) {
      // No client has the line open. When one leaves, give the next a raw line.
      if (connected) {
        std::lock_guard lock(mutex_);
        if (master_ >= 0) make_raw(master_);  // best effort: the next client may still set it
        connected = false;
      }
      usleep(IDLE_POLL_MS * 1000);
    }
  }
}

}  // namespace rcxsim
