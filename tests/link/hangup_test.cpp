// The far side vanishing: every link call ends within its bound, with a
// failure or the result it gives for a silent line, and without spinning.
#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capture.h"
#include "link_fixture.h"
#include "rcxcomm/rcx_comm.h"
#include "virtual_tower.h"

namespace linktest {
namespace {

using rcxsim::Echo;
using rcxsim::Link;
using rcxsim::VirtualTower;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Long enough that only the hang-up can end a wait early: serial
// milliseconds of silence, USB empty polls of about a millisecond.
constexpr int kLongTimeout = 3000;

struct Call {
  const char *name;
  std::function<int(int fd)> run;
  std::vector<int> results;  // any of these
  bool waits;                // it waits long enough to be caught in the middle
};

const std::vector<Call> &calls() {
  static const unsigned char request[] = {0x51, 0x01};
  static const std::vector<Call> all = {
      {"nbread",
       [](int fd) {
         unsigned char buf[64];
         return nbread(fd, buf, sizeof buf, kLongTimeout);
       },
       {0, RCX_READ_FAIL},
       true},
      {"mywrite", [](int fd) { return mywrite(fd, request, sizeof request); }, {-1}, false},
      {"rcx_send", [](int fd) { return rcx_send(fd, request, sizeof request, 1); }, {RCX_WRITE_FAIL}, false},
      {"rcx_recv",
       [](int fd) {
         unsigned char buf[4];
         return rcx_recv(fd, buf, sizeof buf, kLongTimeout, 1);
       },
       {RCX_NO_RESPONSE, RCX_BAD_RESPONSE},
       true},
      {"rcx_sendrecv",
       [](int fd) {
         unsigned char buf[4];
         return rcx_sendrecv(fd, request, sizeof request, buf, sizeof buf, kLongTimeout, 5, 1);
       },
       {RCX_NO_RESPONSE, RCX_BAD_RESPONSE, RCX_WRITE_FAIL, RCX_BAD_ECHO},
       true},
      {"rcx_is_alive", [](int fd) { return rcx_is_alive(fd, 1); }, {0}, false},
      {"rcx_wakeup_tower",
       [](int fd) { return rcx_wakeup_tower(fd, 4000); },
       {RCX_WRITE_FAIL, RCX_READ_FAIL, RCX_NO_TOWER, RCX_BAD_LINK},
       true},
  };
  return all;
}

struct HangUpCase {
  Link link;
  bool mid_wait;  // else the tower is gone before the call
  std::size_t call;
};

std::string case_name(const ::testing::TestParamInfo<HangUpCase> &info) {
  const HangUpCase &c = info.param;
  return std::string(c.link == Link::usb ? "usb_" : "serial_") + (c.mid_wait ? "mid_wait_" : "before_") +
         calls()[c.call].name;
}

std::vector<HangUpCase> all_cases() {
  std::vector<HangUpCase> cases;
  for (Link link : {Link::serial, Link::usb})
    for (bool mid : {false, true})
      for (std::size_t i = 0; i < calls().size(); i++)
        if (!mid || calls()[i].waits) cases.push_back({link, mid, i});
  return cases;
}

class TowerGone : public LinkParamTest<HangUpCase> {};

TEST_P(TowerGone, CallEndsBoundedWithoutSpinning) {
  const HangUpCase &c = GetParam();
  const Call &call = calls()[c.call];
  VirtualTower tower(c.link);
  tower.set_echo(Echo::none);  // a serial wake-up then waits its whole budget
  tower.set_rcx(false);
  ScopedFd port(open_port(tower));
  ASSERT_GE(port.get(), 0);

  std::jthread tower_side;
  if (c.mid_wait) {
    tower_side = std::jthread([&tower] {
      std::this_thread::sleep_for(milliseconds(300));
      tower.hang_up();
    });
  } else {
    tower.hang_up();
  }

  // A USB tower needs no wake-up: the call returns 0 at once.
  std::vector<int> results = call.results;
  if (c.link == Link::usb && std::string(call.name) == "rcx_wakeup_tower") results = {RCX_OK};

  Capture cap;  // the error lines a hung-up device gives
  auto start = Clock::now();
  double cpu_start = thread_cpu_seconds();
  int result = call.run(port.get());
  double cpu = thread_cpu_seconds() - cpu_start;
  double took = seconds_since(start);
  cap.finish();
  if (tower_side.joinable()) tower_side.join();

  EXPECT_NE(std::find(results.begin(), results.end(), result), results.end()) << "result " << result;
  // Far below each call's own bound (seconds of time-outs and attempts): the
  // hang-up, not a time-out, ends it.
  EXPECT_LT(took, c.mid_wait ? 0.3 + 1.5 : 1.5);
  EXPECT_LT(cpu, 0.05 + 0.5 * took) << "the call spins";
  // The USB read's end-of-file line, once per read, not a flood.
  EXPECT_LT(cap.err().size(), 4096u) << cap.err().substr(0, 200);
}

INSTANTIATE_TEST_SUITE_P(Calls, TowerGone, ::testing::ValuesIn(all_cases()), case_name);

}  // namespace
}  // namespace linktest
