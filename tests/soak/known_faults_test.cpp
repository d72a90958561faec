// KNOWN FAULT of the link, shown here and left to its owners: these cases are
// DISABLED, so ctest lists them as not run. Run them by hand with
//   rcxcomm_known_faults --gtest_also_run_disabled_tests
//
// A reply wait on a noisy line outlasts its bound. rcx_recv reads the reply
// with nbread, whose time-out is a silence (serial) or a count of empty polls
// that every byte starts again (USB), and with no deadline: while noise keeps
// coming faster than the time-out, the read goes on until its buffer (twice
// the maximum plus 5 bytes) is full. With a byte of noise every 20 ms and no
// answer, a wait for a 189-byte reply (the memory map) lasts about 383 x 20 ms
// = 7.7 s, then the drain of the rejected bytes 2 s more, where one attempt
// should take at most its time-out + the 2 s drain bound + 1 s.
#include <chrono>

#include <gtest/gtest.h>

#include "rcx_comm.h"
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

TEST_P(NoisyReplyWait, DISABLED_EndsWithinItsBound) {
  bool usb = GetParam();
  soak::SimProcess sim;
  std::vector<std::string> args = {"--noise", "20", "--no-reply", "1"};
  if (usb) args.push_back("--usb");
  ASSERT_TRUE(sim.start(RCXSIM_PATH, args));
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
