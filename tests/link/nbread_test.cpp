// nbread in both link modes, rx_flush and deadlines.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "capture.h"
#include "link_fixture.h"
#include "rcxcomm/rcx_comm.h"
#include "rcx_comm_internal.h"
#include "virtual_tower.h"

namespace linktest {
namespace {

using rcxsim::Bytes;
using rcxsim::Link;
using rcxsim::VirtualTower;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

const char *link_name(Link link) { return link == Link::usb ? "usb" : "serial"; }

// Bytes the tower has sent and the client's side already holds.
::testing::AssertionResult deliver(VirtualTower &tower, int fd, const Bytes &bytes) {
  tower.send(bytes);
  if (!wait_input(fd)) return ::testing::AssertionFailure() << "the bytes never reached the client";
  std::this_thread::sleep_for(milliseconds(20));  // let the rest of the burst follow
  return ::testing::AssertionSuccess();
}

Bytes read_back(const std::vector<unsigned char> &buf, int n) {
  return n > 0 ? Bytes(buf.begin(), buf.begin() + n) : Bytes();
}

// ---- serial ----

class SerialRead : public LinkTest {
 protected:
  void SetUp() override {
    port_.reset(open_port(tower_));
    ASSERT_GE(port_.get(), 0);
  }
  VirtualTower tower_;
  ScopedFd port_;
};

TEST_F(SerialRead, GathersChunksUntilTheLineFallsSilent) {
  const std::vector<Bytes> chunks = {{0x55, 0xff, 0x00}, {0xef, 0x10}, {0xef, 0x10, 0x00, 0xff}};
  std::jthread sender([&] {
    for (const Bytes &chunk : chunks) {
      tower_.send(chunk);
      std::this_thread::sleep_for(milliseconds(30));
    }
  });
  std::vector<unsigned char> buf(4096);
  auto start = Clock::now();
  // The gaps are far below the time-out, so the read must not stop between chunks.
  int n = nbread(port_.get(), buf.data(), static_cast<int>(buf.size()), 300);
  EXPECT_LT(seconds_since(start), kBoundSeconds);
  sender.join();

  Bytes all;
  for (const Bytes &chunk : chunks) all.insert(all.end(), chunk.begin(), chunk.end());
  ASSERT_EQ(n, static_cast<int>(all.size()));
  EXPECT_EQ(read_back(buf, n), all);
}

TEST_F(SerialRead, SilenceGivesZero) {
  std::vector<unsigned char> buf(64);
  Capture cap;
  auto start = Clock::now();
  int n = nbread(port_.get(), buf.data(), static_cast<int>(buf.size()), 100);
  double took = seconds_since(start);
  cap.finish();
  EXPECT_EQ(n, 0);
  EXPECT_LT(took, kBoundSeconds);
  EXPECT_EQ(cap.err(), "");
}

void ignore_signal(int) {}

// A signal is not a failed read: the wait goes on, and what came before it is kept.
TEST_F(SerialRead, InterruptedWaitGoesOn) {
  struct sigaction quiet = {}, saved = {};
  quiet.sa_handler = ignore_signal;  // no SA_RESTART, and poll never restarts anyway
  sigemptyset(&quiet.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &quiet, &saved), 0);

  pthread_t reader = pthread_self();
  std::jthread interrupter([&, reader] {
    tower_.send({0x55, 0xff});
    std::this_thread::sleep_for(milliseconds(100));
    pthread_kill(reader, SIGUSR1);
    std::this_thread::sleep_for(milliseconds(100));
    tower_.send({0x00});
  });
  std::vector<unsigned char> buf(64);
  Capture cap;
  int n = nbread(port_.get(), buf.data(), static_cast<int>(buf.size()), 1000);
  cap.finish();
  interrupter.join();
  sigaction(SIGUSR1, &saved, nullptr);

  EXPECT_EQ(read_back(buf, n), Bytes({0x55, 0xff, 0x00}));
  EXPECT_EQ(cap.err(), "");
}

TEST_F(SerialRead, ReadsFromDescriptorsAbove1023) {
  const int high = 1500;
  struct rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur <= static_cast<rlim_t>(high)) {
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= static_cast<rlim_t>(high))
      GTEST_SKIP() << "the descriptor limit is below " << high;
    limit.rlim_cur = high + 1;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  ASSERT_EQ(dup2(port_.get(), high), high);
  ScopedFd high_port(high);

  const Bytes bytes = {0x55, 0xff, 0x00, 0xef, 0x10};
  ASSERT_TRUE(deliver(tower_, high, bytes));
  std::vector<unsigned char> buf(64);
  Capture cap;
  int n = nbread(high, buf.data(), static_cast<int>(buf.size()), 100);
  cap.finish();
  EXPECT_EQ(cap.err(), "");
  ASSERT_EQ(n, static_cast<int>(bytes.size()));
  EXPECT_EQ(read_back(buf, n), bytes);
}

TEST_F(SerialRead, ReadFailureGivesReadFailure) {
  // A write-only descriptor on the same line: the wait sees input, the read
  // fails. The port's exclusive mode would refuse it to all but root.
  ioctl(port_.get(), TIOCNXCL);
  ScopedFd write_only(open(tower_.path().c_str(), O_WRONLY | O_NOCTTY));
  ASSERT_GE(write_only.get(), 0);
  ASSERT_TRUE(deliver(tower_, port_.get(), {0x01, 0x02}));

  std::vector<unsigned char> buf(64);
  Capture cap;
  int n = nbread(write_only.get(), buf.data(), static_cast<int>(buf.size()), 100);
  cap.finish();
  EXPECT_EQ(n, RCX_READ_FAIL);
  EXPECT_EQ(cap.err(), "read: Bad file descriptor\n");
  EXPECT_EQ(cap.out(), "");
}

struct WaitFailCase {
  const char *name;
  Link link;
  enum { minus_one, closed } fault;
  const char *err;
};

class ReadFailure : public LinkParamTest<WaitFailCase> {};

TEST_P(ReadFailure, GivesReadFailureAndItsErrorLine) {
  const WaitFailCase &c = GetParam();
  VirtualTower tower(c.link);
  ScopedFd port(open_port(tower));
  ASSERT_GE(port.get(), 0);
  int fd = port.get();
  int timeout = 100;
  if (c.fault == WaitFailCase::minus_one) fd = -1;
  if (c.fault == WaitFailCase::closed) fd = closed_fd();

  std::vector<unsigned char> buf(64);
  Capture cap;
  auto start = Clock::now();
  int n = nbread(fd, buf.data(), static_cast<int>(buf.size()), timeout);
  double took = seconds_since(start);
  cap.finish();
  EXPECT_EQ(n, RCX_READ_FAIL);
  EXPECT_LT(took, kBoundSeconds);
  EXPECT_EQ(cap.err(), c.err);
  EXPECT_EQ(cap.out(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ReadFailure,
    ::testing::Values(
        WaitFailCase{"serial_minus_one", Link::serial, WaitFailCase::minus_one, "select: Bad file descriptor\n"},
        WaitFailCase{"serial_closed_fd", Link::serial, WaitFailCase::closed, "select: Bad file descriptor\n"},
        WaitFailCase{"usb_minus_one", Link::usb, WaitFailCase::minus_one, "nbread: error exit !\n"},
        WaitFailCase{"usb_closed_fd", Link::usb, WaitFailCase::closed, "nbread: error exit !\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- both modes ----

class AnyModeRead : public LinkParamTest<Link> {
 protected:
  void SetUp() override {
    port_.reset(open_port(tower_));
    ASSERT_GE(port_.get(), 0);
  }
  VirtualTower tower_{GetParam()};
  ScopedFd port_;
};

std::string mode_name(const ::testing::TestParamInfo<Link> &info) { return link_name(info.param); }

TEST_P(AnyModeRead, StopsAtTheMaximumWithoutOverrunning) {
  const Bytes bytes = {0x55, 0xff, 0x00, 0x10, 0xef, 0x10, 0xef, 0x01, 0x02, 0x03};
  ASSERT_TRUE(deliver(tower_, port_.get(), bytes));

  std::vector<unsigned char> buf(16, 0xaa);
  __comm_debug = 1;
  Capture cap;
  int n = nbread(port_.get(), buf.data(), 4, 50);
  cap.finish();
  __comm_debug = 0;
  ASSERT_EQ(n, 4);
  EXPECT_EQ(read_back(buf, 4), Bytes(bytes.begin(), bytes.begin() + 4));
  for (std::size_t i = 4; i < buf.size(); i++) EXPECT_EQ(buf[i], 0xaa) << "overrun at " << i;
  // Having all it may take, the USB read must not poll on.
  EXPECT_EQ(cap.out(), GetParam() == Link::usb ? "nbread: enter timeout 50, maxlen 4\n" : "");

  // The rest is still there for the next read.
  std::vector<unsigned char> rest(64);
  n = nbread(port_.get(), rest.data(), static_cast<int>(rest.size()), 50);
  ASSERT_EQ(n, 6);
  EXPECT_EQ(read_back(rest, n), Bytes(bytes.begin() + 4, bytes.end()));
}

TEST_P(AnyModeRead, ZeroMaximumReturnsAtOnceAndLeavesInput) {
  unsigned char buf[8];
  // On an idle line first: a time-out far beyond the bound, so waiting at all fails.
  __comm_debug = 1;
  Capture cap;
  auto start = Clock::now();
  int idle = nbread(port_.get(), buf, 0, 20000);
  double took = seconds_since(start);
  cap.finish();
  __comm_debug = 0;
  EXPECT_EQ(idle, 0);
  EXPECT_LT(took, kBoundSeconds);
  EXPECT_EQ(cap.out(), GetParam() == Link::usb ? "nbread: enter timeout 20000, maxlen 0\n" : "");
  EXPECT_EQ(cap.err(), "");

  // With input waiting, nothing of it is taken.
  ASSERT_TRUE(deliver(tower_, port_.get(), {0x10, 0xfe}));
  EXPECT_EQ(nbread(port_.get(), buf, 0, 20000), 0);
  EXPECT_EQ(nbread(port_.get(), buf, sizeof buf, 50), 2);
}

TEST_P(AnyModeRead, FlushDiscardsPendingInput) {
  ASSERT_TRUE(deliver(tower_, port_.get(), Bytes(300, 0x5a)));
  rx_flush(port_.get());
  unsigned char buf[64];
  EXPECT_EQ(nbread(port_.get(), buf, sizeof buf, 50), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, AnyModeRead, ::testing::Values(Link::serial, Link::usb), mode_name);

// Drops the line under the client as a modem hang-up does. The tower's own
// hang_up() closes its side, and a client reading during that close gets EIO
// rather than the 0 of a hung-up line; a virtual hang-up of the client's side
// has no such window. 0, or the errno (EPERM without CAP_SYS_ADMIN, ENOSYS
// under user-mode emulation, which does not carry the request).
int drop_line(const VirtualTower &tower) {
  ScopedFd line(open(tower.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK));
  if (line.get() < 0) return errno;
  return ioctl(line.get(), TIOCVHANGUP) == 0 ? 0 : errno;
}

struct HangUpCase {
  const char *name;
  Link link;
  Bytes before;  // what the tower sends before it goes away
  const char *err;
};

class HangUp : public LinkParamTest<HangUpCase> {};

TEST_P(HangUp, ReturnsWhatArrivedBefore) {
  const HangUpCase &c = GetParam();
  {
    VirtualTower trial;
    if (int error = drop_line(trial); error != 0)
      GTEST_SKIP() << "cannot drop a line here (TIOCVHANGUP: " << std::strerror(error) << ")";
  }
  VirtualTower tower(c.link);
  ScopedFd port(open_port(tower));
  ASSERT_GE(port.get(), 0);

  // Serial: a time-out of 10 s; USB: 200000 empty polls, over a second
  // even if every 5 us sleep were exact. Either way the hang-up, not the
  // budget, has to end the read.
  const int timeout = c.link == Link::usb ? 200000 : 10000;
  std::jthread tower_side([&] {
    tower.send(c.before);
    std::this_thread::sleep_for(milliseconds(300));
    drop_line(tower);
  });
  std::vector<unsigned char> buf(4096);
  Capture cap;
  auto start = Clock::now();
  int n = nbread(port.get(), buf.data(), static_cast<int>(buf.size()), timeout);
  double took = seconds_since(start);
  cap.finish();
  tower_side.join();

  EXPECT_LT(took, kBoundSeconds);
  ASSERT_EQ(n, static_cast<int>(c.before.size()));
  EXPECT_EQ(read_back(buf, n), c.before);
  EXPECT_EQ(cap.err(), c.err);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, HangUp,
    ::testing::Values(HangUpCase{"serial_silent", Link::serial, {}, ""},
                      HangUpCase{"serial_after_bytes", Link::serial, {0x55, 0xff, 0x00}, ""},
                      HangUpCase{"usb_silent", Link::usb, {}, "nbread: std exit, read 0\n"},
                      HangUpCase{"usb_after_bytes", Link::usb, {0x55, 0xff, 0x00}, "nbread: std exit, read 3\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- USB poll budget ----

struct BudgetCase {
  const char *name;
  int timeout;
  int polls;      // the empty polls the time-out allows
  Bytes pending;  // already waiting when the read starts
};

class UsbBudget : public LinkParamTest<BudgetCase> {};

TEST_P(UsbBudget, CountsOnlyEmptyPolls) {
  const BudgetCase &c = GetParam();
  VirtualTower tower(Link::usb);
  ScopedFd port(open_port(tower));
  ASSERT_GE(port.get(), 0);
  if (!c.pending.empty()) {
    ASSERT_TRUE(deliver(tower, port.get(), c.pending));
  }

  std::vector<unsigned char> buf(4096);
  __comm_debug = 1;
  Capture cap;
  int n = nbread(port.get(), buf.data(), static_cast<int>(buf.size()), c.timeout);
  cap.finish();
  __comm_debug = 0;

  EXPECT_EQ(n, static_cast<int>(c.pending.size()));
  EXPECT_EQ(read_back(buf, n), c.pending);
  // Every empty poll is traced with the polls left, counting down to 1; a
  // read that brings bytes must not take one.
  std::string expected =
      "nbread: enter timeout " + std::to_string(c.timeout) + ", maxlen " + std::to_string(buf.size()) + "\n";
  for (int left = c.polls; left > 0; left--) expected += "nbread: sleeping " + std::to_string(left) + "\n";
  EXPECT_EQ(cap.out(), expected);
  EXPECT_EQ(cap.err(), "");
}

INSTANTIATE_TEST_SUITE_P(Timeouts, UsbBudget,
                         ::testing::Values(BudgetCase{"below_floor", 50, 100, {}},
                                           BudgetCase{"zero", 0, 100, {}},
                                           BudgetCase{"negative_waits_for_nothing", -20, 0, {}},
                                           BudgetCase{"negative_takes_what_is_there", -1, 0, {0x55, 0xff}},
                                           BudgetCase{"at_floor", 100, 100, {}},
                                           BudgetCase{"above_floor", 500, 500, {}},
                                           BudgetCase{"bytes_are_free", 50, 100, {0x55, 0xff, 0x00}},
                                           BudgetCase{"bytes_are_free_above_floor", 150, 150, {0x01}}),
                         [](const auto &info) { return std::string(info.param.name); });

class UsbRead : public LinkTest {};

TEST_F(UsbRead, BytesArrivingMidWaitAreGathered) {
  VirtualTower tower(Link::usb);
  ScopedFd port(open_port(tower));
  ASSERT_GE(port.get(), 0);
  const Bytes first = {0x55, 0xff}, second = {0x00, 0xef, 0x10};
  std::jthread tower_side([&] {
    std::this_thread::sleep_for(milliseconds(20));
    tower.send(first);
    std::this_thread::sleep_for(milliseconds(20));
    tower.send(second);
  });
  // A budget of at least a second of polls; reaching the maximum ends it.
  std::vector<unsigned char> buf(5);
  auto start = Clock::now();
  int n = nbread(port.get(), buf.data(), static_cast<int>(buf.size()), 200000);
  EXPECT_LT(seconds_since(start), kBoundSeconds);
  tower_side.join();
  ASSERT_EQ(n, 5);
  EXPECT_EQ(read_back(buf, n), (Bytes{0x55, 0xff, 0x00, 0xef, 0x10}));
}

class UsbWait : public LinkTest {
 protected:
  void SetUp() override {
    port_.reset(open_port(tower_));
    ASSERT_GE(port_.get(), 0);
  }
  VirtualTower tower_{Link::usb};
  ScopedFd port_;
};

// Each empty poll waits for the device, so the time-out is a real stretch of
// silence, long enough for a tower, and costs almost no CPU.
TEST_F(UsbWait, SilenceLastsAboutTheTimeOutWithoutSpinning) {
  for (int timeout : {50, 300}) {
    SCOPED_TRACE(timeout);
    std::vector<unsigned char> buf(64);
    auto start = Clock::now();
    double cpu_start = thread_cpu_seconds();
    int n = nbread(port_.get(), buf.data(), static_cast<int>(buf.size()), timeout);
    double cpu = thread_cpu_seconds() - cpu_start;
    double took = seconds_since(start);
    EXPECT_EQ(n, 0);
    // Each of the polls waits at least its millisecond; 100 is the least.
    EXPECT_GE(took, std::max(timeout, 100) * 0.001);
    EXPECT_LT(took, kBoundSeconds);
    EXPECT_LT(cpu, 0.5 * took) << "the wait spins";
  }
}

// A long reply trickles in over longer than the time-out: only silence ends it.
TEST_F(UsbWait, BytesArrivingStartTheCountAgain) {
  const int chunks = 6;
  std::jthread tower_side([&] {
    for (int i = 0; i < chunks; i++) {
      std::this_thread::sleep_for(milliseconds(80));
      tower_.send({static_cast<std::uint8_t>(i)});
    }
  });
  std::vector<unsigned char> buf(64);
  auto start = Clock::now();
  int n = nbread(port_.get(), buf.data(), static_cast<int>(buf.size()), 200);
  EXPECT_LT(seconds_since(start), kBoundSeconds);
  tower_side.join();
  ASSERT_EQ(n, chunks);
  EXPECT_EQ(read_back(buf, n), (Bytes{0, 1, 2, 3, 4, 5}));
}

// ---- deadlines ----

TEST(Deadline, CountsDownToZero) {
  rcx_deadline soon = rcx_deadline_in(150);
  int left = rcx_ms_left(soon);
  EXPECT_LE(left, 150);
  EXPECT_GT(left, 0);
  std::this_thread::sleep_for(milliseconds(160));
  EXPECT_EQ(rcx_ms_left(soon), 0);
  EXPECT_EQ(rcx_ms_left(rcx_deadline_in(-5)), 0);
  EXPECT_EQ(rcx_ms_left(RCX_NO_DEADLINE), INT_MAX);
}

class DeadlineRead : public LinkParamTest<Link> {};

// A line that never falls silent keeps a plain read going; the deadline ends
// it with what it has, and a flush stops at its own limit.
TEST_P(DeadlineRead, NoiseCannotStretchAWait) {
  VirtualTower tower(GetParam());
  ScopedFd port(open_port(tower));
  ASSERT_GE(port.get(), 0);
  Noise noise(tower, 3);
  ASSERT_TRUE(wait_input(port.get()));

  std::vector<unsigned char> buf(4096);
  Capture cap;
  auto start = Clock::now();
  int n = nbread_until(port.get(), buf.data(), static_cast<int>(buf.size()), 200, rcx_deadline_in(300));
  double read_took = seconds_since(start);
  start = Clock::now();
  rx_flush(port.get());
  double flush_took = seconds_since(start);
  cap.finish();

  EXPECT_GT(n, 0);
  EXPECT_EQ(cap.err(), "");  // ending at the deadline is no error
  EXPECT_LT(read_took, 0.3 + 1.0);
  EXPECT_GE(flush_took, RCX_DRAIN_LIMIT_MS * 0.001 * 0.9) << "the noise stopped?";
  EXPECT_LT(flush_took, RCX_DRAIN_LIMIT_MS * 0.001 + 1.0);
}

INSTANTIATE_TEST_SUITE_P(Modes, DeadlineRead, ::testing::Values(Link::serial, Link::usb), mode_name);

}  // namespace
}  // namespace linktest
