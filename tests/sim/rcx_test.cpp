// The virtual RCX through the library: requests in, reply data out.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "link_fixture.h"
#include "rcxcomm/rcx_comm.h"
#include "virtual_tower.h"

namespace {

using linktest::LinkParamTest;
using linktest::LinkTest;
using rcxsim::Bytes;

Bytes bytes_of(std::initializer_list<int> list) {
  Bytes out;
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// Time-out of a reply wait, and of one that is expected to find nothing.
constexpr int REPLY_MS = 500;
constexpr int SILENCE_MS = 100;

struct Result {
  int status;
  Bytes data;
};

// One exchange, one attempt, complement framing; `room` data bytes asked for.
Result exchange(int fd, const Bytes &request, int room, int timeout = REPLY_MS) {
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(room) + 1);
  int n = rcx_sendrecv(fd, request.data(), static_cast<int>(request.size()), buf.data(), room, timeout, 1, 1);
  Result r{n, {}};
  if (n > 0) r.data.assign(buf.begin(), buf.begin() + n);
  return r;
}

template <class Base>
class On : public Base {
 protected:
  void open(rcxsim::Link link, const rcxsim::Settings &settings = {}) {
    tower_ = std::make_unique<rcxsim::VirtualTower>(link, settings);
    fd_ = linktest::open_port(*tower_);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    if (fd_ >= 0) rcx_close(fd_);
  }
  std::unique_ptr<rcxsim::VirtualTower> tower_;
  int fd_ = -1;
};

using RcxTest = On<LinkTest>;

// ---- the table ----

struct TableCase {
  const char *name;
  Bytes request;
  Bytes reply;  // data bytes, the reply's opcode first; empty: no reply at all
};

Bytes memory_map_reply() {
  Bytes r = {0xdf};
  for (int i = 0; i < 94; i++) {
    unsigned w = i == 93 ? 0xcc00 : 0x8150;
    r.push_back(static_cast<std::uint8_t>(w & 0xff));
    r.push_back(static_cast<std::uint8_t>(w >> 8));
  }
  return r;
}

const TableCase TABLE[] = {
    {"alive", bytes_of({0x10}), bytes_of({0xef})},
    {"alive_toggled", bytes_of({0x18}), bytes_of({0xe7})},
    {"get_value_constant", bytes_of({0x12, 0x02, 0x34}), bytes_of({0xed, 0x34, 0x00})},
    {"get_value_unset_variable", bytes_of({0x12, 0x00, 0x07}), bytes_of({0xed, 0x00, 0x00})},
    {"motor_power", bytes_of({0x13, 0x01, 0x02, 0x07}), bytes_of({0xec})},
    {"set_variable", bytes_of({0x14, 0x03, 0x02, 0x39, 0x05}), bytes_of({0xeb})},
    {"versions", bytes_of({0x15, 0x01, 0x03, 0x05, 0x07, 0x0b}),
     bytes_of({0xea, 0x00, 0x03, 0x00, 0x01, 0x00, 0x03, 0x00, 0x09})},
    {"memory_map", bytes_of({0x20}), memory_map_reply()},
    {"motor_on_off", bytes_of({0x21, 0x81}), bytes_of({0xde})},
    {"play_tone", bytes_of({0x23, 0xb8, 0x01, 0x32}), bytes_of({0xdc})},
    {"start_task_download", bytes_of({0x25, 0x00, 0x00, 0x00, 0x10, 0x00}), bytes_of({0xda, 0x00})},
    {"battery", bytes_of({0x30}), bytes_of({0xcf, 0x28, 0x23})},
    {"battery_toggled", bytes_of({0x38}), bytes_of({0xc7, 0x28, 0x23})},
    {"start_firmware_download", bytes_of({0x75, 0x00, 0x80, 0x34, 0x12, 0x00}), bytes_of({0x8a, 0x00})},
    {"stop_all_tasks", bytes_of({0x50}), bytes_of({0xaf})},
    {"play_sound", bytes_of({0x51, 0x03}), bytes_of({0xae})},
    {"start_task", bytes_of({0x71, 0x00}), bytes_of({0x8e})},
    {"power_down_delay", bytes_of({0xb1, 0x0a}), bytes_of({0x4e})},
    {"upload_datalog_size_entry", bytes_of({0xa4, 0x00, 0x00, 0x01, 0x00}), bytes_of({0x5b, 0xff, 0x01, 0x00})},
    {"remote_command", bytes_of({0xd2, 0x00, 0x01}), {}},
    {"set_message", bytes_of({0xf7, 0x05}), {}},
    {"set_message_toggled", bytes_of({0xff, 0x05}), {}},
    {"outside_the_table", bytes_of({0x77, 0x01, 0x02}), bytes_of({0x88})},
};

class Table : public On<LinkParamTest<std::tuple<rcxsim::Link, TableCase>>> {};

TEST_P(Table, RequestInReplyOut) {
  auto [link, c] = GetParam();
  open(link);
  if (c.reply.empty()) {
    Result r = exchange(fd_, c.request, 1, SILENCE_MS);
    EXPECT_EQ(r.status, RCX_NO_RESPONSE) << "the RCX never answers this request";
  } else {
    Result r = exchange(fd_, c.request, static_cast<int>(c.reply.size()));
    ASSERT_EQ(r.status, static_cast<int>(c.reply.size()));
    EXPECT_EQ(r.data, c.reply);
  }
  EXPECT_EQ(tower_->requests(), 1);
}

INSTANTIATE_TEST_SUITE_P(Rcx, Table,
                         ::testing::Combine(::testing::Values(rcxsim::Link::serial, rcxsim::Link::usb),
                                            ::testing::ValuesIn(TABLE)),
                         [](const auto &info) {
                           return std::string(std::get<0>(info.param) == rcxsim::Link::usb ? "usb_" : "serial_") +
                                  std::get<1>(info.param).name;
                         });

// Every row of opcodes.tsv: a request of the row's length gets a reply of the
// row's length, so the table and the RCX cannot drift apart. A length read
// from the request has its number set to 2, so that a wrong base, unit or
// byte shows.
TEST(OpcodeTable, EveryRowIsAnsweredAtItsLength) {
  for (const rcxproto::Opcode &op : rcxproto::OPCODES) {
    SCOPED_TRACE(op.name);
    rcxsim::Rcx rcx({});
    const rcxproto::Length *counted = op.request.per_unit ? &op.request : op.reply.per_unit ? &op.reply : nullptr;
    Bytes request(static_cast<std::size_t>(op.request.base + 2 * op.request.per_unit), 0);
    request[0] = op.code;
    if (counted) request.at(static_cast<std::size_t>(counted->at)) = 2;
    if (op.code == rcxproto::UNLOCK_FIRMWARE) request = bytes_of({op.code, 'L', 'E', 'G', 'O', 0xae});  // only its key is answered
    ASSERT_EQ(op.request.of(request.data(), request.size()), static_cast<int>(request.size()));
    EXPECT_EQ(op.request.of(request.data(), static_cast<std::size_t>(op.request.at) + 1),
              op.request.per_unit ? -1 : op.request.base)
        << "a length is told only once its number has come";
    EXPECT_EQ(rcxproto::opcode_of(op.code | rcxproto::TOGGLE), &op);
    Bytes reply;
    bool answered = rcx.reply(request, &reply);
    if (!op.answered) {
      EXPECT_FALSE(answered);
      continue;
    }
    ASSERT_TRUE(answered);
    EXPECT_EQ(reply.front(), static_cast<std::uint8_t>(~op.code));
    EXPECT_EQ(static_cast<int>(reply.size()) - 1, op.reply.of(request.data(), request.size()));
  }
}

TEST_F(RcxTest, PlainFramingKeepsTheComplementOfTheFirstByte) {
  open(rcxsim::Link::serial);
  const std::uint8_t battery = 0x30;
  std::uint8_t buf[8];
  // A plain reply is read until silence; the whole reply is 55 FF 00 CF CF.
  int n = rcx_sendrecv(fd_, &battery, 1, buf, sizeof buf, SILENCE_MS, 1, 0);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(buf[0], 0xcf);
}

TEST_F(RcxTest, BatteryReadsTheGivenMillivolts) {
  rcxsim::Settings s;
  s.battery_mv = 7321;
  open(rcxsim::Link::serial, s);
  EXPECT_EQ(exchange(fd_, bytes_of({0x30}), 3).data, bytes_of({0xcf, 7321 & 0xff, 7321 >> 8}));
}

TEST_F(RcxTest, AVariableSetIsReadBack) {
  open(rcxsim::Link::serial);
  EXPECT_EQ(exchange(fd_, bytes_of({0x14, 0x05, 0x02, 0x34, 0x12}), 1).status, 1);  // var 5 = 0x1234
  EXPECT_EQ(exchange(fd_, bytes_of({0x1c, 0x06, 0x00, 0x05, 0x00}), 1).status, 1);  // var 6 = var 5
  EXPECT_EQ(exchange(fd_, bytes_of({0x12, 0x00, 0x05}), 3).data, bytes_of({0xed, 0x34, 0x12}));
  EXPECT_EQ(exchange(fd_, bytes_of({0x1a, 0x00, 0x06}), 3).data, bytes_of({0xe5, 0x34, 0x12}));
}

// ---- the toggle rule ----

// Timer 0 reads, each a while after the one before, so that a request acted on
// again always reads a later value, and a repeat answered as before the same.
struct ToggleCase {
  const char *name;
  bool strict;
  std::vector<int> opcodes;    // get-value of timer 0, toggle bit as sent
  std::vector<bool> repeated;  // answered with the previous reply, not acted on
};

class Toggle : public On<LinkParamTest<ToggleCase>> {};

TEST_P(Toggle, ARepeatIsAnsweredAsBeforeOnlyWhenStrict) {
  const ToggleCase &c = GetParam();
  rcxsim::Settings s;
  s.strict_toggle = c.strict;
  open(rcxsim::Link::usb, s);
  int previous = -1;
  for (std::size_t i = 0; i < c.opcodes.size(); i++) {
    SCOPED_TRACE(i);
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(150));
    Result r = exchange(fd_, bytes_of({c.opcodes[i], 1, 0}), 3);
    ASSERT_EQ(r.status, 3);
    EXPECT_EQ(r.data[0], static_cast<std::uint8_t>(~c.opcodes[i]));
    int value = r.data[1] | r.data[2] << 8;
    if (c.repeated[i]) {
      EXPECT_EQ(value, previous);
    } else {
      EXPECT_GT(value, previous);
    }
    previous = value;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rcx, Toggle,
    ::testing::Values(ToggleCase{"lenient_acts_on_every_message", false, {0x12, 0x12, 0x12}, {false, false, false}},
                      ToggleCase{"strict_answers_a_repeat_as_before", true, {0x12, 0x12, 0x1a, 0x1a, 0x12},
                                 {false, true, false, true, false}},
                      ToggleCase{"strict_alternating", true, {0x12, 0x1a, 0x12, 0x1a}, {false, false, false, false}}),
    [](const auto &info) { return std::string(info.param.name); });

// A repeat is the message as a whole: the same opcode byte with other data is new.
TEST(RcxUnit, StrictToggleComparesTheWholeMessage) {
  rcxsim::Settings s;
  s.strict_toggle = true;
  rcxsim::Rcx rcx(s);
  Bytes reply;
  ASSERT_TRUE(rcx.reply(bytes_of({0x14, 3, 2, 7, 0}), &reply));  // variable 3 = 7
  ASSERT_TRUE(rcx.reply(bytes_of({0x14, 3, 2, 9, 0}), &reply));  // the same opcode byte, a new message
  ASSERT_TRUE(rcx.reply(bytes_of({0x12, 0, 3}), &reply));
  EXPECT_EQ(reply, bytes_of({0xed, 9, 0}));
  // A repeat of a message the RCX never answers stays unanswered.
  EXPECT_FALSE(rcx.reply(bytes_of({0xf7, 1}), &reply));
  EXPECT_FALSE(rcx.reply(bytes_of({0xf7, 1}), &reply));
}

// The library's retries repeat the same bytes: a strict RCX answers the retry
// of a request whose reply was lost with that reply.
TEST_F(RcxTest, StrictToggleAnswersTheLibrarysRetry) {
  rcxsim::Settings s;
  s.strict_toggle = true;
  open(rcxsim::Link::serial, s);
  tower_->script_reply({});  // the first battery request's reply is lost
  const std::uint8_t battery = 0x30;
  std::uint8_t buf[4];
  EXPECT_EQ(rcx_sendrecv(fd_, &battery, 1, buf, 3, REPLY_MS, 3, 1), 3);
  EXPECT_EQ(Bytes(buf, buf + 3), bytes_of({0xcf, 0x28, 0x23}));
  EXPECT_EQ(tower_->requests(), 2);
}

// ---- downloads and the datalog ----

Bytes transfer(int block, const Bytes &data, bool good_checksum) {
  Bytes r = bytes_of({0x45, block & 0xff, block >> 8, static_cast<int>(data.size()) & 0xff,
                      static_cast<int>(data.size()) >> 8});
  unsigned sum = 0;
  for (std::uint8_t b : data) sum += b;
  r.insert(r.end(), data.begin(), data.end());
  r.push_back(static_cast<std::uint8_t>(good_checksum ? sum : sum + 1));
  return r;
}

TEST_F(RcxTest, DownloadSequence) {
  open(rcxsim::Link::serial);
  const Bytes program = bytes_of({0x13, 0x07, 0x02, 0x07, 0x21, 0x81, 0x43, 0x02, 0x64, 0x00, 0x21, 0x41});
  EXPECT_EQ(exchange(fd_, bytes_of({0x25, 0x00, 0x00, 0x00, static_cast<int>(program.size()), 0x00}), 2).data,
            bytes_of({0xda, 0x00}));
  Bytes first(program.begin(), program.begin() + 6);
  Bytes last(program.begin() + 6, program.end());
  // Blocks alternate the toggle bit, as clients send them.
  EXPECT_EQ(exchange(fd_, transfer(1, first, true), 2).data, bytes_of({0xba, 0x00}));
  Bytes bad = transfer(0, last, false);
  bad[0] |= 0x08;
  EXPECT_EQ(exchange(fd_, bad, 2).data, bytes_of({0xb2, 0x03})) << "a block with a wrong checksum";
  EXPECT_EQ(exchange(fd_, transfer(0, last, true), 2).data, bytes_of({0xba, 0x00}));
  EXPECT_EQ(exchange(fd_, bytes_of({0x71, 0x00}), 1).data, bytes_of({0x8e}));
  EXPECT_EQ(tower_->requests(), 5);
}

TEST_F(RcxTest, DatalogUpload) {
  rcxsim::Settings s;
  s.datalog = 5;
  open(rcxsim::Link::usb, s);
  Result all = exchange(fd_, bytes_of({0xa4, 0x00, 0x00, 0x06, 0x00}), 1 + 3 * 6);
  ASSERT_EQ(all.status, 1 + 3 * 6);
  EXPECT_EQ(Bytes(all.data.begin(), all.data.begin() + 4), bytes_of({0x5b, 0xff, 0x06, 0x00}));
  EXPECT_EQ(all.data[1 + 3 * 1], 0x40) << "entry 1 is sensor 1";
  EXPECT_EQ(all.data[1 + 3 * 4], 0x20) << "entry 4 is timer 0";

  Result part = exchange(fd_, bytes_of({0xac, 0x02, 0x00, 0x02, 0x00}), 7);
  EXPECT_EQ(Bytes(part.data.begin() + 1, part.data.end()), Bytes(all.data.begin() + 7, all.data.begin() + 13));

  // Setting the size empties the log.
  EXPECT_EQ(exchange(fd_, bytes_of({0x52, 0x20, 0x00}), 1).status, 1);
  EXPECT_EQ(exchange(fd_, bytes_of({0xa4, 0x00, 0x00, 0x01, 0x00}), 4).data, bytes_of({0x5b, 0xff, 0x01, 0x00}));
}

// ---- how requests arrive ----

struct PiecesCase {
  const char *name;
  Bytes request;
  std::vector<std::size_t> cuts;  // write boundaries within the frame
  Bytes reply;
};

class Pieces : public On<LinkParamTest<PiecesCase>> {};

TEST_P(Pieces, AFrameWrittenInPiecesIsAnswered) {
  const PiecesCase &c = GetParam();
  open(rcxsim::Link::serial);
  Bytes frame = rcxsim::frame_reply(c.request, true);
  std::size_t from = 0;
  std::vector<std::size_t> cuts = c.cuts;
  cuts.push_back(frame.size());
  for (std::size_t to : cuts) {
    ASSERT_EQ(write(fd_, frame.data() + from, to - from), static_cast<ssize_t>(to - from));
    from = to;
    // Longer than the tower's burst gap, so each piece arrives on its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::uint8_t echo[64];
  ASSERT_EQ(nbread(fd_, echo, static_cast<int>(frame.size()), REPLY_MS), static_cast<int>(frame.size()));
  std::uint8_t buf[16];
  int n = rcx_recv(fd_, buf, static_cast<int>(c.reply.size()), REPLY_MS, 1);
  ASSERT_EQ(n, static_cast<int>(c.reply.size()));
  EXPECT_EQ(Bytes(buf, buf + n), c.reply);
  EXPECT_EQ(tower_->requests(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Rcx, Pieces,
    ::testing::Values(PiecesCase{"byte_by_byte", bytes_of({0x30}), {1, 2, 3, 4, 5, 6}, bytes_of({0xcf, 0x28, 0x23})},
                      PiecesCase{"header_apart", bytes_of({0x15, 0x01, 0x03, 0x05, 0x07, 0x0b}), {2},
                                 bytes_of({0xea, 0x00, 0x03, 0x00, 0x01, 0x00, 0x03, 0x00, 0x09})},
                      PiecesCase{"mid_pair", bytes_of({0x12, 0x02, 0x44}), {4, 8}, bytes_of({0xed, 0x44, 0x00})}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(RcxTest, NoiseBeforeAFrameIsSkipped) {
  open(rcxsim::Link::usb);
  Bytes noisy = bytes_of({0x55, 0x00, 0x13, 0x55, 0xff});
  Bytes frame = rcxsim::frame_reply(bytes_of({0x30}), true);
  noisy.insert(noisy.end(), frame.begin(), frame.end());
  ASSERT_EQ(write(fd_, noisy.data(), noisy.size()), static_cast<ssize_t>(noisy.size()));
  ASSERT_TRUE(tower_->wait_received(noisy.size(), std::chrono::seconds(5)));
  std::uint8_t buf[4];
  EXPECT_EQ(rcx_recv(fd_, buf, 3, REPLY_MS, 1), 3);
  EXPECT_EQ(buf[0], 0xcf);
}

// ---- faults ----

// Outcomes of a run of battery requests (toggle bit alternating) on a faulty line.
std::vector<Result> faulty_run(rcxsim::Link link, std::uint64_t seed) {
  rcxsim::Settings s;
  s.seed = seed;
  s.drop = 0.2;
  s.corrupt = 0.2;
  s.short_echo = 0.2;
  s.no_reply = 0.1;
  s.stale = 0.1;
  rcxsim::VirtualTower tower(link, s);
  int fd = linktest::open_port(tower);
  std::vector<Result> out;
  for (int i = 0; i < 24; i++) {
    // The seed decides each request's faults; the waits only have to outlast
    // the tower's thread on a loaded machine, or a late byte would change the
    // outcome by timing alone.
    out.push_back(exchange(fd, bytes_of({i % 2 ? 0x38 : 0x30}), 3, 400));
    // Whatever a fault left in the port must not leak into the next exchange.
    std::uint8_t rest[256];
    nbread(fd, rest, sizeof rest, 200);
  }
  rcx_close(fd);
  return out;
}

class Faults : public On<LinkParamTest<rcxsim::Link>> {};

TEST_P(Faults, ASeedGivesTheSameOutcomeTwice) {
  std::vector<Result> first = faulty_run(GetParam(), 42);
  std::vector<Result> second = faulty_run(GetParam(), 42);
  int failed = 0;
  ASSERT_EQ(first.size(), second.size());
  for (std::size_t i = 0; i < first.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(first[i].status, second[i].status);
    EXPECT_EQ(first[i].data, second[i].data);
    if (first[i].status < 0) failed++;
  }
  EXPECT_GT(failed, 0) << "the faults never struck";
  EXPECT_LT(failed, static_cast<int>(first.size())) << "nothing got through";
}

INSTANTIATE_TEST_SUITE_P(Line, Faults, ::testing::Values(rcxsim::Link::serial, rcxsim::Link::usb),
                         [](const auto &info) { return std::string(info.param == rcxsim::Link::usb ? "usb" : "serial"); });

TEST_F(RcxTest, LateReplyMissesTheWaitAndArrivesAfterIt) {
  rcxsim::Settings s;
  s.late = 1;
  open(rcxsim::Link::serial, s);
  EXPECT_EQ(exchange(fd_, bytes_of({0x30}), 3, 200).status, RCX_NO_RESPONSE);
  std::uint8_t buf[4];
  EXPECT_EQ(rcx_recv(fd_, buf, 3, 2000, 1), 3) << "the late reply still comes";
}

TEST_F(RcxTest, HangupAfterAnsweringN) {
  rcxsim::Settings s;
  s.hangup_after = 2;
  open(rcxsim::Link::serial, s);
  EXPECT_EQ(rcx_is_alive(fd_, 1), 1);
  EXPECT_EQ(rcx_is_alive(fd_, 1), 1);
  for (int i = 0; i < 100 && !tower_->finished(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(tower_->finished());
  EXPECT_EQ(rcx_is_alive(fd_, 1), 0);
}

// A client that goes on talking without a pause must not keep the line up,
// noise or not: the tower answers its N requests and no more, then hangs up.
TEST_F(RcxTest, HangupAfterNEvenWhenTheClientKeepsTalking) {
  for (int noise_ms : {0, 2}) {
    SCOPED_TRACE(noise_ms);
    rcxsim::Settings s;
    s.hangup_after = 3;
    s.noise_ms = noise_ms;
    open(rcxsim::Link::serial, s);
    int answered = 0;
    auto start = std::chrono::steady_clock::now();
    while (!tower_->finished() && linktest::seconds_since(start) < 10) answered += rcx_is_alive(fd_, 1);
    EXPECT_TRUE(tower_->finished());
    EXPECT_LE(answered, 3);
    EXPECT_EQ(tower_->requests(), 3);
    rcx_close(fd_);
    fd_ = -1;
  }
}

// ---- the log ----

TEST_F(RcxTest, TheLogNamesRequestsAndReplies) {
  open(rcxsim::Link::serial);
  ASSERT_EQ(exchange(fd_, bytes_of({0x30}), 3).status, 3);
  std::vector<rcxsim::Event> log = tower_->log();
  ASSERT_EQ(log.size(), 3u);  // request, echo, reply
  EXPECT_STREQ(log[0].name, "battery");
  EXPECT_EQ(log[0].direction, rcxsim::Direction::from_client);
  EXPECT_EQ(log[1].bytes, log[0].bytes) << "the echo";
  EXPECT_STREQ(log[2].name, "battery");
  EXPECT_LE(log[0].time, log[2].time);
}

// ---- pacing, bounded only ----

TEST_F(RcxTest, PacedExchangeStillCompletes) {
  rcxsim::Settings s;
  s.baud = 2400;
  s.reply_delay_ms = 10;
  open(rcxsim::Link::serial, s);
  auto start = std::chrono::steady_clock::now();
  Result r = exchange(fd_, bytes_of({0x15, 0x01, 0x03, 0x05, 0x07, 0x0b}), 9);
  EXPECT_EQ(r.status, 9);
  EXPECT_LT(linktest::seconds_since(start), linktest::kBoundSeconds);
}

}  // namespace

namespace {

TEST_F(RcxTest, NoiseArrivesUnasked) {
  rcxsim::Settings s;
  s.noise_ms = 5;
  open(rcxsim::Link::serial, s);
  std::uint8_t buf[64];
  EXPECT_GT(nbread(fd_, buf, sizeof buf, 200), 0);
}

// With fresh_line the tower keeps another speed on the line between clients,
// yet reports what the client applied.
TEST_F(RcxTest, FreshLineShowsTheClientsSettingsAndTakesThemAgain) {
  rcxsim::Settings s;
  s.fresh_line = true;
  open(rcxsim::Link::serial, s);
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rcx_wakeup_tower(fd_, 4000), 0);
    struct termios line = tower_->line();
    EXPECT_EQ(cfgetospeed(&line), static_cast<speed_t>(B2400));
    EXPECT_TRUE(line.c_cflag & PARODD);
    EXPECT_EQ(line.c_lflag, 0u);
    rcx_close(fd_);
    fd_ = linktest::open_port(*tower_);
    ASSERT_GE(fd_, 0) << "identical settings were refused";
  }
}

}  // namespace
