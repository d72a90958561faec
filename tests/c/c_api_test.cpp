// The C interface through the shared library, as a C or FFI caller meets it,
// against the virtual tower.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "link_fixture.h"
#include "rcxcomm/rcx_comm.h"
#include "rcxcomm/rcxcomm.h"
#include "virtual_tower.h"

namespace {

using linktest::LinkTest;
using linktest::open_fd_count;
using rcxsim::Echo;
using rcxsim::Link;
using rcxsim::VirtualTower;

// Sets or unsets one variable for a scope; "the library reads it at each open".
class ScopedEnv {
 public:
  ScopedEnv(const char *name, const char *value) : name_(name) {
    if (const char *old = getenv(name)) {
      had_ = true;
      old_ = old;
    }
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (had_)
      setenv(name_, old_.c_str(), 1);
    else
      unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;

 private:
  const char *name_;
  bool had_ = false;
  std::string old_;
};

constexpr const char *TOWER = "<tower>";  // stands for the virtual tower's device

struct OpenCase {
  const char *name;
  Link link;
  const char *port;  // TOWER, or as given
  const char *rcxtty;
  const char *rcxusb;
};

class COpen : public linktest::LinkParamTest<OpenCase> {};

// Every way of naming the port reaches the tower, in its mode, ready for an
// exchange.
TEST_P(COpen, NamesThePortAndWakesTheTower) {
  const OpenCase &c = GetParam();
  VirtualTower tower(c.link);
  auto real = [&](const char *v) { return v == TOWER ? tower.path().c_str() : v; };
  ScopedEnv tty("RCXTTY", real(c.rcxtty));
  ScopedEnv usb("RCXUSB", real(c.rcxusb));

  int fd = rcxcomm_open(real(c.port));
  ASSERT_GE(fd, 0) << rcxcomm_strerror(fd);
  EXPECT_EQ(usb_flag, 0) << "the tower keeps its own mode";
  EXPECT_EQ(__comm_debug, 0);
  EXPECT_EQ(rcxcomm_is_alive(fd), 1);

  const unsigned char battery[] = {0x30};
  unsigned char reply[3] = {};
  EXPECT_EQ(rcxcomm_exchange(fd, battery, 1, reply, sizeof reply, 150, 5), 3);
  EXPECT_EQ(reply[0], 0xcf);
  EXPECT_EQ(reply[1] | reply[2] << 8, 9000);
  EXPECT_EQ(rcxcomm_close(fd), RCX_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Names, COpen,
    ::testing::Values(OpenCase{"serial_path", Link::serial, TOWER, nullptr, nullptr},
                      OpenCase{"serial_from_rcxtty", Link::serial, nullptr, TOWER, nullptr},
                      OpenCase{"serial_from_rcxtty_for_empty", Link::serial, "", TOWER, nullptr},
                      OpenCase{"usb_at_rcxusb", Link::usb, "usb", nullptr, TOWER},
                      OpenCase{"usb_from_rcxtty", Link::usb, nullptr, "usb", TOWER}),
    [](const auto &info) { return std::string(info.param.name); });

class CApi : public LinkTest {};

TEST_F(CApi, OpenTurnsTracesOnWhenAsked) {
  VirtualTower tower;
  ScopedEnv debug("RCXCOMM_DEBUG", "Y");
  testing::internal::CaptureStdout();
  int fd = rcxcomm_open(tower.path().c_str());
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(__comm_debug, 1);
  EXPECT_NE(out, "");
  rcxcomm_close(fd);
}

// A port that cannot be opened, or a tower that does not wake, leaves nothing
// open behind: the caller has no descriptor to close.
TEST_F(CApi, FailedOpenLeavesNothingOpen) {
  int before = open_fd_count();
  errno = 0;
  EXPECT_EQ(rcxcomm_open("/nonexistent/tower"), RCX_OPEN_FAIL);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(open_fd_count(), before);

  struct WakeCase {
    Echo echo;
    int status;
  };
  for (WakeCase c : {WakeCase{Echo::none, RCX_NO_TOWER}, WakeCase{Echo::garbled, RCX_BAD_LINK}}) {
    VirtualTower tower;
    tower.set_echo(c.echo);
    int with_tower = open_fd_count();
    EXPECT_EQ(rcxcomm_open(tower.path().c_str()), c.status);
    EXPECT_EQ(open_fd_count(), with_tower);
  }
}

// A USB "tower" that is no character device (a file, a directory) is refused
// before anything is written to it, with one line that names it; a serial
// terminal, which is one, opens (what it answers is the exchange's to bound).
TEST_F(CApi, AUsbTowerMustBeACharacterDevice) {
  char dir[] = "/tmp/rcx-c-usb-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string file = std::string(dir) + "/tower";
  std::string fifo = std::string(dir) + "/fifo";
  FILE *f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int before = open_fd_count();
  for (const std::string &path : {file, fifo}) {
    ScopedEnv usb("RCXUSB", path.c_str());
    testing::internal::CaptureStderr();
    errno = 0;
    int fd = rcxcomm_open("usb");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(fd, RCX_OPEN_FAIL) << path;
    EXPECT_EQ(errno, ENODEV) << path;
    EXPECT_EQ(err, path + ": not a character device\n");
    EXPECT_EQ(open_fd_count(), before);
  }
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0) << "frames were written to the file";
  unlink(file.c_str());
  unlink(fifo.c_str());
  rmdir(dir);

  VirtualTower serial(Link::serial);
  ScopedEnv usb("RCXUSB", serial.path().c_str());
  int fd = rcxcomm_open("usb");
  EXPECT_GE(fd, 0) << rcxcomm_strerror(fd);
  if (fd >= 0) rcxcomm_close(fd);
}

TEST_F(CApi, SendAndReceiveAMessage) {
  VirtualTower tower;
  int fd = rcxcomm_open(tower.path().c_str());
  ASSERT_GE(fd, 0);
  const unsigned char alive = 0x10;
  EXPECT_EQ(rcxcomm_send(fd, &alive, 1), 1);
  unsigned char reply[4] = {};
  EXPECT_EQ(rcxcomm_receive(fd, reply, sizeof reply, 150), 1);
  EXPECT_EQ(reply[0], 0xef);
  // Nothing more comes, and a wake-up again finds the tower awake.
  EXPECT_EQ(rcxcomm_receive(fd, reply, sizeof reply, 50), RCX_NO_RESPONSE);
  EXPECT_EQ(rcxcomm_wakeup(fd), RCX_OK);
  EXPECT_EQ(rcxcomm_close(fd), RCX_OK);
  EXPECT_EQ(rcxcomm_close(fd), RCX_ALREADY_CLOSED);
}

TEST_F(CApi, ExchangeRetriesUntilTheAttemptsRunOut) {
  VirtualTower tower;
  int fd = rcxcomm_open(tower.path().c_str());
  ASSERT_GE(fd, 0);
  tower.set_rcx(false);
  const unsigned char alive = 0x10;
  unsigned char reply[1];
  int before = tower.requests();
  EXPECT_EQ(rcxcomm_exchange(fd, &alive, 1, reply, 1, 50, 3), RCX_NO_RESPONSE);
  EXPECT_EQ(tower.requests() - before, 3);
  EXPECT_EQ(rcxcomm_exchange(fd, &alive, 1, reply, 1, 50, 0), 0);
  EXPECT_EQ(tower.requests() - before, 3);
  EXPECT_EQ(rcxcomm_is_alive(fd), 0);
  rcxcomm_close(fd);
}

// Each call is a new request, kept from every other request's answer: a
// reply of another opcode, or of the other form, is retried and never
// returned; the reply's length comes from the opcode table.
TEST_F(CApi, ExchangeReturnsOnlyTheRequestsOwnAnswer) {
  struct {
    const char *name;
    unsigned char request[5];
    int len;
    int max;
    rcxsim::Bytes scripted;  // data bytes of a framed reply that comes first
    int result;
    int requests;
  } cases[] = {
      {"another_opcodes", {0x30}, 1, 8, {0xed, 0x01, 0x02}, 3, 2},
      {"the_other_form", {0x30}, 1, 8, {0xc7, 0x01, 0x02}, 3, 2},
      {"too_short", {0x30}, 1, 8, {0xcf, 0x01}, 3, 2},
      {"own_echo", {0x30}, 1, 8, {0x30, 0x01, 0x02}, 3, 2},
      {"outside_the_table", {0x04, 1}, 2, 4, {0x04}, 1, 2},
      {"longer_than_max", {0x30}, 1, 2, {}, RCX_BAD_RESPONSE, 0},
      {"never_answered", {0xf7, 3}, 2, 0, {}, 0, 1},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    VirtualTower tower;
    int fd = rcxcomm_open(tower.path().c_str());
    ASSERT_GE(fd, 0);
    // Started: the first request of a session follows an alive exchange.
    ASSERT_EQ(rcxcomm_is_alive(fd), 1);
    int before = tower.requests();
    if (!c.scripted.empty()) tower.script_reply(rcxsim::frame_reply(c.scripted, true));
    unsigned char reply[8] = {};
    EXPECT_EQ(rcxcomm_exchange(fd, c.request, c.len, reply, c.max, 150, 3), c.result);
    EXPECT_EQ(tower.requests() - before, c.requests);
    if (c.result > 0) {
      EXPECT_EQ(reply[0], static_cast<unsigned char>(~c.request[0]));
    }
    rcxcomm_close(fd);
  }
}

// The rule's state lives with each tower rcxcomm_open returned, until
// rcxcomm_close: a descriptor it did not open, or closed, is not open.
TEST_F(CApi, ExchangeKnowsOnlyTheTowersItOpened) {
  VirtualTower tower;
  usb_flag = 0;
  int raw = rcx_init(tower.path().c_str(), 0);
  ASSERT_GE(raw, 0);
  const unsigned char battery = 0x30;
  unsigned char reply[3];
  EXPECT_EQ(rcxcomm_exchange(raw, &battery, 1, reply, 3, 150, 1), RCX_NOT_OPEN);
  EXPECT_EQ(rcxcomm_is_alive(raw), 0);
  EXPECT_EQ(tower.requests(), 0);
  rcx_close(raw);

  VirtualTower opened;  // a fresh one: a pseudo-terminal may refuse settings it already holds
  int fd = rcxcomm_open(opened.path().c_str());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(rcxcomm_exchange(fd, &battery, 1, reply, 3, 150, 1), 3);
  EXPECT_EQ(rcxcomm_close(fd), RCX_OK);
  EXPECT_EQ(rcxcomm_exchange(fd, &battery, 1, reply, 3, 150, 1), RCX_NOT_OPEN);
}

// The descriptors a caller holds are its own: a close of one the interface
// did not open, or closed already, closes nothing. A double close, the
// common fault, must not close the file opened in between, nor INT_MAX
// overflow the lookup.
TEST_F(CApi, ClosesOnlyTheTowersItOpened) {
  VirtualTower tower;
  int fd = rcxcomm_open(tower.path().c_str());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(rcxcomm_close(fd), RCX_OK);
  char name[] = "/tmp/rcx-c-close-XXXXXX";
  int file = mkstemp(name);
  ASSERT_EQ(file, fd) << "the file should get the tower's number";
  unlink(name);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  for (int other : {file, pipe_fds[0], pipe_fds[1], 0, INT_MAX}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(rcxcomm_close(other), RCX_ALREADY_CLOSED);
    const unsigned char battery = 0x30;
    unsigned char reply[3];
    EXPECT_EQ(rcxcomm_exchange(other, &battery, 1, reply, 3, 50, 1), RCX_NOT_OPEN);
    EXPECT_EQ(rcxcomm_wakeup(other), RCX_NOT_OPEN);
  }
  for (int mine : {file, pipe_fds[0], pipe_fds[1]}) EXPECT_NE(fcntl(mine, F_GETFD), -1) << mine << " was closed";
  close(file);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

// A tower closed behind the interface's back (close(), not rcxcomm_close)
// whose number a plain file then gets is not that tower: nothing is
// written to the file, by an exchange's wake-up or any other call.
TEST_F(CApi, AStaleDescriptorIsNotATower) {
  VirtualTower tower;
  int fd = rcxcomm_open(tower.path().c_str());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(close(fd), 0);
  char name[] = "/tmp/rcx-c-stale-XXXXXX";
  int file = mkstemp(name);
  ASSERT_EQ(file, fd);
  unlink(name);
  const unsigned char battery = 0x30;
  unsigned char reply[3];
  EXPECT_EQ(rcxcomm_exchange(file, &battery, 1, reply, 3, 50, 3), RCX_NOT_OPEN);
  EXPECT_EQ(rcxcomm_send(file, &battery, 1), RCX_NOT_OPEN);
  EXPECT_EQ(rcxcomm_wakeup(file), RCX_NOT_OPEN);
  EXPECT_EQ(rcxcomm_is_alive(file), 0);
  EXPECT_EQ(rcxcomm_close(file), RCX_ALREADY_CLOSED);
  struct stat st;
  ASSERT_EQ(fstat(file, &st), 0);
  EXPECT_EQ(st.st_size, 0);
  // The number opened again as a tower is a new session in the old slot.
  VirtualTower again;
  close(file);
  int next = rcxcomm_open(again.path().c_str());
  ASSERT_EQ(next, fd);
  EXPECT_EQ(rcxcomm_exchange(next, &battery, 1, reply, 3, 150, 1), 3);
  EXPECT_EQ(rcxcomm_close(next), RCX_OK);
}

// A wake-up into a descriptor that takes every write at once and never
// echoes is paced by the line, never a flood, and still takes its time.
TEST_F(CApi, TheWakeUpIsPacedByTheLine) {
  char name[] = "/tmp/rcx-c-wake-XXXXXX";
  int file = mkstemp(name);
  ASSERT_GE(file, 0);
  unlink(name);
  usb_flag = 0;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rcx_wakeup_tower(file, 1000), RCX_NO_TOWER);
  auto took = std::chrono::steady_clock::now() - start;
  struct stat st;
  ASSERT_EQ(fstat(file, &st), 0);
  // A probe of 4 bytes takes 18 ms at 2400 baud: about 220 bytes in 1 s.
  EXPECT_LT(st.st_size, 1000);
  EXPECT_GE(took, std::chrono::milliseconds(950));
  close(file);
}

// Calls on one tower from several threads take turns: each gets its own
// request's answer, never another's with status OK.
TEST_F(CApi, ThreadsSharingATowerTakeTurns) {
  VirtualTower tower;
  int fd = rcxcomm_open(tower.path().c_str());
  ASSERT_GE(fd, 0);
  constexpr int THREADS = 4, ROUNDS = 40;
  for (int v = 0; v < THREADS; v++) {
    const unsigned char set[] = {0x14, static_cast<unsigned char>(v), 2, static_cast<unsigned char>(100 + v), 0};
    unsigned char reply[1];
    ASSERT_EQ(rcxcomm_exchange(fd, set, sizeof set, reply, 1, 150, 3), 1);
  }
  std::atomic<int> wrong{0}, failed{0};
  std::vector<std::thread> threads;
  for (int v = 0; v < THREADS; v++) {
    threads.emplace_back([&, v] {
      for (int i = 0; i < ROUNDS; i++) {
        const unsigned char get[] = {0x12, 0, static_cast<unsigned char>(v)};
        unsigned char reply[3] = {};
        int n = rcxcomm_exchange(fd, get, sizeof get, reply, 3, 150, 5);
        if (n != 3)
          failed++;
        else if ((reply[1] | reply[2] << 8) != 100 + v)
          wrong++;
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(failed, 0);
  rcxcomm_close(fd);
}

// A close while a call is under way on the tower waits for it: the call
// makes all its attempts and ends with its own status, never on a
// descriptor closed under it.
TEST_F(CApi, CloseWaitsForTheCallUnderWay) {
  VirtualTower tower;
  int fd = rcxcomm_open(tower.path().c_str());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(rcxcomm_is_alive(fd), 1);
  tower.set_rcx(false);
  std::size_t before = tower.received().size();
  int status = 0;
  std::thread call([&] {
    const unsigned char battery = 0x30;
    unsigned char reply[3];
    status = rcxcomm_exchange(fd, &battery, 1, reply, 3, 100, 4);
  });
  ASSERT_TRUE(tower.wait_received(before + 1, std::chrono::milliseconds(2000)));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rcxcomm_close(fd), RCX_OK);
  auto waited = std::chrono::steady_clock::now() - start;
  call.join();
  EXPECT_EQ(status, RCX_NO_RESPONSE);
  // The other three attempts' time-outs at least.
  EXPECT_GE(waited, std::chrono::milliseconds(250));
}

// Calls that cannot be made: a closed tower, a missing buffer, a message
// too long. Each is refused before the line is touched.
TEST_F(CApi, RefusesCallsThatCannotBeMade) {
  unsigned char buf[8] = {};
  struct Case {
    const char *name;
    int result;
    int expected;
  };
  VirtualTower tower;
  int fd = rcxcomm_open(tower.path().c_str());
  ASSERT_GE(fd, 0);
  const Case cases[] = {
      {"wakeup closed", rcxcomm_wakeup(-1), RCX_NOT_OPEN},
      {"send closed", rcxcomm_send(-1, buf, 1), RCX_NOT_OPEN},
      {"receive closed", rcxcomm_receive(-1, buf, 1, 10), RCX_NOT_OPEN},
      {"exchange closed", rcxcomm_exchange(-1, buf, 1, buf, 1, 10, 1), RCX_NOT_OPEN},
      {"alive closed", rcxcomm_is_alive(-1), 0},
      {"close closed", rcxcomm_close(-1), RCX_ALREADY_CLOSED},
      {"send null", rcxcomm_send(fd, nullptr, 1), RCX_WRITE_FAIL},
      {"send too long", rcxcomm_send(fd, buf, 256), RCX_WRITE_FAIL},
      {"receive null", rcxcomm_receive(fd, nullptr, 1, 10), RCX_BAD_RESPONSE},
      {"exchange null request", rcxcomm_exchange(fd, nullptr, 1, buf, 1, 10, 2), RCX_WRITE_FAIL},
  };
  for (const Case &c : cases) EXPECT_EQ(c.result, c.expected) << c.name;
  // None of them put a byte on the line.
  EXPECT_EQ(tower.requests(), 0);
  rcxcomm_close(fd);
}

TEST(CFacts, StatusTextAndVersionAreTheLibrarys) {
  for (int code = -17; code <= 1; code++)
    EXPECT_STREQ(rcxcomm_strerror(code), rcx_strerror(code)) << code;
  EXPECT_STREQ(rcxcomm_version(), RCXCOMM_VERSION);
}

}  // namespace
