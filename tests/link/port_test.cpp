// Opening the port, its line settings, closing it, and mywrite.
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "capture.h"
#include "link_fixture.h"
#include "rcxcomm/rcx_comm.h"
#include "virtual_tower.h"

namespace linktest {
namespace {

using rcxsim::Bytes;
using rcxsim::Echo;
using rcxsim::Link;
using rcxsim::VirtualTower;
using std::chrono::milliseconds;

std::string init_trace(const char *mode, const std::string &path) {
  return std::string("mode = ") + mode + "\ntty= " + path + "\n";
}

// ---- rcx_init, serial ----

struct LineCase {
  const char *name;
  int usb;  // only 1 selects USB
  int fast;
  int debug;
  speed_t speed;
  bool odd_parity;
  const char *mode;
};

class SerialInit : public LinkParamTest<LineCase> {};

TEST_P(SerialInit, AppliesRawLineSettings) {
  const LineCase &c = GetParam();
  VirtualTower tower;
  __comm_debug = c.debug;
  Capture cap;
  usb_flag = c.usb;
  int fd = rcx_init(tower.path().c_str(), c.fast);
  cap.finish();
  ASSERT_GE(fd, 0) << cap.err();
  ScopedFd port(fd);

  struct termios line = tower.line();
  EXPECT_EQ(cfgetispeed(&line), c.speed);
  EXPECT_EQ(cfgetospeed(&line), c.speed);
  EXPECT_EQ(line.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_TRUE(line.c_cflag & CREAD);
  EXPECT_TRUE(line.c_cflag & CLOCAL);  // the tower drives no modem lines
  EXPECT_FALSE(line.c_cflag & CSTOPB);
  EXPECT_FALSE(line.c_cflag & CRTSCTS);
  // A pseudo-terminal reads PARENB back as clear; PARODD survives and shows
  // which frame was asked for.
  EXPECT_EQ((line.c_cflag & PARODD) != 0, c.odd_parity);
  // Raw: the IR bytes must pass untouched in both directions.
  EXPECT_EQ(line.c_iflag, 0u);
  EXPECT_EQ(line.c_oflag, 0u);
  EXPECT_EQ(line.c_lflag, 0u);
  for (int i = 0; i < NCCS; i++) EXPECT_EQ(line.c_cc[i], 0) << "c_cc[" << i << "]";

  int flags = fcntl(fd, F_GETFL);
  EXPECT_EQ(flags & O_ACCMODE, O_RDWR);
  EXPECT_FALSE(flags & O_NONBLOCK);  // serial waits happen in the read, not by polling

  EXPECT_EQ(cap.out(), c.debug ? init_trace(c.mode, tower.path()) : "");
  EXPECT_EQ(cap.err(), "");
}

INSTANTIATE_TEST_SUITE_P(Speeds, SerialInit,
                         ::testing::Values(LineCase{"slow", 0, 0, 0, B2400, true, "slow"},
                                           LineCase{"slow_traced", 0, 0, 1, B2400, true, "slow"},
                                           LineCase{"fast_traced", 0, 1, 1, B4800, false, "fast"},
                                           LineCase{"fast_any_nonzero_flag", 0, 7, 0, B4800, false, "fast"},
                                           LineCase{"mode_other_than_one", 2, 0, 0, B2400, true, "slow"}),
                         [](const auto &info) { return std::string(info.param.name); });

class SerialInitFailure : public LinkTest {};

TEST_F(SerialInitFailure, NotATerminalIsRefusedAndClosed) {
  char file[] = "/tmp/rcxlink_not_tty_XXXXXX";
  int made = mkstemp(file);
  ASSERT_GE(made, 0);
  close(made);

  for (const char *path : {static_cast<const char *>(file), "/dev/null"}) {
    SCOPED_TRACE(path);
    Capture cap;
    int before = open_fd_count();
    errno = 0;
    int fd = rcx_init(path, 0);
    int error = errno;
    int after = open_fd_count();
    cap.finish();

    EXPECT_EQ(fd, -1);
    EXPECT_EQ(error, ENOTTY);
    EXPECT_EQ(after, before) << "the descriptor was left open";
    EXPECT_EQ(cap.err(), std::string(path) + ": not a tty\n");
    EXPECT_EQ(cap.out(), "");
  }
  unlink(file);
}

// A pseudo-terminal reads PARENB back as clear, and glibc then refuses the
// same odd-parity settings a second time on that line: the one way to make
// tcsetattr fail on demand. Checked on a line of its own first.
// The serial tower's settings, as rcx_init applies them.
bool set_serial_line(int fd) {
  struct termios ios;
  std::memset(&ios, 0, sizeof ios);
  ios.c_cflag = CLOCAL | CREAD | CS8 | PARENB | PARODD;
  cfsetispeed(&ios, B2400);
  cfsetospeed(&ios, B2400);
  return fd >= 0 && tcsetattr(fd, TCSANOW, &ios) == 0;
}

bool pty_refuses_repeated_settings() {
  VirtualTower tower;
  ScopedFd fd(open(tower.path().c_str(), O_RDWR | O_NOCTTY));
  return set_serial_line(fd.get()) && !set_serial_line(fd.get());
}

TEST_F(SerialInitFailure, RefusedLineSettingsCloseTheDescriptor) {
  if (!pty_refuses_repeated_settings()) GTEST_SKIP() << "this system's pseudo-terminals accept the settings twice";

  VirtualTower tower;
  // Another program, which takes no lock, left the same settings on the line.
  ScopedFd other(open(tower.path().c_str(), O_RDWR | O_NOCTTY));
  ASSERT_TRUE(set_serial_line(other.get()));

  Capture cap;
  int before = open_fd_count();
  errno = 0;
  int fd = rcx_init(tower.path().c_str(), 0);
  int error = errno;
  int after = open_fd_count();
  cap.finish();

  EXPECT_EQ(fd, -1);
  EXPECT_EQ(error, EINVAL);
  EXPECT_EQ(after, before) << "the descriptor was left open";
  EXPECT_EQ(cap.err(), "tcsetattr: Invalid argument\n");
  EXPECT_EQ(cap.out(), "");
}

// ---- rcx_init, both modes ----

struct MissingCase {
  const char *name;
  int usb;
  int debug;
};

class MissingDevice : public LinkParamTest<MissingCase> {};

TEST_P(MissingDevice, ReportsAndReturnsInsteadOfExiting) {
  const MissingCase &c = GetParam();
  const std::string path = "/nonexistent/rcx_tower0";
  usb_flag = c.usb;
  __comm_debug = c.debug;
  Capture cap;
  int before = open_fd_count();
  errno = 0;
  int fd = rcx_init(path.c_str(), 0);
  int error = errno;
  int after = open_fd_count();
  cap.finish();

  // Reaching this line at all shows the process was not ended.
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(error, ENOENT);
  EXPECT_EQ(after, before);
  EXPECT_EQ(cap.err(), path + ": No such file or directory\n");
  EXPECT_EQ(cap.out(), c.debug ? init_trace("slow", path) : "");
}

INSTANTIATE_TEST_SUITE_P(Modes, MissingDevice,
                         ::testing::Values(MissingCase{"serial", 0, 0}, MissingCase{"serial_traced", 0, 1},
                                           MissingCase{"usb", 1, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- rcx_init, USB ----

bool same_line(const struct termios &a, const struct termios &b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 && cfgetispeed(&a) == cfgetispeed(&b) &&
         cfgetospeed(&a) == cfgetospeed(&b);
}

struct UsbInitCase {
  const char *name;
  int fast;
  int debug;
  const char *err;
};

class UsbInit : public LinkParamTest<UsbInitCase> {};

TEST_P(UsbInit, OpensNonBlockingWithoutLineSettings) {
  const UsbInitCase &c = GetParam();
  VirtualTower tower(Link::usb);
  struct termios untouched = tower.line();
  __comm_debug = c.debug;
  Capture cap;
  int fd = open_port(tower, c.fast);
  cap.finish();
  ASSERT_GE(fd, 0) << cap.err();
  ScopedFd port(fd);

  int flags = fcntl(fd, F_GETFL);
  EXPECT_EQ(flags & O_ACCMODE, O_RDWR);
  EXPECT_TRUE(flags & O_NONBLOCK);
  EXPECT_EQ(flags & O_DSYNC, O_DSYNC);
  EXPECT_TRUE(same_line(tower.line(), untouched)) << "line settings were applied in USB mode";
  EXPECT_EQ(cap.err(), c.err);
  EXPECT_EQ(cap.out(), c.debug ? init_trace(c.fast ? "fast" : "slow", tower.path()) : "");
}

INSTANTIATE_TEST_SUITE_P(
    Flags, UsbInit,
    ::testing::Values(UsbInitCase{"slow", 0, 0, ""}, UsbInitCase{"slow_traced", 0, 1, ""},
                      UsbInitCase{"fast_warns_and_opens", 1, 0, "FAST mode not alowed with USB LINUX\n"},
                      UsbInitCase{"fast_traced", 1, 1, "FAST mode not alowed with USB LINUX\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- no controlling terminal ----

// In a child that has just started a session of its own, as a daemon does:
// opens the tower's device with open_fd and reports whether the process
// acquired it as its controlling terminal (1), did not (0), or failed (2).
int acquires_in_new_session(const std::function<int()> &open_fd) {
  pid_t child = fork();
  if (child < 0) return 2;
  if (child == 0) {
    if (setsid() < 0) _exit(2);
    int fd = open_fd();
    if (fd < 0) _exit(2);
    // The terminal's session is readable only from a process it controls.
    bool controls = tcgetsid(fd) == getsid(0);
    _exit(controls ? 1 : 0);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 2;
  return WEXITSTATUS(status);
}

class NoControllingTerminal : public LinkParamTest<Link> {};

TEST_P(NoControllingTerminal, OpeningThePortDoesNotAcquireIt) {
  {
    // A plain open does acquire it: the check can see the fault.
    VirtualTower tower(GetParam());
    int plain = acquires_in_new_session([&] { return open(tower.path().c_str(), O_RDWR | O_NONBLOCK); });
    if (plain != 1) GTEST_SKIP() << "a new session does not acquire a terminal here (" << plain << ")";
  }
  VirtualTower tower(GetParam());
  EXPECT_EQ(acquires_in_new_session([&] { return open_port(tower); }), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, NoControllingTerminal, ::testing::Values(Link::serial, Link::usb),
                         [](const auto &info) { return std::string(info.param == Link::usb ? "usb" : "serial"); });

// ---- one program per port ----

enum class Opener { same_process, other_process, other_user };

struct ExclusiveCase {
  const char *name;
  Link link;
  Opener opener;
};

// Opens the port as the case's opener does: the descriptor's result as an
// errno, 0 when the open succeeded (the port is closed again at once).
int try_open(const VirtualTower &tower, Opener opener) {
  if (opener == Opener::same_process) {
    int fd = open_port(tower);
    int error = errno;
    if (fd < 0) return error;
    rcx_close(fd);
    return 0;
  }
  pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (opener == Opener::other_user && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(250);
    int fd = open_port(tower);
    _exit(fd < 0 ? errno : (rcx_close(fd), 0));
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

class ExclusivePort : public LinkParamTest<ExclusiveCase> {};

TEST_P(ExclusivePort, ASecondOpenFailsAtOnceAndLeavesTheFirstUserAlone) {
  const ExclusiveCase &c = GetParam();
  if (c.opener == Opener::other_user && geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  VirtualTower tower(c.link);
  // Another user may open the device at all; only the lock may stop it.
  ASSERT_EQ(chmod(tower.path().c_str(), 0666), 0);
  int first = open_port(tower);
  ASSERT_GE(first, 0);
  ScopedFd port(first);
  struct termios before = tower.line();

  Capture cap;
  auto start = std::chrono::steady_clock::now();
  int error = try_open(tower, c.opener);
  double took = seconds_since(start);
  cap.finish();
  EXPECT_EQ(error, EBUSY) << std::strerror(error);
  EXPECT_LT(took, 1.0) << "a held port is refused at once, not waited for";
  if (c.opener == Opener::same_process) {
    EXPECT_EQ(cap.err(), tower.path() + ": Device or resource busy\n");
  }

  struct termios after = tower.line();
  EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  usb_flag = c.link == Link::usb ? 1 : 0;
  EXPECT_EQ(rcx_is_alive(first, 1), 1) << "the first user still has its tower";

  // Once it is closed, anyone may have the port, whoever held it before.
  rcx_close(port.release());
  if (c.link == Link::serial) tower.reset_line();  // a pty refuses the same settings twice
  EXPECT_EQ(try_open(tower, c.opener), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Openers, ExclusivePort,
    ::testing::Values(ExclusiveCase{"serial_same_process", Link::serial, Opener::same_process},
                      ExclusiveCase{"serial_other_process", Link::serial, Opener::other_process},
                      ExclusiveCase{"serial_other_user", Link::serial, Opener::other_user},
                      ExclusiveCase{"usb_same_process", Link::usb, Opener::same_process},
                      ExclusiveCase{"usb_other_process", Link::usb, Opener::other_process},
                      ExclusiveCase{"usb_other_user", Link::usb, Opener::other_user}),
    [](const auto &info) { return std::string(info.param.name); });

// The terminal's exclusive mode is what turns away programs that take no
// lock; it must not outlive the descriptor that set it.
using ExclusiveMode = LinkTest;

TEST_F(ExclusiveMode, LastsAsLongAsTheDescriptor) {
  VirtualTower tower;
  // A second side held open across the close, as rcxsim holds its own; opened
  // first, since the exclusive mode refuses a later open to all but root.
  ScopedFd keeper(open(tower.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK));
  ASSERT_GE(keeper.get(), 0);
  int fd = open_port(tower);
  ASSERT_GE(fd, 0);
  int exclusive = -1;
  int asked = ioctl(fd, TIOCGEXCL, &exclusive);
  if (asked != 0 && errno == ENOSYS) {
    rcx_close(fd);
    GTEST_SKIP() << "TIOCGEXCL is not carried here (user-mode emulation)";
  }
  ASSERT_EQ(asked, 0);
  EXPECT_EQ(exclusive, 1);
  EXPECT_EQ(rcx_close(fd), 0);
  ASSERT_EQ(ioctl(keeper.get(), TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 0);
}

// ---- rcx_close ----

class PortClose : public LinkTest {};

TEST_F(PortClose, ReleasesTheDescriptor) {
  VirtualTower tower;
  int fd = open_port(tower);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(rcx_close(fd), 0);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(rcx_close(fd), -1);
}

// ---- mywrite ----

Bytes pattern(std::size_t n) {
  Bytes bytes(n);
  // Starts with neither frame header, so the tower never takes it for a request.
  for (std::size_t i = 0; i < n; i++) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return bytes;
}

struct WriteCase {
  const char *name;
  Link link;
  int debug;
  std::size_t len;
  const char *trace;
};

class MyWrite : public LinkParamTest<WriteCase> {};

TEST_P(MyWrite, DeliversEveryByte) {
  const WriteCase &c = GetParam();
  VirtualTower tower(c.link);
  tower.set_echo(Echo::none);
  ScopedFd port(open_port(tower));
  ASSERT_GE(port.get(), 0);
  Bytes bytes = pattern(c.len);

  __comm_debug = c.debug;
  Capture cap;
  int n = mywrite(port.get(), bytes.data(), static_cast<unsigned>(bytes.size()));
  cap.finish();

  EXPECT_EQ(n, static_cast<int>(c.len));
  if (c.len > 0) {
    ASSERT_TRUE(tower.wait_received(c.len, milliseconds(5000)));
  } else {
    EXPECT_FALSE(tower.wait_received(1, milliseconds(200))) << "a write of nothing reached the tower";
  }
  EXPECT_EQ(tower.received(), bytes);
  EXPECT_EQ(cap.out(), c.trace);
  EXPECT_EQ(cap.err(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Modes, MyWrite,
    ::testing::Values(WriteCase{"serial", Link::serial, 0, 7, ""},
                      WriteCase{"serial_traced_says_nothing", Link::serial, 1, 7, ""},
                      WriteCase{"serial_empty", Link::serial, 0, 0, ""},
                      WriteCase{"usb", Link::usb, 0, 300, ""},
                      WriteCase{"usb_traced", Link::usb, 1, 300, "mywrite: enter len 300\n"},
                      WriteCase{"usb_empty_traced", Link::usb, 1, 0, "mywrite: enter len 0\n"},
                      WriteCase{"usb_empty", Link::usb, 0, 0, ""}),
    [](const auto &info) { return std::string(info.param.name); });

// Fills the client's side until the line takes nothing more, even after a
// pause in which the kernel could move what it holds along. fd must be
// non-blocking and the tower stalled.
std::size_t fill_line(int fd) {
  Bytes junk = pattern(4096);
  std::size_t total = 0;
  for (;;) {
    std::size_t round = 0;
    ssize_t n;
    while ((n = write(fd, junk.data(), junk.size())) > 0) round += static_cast<std::size_t>(n);
    if (n < 0 && errno != EAGAIN) return 0;
    total += round;
    if (round == 0) return total;
    std::this_thread::sleep_for(milliseconds(50));
  }
}

class UsbWrite : public LinkTest {};

TEST_F(UsbWrite, FullLineGivesZeroNotError) {
  VirtualTower tower(Link::usb);
  ScopedFd port(open_port(tower));
  ASSERT_GE(port.get(), 0);
  tower.stall(true);
  ASSERT_GT(fill_line(port.get()), 0u);

  Bytes bytes = pattern(16);
  auto start = std::chrono::steady_clock::now();
  int n = mywrite(port.get(), bytes.data(), static_cast<unsigned>(bytes.size()));
  EXPECT_LT(seconds_since(start), kBoundSeconds);
  EXPECT_EQ(n, 0);
}

TEST_F(UsbWrite, StalledTowerGivesTheShortCount) {
  VirtualTower tower(Link::usb);
  ScopedFd port(open_port(tower));
  ASSERT_GE(port.get(), 0);
  tower.stall(true);

  // Far more than a pseudo-terminal holds.
  Bytes bytes = pattern(1 << 20);
  auto start = std::chrono::steady_clock::now();
  int n = mywrite(port.get(), bytes.data(), static_cast<unsigned>(bytes.size()));
  EXPECT_LT(seconds_since(start), kBoundSeconds);
  ASSERT_GT(n, 0);
  ASSERT_LT(n, static_cast<int>(bytes.size()));

  // The count must be exactly what the line took.
  tower.stall(false);
  ASSERT_TRUE(tower.wait_received(static_cast<std::size_t>(n), milliseconds(5000)));
  EXPECT_FALSE(tower.wait_received(static_cast<std::size_t>(n) + 1, milliseconds(300)));
  EXPECT_EQ(tower.received(), Bytes(bytes.begin(), bytes.begin() + n));
}

// The USB tower's driver refuses a write (EAGAIN) while its last transfer is
// still going out at the line's pace, seconds for a long frame: no stall, so
// the write goes on once the device takes bytes again.
TEST_F(UsbWrite, WaitsWhileTheLastTransferCrossesTheLine) {
  VirtualTower tower(Link::usb);
  ScopedFd port(open_port(tower));
  ASSERT_GE(port.get(), 0);
  tower.stall(true);
  Bytes bytes = pattern(1 << 20);
  std::thread resume([&tower] {
    std::this_thread::sleep_for(milliseconds(300));
    tower.stall(false);
  });
  int n = mywrite(port.get(), bytes.data(), static_cast<unsigned>(bytes.size()));
  resume.join();
  EXPECT_EQ(n, static_cast<int>(bytes.size()));
  ASSERT_TRUE(tower.wait_received(bytes.size(), milliseconds(5000)));
  EXPECT_EQ(tower.received(), bytes);
}

struct WriteErrorCase {
  const char *name;
  Link link;
  bool hang_up;  // else the descriptor is closed
};

class MyWriteError : public LinkParamTest<WriteErrorCase> {};

TEST_P(MyWriteError, ReturnsMinusOne) {
  const WriteErrorCase &c = GetParam();
  VirtualTower tower(c.link);
  ScopedFd port(open_port(tower));
  ASSERT_GE(port.get(), 0);
  int fd = port.get();
  if (c.hang_up) {
    tower.hang_up();
  } else {
    fd = closed_fd();
  }

  Bytes bytes = pattern(4);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(mywrite(fd, bytes.data(), static_cast<unsigned>(bytes.size())), -1);
  EXPECT_LT(seconds_since(start), kBoundSeconds);
}

INSTANTIATE_TEST_SUITE_P(Causes, MyWriteError,
                         ::testing::Values(WriteErrorCase{"serial_closed_fd", Link::serial, false},
                                           WriteErrorCase{"serial_hung_up", Link::serial, true},
                                           WriteErrorCase{"usb_closed_fd", Link::usb, false},
                                           WriteErrorCase{"usb_hung_up", Link::usb, true}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace linktest
