// One C program that holds a serial and a USB tower, each behind an rcxsim of
// its own, and asks them in turn and from two threads at once: every answer
// is its own tower's, which holds only when each tower's calls run in that
// tower's mode. Also built with ThreadSanitizer (c_two_towers_tsan).
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rcxcomm/rcxcomm.h"
#include "sim_process.h"

namespace {

constexpr int SERIAL_MV = 8100;
constexpr int USB_MV = 9300;

// rcxsim behind one tower: its device, and the port name that opens it.
struct Sim {
  testkit::SimProcess process;
  std::string device;
  Sim(bool usb, int millivolts) {
    std::vector<std::string> args = {"--battery", std::to_string(millivolts)};
    if (usb) args.insert(args.begin(), "--usb");
    process.start(RCXSIM_PATH, args);
    device = process.device();
  }
};

int open_tower(const Sim &sim, bool usb) {
  if (!usb) return rcxcomm_open(sim.device.c_str());
  // The USB tower's node, as a user names one that is not the driver's default.
  setenv("RCXUSB", sim.device.c_str(), 1);
  int fd = rcxcomm_open("usb");
  unsetenv("RCXUSB");
  return fd;
}

int battery(int fd) {
  const unsigned char request[] = {0x30};
  unsigned char reply[3] = {};
  int n = rcxcomm_exchange(fd, request, sizeof request, reply, sizeof reply, 500, 5);
  return n == 3 ? reply[1] | reply[2] << 8 : n;
}

// Sets a variable to a constant, then reads it back.
int set_and_get(int fd, int variable, int value) {
  const unsigned char set[] = {0x14, static_cast<unsigned char>(variable), 2, static_cast<unsigned char>(value & 0xff),
                               static_cast<unsigned char>(value >> 8)};
  unsigned char ack[1];
  int n = rcxcomm_exchange(fd, set, sizeof set, ack, sizeof ack, 500, 5);
  if (n != 1) return n < 0 ? n : -100;
  const unsigned char get[] = {0x12, 0, static_cast<unsigned char>(variable)};
  unsigned char reply[3] = {};
  n = rcxcomm_exchange(fd, get, sizeof get, reply, sizeof reply, 500, 5);
  return n == 3 ? reply[1] | reply[2] << 8 : n;
}

class TwoTowers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(serial_sim.device.empty());
    ASSERT_FALSE(usb_sim.device.empty());
    serial = open_tower(serial_sim, false);
    usb = open_tower(usb_sim, true);
    ASSERT_GE(serial, 0) << rcxcomm_strerror(serial);
    ASSERT_GE(usb, 0) << rcxcomm_strerror(usb);
  }
  void TearDown() override {
    for (int fd : {serial, usb}) {
      if (fd >= 0) {
        EXPECT_EQ(rcxcomm_close(fd), RCX_OK);
      }
    }
  }
  Sim serial_sim{false, SERIAL_MV};
  Sim usb_sim{true, USB_MV};
  int serial = -1;
  int usb = -1;
};

TEST_F(TwoTowers, RequestsAlternateBetweenThem) {
  for (int n = 0; n < 4; n++) {
    EXPECT_EQ(battery(serial), SERIAL_MV);
    EXPECT_EQ(battery(usb), USB_MV);
    EXPECT_EQ(set_and_get(serial, n, 100 + n), 100 + n);
    EXPECT_EQ(set_and_get(usb, n, 200 + n), 200 + n);
    EXPECT_EQ(rcxcomm_is_alive(serial), 1);
    EXPECT_EQ(rcxcomm_is_alive(usb), 1);
  }
  EXPECT_EQ(rcxcomm_wakeup(serial), RCX_OK);
  EXPECT_EQ(rcxcomm_wakeup(usb), RCX_OK);
  // A message and its reply outside the engine: the serial tower's echo is
  // read back, the USB tower has none to wait for.
  const unsigned char alive[] = {0x10};
  unsigned char reply[1];
  for (int fd : {serial, usb}) {
    EXPECT_EQ(rcxcomm_send(fd, alive, 1), 1);
    EXPECT_EQ(rcxcomm_receive(fd, reply, 1, 500), 1);
    EXPECT_EQ(reply[0], 0xef);
  }
}

// Each tower busy on a thread of its own while the other opens and works.
TEST_F(TwoTowers, AnswerFromThreadsOfTheirOwn) {
  std::vector<int> seen[2];
  auto work = [&](int index, int fd) {
    for (int i = 0; i < 8; i++) {
      seen[index].push_back(set_and_get(fd, 7, i));
      seen[index].push_back(battery(fd));
    }
  };
  std::thread first(work, 0, serial);
  // A third tower opened meanwhile, of the other kind than the busy one.
  Sim third_sim(true, USB_MV);
  int third = open_tower(third_sim, true);
  std::thread second(work, 1, usb);
  first.join();
  second.join();
  ASSERT_GE(third, 0) << rcxcomm_strerror(third);
  EXPECT_EQ(battery(third), USB_MV);
  EXPECT_EQ(rcxcomm_close(third), RCX_OK);
  for (int index = 0; index < 2; index++) {
    std::vector<int> expected;
    for (int i = 0; i < 8; i++) {
      expected.push_back(i);
      expected.push_back(index == 0 ? SERIAL_MV : USB_MV);
    }
    EXPECT_EQ(seen[index], expected);
  }
}

}  // namespace
