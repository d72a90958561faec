// Signals at the calling thread, as a host program's interval timer sends
// them, must not break any wait of the link.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "capture.h"
#include "link_fixture.h"
#include "rcxcomm/rcx_comm.h"
#include "rcx_comm_internal.h"
#include "virtual_tower.h"

namespace linktest {
namespace {

using rcxsim::Link;
using rcxsim::VirtualTower;

std::atomic<int> signals_seen{0};

extern "C" void count_signal(int) { signals_seen++; }

// SIGALRM every period_ms at the thread that made it, with a handler that
// does not ask for restarted calls (poll is never restarted anyway).
class ThreadTimer {
 public:
  explicit ThreadTimer(int period_ms) {
    struct sigaction sa = {};
    sa.sa_handler = count_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, &saved_);
    signals_seen = 0;
    struct sigevent sev = {};
    sev.sigev_notify = SIGEV_THREAD_ID;
    sev.sigev_signo = SIGALRM;
    sev._sigev_un._tid = static_cast<pid_t>(syscall(SYS_gettid));
    ok_ = timer_create(CLOCK_MONOTONIC, &sev, &timer_) == 0;
    long ns = period_ms * 1000000L;
    struct itimerspec every = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
    ok_ = ok_ && timer_settime(timer_, 0, &every, nullptr) == 0;
  }
  ~ThreadTimer() {
    stop();
    sigaction(SIGALRM, &saved_, nullptr);
  }
  ThreadTimer(const ThreadTimer &) = delete;
  ThreadTimer &operator=(const ThreadTimer &) = delete;

  bool ok() const { return ok_; }
  void stop() {
    if (ok_) timer_delete(timer_);
    ok_ = false;
  }

 private:
  struct sigaction saved_ = {};
  timer_t timer_{};
  bool ok_ = false;
};

struct SignalCase {
  const char *name;
  Link link;
  int period_ms;
};

class UnderSignals : public LinkParamTest<SignalCase> {};

TEST_P(UnderSignals, EveryWaitGoesOnAndKeepsItsBytes) {
  const SignalCase &c = GetParam();
  rcxsim::Settings paced;
  paced.baud = 2400;  // every echo and reply takes its real time, so signals land inside the waits
  VirtualTower tower(c.link, paced);
  ScopedFd port(open_port(tower));
  ASSERT_GE(port.get(), 0);
  int fd = port.get();

  Capture cap;
  ThreadTimer timer(c.period_ms);
  ASSERT_TRUE(timer.ok());
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rcx_wakeup_tower(fd, RCX_WAKEUP_BUDGET_MS), RCX_OK);
  int good = 0;
  std::string failures;
  for (int i = 0; i < 20; i++) {
    // get-value of a constant: the reply carries i back, so a reply that
    // lost or kept bytes it should not have shows.
    const std::uint8_t request[] = {0x12, 0x02, static_cast<std::uint8_t>(i), 0x00};
    std::uint8_t reply[3] = {};
    // A second attempt, for a loaded machine's sake; signals that broke the
    // waits broke every attempt.
    int n = rcx_sendrecv(fd, request, 3, reply, 3, RCX_READ_TIMEOUT, 2, 1);
    if (n == 3 && reply[0] == 0xed && reply[1] == i && reply[2] == 0) {
      good++;
    } else {
      failures += " #" + std::to_string(i) + ": " + std::to_string(n);
    }
  }
  // A flush after a stream of bytes leaves nothing behind.
  tower.send(rcxsim::Bytes(40, 0x33));
  rx_flush(fd);
  double took = seconds_since(start);
  timer.stop();
  cap.finish();

  EXPECT_EQ(good, 20) << failures;
  EXPECT_GT(signals_seen.load(), 0) << "no signal came: the test proves nothing";
  std::uint8_t rest[64];
  EXPECT_EQ(nbread(fd, rest, sizeof rest, 50), 0);
  EXPECT_EQ(cap.err(), "") << "a signal is not an error";
  EXPECT_LT(took, 20 * kBoundSeconds);
}

INSTANTIATE_TEST_SUITE_P(Periods, UnderSignals,
                         ::testing::Values(SignalCase{"serial_1ms", Link::serial, 1},
                                           SignalCase{"serial_10ms", Link::serial, 10},
                                           SignalCase{"serial_100ms", Link::serial, 100},
                                           SignalCase{"usb_1ms", Link::usb, 1},
                                           SignalCase{"usb_10ms", Link::usb, 10},
                                           SignalCase{"usb_100ms", Link::usb, 100}),
                         [](const auto &info) { return std::string(info.param.name); });

// The time-outs are bounds the caller relies on: signals must not stretch
// them, nor cut them short.
TEST_P(UnderSignals, ASilentWaitLastsItsTimeout) {
  const SignalCase &c = GetParam();
  VirtualTower tower(c.link);
  ScopedFd port(open_port(tower));
  ASSERT_GE(port.get(), 0);
  std::uint8_t buf[16];
  ThreadTimer timer(c.period_ms);
  auto start = std::chrono::steady_clock::now();
  int n = nbread(port.get(), buf, sizeof buf, 300);
  double took = seconds_since(start);
  timer.stop();
  EXPECT_EQ(n, 0);
  EXPECT_GE(took, 0.25) << "the wait ended early";
  EXPECT_LT(took, kBoundSeconds);
}

// A descriptor whose reader has gone (a closed pipe or socket handed to the
// link) fails the write with EPIPE and leaves the process alive, whatever the
// caller did with SIGPIPE; the caller's mask comes back as it was, and no
// SIGPIPE of the link's is left pending. One the caller had pending stays.
struct BrokenPipeCase {
  const char *name;
  bool socket;
  bool usb;
  bool caller_blocks;    // the caller has SIGPIPE blocked
  bool caller_pending;   // ... and one of its own pending
};

class BrokenPipe : public LinkParamTest<BrokenPipeCase> {};

// Runs in a child of the test: 0 when all held, else which check failed.
int write_to_broken_pipe(const BrokenPipeCase &c) {
  signal(SIGPIPE, SIG_DFL);
  sigset_t pipe_signal, mask;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(c.caller_blocks ? SIG_BLOCK : SIG_UNBLOCK, &pipe_signal, nullptr);
  if (c.caller_pending) raise(SIGPIPE);
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  int ends[2];
  if ((c.socket ? socketpair(AF_UNIX, SOCK_STREAM, 0, ends) : pipe(ends)) != 0) return 10;
  int reader = c.socket ? ends[1] : ends[0];
  int writer = c.socket ? ends[0] : ends[1];
  close(reader);
  usb_flag = c.usb ? 1 : 0;
  errno = 0;
  if (mywrite(writer, "\x55\xff\x00", 3) != -1 || errno != EPIPE) return 11;
  const unsigned char alive[] = {0x10};
  if (rcx_send(writer, alive, 1, 1) != RCX_WRITE_FAIL) return 12;
  sigset_t after, pending;
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  if (sigismember(&after, SIGPIPE) != sigismember(&mask, SIGPIPE)) return 13;
  sigpending(&pending);
  if ((sigismember(&pending, SIGPIPE) == 1) != c.caller_pending) return 14;
  return 0;
}

TEST_P(BrokenPipe, TheWriteFailsAndTheProcessLives) {
  const BrokenPipeCase &c = GetParam();
  EXPECT_EXIT(_exit(write_to_broken_pipe(c)), ::testing::ExitedWithCode(0), "")
      << "11: not EPIPE, 12: rcx_send did not fail, 13: the mask changed, 14: pending SIGPIPE wrong";
}

INSTANTIATE_TEST_SUITE_P(
    Descriptors, BrokenPipe,
    ::testing::Values(BrokenPipeCase{"pipe_serial", false, false, false, false},
                      BrokenPipeCase{"pipe_usb", false, true, false, false},
                      BrokenPipeCase{"socket_serial", true, false, false, false},
                      BrokenPipeCase{"socket_usb", true, true, false, false},
                      BrokenPipeCase{"pipe_caller_blocks", false, false, true, false},
                      BrokenPipeCase{"pipe_caller_has_one_pending", false, false, true, true},
                      BrokenPipeCase{"socket_usb_caller_has_one_pending", true, true, true, true}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace linktest
