// The request engine, one attempt at a time, against the virtual tower.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "capture.h"
#include "rcxcomm/rcx_comm.h"
#include "tower_fixture.h"
#include "virtual_tower.h"

namespace {

using linktest::bytes_of;
using rcxsim::Bytes;
using rcxsim::Echo;
using rcxsim::Link;
using RequestTest = linktest::TowerTest;

constexpr int TIMEOUT = 100;

const Bytes SILENCE = {};

// The opcodes of the frames the client sent, toggle bit as sent.
std::vector<int> opcodes_sent(const Bytes &wire) {
  std::vector<int> ops;
  for (std::size_t i = 0; i + 4 < wire.size(); i++) {
    if (wire[i] == 0x55 && wire[i + 1] == 0xff && wire[i + 2] == 0x00) {
      ops.push_back(wire[i + 3]);
      i += 4;
    }
  }
  return ops;
}

// A request and its reply buffer, its length from the opcode's reply.
struct Request {
  Bytes data;
  unsigned char reply[64] = {};
  int reply_length;

  Request(Bytes d, int reply_data) : data(std::move(d)), reply_length(reply_data < 0 ? RCX_NO_REPLY : 1 + reply_data) {}
  rcx_request get(int attempts) {
    return {data.data(), static_cast<int>(data.size()), reply, reply_length, reply_length, TIMEOUT, attempts};
  }
};

// Attempts until one counts or they run out, as each face loops.
rcx_attempt_result exchange(int fd, rcx_request_state &state, Request &r, int attempts) {
  rcx_attempt_result result{};
  for (int attempt = 1; attempt <= attempts; attempt++) {
    result = rcx_attempt(fd, state, r.get(attempts), attempt);
    if (result.status == RCX_OK || result.gone) break;
  }
  return result;
}

// A session's first request is preceded by one alive exchange, which counts
// as none of its attempts and whose failure is not the request's.
TEST_F(RequestTest, ASessionStartsWithAnAliveExchange) {
  struct {
    const char *name;
    Link link;
    Bytes first;
    int reply_data;
    int silences;  // scripted silences before the RCX answers
    int attempts;
    std::vector<int> wire;
  } cases[] = {
      {"battery", Link::serial, bytes_of({0x30}), 2, 0, 1, {0x10, 0x30}},
      {"battery_usb", Link::usb, bytes_of({0x30}), 2, 0, 1, {0x10, 0x30}},
      {"alive_itself", Link::serial, bytes_of({0x10}), 0, 0, 1, {0x10}},
      {"without_reply", Link::serial, bytes_of({0xf7, 3}), -1, 0, 1, {0x10, 0xf7}},
      {"alive_unanswered", Link::serial, bytes_of({0x30}), 2, 2, 2, {0x10, 0x10, 0x30}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    open(c.link);
    for (int i = 0; i < c.silences; i++) tower_->script_reply(SILENCE);
    rcx_request_state state{};
    Request r(c.first, c.reply_data);
    rcx_attempt_result result = rcx_attempt(fd_, state, r.get(c.attempts), 1);
    EXPECT_EQ(result.status, RCX_OK);
    EXPECT_EQ(result.form, c.first[0]);
    EXPECT_EQ(opcodes_sent(tower_->received()), c.wire);
    // Started once: the next request goes out alone.
    tower_->clear_log();
    Request again(c.first, c.reply_data);
    EXPECT_EQ(exchange(fd_, state, again, 1).status, RCX_OK);
    EXPECT_EQ(opcodes_sent(tower_->received()).size(), 1u);
  }
}

// A new request of an opcode flips its toggle bit; a retry is sent unchanged.
TEST_F(RequestTest, EachRequestTogglesAndARetryGoesOutAsItWas) {
  open(Link::usb);
  rcx_request_state state{};
  Request ping(bytes_of({0x10}), 0);
  ASSERT_EQ(exchange(fd_, state, ping, 1).status, RCX_OK);
  tower_->clear_log();
  Request battery(bytes_of({0x30}), 2);
  EXPECT_EQ(rcx_attempt(fd_, state, battery.get(3), 1).form, 0x30);
  EXPECT_EQ(rcx_attempt(fd_, state, battery.get(3), 1).form, 0x38);
  EXPECT_EQ(rcx_attempt(fd_, state, battery.get(3), 2).form, 0x38);
  EXPECT_EQ(rcx_attempt(fd_, state, battery.get(3), 1).form, 0x30);
  EXPECT_EQ(opcodes_sent(tower_->received()), (std::vector<int>{0x30, 0x38, 0x38, 0x30}));
  EXPECT_EQ(battery.reply[0], 0xcf);
}

// A frame that passes the framing checks counts only when it answers the
// form sent and is as long as the reply: the result says what it was.
TEST_F(RequestTest, OnlyTheRequestsOwnAnswerCounts) {
  struct {
    const char *name;
    Bytes reply;  // data bytes of the framed reply
    rcx_rejected rejected;
  } cases[] = {
      {"own_echo", bytes_of({0x30}), rcx_rejected::other_request},
      {"another_opcodes", bytes_of({0xed, 0x01, 0x02}), rcx_rejected::other_request},
      {"other_form", bytes_of({0xc7, 0x01, 0x02}), rcx_rejected::other_request},
      {"too_short", bytes_of({0xcf, 0x01}), rcx_rejected::wrong_length},
      {"no_data", bytes_of({0xcf}), rcx_rejected::wrong_length},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    open(Link::usb);
    rcx_request_state state{};
    Request ping(bytes_of({0x10}), 0);
    ASSERT_EQ(exchange(fd_, state, ping, 1).status, RCX_OK);
    tower_->script_reply(rcxsim::frame_reply(c.reply, true));
    Request battery(bytes_of({0x30}), 2);
    rcx_attempt_result result = rcx_attempt(fd_, state, battery.get(2), 1);
    EXPECT_EQ(result.status, RCX_BAD_RESPONSE);
    EXPECT_EQ(result.rejected, c.rejected);
    EXPECT_EQ(result.length, static_cast<int>(c.reply.size()));
    EXPECT_FALSE(result.gone);
    // The retry gets the RCX's own answer.
    result = rcx_attempt(fd_, state, battery.get(2), 2);
    EXPECT_EQ(result.status, RCX_OK);
    EXPECT_EQ(result.length, 3);
    EXPECT_EQ(battery.reply[0], 0xcf);
  }
}

// A serial tower that echoes nothing at all is told from one whose echo is
// bad, so that a caller may wake it again; a tower that has gone says so.
TEST_F(RequestTest, TheResultTellsNoEchoAndAGoneTower) {
  struct {
    const char *name;
    Echo echo;
    bool no_echo;
  } cases[] = {
      {"no_echo", Echo::none, true},
      {"short_echo", Echo::shorter, false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    open(Link::serial);
    tower_->set_echo(c.echo);
    tower_->set_rcx(false);  // or its reply would make up the echo's length
    rcx_request_state state{};
    Request ping(bytes_of({0x10}), 0);
    rcx_attempt_result result = rcx_attempt(fd_, state, ping.get(1), 1);
    EXPECT_EQ(result.status, RCX_BAD_ECHO);
    EXPECT_EQ(result.no_echo, c.no_echo);
    EXPECT_FALSE(result.gone);
  }
  open(Link::serial);
  tower_->hang_up();
  rcx_request_state state{};
  Request ping(bytes_of({0x10}), 0);
  EXPECT_TRUE(rcx_attempt(fd_, state, ping.get(1), 1).gone);
}

// A battery tower left alone falls asleep and echoes nothing: the request
// wakes it once and goes out again unchanged before the attempt counts. One
// that does not wake costs that one wake-up, and the attempt fails as before.
TEST_F(RequestTest, ARequestWakesATowerThatFellAsleep) {
  rcxsim::Settings settings;
  // Past the wake-up's own pause and flush and a request after it, even when a
  // loaded machine holds this thread back for a second or two.
  settings.tower_sleep_ms = 3000;
  tower_ = std::make_unique<rcxsim::VirtualTower>(Link::serial, settings);
  fd_ = linktest::open_port(*tower_);
  ASSERT_GE(fd_, 0);
  ASSERT_EQ(rcx_wakeup_tower(fd_, RCX_WAKEUP_BUDGET_MS), RCX_OK);
  rcx_request_state state{};
  Request battery(bytes_of({0x30}), 2);
  ASSERT_EQ(exchange(fd_, state, battery, 1).status, RCX_OK);

  std::this_thread::sleep_for(std::chrono::milliseconds(3600));
  ASSERT_TRUE(tower_->asleep());
  tower_->clear_log();
  rcx_attempt_result result = rcx_attempt(fd_, state, battery.get(1), 1);
  EXPECT_EQ(result.status, RCX_OK);
  EXPECT_EQ(result.length, 3);
  EXPECT_FALSE(tower_->asleep());
  EXPECT_GE(tower_->naps(), 1);
  // The dropped transmission and its resend, in the same form; the RCX heard one.
  EXPECT_EQ(opcodes_sent(tower_->received()), (std::vector<int>{0x38, 0x38}));
  EXPECT_EQ(tower_->requests(), 1);

  open(Link::serial);
  tower_->set_echo(Echo::none);
  tower_->set_rcx(false);  // or its reply would make up an echo
  rcx_request_state fresh{};
  Request ping(bytes_of({0x10}), 0);
  auto start = std::chrono::steady_clock::now();
  result = rcx_attempt(fd_, fresh, ping.get(1), 1);
  EXPECT_EQ(result.status, RCX_BAD_ECHO);
  EXPECT_TRUE(result.no_echo);
  EXPECT_LT(linktest::seconds_since(start), 3 * RCX_WAKEUP_BUDGET_MS / 1000.0);
  // The request's one wake-up is spent: its retry is not woken again.
  Bytes before = tower_->received();
  EXPECT_EQ(rcx_attempt(fd_, fresh, ping.get(2), 2).status, RCX_BAD_ECHO);
  EXPECT_EQ(tower_->received().size() - before.size(), 7u) << "the retry's frame alone";
}

// In USB mode a reply is awaited until the request has crossed the line; on
// a descriptor that answers every read at once with nothing (a file), that
// wait must neither spin nor print a line for each read.
TEST_F(RequestTest, AUsbWaitOnADescriptorThatNeverWaitsEndsAtOnce) {
  char path[] = "/tmp/rcxcomm-request-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  unlink(path);
  usb_flag = 1;
  rcx_request_state state{};
  // 255 bytes take 2.4 s to cross.
  Bytes block(255, 0);
  block[0] = 0x45;
  Request r(block, 1);
  linktest::Capture capture;
  auto start = std::chrono::steady_clock::now();
  rcx_attempt_result result = rcx_attempt(fd, state, r.get(1), 1);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  capture.finish();
  usb_flag = 0;
  close(fd);
  EXPECT_EQ(result.status, RCX_NO_RESPONSE);
  // One receive for the session's alive exchange, one for the block.
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = capture.err().find("nbread: std exit", at)) != std::string::npos; at++) lines++;
  EXPECT_LE(lines, 2u) << capture.err().substr(0, 400);
  EXPECT_LT(took, 2.0);
}

// Requests out of range are refused before anything is sent.
TEST_F(RequestTest, RefusesWhatCannotBeSent) {
  open(Link::usb);
  rcx_request_state state{};
  unsigned char data[256] = {0x30};
  unsigned char reply[4];
  struct {
    const char *name;
    rcx_request request;
    int status;
  } cases[] = {
      {"empty", {data, 0, reply, 3, 3, TIMEOUT, 1}, RCX_WRITE_FAIL},
      {"too_long", {data, 256, reply, 3, 3, TIMEOUT, 1}, RCX_WRITE_FAIL},
      {"no_data", {nullptr, 1, reply, 3, 3, TIMEOUT, 1}, RCX_WRITE_FAIL},
      {"no_reply_buffer", {data, 1, nullptr, 3, 3, TIMEOUT, 1}, RCX_BAD_RESPONSE},
      {"reply_too_long", {data, 1, reply, 4000, 3, TIMEOUT, 1}, RCX_BAD_RESPONSE},
      {"shortest_past_longest", {data, 1, reply, 3, 4, TIMEOUT, 1}, RCX_BAD_RESPONSE},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rcx_attempt(fd_, state, c.request, 1).status, c.status);
  }
  EXPECT_EQ(tower_->requests(), 0);
}

}  // namespace
