// Message framing, the echo check and reply checking, against the virtual tower.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capture.h"
#include "rcxcomm/rcx_comm.h"
#include "rcx_comm_internal.h"
#include "tower_fixture.h"
#include "virtual_tower.h"

namespace {

using linktest::COMPLEMENT;
using linktest::PLAIN;
using rcxsim::Bytes;
using rcxsim::Echo;
using rcxsim::Link;

using MessageTest = linktest::TowerTest;
using linktest::bytes_of;

const Bytes NO_DATA = bytes_of({0x55, 0xff, 0x00, 0x00, 0xff});
const Bytes ALIVE_REPLY = bytes_of({0x55, 0xff, 0x00, 0xef, 0x10, 0xef, 0x10});
const Bytes THREE_DATA = bytes_of({0x55, 0xff, 0x00, 0x01, 0xfe, 0x02, 0xfd, 0x03, 0xfc, 0x06, 0xf9});

struct FrameCase {
  const char *name;
  Bytes data;
  int use_comp;
  Bytes wire;
};

Bytes long_frame() {
  Bytes wire = {0x55, 0xff, 0x00};
  for (int i = 0; i < 255; i++) {
    wire.push_back(0xff);
    wire.push_back(0x00);
  }
  wire.push_back(0x01);  // 255 * 0xff = 0xfe01
  wire.push_back(0xfe);
  return wire;
}

const FrameCase FRAMES[] = {
    {"empty_complement", {}, COMPLEMENT, bytes_of({0x55, 0xff, 0x00, 0x00, 0xff})},
    {"empty_plain", {}, PLAIN, bytes_of({0xff, 0x00})},
    {"alive_complement", {0x10}, COMPLEMENT, bytes_of({0x55, 0xff, 0x00, 0x10, 0xef, 0x10, 0xef})},
    {"alive_plain", {0x10}, PLAIN, bytes_of({0xff, 0x10, 0x10})},
    {"three_complement",
     {0x01, 0x02, 0x03},
     COMPLEMENT,
     bytes_of({0x55, 0xff, 0x00, 0x01, 0xfe, 0x02, 0xfd, 0x03, 0xfc, 0x06, 0xf9})},
    {"three_plain", {0x01, 0x02, 0x03}, PLAIN, bytes_of({0xff, 0x01, 0x02, 0x03, 0x06})},
    {"checksum_wraps", {0x80, 0x90}, COMPLEMENT, bytes_of({0x55, 0xff, 0x00, 0x80, 0x7f, 0x90, 0x6f, 0x10, 0xef})},
    {"longest", Bytes(255, 0xff), COMPLEMENT, long_frame()},
};

class FrameTest : public MessageTest, public ::testing::WithParamInterface<FrameCase> {};

// The frame goes out whole in one write, and the count the caller gets back
// is the data length, in both link modes.
TEST_P(FrameTest, WireBytesInBothModes) {
  const FrameCase &c = GetParam();
  for (Link link : {Link::usb, Link::serial}) {
    open(link);
    int len = static_cast<int>(c.data.size());
    EXPECT_EQ(rcx_send(fd_, c.data.data(), len, c.use_comp), len);
    EXPECT_EQ(heard(c.wire.size()), c.wire);
  }
}

INSTANTIATE_TEST_SUITE_P(Send, FrameTest, ::testing::ValuesIn(FRAMES),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(MessageTest, SendRefusesWhatCannotBeFramedAndWritesNothing) {
  open(Link::usb);
  Bytes big(256, 0x01);
  EXPECT_EQ(rcx_send(fd_, big.data(), 256, COMPLEMENT), RCX_WRITE_FAIL);
  EXPECT_EQ(rcx_send(fd_, big.data(), 4096, PLAIN), RCX_WRITE_FAIL);
  EXPECT_EQ(rcx_send(fd_, big.data(), -1, COMPLEMENT), RCX_WRITE_FAIL);
  // A message that is sent afterwards is the first thing on the wire.
  EXPECT_EQ(rcx_send(fd_, big.data(), 1, PLAIN), 1);
  EXPECT_EQ(heard(3), bytes_of({0xff, 0x01, 0x01}));
}

TEST_F(MessageTest, SendOnABadDescriptorIsAWriteFailure) {
  for (int debug : {0, 1}) {
    __comm_debug = debug;
    unsigned char alive = 0x10;
    linktest::Capture capture;
    int result = rcx_send(-1, &alive, 1, COMPLEMENT);
    capture.finish();
    EXPECT_EQ(result, RCX_WRITE_FAIL);
    EXPECT_EQ(capture.err(), debug ? "write: Bad file descriptor\n" : "");
  }
}

// Only the echo's length counts: the IR link may alter bytes, never drop them.
TEST_F(MessageTest, SerialEchoIsCheckedByLengthOnly) {
  struct {
    Echo echo;
    int result;
  } cases[] = {
      {Echo::full, 3}, {Echo::garbled, 3}, {Echo::shorter, RCX_BAD_ECHO}, {Echo::none, RCX_BAD_ECHO}};
  Bytes data = {0x01, 0x02, 0x03};
  for (const auto &c : cases) {
    open(Link::serial);
    tower_->set_echo(c.echo);
    tower_->set_rcx(false);
    EXPECT_EQ(rcx_send(fd_, data.data(), 3, COMPLEMENT), c.result) << static_cast<int>(c.echo);
  }
}

TEST_F(MessageTest, UsbSendReadsNoEcho) {
  open(Link::usb);
  tower_->set_rcx(false);
  Bytes waiting = bytes_of({0x55, 0xff, 0x00, 0xef, 0x10, 0xef, 0x10});
  tower_->send(waiting);
  unsigned char alive = 0x10;
  EXPECT_EQ(rcx_send(fd_, &alive, 1, COMPLEMENT), 1);
  unsigned char reply[4] = {};
  EXPECT_EQ(rcx_recv(fd_, reply, 1, 200, COMPLEMENT), 1) << "send must leave input alone on USB";
  EXPECT_EQ(reply[0], 0xef);
}

TEST_F(MessageTest, SendTracesTheEcho) {
  open(Link::serial);
  tower_->set_rcx(false);
  __comm_debug = 1;
  unsigned char alive = 0x10;
  linktest::Capture capture;
  int result = rcx_send(fd_, &alive, 1, COMPLEMENT);
  capture.finish();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(capture.out(), "msglen = 7, echolen = 7\nC 0000: 55 ff 00 10  ef 10 ef \n");
}

// --- replies ---

struct ReplyCase {
  const char *name;
  Bytes reply;
  int maxlen;
  int use_comp;
  int result;
  Bytes copied;  // the leading bytes of the caller's buffer on success
};

const ReplyCase REPLIES[] = {
    {"alive", bytes_of({0x55, 0xff, 0x00, 0xef, 0x10, 0xef, 0x10}), 1, COMPLEMENT, 1, {0xef}},
    {"no_data", bytes_of({0x55, 0xff, 0x00, 0x00, 0xff}), 1, COMPLEMENT, 0, {}},
    {"three_data",
     bytes_of({0x55, 0xff, 0x00, 0x01, 0xfe, 0x02, 0xfd, 0x03, 0xfc, 0x06, 0xf9}),
     8,
     COMPLEMENT,
     3,
     {0x01, 0x02, 0x03}},
    {"even_length", bytes_of({0x55, 0xff, 0x00, 0xef, 0x10, 0xef}), 4, COMPLEMENT, RCX_BAD_RESPONSE, {}},
    {"too_short", bytes_of({0x55, 0xff, 0x00}), 4, COMPLEMENT, RCX_BAD_RESPONSE, {}},
    {"wrong_header", bytes_of({0x55, 0xfe, 0x00, 0xef, 0x10, 0xef, 0x10}), 1, COMPLEMENT, RCX_BAD_RESPONSE, {}},
    {"broken_pair", bytes_of({0x55, 0xff, 0x00, 0xef, 0x11, 0xef, 0x10}), 1, COMPLEMENT, RCX_BAD_RESPONSE, {}},
    {"checksum_not_complemented",
     bytes_of({0x55, 0xff, 0x00, 0xef, 0x10, 0x10, 0xee}),
     1,
     COMPLEMENT,
     RCX_BAD_RESPONSE,
     {}},
    {"wrong_checksum", bytes_of({0x55, 0xff, 0x00, 0xef, 0x10, 0xee, 0x11}), 1, COMPLEMENT, RCX_BAD_RESPONSE, {}},
    // With room for one data byte only 7 bytes are read; the second data pair
    // then stands where the checksum should.
    {"cut_by_maxlen",
     bytes_of({0x55, 0xff, 0x00, 0xef, 0x10, 0x01, 0xfe, 0xf0, 0x0f}),
     1,
     COMPLEMENT,
     RCX_BAD_RESPONSE,
     {}},
    {"plain_reading_1", bytes_of({0x55, 0xff, 0x00, 0xef, 0xef}), 8, PLAIN, 1, {0xef}},
    {"plain_reading_2", bytes_of({0x55, 0xff, 0x00, 0xef, 0xef, 0x33}), 8, PLAIN, 1, {0xef}},
    {"plain_reading_3", bytes_of({0x55, 0xff, 0x00, 0xef, 0x10, 0x05, 0xf4}), 8, PLAIN, 2, {0xef, 0x05}},
    {"plain_no_data", bytes_of({0x55, 0xff, 0x00, 0x00}), 8, PLAIN, 0, {}},
    {"plain_longer_than_asked", bytes_of({0x55, 0xff, 0x00, 0x01, 0x02, 0x03, 0x06}), 2, PLAIN, 2, {0x01, 0x02}},
    {"plain_too_short", bytes_of({0x55, 0xff, 0x00}), 8, PLAIN, RCX_BAD_RESPONSE, {}},
    {"plain_wrong_header", bytes_of({0x55, 0xff, 0x01, 0xef, 0xef}), 8, PLAIN, RCX_BAD_RESPONSE, {}},
    {"plain_no_reading", bytes_of({0x55, 0xff, 0x00, 0xef, 0x10, 0x05, 0x00}), 8, PLAIN, RCX_BAD_RESPONSE, {}},
    {"plain_third_needs_complement",
     bytes_of({0x55, 0xff, 0x00, 0xef, 0x11, 0x05, 0xf4}),
     8,
     PLAIN,
     RCX_BAD_RESPONSE,
     {}},
};

class ReplyTest : public MessageTest, public ::testing::WithParamInterface<ReplyCase> {};

void expect_copied(const ReplyCase &c, int result, const unsigned char *out) {
  ASSERT_EQ(result, c.result);
  if (result >= 0) {
    EXPECT_EQ(Bytes(out, out + result), c.copied);
  }
}

// The checker alone, over a buffer holding exactly what the read would take.
TEST_P(ReplyTest, Checker) {
  const ReplyCase &c = GetParam();
  unsigned char out[RCX_BUFSIZE] = {};
  int n = static_cast<int>(c.reply.size());
  if (c.use_comp) n = std::min(n, 2 * c.maxlen + 5);
  expect_copied(c, rcx_check_reply(c.reply.data(), n, out, c.maxlen, framing_of(c.use_comp)), out);
}

// The same reply arriving from the tower.
TEST_P(ReplyTest, FromTheTower) {
  const ReplyCase &c = GetParam();
  open(Link::serial);
  tower_->send(c.reply);
  unsigned char out[RCX_BUFSIZE] = {};
  expect_copied(c, rcx_recv(fd_, out, c.maxlen, 100, c.use_comp), out);
}

INSTANTIATE_TEST_SUITE_P(Recv, ReplyTest, ::testing::ValuesIn(REPLIES),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(MessageTest, NoReplyIsNoResponse) {
  for (int use_comp : {COMPLEMENT, PLAIN}) {
    open(Link::serial);
    unsigned char out[4];
    EXPECT_EQ(rcx_recv(fd_, out, 1, 50, use_comp), RCX_NO_RESPONSE);
  }
}

TEST_F(MessageTest, FailedReadIsBadResponse) {
  unsigned char out[4];
  for (int use_comp : {COMPLEMENT, PLAIN}) {
    linktest::Capture capture;  // the read's own error line
    int result = rcx_recv(-1, out, 1, 50, use_comp);
    capture.finish();
    EXPECT_EQ(result, RCX_BAD_RESPONSE);
  }
}

// Complement framing reads no more than a reply of maxlen data bytes can
// take, so what follows a reply that passes stays in the port.
TEST_F(MessageTest, ComplementReadSizeFollowsMaxlen) {
  struct {
    int maxlen;
    Bytes reply;
    int result;
  } cases[] = {
      {0, NO_DATA, 0},
      {1, ALIVE_REPLY, 1},
      {3, THREE_DATA, 3},
  };
  const Bytes trailing(12, 0x5a);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.maxlen);
    open(Link::serial);
    Bytes sent = c.reply;
    sent.insert(sent.end(), trailing.begin(), trailing.end());
    tower_->send(sent);
    std::vector<unsigned char> out(static_cast<std::size_t>(c.maxlen) + 1);
    EXPECT_EQ(rcx_recv(fd_, out.data(), c.maxlen, 200, COMPLEMENT), c.result);
    int read = std::min(2 * c.maxlen + 5, static_cast<int>(sent.size()));
    EXPECT_EQ(pending(), static_cast<int>(sent.size()) - read);
  }
}

// The rest of a rejected reply must not pass for the next echo or reply: the
// line is drained, however much is left.
TEST_F(MessageTest, RejectedReplyIsDrained) {
  struct {
    const char *name;
    int maxlen;
    Bytes reply;
    int use_comp;
  } cases[] = {
      {"longer_than_asked", 0, ALIVE_REPLY, COMPLEMENT},
      {"cut_by_maxlen", 1, bytes_of({0x55, 0xff, 0x00, 0xef, 0x10, 0x01, 0xfe, 0xf0, 0x0f}), COMPLEMENT},
      {"past_the_buffer", 3000, Bytes(5000, 0x55), COMPLEMENT},
      {"plain_past_the_buffer", 1, Bytes(RCX_BUFSIZE + 10, 0x00), PLAIN},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    open(Link::serial);
    tower_->send(c.reply);
    std::vector<unsigned char> out(static_cast<std::size_t>(c.maxlen) + 1);
    EXPECT_EQ(rcx_recv(fd_, out.data(), c.maxlen, 200, c.use_comp), RCX_BAD_RESPONSE);
    EXPECT_EQ(pending(), 0);
  }
}

// One over-long reply used to shift every later echo and reply.
TEST_F(MessageTest, ExchangesAfterAnOverLongReplyStillSucceed) {
  for (Link link : {Link::serial, Link::usb}) {
    SCOPED_TRACE(link == Link::usb ? "usb" : "serial");
    open(link);
    unsigned char alive = 0x10;
    unsigned char out[4] = {};
    ASSERT_EQ(rcx_send(fd_, &alive, 1, COMPLEMENT), 1);
    EXPECT_EQ(rcx_recv(fd_, out, 0, 200, COMPLEMENT), RCX_BAD_RESPONSE);
    for (int i = 0; i < 3; i++) {
      SCOPED_TRACE(i);
      // Sound, with the toggle bit flipped as clients do on a repeat.
      const unsigned char request[] = {static_cast<unsigned char>(i % 2 ? 0x59 : 0x51), 0x01};
      out[0] = 0;
      EXPECT_EQ(rcx_sendrecv(fd_, request, 2, out, 4, 200, 1, COMPLEMENT), 1);
      EXPECT_EQ(out[0], static_cast<unsigned char>(~request[0]));
    }
    EXPECT_EQ(rcx_is_alive(fd_, COMPLEMENT), 1);
  }
}

// A noisy line never falls silent; the drain gives up at its limit.
TEST_F(MessageTest, DrainOnANoisyLineIsBounded) {
  for (Link link : {Link::serial, Link::usb}) {
    SCOPED_TRACE(link == Link::usb ? "usb" : "serial");
    open(link);
    tower_->send(bytes_of({0x55, 0xff, 0x00, 0xef, 0x11, 0xef, 0x10}));
    unsigned char out[4];
    int result;
    double took;
    {
      linktest::Noise noise(*tower_, 3);
      auto start = std::chrono::steady_clock::now();
      result = rcx_recv(fd_, out, 1, 200, COMPLEMENT);
      took = linktest::seconds_since(start);
    }
    EXPECT_EQ(result, RCX_BAD_RESPONSE);
    EXPECT_LT(took, 0.2 + RCX_DRAIN_LIMIT_MS * 0.001 + 1.5);
  }
}

// Noise that comes just inside the time-out must not keep a reply wait going
// until the buffer is full (383 bytes of noise at 30 ms: over 11 s): the read
// and the drain end together, one time-out and the longer of the drain bound
// and the reply's line time after the call.
TEST_F(MessageTest, ReplyWaitOnANoisyLineEndsWithTheReplysLineTime) {
  for (Link link : {Link::serial, Link::usb}) {
    SCOPED_TRACE(link == Link::usb ? "usb" : "serial");
    usb_flag = link == Link::usb ? 1 : 0;
    rcxsim::Settings noisy;
    noisy.noise_ms = 30;
    rcxsim::VirtualTower tower(link, noisy);
    tower.set_rcx(false);
    linktest::ScopedFd port(linktest::open_port(tower));
    ASSERT_GE(port.get(), 0);
    const unsigned char memory_map = 0x20;
    unsigned char reply[189];
    const int timeout = 100;
    double line_ms = (2 * 189 + 5) * RCX_LINE_BYTE_US / 1000.0;
    double bound = (timeout + std::max(line_ms, double{RCX_DRAIN_LIMIT_MS})) / 1000.0;
    auto start = std::chrono::steady_clock::now();
    int n = rcx_sendrecv(port.get(), &memory_map, 1, reply, sizeof reply, timeout, 1, COMPLEMENT);
    double took = linktest::seconds_since(start);
    EXPECT_LT(n, 0);
    EXPECT_LT(took, bound + 1.5);
  }
}

// The USB tower's driver hands a reply over only once the line has been still
// for its packet time, so a long reply at 2400 baud cannot be read before all
// of it has crossed: seconds after the request, far past the time-out.
TEST_F(MessageTest, UsbReplyHeldUntilTheLineIsStillIsWaitedFor) {
  usb_flag = 1;
  rcxsim::Settings driver;
  driver.baud = 2400;
  driver.usb_packet_ms = RCX_USB_PACKET_MS;
  rcxsim::VirtualTower tower(Link::usb, driver);
  linktest::ScopedFd port(linktest::open_port(tower));
  ASSERT_GE(port.get(), 0);
  const unsigned char memory_map = 0x20;
  unsigned char reply[189];
  EXPECT_EQ(rcx_sendrecv(port.get(), &memory_map, 1, reply, sizeof reply, 500, 1, COMPLEMENT), 189);
  EXPECT_EQ(reply[0], 0xdf);
}

TEST_F(MessageTest, RecvTraces) {
  open(Link::serial);
  __comm_debug = 1;
  struct {
    Bytes reply;
    int use_comp;
    const char *out;
  } cases[] = {
      {bytes_of({0x55, 0xff, 0x00, 0xef, 0x10, 0xef, 0x10}), COMPLEMENT,
       "maxlen = 1\nrecvlen = 7\nR 0000: 55 ff 00 ef  10 ef 10 \nlen = 1\nR 0000: ef \n"},
      {bytes_of({0x55, 0xff, 0x00, 0xef, 0x11, 0xef, 0x10}), COMPLEMENT,
       "maxlen = 1\nrecvlen = 7\nR 0000: 55 ff 00 ef  11 ef 10 \n"},
      {bytes_of({0x55, 0xff, 0x00, 0xef, 0xef}), PLAIN, "maxlen = 1\nrecvlen = 5\nR 0000: 55 ff 00 ef  ef \n"},
      {{}, COMPLEMENT, "maxlen = 1\nrecvlen = 0\n"},
  };
  for (const auto &c : cases) {
    tower_->send(c.reply);
    unsigned char out[4];
    linktest::Capture capture;
    rcx_recv(fd_, out, 1, 100, c.use_comp);
    capture.finish();
    EXPECT_EQ(capture.out(), c.out);
  }
}

}  // namespace
