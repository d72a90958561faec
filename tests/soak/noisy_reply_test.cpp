// A reply wait on a noisy line ends within its bound. Noise that comes faster
// than the time-out never lets the line fall silent, so only the receive's own
// deadline ends the read: one attempt, with its drain, must take at most its
// time-out + the 2 s drain bound + 1 s, where a read that waited for its
// buffer (twice the maximum plus 5 bytes) to fill took about 9.7 s.
#include <chrono>

#include <gtest/gtest.h>

#include "rcxcomm/rcx_comm.h"
#include "sim_process.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int TIMEOUT = 100;
constexpr double BOUND_S = (TIMEOUT + 2000) / 1000.0 + 1.0;

class NoisyReplyWait : public ::testing::TestWithParam<bool> {
 protected:
  NoisyReplyWait() : saved_usb_(usb_flag) {}
  ~NoisyReplyWait() override { usb_flag = saved_usb_; }

 private:
  int saved_usb_;
};

TEST_P(NoisyReplyWait, EndsWithinItsBound) {
  bool usb = GetParam();
  testkit::SimProcess sim;
  std::vector<std::string> args = {"--noise", "20", "--no-reply", "1"};
  if (usb) args.push_back("--usb");
  ASSERT_TRUE(sim.start(RCXSIM_PATH, args));
  ASSERT_NE(sim.device(), "");
  usb_flag = usb ? 1 : 0;
  int fd = rcx_init(sim.device().c_str(), 0);
  ASSERT_GE(fd, 0);
  const unsigned char memory_map = 0x20;
  unsigned char reply[189];
  auto start = Clock::now();
  int n = rcx_sendrecv(fd, &memory_map, 1, reply, sizeof reply, TIMEOUT, 1, 1);
  double took = std::chrono::duration<double>(Clock::now() - start).count();
  rcx_close(fd);
  EXPECT_LT(n, 0);
  EXPECT_LE(took, BOUND_S) << "one attempt with the time-out " << TIMEOUT << " took " << took << " s";
}

INSTANTIATE_TEST_SUITE_P(Modes, NoisyReplyWait, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "usb" : "serial"; });

}  // namespace
