// Request and reply with retries, and the alive check, against the virtual tower.
#include <chrono>
#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "capture.h"
#include "rcxcomm/rcx_comm.h"
#include "tower_fixture.h"
#include "virtual_tower.h"

namespace {

using linktest::bytes_of;
using linktest::COMPLEMENT;
using linktest::PLAIN;
using rcxsim::Bytes;
using rcxsim::Echo;
using rcxsim::Link;
using ExchangeTest = linktest::TowerTest;

// After the three header bytes each byte is followed by its complement: 0x10 with 0xef, then the
// checksum, which for a single data byte is that byte again.
const Bytes ALIVE_WIRE = bytes_of({0x55, 0xff, 0x00, 0x10, 0xef, 0x10, 0xef});
const Bytes SILENCE = {};
// A well-formed frame with no data: the header, then a checksum of 0 and its complement.
const Bytes NO_DATA_REPLY = bytes_of({0x55, 0xff, 0x00, 0x00, 0xff});

// Sends the one-byte request 0x10 and returns the number of data bytes or a negative status. The
// default maxlen matches the four-byte buffers the tests pass.
int exchange(int fd, int retries, unsigned char *reply, int maxlen = 4) {
  static const unsigned char request[] = {0x10};
  return rcx_sendrecv(fd, request, 1, reply, maxlen, 50, retries, COMPLEMENT);
}

// Every attempt is one request on the wire; the last attempt's status is the
// answer when none succeeds. Serial, whose waits are in milliseconds, keeps
// the counts exact on a busy machine.
TEST_F(ExchangeTest, AttemptsCountedOnTheWire) {
  struct {
    const char *name;
    int retries;
    int silent_replies;  // scripted silences before the RCX answers
    bool rcx;
    int result;
    int requests;
  } cases[] = {
      {"answer_first", 5, 0, true, 1, 1},
      {"answer_third", 5, 2, true, 1, 3},
      {"never", 5, 0, false, RCX_NO_RESPONSE, 5},
      {"one_attempt", 1, 0, false, RCX_NO_RESPONSE, 1},
      {"none", 0, 0, true, 0, 0},
      {"negative_is_none", -1, 0, true, 0, 0},
      {"most_negative_is_none", INT_MIN, 0, true, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    open(Link::serial);
    tower_->set_rcx(c.rcx);
    // Each scripted silence uses up one attempt. With two of them the third request gets the
    // tower's own answer, so answer_third expects 3 requests.
    for (int i = 0; i < c.silent_replies; i++) tower_->script_reply(SILENCE);
    unsigned char reply[4] = {};
    EXPECT_EQ(exchange(fd_, c.retries, reply), c.result);
    EXPECT_EQ(tower_->requests(), c.requests);
    // The answer to 0x10 is its complement, 0xef. The buffer is checked only where a byte was
    // returned.
    if (c.result == 1) {
      EXPECT_EQ(reply[0], 0xef);
    }
  }
}

TEST_F(ExchangeTest, LastFailureIsTheResult) {
  open(Link::serial);
  tower_->set_echo(Echo::shorter);
  tower_->set_rcx(false);  // a reply would make up for the missing echo byte
  unsigned char reply[4];
  EXPECT_EQ(exchange(fd_, 2, reply), RCX_BAD_ECHO);
  EXPECT_EQ(tower_->requests(), 2);
}

// A reply of zero data bytes is a success, not a failure to retry, so four of the five attempts
// stay unused.
TEST_F(ExchangeTest, ReplyWithoutDataEndsTheLoop) {
  open(Link::serial);
  tower_->script_reply(NO_DATA_REPLY);
  unsigned char reply[4];
  EXPECT_EQ(exchange(fd_, 5, reply), 0);
  EXPECT_EQ(tower_->requests(), 1);
}

TEST_F(ExchangeTest, Traces) {
  open(Link::serial);
  __comm_debug = 1;
  struct {
    const char *name;
    Bytes scripted;
    int retries;
    std::string last_lines;
  } cases[] = {
      {"good", bytes_of({0x55, 0xff, 0x00, 0x01, 0xfe, 0x02, 0xfd, 0x03, 0xfc, 0x06, 0xf9}), 1,
       "len = 3\nR 0000: 01 02 03 \nstatus = no error\n"},
      {"silent", SILENCE, 1, "recv status = no response from rcx\nstatus = no response from rcx\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    tower_->script_reply(c.scripted);
    unsigned char reply[4];
    // Covers the exchange alone. finish() has to run before the checks, so that the text is
    // collected and gtest's messages go to the real output.
    linktest::Capture capture;
    exchange(fd_, c.retries, reply);
    capture.finish();
    const std::string &out = capture.out();
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    // The 7 is three header bytes plus data and checksum, each with its complement.
    EXPECT_EQ(out.rfind("sendrecv 1:\nmsglen = 7, echolen = 7\n", 0), 0u) << out;
    // An assertion, because with a shorter output the subtraction below would wrap around and
    // substr would throw.
    ASSERT_GE(out.size(), c.last_lines.size());
    EXPECT_EQ(out.substr(out.size() - c.last_lines.size()), c.last_lines) << out;
  }
}

TEST_F(ExchangeTest, SendFailureIsTracedAndRetried) {
  __comm_debug = 1;
  unsigned char reply[4];
  linktest::Capture capture;
  // Descriptor -1 makes every write fail, so no tower is opened. Two attempts give two send lines,
  // followed by one line for the final status.
  int result = exchange(-1, 2, reply);
  capture.finish();
  EXPECT_EQ(result, RCX_WRITE_FAIL);
  EXPECT_EQ(capture.out(),
            "sendrecv 1:\nsend status = write failure\nsend status = write failure\n"
            "status = write failure\n");
}

// --- the alive check ---

TEST_F(ExchangeTest, AliveInBothModes) {
  for (Link link : {Link::serial, Link::usb}) {
    open(link);
    EXPECT_EQ(rcx_is_alive(fd_, COMPLEMENT), 1);
    // No wake-up here, so only requests. A USB read polls for a few
    // milliseconds only: on a busy machine the answer may need a retry.
    int asked = tower_->requests();
    EXPECT_TRUE(link == Link::serial ? asked == 1 : asked >= 1 && asked <= 5) << asked;
    Bytes wire;
    // The expected bytes are built from the observed count, so a retry must repeat the identical
    // request.
    for (int i = 0; i < asked; i++) wire.insert(wire.end(), ALIVE_WIRE.begin(), ALIVE_WIRE.end());
    EXPECT_EQ(tower_->received(), wire);
  }
}

TEST_F(ExchangeTest, AliveLooksOnlyForADataByte) {
  // In the bad reply 0xef is followed by 0x11 where its complement is 0x10, so it is rejected and
  // the second request gets the tower's normal answer. The empty reply is valid, which ends the
  // asking with a 0.
  struct {
    const char *name;
    Bytes reply;
    int alive;
    int requests;
  } cases[] = {
      {"any_value", bytes_of({0x55, 0xff, 0x00, 0x42, 0xbd, 0x42, 0xbd}), 1, 1},
      {"no_data", NO_DATA_REPLY, 0, 1},
      {"bad_reply_then_good", bytes_of({0x55, 0xff, 0x00, 0xef, 0x11, 0xef, 0x10}), 1, 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    open(Link::serial);
    tower_->script_reply(c.reply);
    EXPECT_EQ(rcx_is_alive(fd_, COMPLEMENT), c.alive);
    EXPECT_EQ(tower_->requests(), c.requests);
  }
}

TEST_F(ExchangeTest, SilentRcxIsAskedFiveTimes) {
  open(Link::serial);
  tower_->set_rcx(false);
  EXPECT_EQ(rcx_is_alive(fd_, COMPLEMENT), 0);
  EXPECT_EQ(tower_->requests(), 5);
}

TEST_F(ExchangeTest, AliveOnAClosedDescriptorIsNo) {
  // Keeps anything the failing calls print out of the test output; only the result is checked.
  linktest::Capture capture;
  int closed = rcx_is_alive(-1, COMPLEMENT);
  capture.finish();
  EXPECT_EQ(closed, 0);
}

// Plain framing has a one-byte header and no complements, so the request is 0xff, the data byte
// and an equal checksum. The transmitted bytes begin with the echo of that request, and the reply
// follows with its own three-byte header.
TEST_F(ExchangeTest, AlivePlainFraming) {
  open(Link::serial);
  EXPECT_EQ(rcx_is_alive(fd_, PLAIN), 1);
  EXPECT_EQ(tower_->received(), bytes_of({0xff, 0x10, 0x10}));
  EXPECT_EQ(tower_->transmitted(), bytes_of({0xff, 0x10, 0x10, 0x55, 0xff, 0x00, 0xef, 0xef}));
}

}  // namespace
