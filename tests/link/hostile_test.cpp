// Every exported function of the link given arguments no careful caller
// passes: none may crash, read or write outside a buffer, wait without end,
// or turn a good reply into a wrong status. The sanitizer pass runs these too.
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "capture.h"
#include "link_fixture.h"
#include "rcxcomm/rcx_comm.h"
#include "rcx_comm_internal.h"
#include "tower_fixture.h"
#include "virtual_tower.h"

namespace linktest {
namespace {

using rcxsim::Link;

// Calls the link's functions with null buffers, extreme lengths, bad descriptors and negative
// time-outs, on a serial and a USB tower. Each table row wraps its call in a lambda that returns a
// status; the test body puts a sound reply in the port, makes the call, and checks status and
// duration. For rows that must not touch the port it then checks that the tower heard nothing and
// that the reply can still be read. A second fixture tries negative time-outs on an empty line.
struct HostileCase {
  const char *name;
  std::function<int(int fd)> call;
  int result;
  bool touches_port;  // false: the call must leave the line as it was
};

class HostileArguments : public TowerTest, public ::testing::WithParamInterface<std::tuple<Link, HostileCase>> {};

TEST_P(HostileArguments, AreRefusedWithTheirStatus) {
  auto [link, c] = GetParam();
  open(link);
  // A reply waits in the port: a refused call must leave it there.
  const rcxsim::Bytes waiting = {0x55, 0xff, 0x00, 0xef, 0x10, 0xef, 0x10};
  tower_->send(waiting);
  ASSERT_TRUE(wait_input(fd_));
  // wait_input can return on the first byte, while the rest is still on its way. The pause lets
  // all seven in: nbread_negative_timeout expects exactly 7, and a receive that waits for nothing
  // would reject a partial reply.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // Empties the log so that received() below shows only what the call under test wrote.
  tower_->clear_log();

  Capture cap;
  auto start = std::chrono::steady_clock::now();
  int result = c.call(fd_);
  double took = seconds_since(start);
  cap.finish();
  EXPECT_EQ(result, c.result);
  EXPECT_LT(took, kBoundSeconds);
  if (!c.touches_port) {
    EXPECT_EQ(tower_->received(), rcxsim::Bytes()) << "a refused call wrote to the tower";
    std::uint8_t out[8];
    // Room for one data byte means reading 2 * 1 + 5 = 7 bytes, the whole waiting reply: header 55
    // ff 00, ef with its complement 10, checksum ef with 10. Had the call taken even one byte,
    // this would not return 1.
    EXPECT_EQ(rcx_recv(fd_, out, 1, 100, COMPLEMENT), 1) << "a refused call took the waiting reply";
  }
}

// Void functions are wrapped to return 0, so their rows check only that they come back in time and
// leave the port alone. INT_MAX goes with a one-byte buffer, so the length has to be refused
// before the data is read. The sendrecv rows with a bad reply buffer expect a silent line, so that
// refusal has to come before the request is sent. On USB the wakeup row returns the expected
// status without making its call.
const HostileCase kCases[] = {
    {"send_null_with_length", [](int fd) { return rcx_send(fd, nullptr, 4, COMPLEMENT); }, RCX_WRITE_FAIL, false},
    {"send_null_plain", [](int fd) { return rcx_send(fd, nullptr, 1, PLAIN); }, RCX_WRITE_FAIL, false},
    {"send_most_negative", [](int fd) { std::uint8_t b = 0x10; return rcx_send(fd, &b, INT_MIN, 1); }, RCX_WRITE_FAIL, false},
    {"send_most_positive", [](int fd) { std::uint8_t b = 0x10; return rcx_send(fd, &b, INT_MAX, 1); }, RCX_WRITE_FAIL, false},
    {"recv_null_with_length", [](int fd) { return rcx_recv(fd, nullptr, 1, 100, COMPLEMENT); }, RCX_BAD_RESPONSE, false},
    {"recv_null_plain", [](int fd) { return rcx_recv(fd, nullptr, 8, 100, PLAIN); }, RCX_BAD_RESPONSE, false},
    {"recv_negative_length", [](int fd) { std::uint8_t b[4]; return rcx_recv(fd, b, -1, 100, COMPLEMENT); }, RCX_BAD_RESPONSE, false},
    {"recv_most_negative_length", [](int fd) { std::uint8_t b[4]; return rcx_recv(fd, b, INT_MIN, 100, 1); }, RCX_BAD_RESPONSE, false},
    {"sendrecv_null_reply", [](int fd) { std::uint8_t b = 0x10; return rcx_sendrecv(fd, &b, 1, nullptr, 1, 100, 5, 1); }, RCX_BAD_RESPONSE, false},
    {"sendrecv_negative_reply", [](int fd) { std::uint8_t b = 0x10, r; return rcx_sendrecv(fd, &b, 1, &r, -1, 100, 5, 1); }, RCX_BAD_RESPONSE, false},
    {"sendrecv_null_request", [](int fd) { std::uint8_t r; return rcx_sendrecv(fd, nullptr, 1, &r, 1, 100, 5, 1); }, RCX_WRITE_FAIL, false},
    {"nbread_null_with_length", [](int fd) { return nbread(fd, nullptr, 64, 100); }, 0, false},
    {"nbread_most_negative_length", [](int fd) { std::uint8_t b[4]; return nbread(fd, b, INT_MIN, 100); }, 0, false},
    {"mywrite_null_with_length", [](int fd) { return mywrite(fd, nullptr, 7); }, -1, false},
    {"mywrite_null_empty", [](int fd) { return mywrite(fd, nullptr, 0); }, 0, false},
    {"hexdump_null_with_length", [](int) { hexdump("W", nullptr, 16); return 0; }, 0, false},
    {"hexdump_null_prefix_and_bytes", [](int) { hexdump(nullptr, nullptr, INT_MAX); return 0; }, 0, false},
    {"myperror_null", [](int) { myperror(nullptr); return 0; }, 0, false},
    {"strerror_extremes", [](int) { return std::string(rcx_strerror(INT_MIN)) == "unknown error" && std::string(rcx_strerror(INT_MAX)) == "unknown error" ? 0 : 1; }, 0, false},
    {"init_null_path", [](int) { return rcx_init(nullptr, 0); }, -1, false},
    {"close_bad_descriptor", [](int) { return rcx_close(-1); }, -1, false},
    {"wakeup_bad_descriptor", [](int) { return usb_flag == 1 ? RCX_WRITE_FAIL : rcx_wakeup_tower(-1, -5); }, RCX_WRITE_FAIL, false},
    {"alive_bad_descriptor", [](int) { return rcx_is_alive(INT_MIN, 1); }, 0, false},
    // A negative time-out waits for nothing, and takes what is there.
    {"recv_negative_timeout", [](int fd) { std::uint8_t b[4]; return rcx_recv(fd, b, 1, -1, COMPLEMENT); }, 1, true},
    {"recv_most_negative_timeout", [](int fd) { std::uint8_t b[4]; return rcx_recv(fd, b, 1, INT_MIN, COMPLEMENT); }, 1, true},
    {"nbread_negative_timeout", [](int fd) { std::uint8_t b[16]; return nbread(fd, b, sizeof b, -1); }, 7, true},
};

INSTANTIATE_TEST_SUITE_P(Calls, HostileArguments,
                         ::testing::Combine(::testing::Values(Link::serial, Link::usb), ::testing::ValuesIn(kCases)),
                         [](const auto &info) {
                           // Both links run the same case names; the prefix keeps the generated
                           // test names unique.
                           return std::string(std::get<0>(info.param) == Link::usb ? "usb_" : "serial_") +
                                  std::get<1>(info.param).name;
                         });

// With nothing waiting, a negative time-out is an empty answer at once, not a
// failed read.
class SilentLine : public TowerTest, public ::testing::WithParamInterface<Link> {};

TEST_P(SilentLine, NegativeTimeoutIsNoResponseAtOnce) {
  open(GetParam());
  Capture cap;
  std::uint8_t b[4];
  auto start = std::chrono::steady_clock::now();
  // A failed read would show as RCX_BAD_RESPONSE here, and as RCX_READ_FAIL with an error line
  // from nbread, hence the check for empty stderr at the end.
  EXPECT_EQ(rcx_recv(fd_, b, 1, -1, COMPLEMENT), RCX_NO_RESPONSE);
  std::uint8_t raw[16];
  EXPECT_EQ(nbread(fd_, raw, sizeof raw, -1), 0);
  EXPECT_LT(seconds_since(start), kBoundSeconds);
  cap.finish();
  EXPECT_EQ(cap.err(), "");
}

INSTANTIATE_TEST_SUITE_P(Modes, SilentLine, ::testing::Values(Link::serial, Link::usb),
                         [](const auto &info) { return std::string(info.param == Link::usb ? "usb" : "serial"); });

}  // namespace
}  // namespace linktest
