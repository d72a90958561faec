// Waking the serial tower: the preamble, the probe and the echo check.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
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
using Clock = std::chrono::steady_clock;

const Bytes kProbe = {0x10, 0xfe, 0x10, 0xfe};
const std::string kProbeTrace = "writelen = 4\nW 0000: 10 fe 10 fe  \n";

// How many probes followed the one preamble byte, or -1 when the wire shows
// anything else.
int probes_on_wire(const Bytes &wire) {
  if (wire.empty() || wire[0] != 0xff || (wire.size() - 1) % kProbe.size() != 0) return -1;
  for (std::size_t i = 1; i < wire.size(); i += kProbe.size())
    if (!std::equal(kProbe.begin(), kProbe.end(), wire.begin() + i)) return -1;
  return static_cast<int>((wire.size() - 1) / kProbe.size());
}

struct WakeCase {
  const char *name;
  Echo echo;
  int debug;
  Bytes noise;             // already waiting on the line when the wake-up starts
  int status;
  const char *pass_trace;  // traced after each failed probe
};

class Wakeup : public LinkParamTest<WakeCase> {};

TEST_P(Wakeup, ChecksTheProbeEcho) {
  const WakeCase &c = GetParam();
  VirtualTower tower;
  tower.set_echo(c.echo);
  ScopedFd port(open_port(tower));
  ASSERT_GE(port.get(), 0);
  if (!c.noise.empty()) {
    tower.send(c.noise);
    ASSERT_TRUE(wait_input(port.get()));
  }

  // Failing cases get a budget of several passes (about 250 ms each), so a
  // retry is due even where a pass takes longer, as under emulation.
  const bool awake = c.status == RCX_OK;
  const int budget = awake ? 2000 : 1000;
  __comm_debug = c.debug;
  Capture cap;
  auto start = Clock::now();
  int status = rcx_wakeup_tower(port.get(), budget);
  double took = seconds_since(start);
  cap.finish();

  EXPECT_EQ(status, c.status);
  EXPECT_LT(took, kBoundSeconds);
  EXPECT_EQ(cap.err(), "");

  int probes = probes_on_wire(tower.received());
  ASSERT_GT(probes, 0) << "the wire shows more than 0xff and whole probes";
  if (awake) {
    EXPECT_EQ(probes, 1);  // stale input was flushed, so the first echo counts
  } else {
    EXPECT_GE(probes, 2) << "gave up before the budget was spent";
  }

  if (!c.debug) {
    EXPECT_EQ(cap.out(), "");
  } else if (awake) {
    EXPECT_EQ(cap.out(), kProbeTrace);
  } else {
    std::string pass = kProbeTrace + c.pass_trace, expected;
    for (int i = 0; i < probes; i++) expected += pass;
    EXPECT_EQ(cap.out(), expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Echoes, Wakeup,
    ::testing::Values(WakeCase{"clean_echo", Echo::full, 0, {}, RCX_OK, nullptr},
                      WakeCase{"clean_echo_traced", Echo::full, 1, {}, RCX_OK, nullptr},
                      WakeCase{"stale_input_is_flushed", Echo::full, 1, {0x10, 0xfe, 0x33, 0x10, 0xfe}, RCX_OK,
                               nullptr},
                      WakeCase{"silent", Echo::none, 0, {}, RCX_NO_TOWER, nullptr},
                      WakeCase{"silent_traced", Echo::none, 1, {}, RCX_NO_TOWER, "recvlen = 0\n"},
                      WakeCase{"garbled_traced", Echo::garbled, 1, {}, RCX_BAD_LINK,
                               "recvlen = 4\nR 0000: 4a a4 4a a4  \n"},
                      WakeCase{"shorter_traced", Echo::shorter, 1, {}, RCX_BAD_LINK, "recvlen = 3\nR 0000: 10 fe 10 \n"},
                      // The probe came back; a byte after it is what IR noise looks like.
                      WakeCase{"extra_byte_is_noise", Echo::extra, 1, {}, RCX_OK, nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

class UsbWakeup : public LinkTest {};

TEST_F(UsbWakeup, ReturnsAtOnceWritingNothing) {
  VirtualTower tower(Link::usb);
  ScopedFd port(open_port(tower));
  ASSERT_GE(port.get(), 0);
  __comm_debug = 1;
  Capture cap;
  auto start = Clock::now();
  int status = rcx_wakeup_tower(port.get(), 300);
  double took = seconds_since(start);
  cap.finish();

  EXPECT_EQ(status, RCX_OK);
  EXPECT_LT(took, kBoundSeconds);
  EXPECT_FALSE(tower.wait_received(1, milliseconds(300)));
  EXPECT_EQ(cap.out(), "");
  EXPECT_EQ(cap.err(), "");
}

struct WakeFaultCase {
  const char *name;
  enum { bad_fd, hung_up, write_only } fault;
  int debug;
  int status;
  const char *err;  // nullptr: not checked
  const char *out;
};

class WakeupFault : public LinkParamTest<WakeFaultCase> {};

TEST_P(WakeupFault, ReportsTheFailedTransfer) {
  const WakeFaultCase &c = GetParam();
  VirtualTower tower;
  ScopedFd port(open_port(tower));
  ASSERT_GE(port.get(), 0);
  ScopedFd write_only;
  int fd = port.get();
  if (c.fault == WakeFaultCase::bad_fd) fd = -1;
  if (c.fault == WakeFaultCase::hung_up) tower.hang_up();
  if (c.fault == WakeFaultCase::write_only) {
    // The probe goes out and its echo comes back, but cannot be read. The
    // port's exclusive mode would refuse this second open to all but root.
    ioctl(port.get(), TIOCNXCL);
    write_only.reset(open(tower.path().c_str(), O_WRONLY | O_NOCTTY));
    ASSERT_GE(write_only.get(), 0);
    fd = write_only.get();
  }

  __comm_debug = c.debug;
  Capture cap;
  auto start = Clock::now();
  int status = rcx_wakeup_tower(fd, 300);
  double took = seconds_since(start);
  cap.finish();

  EXPECT_EQ(status, c.status);
  EXPECT_LT(took, kBoundSeconds);
  if (c.err) {
    EXPECT_EQ(cap.err(), c.err);
  }
  EXPECT_EQ(cap.out(), c.out);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, WakeupFault,
    ::testing::Values(
        // The flush after the preamble already fails on a bad descriptor; only
        // the probe's write failure decides the result.
        WakeFaultCase{"bad_fd", WakeFaultCase::bad_fd, 0, RCX_WRITE_FAIL, "select: Bad file descriptor\n", ""},
        WakeFaultCase{"bad_fd_traced", WakeFaultCase::bad_fd, 1, RCX_WRITE_FAIL,
                      "select: Bad file descriptor\nwrite: Bad file descriptor\n", kProbeTrace.c_str()},
        WakeFaultCase{"hung_up", WakeFaultCase::hung_up, 0, RCX_WRITE_FAIL, "", ""},
        WakeFaultCase{"hung_up_traced", WakeFaultCase::hung_up, 1, RCX_WRITE_FAIL, "write: Input/output error\n",
                      kProbeTrace.c_str()},
        WakeFaultCase{"unreadable_echo", WakeFaultCase::write_only, 0, RCX_READ_FAIL, nullptr, ""}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- one deadline for the whole wake-up ----

struct DeadlineCase {
  const char *name;
  Echo echo;
  int noise_gap_ms;  // a noise byte this often; 0 for a quiet line
  int budget;
  std::vector<int> statuses;  // any of these
};

class WakeupDeadline : public LinkParamTest<DeadlineCase> {};

// Noise keeps every read and flush going while bytes come; the wake-up must
// still end soon after its budget (it used to take close to a minute).
TEST_P(WakeupDeadline, EndsSoonAfterItsBudget) {
  const DeadlineCase &c = GetParam();
  VirtualTower tower;
  tower.set_echo(c.echo);
  ScopedFd port(open_port(tower));
  ASSERT_GE(port.get(), 0);
  std::optional<Noise> noise;
  if (c.noise_gap_ms > 0) {
    noise.emplace(tower, c.noise_gap_ms);
    ASSERT_TRUE(wait_input(port.get()));
  }

  auto start = Clock::now();
  int status = rcx_wakeup_tower(port.get(), c.budget);
  double took = seconds_since(start);
  noise.reset();

  EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), status), c.statuses.end()) << status;
  if (status != RCX_OK) {
    EXPECT_GE(took, c.budget * 0.001) << "gave up before the budget was spent";
  }
  // The budget, half a second of grace, and room for a loaded machine.
  EXPECT_LT(took, c.budget * 0.001 + 0.5 + 1.0);
  EXPECT_GE(probes_on_wire(tower.received()), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, WakeupDeadline,
    ::testing::Values(DeadlineCase{"silent", Echo::none, 0, 700, {RCX_NO_TOWER}},
                      // The probe's echo is found among the noise.
                      DeadlineCase{"noise_at_line_speed", Echo::full, 4, 500, {RCX_OK}},
                      DeadlineCase{"noise_without_echo", Echo::none, 4, 500, {RCX_BAD_LINK}},
                      DeadlineCase{"noise_faster_than_a_line", Echo::full, 1, 500, {RCX_OK, RCX_BAD_LINK}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- no stricter than the exchanges ----

struct LineCase {
  const char *name;
  int noise_ms;
  int latency_ms;
  Echo echo;
  int status;
};

class WakeupLine : public LinkParamTest<LineCase> {};

// Where messages go through, the wake-up must too: under IR noise, and
// through a path that delays every byte each way. A tower that does not
// answer still fails, within the budget.
TEST_P(WakeupLine, WakesWhereExchangesWork) {
  const LineCase &c = GetParam();
  rcxsim::Settings line;
  line.baud = 2400;
  line.noise_ms = c.noise_ms;
  line.latency_ms = c.latency_ms;
  VirtualTower tower(Link::serial, line);
  tower.set_echo(c.echo);
  ScopedFd port(open_port(tower));
  ASSERT_GE(port.get(), 0);
  const int tries = c.status == RCX_OK ? 10 : 2;
  int as_expected = 0;
  for (int i = 0; i < tries; i++) {
    auto start = Clock::now();
    int status = rcx_wakeup_tower(port.get(), 2000);
    EXPECT_LT(seconds_since(start), 2.0 + 0.5 + 1.0) << "past its budget";
    if (status == c.status) as_expected++;
  }
  EXPECT_EQ(as_expected, tries);
  if (c.status == RCX_OK) {
    EXPECT_EQ(rcx_is_alive(port.get(), 1), 1) << "the exchanges themselves fail here";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, WakeupLine,
    ::testing::Values(LineCase{"noise_every_50ms", 50, 0, Echo::full, RCX_OK},
                      LineCase{"noise_every_100ms", 100, 0, Echo::full, RCX_OK},
                      LineCase{"path_of_25ms", 0, 25, Echo::full, RCX_OK},
                      // The longest path the link promises to work through.
                      LineCase{"path_of_30ms", 0, 30, Echo::full, RCX_OK},
                      LineCase{"silent_through_a_path", 0, 30, Echo::none, RCX_NO_TOWER},
                      LineCase{"silent_under_noise", 50, 0, Echo::none, RCX_BAD_LINK}),
    [](const auto &info) { return std::string(info.param.name); });

class WakeupBudget : public LinkTest {};

// Even a spent budget makes one pass, and the echo gets its own wait.
TEST_F(WakeupBudget, ZeroStillMakesOnePass) {
  VirtualTower tower;
  ScopedFd port(open_port(tower));
  ASSERT_GE(port.get(), 0);
  auto start = Clock::now();
  EXPECT_EQ(rcx_wakeup_tower(port.get(), 0), RCX_OK);
  EXPECT_LT(seconds_since(start), 0.5 + 1.0);
  EXPECT_EQ(probes_on_wire(tower.received()), 1);
}

}  // namespace
}  // namespace linktest
