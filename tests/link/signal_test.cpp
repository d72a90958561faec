// Signals at the calling thread, as a host program's interval timer sends
// them, must not break any wait of the link.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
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

// Whether a pending SIGPIPE is in this thread's set ('t'), only the
// process's ('p'), or in none ('-'), as the kernel accounts for them; '?'
// where /proc does not show what sigpending() does (qemu-user shows its own).
char pipe_signal_where() {
  std::FILE *f = std::fopen("/proc/thread-self/status", "r");
  if (!f) return '?';
  char line[256];
  unsigned long long thread = 0, process = 0;
  bool seen = false;
  while (std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "SigPnd: %llx", &thread) == 1 || std::sscanf(line, "ShdPnd: %llx", &process) == 1) {
      seen = true;
    }
  }
  std::fclose(f);
  sigset_t pending;
  sigpending(&pending);
  bool any = sigismember(&pending, SIGPIPE) == 1;
  bool t = (thread >> (SIGPIPE - 1) & 1) != 0, p = (process >> (SIGPIPE - 1) & 1) != 0;
  if (!seen || any != (t || p)) return '?';
  return t ? 't' : p ? 'p' : '-';
}

// Whether this system's /proc tells the thread's pending signals from the
// process's; a child of the test asks, so that nothing stays pending here.
bool proc_tells_pending_apart() {
  pid_t child = fork();
  if (child == 0) {
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    raise(SIGPIPE);
    _exit(pipe_signal_where() == 't' ? 0 : 1);
  }
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A descriptor whose reader has gone (a closed pipe or socket handed to the
// link) fails the write with EPIPE and leaves the process alive, whatever the
// caller did with SIGPIPE; the caller's mask comes back as it was, and no
// SIGPIPE of the link's is left pending. One the caller had pending stays,
// in the set it was in: the thread's (raise) or the process's (kill). The
// same when the reader goes while a write waits for room in a full pipe: the
// write returns what it wrote and raises SIGPIPE all the same.
struct BrokenPipeCase {
  const char *name;
  bool socket;
  bool usb;
  bool caller_blocks;  // the caller has SIGPIPE blocked
  char pending;        // ... and one of its own pending: '-' none, 't' the thread's, 'p' the process's
  bool mid_write = false;  // the reader goes while the first write waits
};

// Closes a pipe's reader once the pipe is full, so that a writer of more
// than it holds is waiting for room in its first write then.
std::thread close_when_full(int reader) {
  return std::thread([reader] {
    int size = fcntl(reader, F_GETPIPE_SZ);
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(kBoundSeconds);
    for (int queued = 0; ioctl(reader, FIONREAD, &queued) == 0 && queued < size &&
                         std::chrono::steady_clock::now() < end;) {
      sched_yield();
    }
    close(reader);
  });
}

class BrokenPipe : public LinkParamTest<BrokenPipeCase> {};

// Runs in a child of the test: 0 when all held, else which check failed.
int write_to_broken_pipe(const BrokenPipeCase &c, bool proc_tells) {
  signal(SIGPIPE, SIG_DFL);
  sigset_t pipe_signal, mask;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(c.caller_blocks ? SIG_BLOCK : SIG_UNBLOCK, &pipe_signal, nullptr);
  if (c.pending == 't') raise(SIGPIPE);
  if (c.pending == 'p') kill(getpid(), SIGPIPE);
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  int ends[2];
  if ((c.socket ? socketpair(AF_UNIX, SOCK_STREAM, 0, ends) : pipe(ends)) != 0) return 10;
  int reader = c.socket ? ends[1] : ends[0];
  int writer = c.socket ? ends[0] : ends[1];
  usb_flag = c.usb ? 1 : 0;
  errno = 0;
  if (c.mid_write) {
    std::vector<unsigned char> more(3 * static_cast<std::size_t>(fcntl(writer, F_GETPIPE_SZ)), 0x55);
    std::thread closer = close_when_full(reader);
    int n = mywrite(writer, more.data(), static_cast<unsigned int>(more.size()));
    closer.join();
    // What was written (serial), or -1 as the USB path reports any failure.
    if (n == -1 ? errno != EPIPE : n <= 0 || static_cast<std::size_t>(n) >= more.size()) return 11;
  } else {
    close(reader);
    if (mywrite(writer, "\x55\xff\x00", 3) != -1 || errno != EPIPE) return 11;
  }
  const unsigned char alive[] = {0x10};
  if (rcx_send(writer, alive, 1, 1) != RCX_WRITE_FAIL) return 12;
  sigset_t after;
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  if (sigismember(&after, SIGPIPE) != sigismember(&mask, SIGPIPE)) return 13;
  if (proc_tells && pipe_signal_where() != c.pending) return 14;
  sigset_t pending;
  sigpending(&pending);
  if ((sigismember(&pending, SIGPIPE) == 1) != (c.pending != '-')) return 14;
  // Both sets emptied, one signal at most: the link left none of its own.
  static const struct timespec now = {0, 0};
  int taken = 0;
  while (sigtimedwait(&pipe_signal, nullptr, &now) == SIGPIPE) taken++;
  if (taken != (c.pending != '-' ? 1 : 0)) return 15;
  return 0;
}

TEST_P(BrokenPipe, TheWriteFailsAndTheProcessLives) {
  const BrokenPipeCase &c = GetParam();
  bool proc_tells = proc_tells_pending_apart();
  EXPECT_EXIT(_exit(write_to_broken_pipe(c, proc_tells)), ::testing::ExitedWithCode(0), "")
      << "11: not EPIPE (or not the part written), 12: rcx_send did not fail, 13: the mask changed, 14: the caller's pending SIGPIPE "
         "is gone or elsewhere, 15: a SIGPIPE of the link's was left pending";
}

INSTANTIATE_TEST_SUITE_P(
    Descriptors, BrokenPipe,
    ::testing::Values(BrokenPipeCase{"pipe_serial", false, false, false, '-'},
                      BrokenPipeCase{"pipe_usb", false, true, false, '-'},
                      BrokenPipeCase{"socket_serial", true, false, false, '-'},
                      BrokenPipeCase{"socket_usb", true, true, false, '-'},
                      BrokenPipeCase{"pipe_caller_blocks", false, false, true, '-'},
                      BrokenPipeCase{"pipe_caller_has_one_pending", false, false, true, 't'},
                      BrokenPipeCase{"pipe_caller_has_one_of_the_process_pending", false, false, true, 'p'},
                      BrokenPipeCase{"pipe_usb_caller_has_one_of_the_process_pending", false, true, true, 'p'},
                      BrokenPipeCase{"socket_usb_caller_has_one_pending", true, true, true, 't'},
                      BrokenPipeCase{"socket_caller_has_one_of_the_process_pending", true, false, true, 'p'},
                      BrokenPipeCase{"pipe_reader_goes_mid_write", false, false, false, '-', true},
                      BrokenPipeCase{"pipe_usb_reader_goes_mid_write", false, true, false, '-', true},
                      BrokenPipeCase{"pipe_reader_goes_mid_write_caller_has_one_pending", false, false, true, 't', true},
                      BrokenPipeCase{"pipe_reader_goes_mid_write_caller_has_one_of_the_process_pending", false, false,
                                     true, 'p', true}),
    [](const auto &info) { return std::string(info.param.name); });

// A caller whose own SIGPIPEs come to its handler all the while its thread
// writes to broken descriptors through the link: each one sent is handled
// once, none taken by the link and none of the link's added. Sent one at a
// time, each after the last was handled, so that none merges with another of
// the caller's; at this thread (pthread_kill) or at the process (kill, with
// the sender's own thread blocking it, so that the writing thread takes it).
struct FloodCase {
  const char *name;
  bool socket;
  bool at_thread;
};

class CallerSignals : public LinkParamTest<FloodCase> {};

std::atomic<int> pipe_signals{0};

extern "C" void count_pipe_signal(int) { pipe_signals++; }

constexpr int kFlood = 20000;
// Each signal waits for the last to be handled, so a loaded machine (or an
// emulated one) sends far fewer in a given time: the flood also ends after
// this long, and proves something only with kFloodAtLeast of them.
constexpr auto kFloodFor = std::chrono::seconds(15);
constexpr int kFloodAtLeast = 50;

// Runs in a child of the test: 0 when every signal was handled once, else
// 20 + why, with the counts on standard error.
int flood_while_writing(const FloodCase &c) {
  struct sigaction sa = {};
  sa.sa_handler = count_pipe_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
  int ends[2];
  if ((c.socket ? socketpair(AF_UNIX, SOCK_STREAM, 0, ends) : pipe(ends)) != 0) return 20;
  int writer = c.socket ? ends[0] : ends[1];
  close(c.socket ? ends[1] : ends[0]);
  usb_flag = 0;
  std::atomic<bool> done{false};
  std::atomic<int> sent{0}, stalled{0};
  pthread_t writing = pthread_self();
  std::thread sender([&] {
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    auto flood_end = std::chrono::steady_clock::now() + kFloodFor;
    for (int i = 0; i < kFlood && stalled < 20 && std::chrono::steady_clock::now() < flood_end; i++) {
      int before = pipe_signals;
      c.at_thread ? pthread_kill(writing, SIGPIPE) : kill(getpid(), SIGPIPE);
      sent++;
      // A signal the link took never comes: a bound, and few of those.
      auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
      while (pipe_signals == before && std::chrono::steady_clock::now() < end) sched_yield();
      if (pipe_signals == before) stalled++;
    }
    done = true;
  });
  long writes = 0;
  while (!done) {
    if (mywrite(writer, "\x55\xff\x00", 3) != -1 || errno != EPIPE) {
      done = true;
      sender.join();
      return 21;
    }
    writes++;
  }
  sender.join();
  // Whatever is still pending reaches the handler now.
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  std::fprintf(stderr, "%d sent, %d handled, %ld failed writes\n", sent.load(), pipe_signals.load(), writes);
  if (writes < 100) return 22;  // the writes did not overlap the signals: the case proves nothing
  if (pipe_signals == sent) return sent < kFloodAtLeast ? 25 : 0;
  return pipe_signals < sent ? 23 : 24;
}

TEST_P(CallerSignals, EachOfTheCallersSignalsIsHandledOnce) {
  const FloodCase &c = GetParam();
  if (!c.socket && !proc_tells_pending_apart()) {
    GTEST_SKIP() << "this system's /proc does not tell the thread's pending signals from the process's";
  }
  EXPECT_EXIT(_exit(flood_while_writing(c)), ::testing::ExitedWithCode(0), "")
      << "21: a write did not fail with EPIPE, 22: too few writes, 23: signals lost, 24: signals added, "
         "25: too few signals sent to prove anything";
}

INSTANTIATE_TEST_SUITE_P(Floods, CallerSignals,
                         ::testing::Values(FloodCase{"pipe_at_the_thread", false, true},
                                           FloodCase{"pipe_at_the_process", false, false},
                                           FloodCase{"socket_at_the_thread", true, true},
                                           FloodCase{"socket_at_the_process", true, false}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace linktest
