// Shared pieces of the link's tests: a fixture that isolates the process-wide
// switches, and small helpers for ports on the virtual tower.
#ifndef RCXCOMM_TESTS_LINK_LINK_FIXTURE_H
#define RCXCOMM_TESTS_LINK_LINK_FIXTURE_H

#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "rcxcomm/rcx_comm.h"
#include "unique_fd.h"
#include "virtual_tower.h"

namespace linktest {

// usb_flag and __comm_debug belong to the whole process: whatever a test sets,
// the next one must start from what was there before.
class GlobalsGuard {
 public:
  GlobalsGuard() : usb_(usb_flag), debug_(__comm_debug) {}
  ~GlobalsGuard() {
    usb_flag = usb_;
    __comm_debug = debug_;
  }
  GlobalsGuard(const GlobalsGuard &) = delete;
  GlobalsGuard &operator=(const GlobalsGuard &) = delete;

 private:
  int usb_;
  int debug_;
};

// Every test starts in serial mode with tracing off and leaves the switches
// as it found them.
template <class Base>
class LinkFixture : public Base {
 protected:
  LinkFixture() {
    usb_flag = 0;
    __comm_debug = 0;
  }

 private:
  GlobalsGuard guard_;  // built before the body above runs, so it saves first
};

using LinkTest = LinkFixture<::testing::Test>;
template <class Param>
using LinkParamTest = LinkFixture<::testing::TestWithParam<Param>>;

// Closes a descriptor at the end of a scope; declare it after the tower, so
// the port is gone before the tower is.
using ScopedFd = rcxcomm::UniqueFd;

// Opens the tower's device the way the open native does: mode first.
inline int open_port(const rcxsim::VirtualTower &tower, int is_fast = 0) {
  usb_flag = tower.link() == rcxsim::Link::usb ? 1 : 0;
  return rcx_init(tower.path().c_str(), is_fast);
}

// Waits until fd has input; bytes the tower sends reach the client's side
// asynchronously.
inline bool wait_input(int fd, int limit_ms = 5000) {
  struct pollfd pfd = {fd, POLLIN, 0};
  return poll(&pfd, 1, limit_ms) == 1 && (pfd.revents & POLLIN);
}

// CPU time of the calling thread, in seconds.
inline double thread_cpu_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Descriptors the process has open now.
inline int open_fd_count() {
  int count = 0;
  if (DIR *dir = opendir("/proc/self/fd")) {
    while (dirent *entry = readdir(dir))
      if (entry->d_name[0] != '.') count++;
    closedir(dir);
  }
  return count;
}

// A descriptor number that is not open and that the next few opens will not
// take either (they take the lowest free number).
inline int closed_fd() {
  int fd = 900;
  while (fcntl(fd, F_GETFD) != -1) fd++;
  return fd;
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Sends a noise byte to the client every gap_ms while it lives, as a lamp near
// the tower does. Declare it after the tower it sends through.
class Noise {
 public:
  Noise(rcxsim::VirtualTower &tower, int gap_ms)
      : thread_([&tower, gap_ms](std::stop_token stop) {
          while (!stop.stop_requested()) {
            tower.send({0x33});
            std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
          }
        }) {}

 private:
  std::jthread thread_;
};

// A hang must fail the test, not stall the run: every wait is checked against
// this, far above what any call should take.
inline constexpr double kBoundSeconds = 5.0;

}  // namespace linktest

#endif
