// The virtual RCX's motors, sensors, display and tones: what each request
// leaves in its state, and the value each sensor mode makes of a reading.
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "virtual_tower.h"

namespace {

using rcxsim::Bytes;

// Compared with the whole of state(), so the order of lines and the final newline count too. A
// fresh RCX lists no tones, and a tone line appears only once one has been played.
const std::string AT_START =
    "motor A float forward 7\n"
    "motor B float forward 7\n"
    "motor C float forward 7\n"
    "sensor 1 light percent\n"
    "sensor 2 light percent\n"
    "sensor 3 light percent\n"
    "display clock\n";

// Answers a request and checks it was answered with the complement alone.
void send(rcxsim::Rcx &rcx, const Bytes &request) {
  // The reply is judged here, but a failed ASSERT returns from this helper alone: the calling test
  // goes on with its next request.
  Bytes reply;
  ASSERT_TRUE(rcx.reply(request, &reply));
  // ~ works on an int, so the cast back to a byte is what makes 0x21 compare as 0xde.
  EXPECT_EQ(reply, Bytes{static_cast<std::uint8_t>(~request[0])});
}

// Asks for one value and puts it together from the reply: the complement, then the low byte, then
// the high. The 16-bit cast restores the sign, so ec ff reads as -20 and not 65516. A reply of
// another length gives -99999, which no 16-bit value can equal, so the caller's comparison fails
// as well.
int get_value(rcxsim::Rcx &rcx, int source, int argument) {
  Bytes reply;
  EXPECT_TRUE(rcx.reply({rcxproto::GET_VALUE, static_cast<std::uint8_t>(source), static_cast<std::uint8_t>(argument)},
                        &reply));
  return reply.size() == 3 ? static_cast<std::int16_t>(reply[1] | reply[2] << 8) : -99999;
}

// Inputs are counted from 0 in requests but from 1 in the state's text: input 1 here is "sensor 2"
// there.
int sensor(rcxsim::Rcx &rcx, int input) { return get_value(rcx, rcxproto::source::SENSOR.number, input); }

// The line of the state that starts with prefix, or "".
std::string line_of(const std::string &state, const std::string &prefix) {
  for (std::size_t at = 0; at < state.size();) {
    std::size_t end = state.find('\n', at);
    std::string line = state.substr(at, end - at);
    // Searching backwards from position 0 can match only at the start of the line. The first
    // matching line wins.
    if (line.rfind(prefix, 0) == 0) return line;
    // Steps over the newline, so the text has to end in one, as the state does.
    at = end + 1;
  }
  return "";
}

TEST(Drive, StartsAsALightSensorsRcx) {
  rcxsim::Rcx rcx({});
  EXPECT_EQ(rcx.state(), AT_START);
  for (int input = 0; input < 3; input++) {
    EXPECT_EQ(sensor(rcx, input), 45);
    EXPECT_EQ(get_value(rcx, rcxproto::source::SENSOR_RAW.number, input), 712);
    EXPECT_EQ(get_value(rcx, rcxproto::source::SENSOR_TYPE.number, input), rcxproto::SENSOR_LIGHT);
    EXPECT_EQ(get_value(rcx, rcxproto::source::SENSOR_MODE.number, input), rcxproto::MODE_PERCENT);
  }
}

// Each request, after the ones before it in the table, and the line of the
// state it leaves.
TEST(Drive, EachRequestChangesItsLineOfTheState) {
  struct Step {
    Bytes request;
    std::string line;
  };
  // One RCX takes all the steps, so their order matters. The motor requests name motors by bits: 1
  // is A, 2 is B, 4 is C. Thus 0x46 switches both B and C off, and the 0x04 after it lets C float
  // again. The tone's pitch comes low byte first, b8 01 being 440, and its length 0x32 is 50 units
  // that the state shows as 500.
  const std::vector<Step> steps = {
      {{0x21, 0x81}, "motor A on forward 7"},
      {{0x21, 0x46}, "motor B off forward 7"},
      {{0x21, 0x04}, "motor C float forward 7"},
      {{0xe1, 0x01}, "motor A on reverse 7"},
      {{0xe1, 0x41}, "motor A on forward 7"},  // flip
      {{0xe1, 0x41}, "motor A on reverse 7"},
      {{0xe1, 0x81}, "motor A on forward 7"},
      {{0x13, 0x01, 0x02, 0x03}, "motor A on forward 3"},
      {{0x13, 0x06, 0x02, 0x00}, "motor C float forward 0"},
      {{0x13, 0x01, 0x02, 0x08}, "motor A on forward 3"},  // no such power: unchanged
      {{0x32, 0x00, 0x01}, "sensor 1 touch percent"},
      {{0x42, 0x00, 0x20}, "sensor 1 touch boolean"},
      {{0x32, 0x02, 0x04}, "sensor 3 rotation percent"},
      {{0x42, 0x02, 0xe0 | 5}, "sensor 3 rotation angle slope 5"},
      {{0x32, 0x01, 0x02}, "sensor 2 temperature percent"},
      {{0x42, 0x01, 0xc0}, "sensor 2 temperature fahrenheit"},
      {{0x32, 0x01, 0x00}, "sensor 2 none fahrenheit"},
      {{0x32, 0x01, 0x05}, "sensor 2 none fahrenheit"},  // no such type: unchanged
      {{0x33, 0x02, 0x02, 0x00}, "display sensor 2"},
      {{0x33, 0x02, 0x06, 0x00}, "display motor C"},
      {{0x33, 0x02, 0x07, 0x00}, "display motor C"},  // nothing there: unchanged
      {{0x33, 0x02, 0x00, 0x00}, "display clock"},
      {{0x23, 0xb8, 0x01, 0x32}, "tone 440 500"},
  };
  rcxsim::Rcx rcx({});
  for (const Step &step : steps) {
    SCOPED_TRACE(step.line);
    send(rcx, step.request);
    // Keeps the first two words, so "motor A on forward 7" is looked up as "motor A". With only
    // one space the inner search finds nothing and the whole line stays.
    std::string prefix = step.line.substr(0, step.line.find(' ', step.line.find(' ') + 1));
    // The second word of a display or tone line is itself the outcome. Looking up the first word
    // alone finds the line even when that outcome is wrong, and the failure then shows it.
    if (prefix.rfind("display", 0) == 0 || prefix.rfind("tone", 0) == 0) prefix = prefix.substr(0, prefix.find(' '));
    EXPECT_EQ(line_of(rcx.state(), prefix), step.line) << rcx.state();
  }
  // Sensor 3 was last touched halfway through the table, so this also shows that later requests to
  // sensor 2 left it alone. The slope is read back in the low bits of the mode.
  EXPECT_EQ(get_value(rcx, rcxproto::source::SENSOR_TYPE.number, 2), rcxproto::SENSOR_ROTATION);
  EXPECT_EQ(get_value(rcx, rcxproto::source::SENSOR_MODE.number, 2), rcxproto::MODE_ANGLE | 5);
}

TEST(Drive, TheLastSixteenTonesAreKept) {
  rcxsim::Rcx rcx({});
  // Twenty tones, 100 to 119 Hz, push out the first four. The checks sit on both sides of that
  // border: 103 is the last one lost, 104 the oldest one kept.
  for (int hz = 100; hz < 120; hz++) send(rcx, {0x23, static_cast<std::uint8_t>(hz), 0x00, 0x01});
  std::string state = rcx.state();
  EXPECT_EQ(line_of(state, "tone 103"), "");
  EXPECT_EQ(line_of(state, "tone 104"), "tone 104 10");
  EXPECT_EQ(line_of(state, "tone 119"), "tone 119 10");
}

// A type and mode, the raw readings given one after another (after the 712
// every input starts at), and the value after the last.
struct Conversion {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores, and no
  // two rows may share one.
  const char *name;
  int type;
  // May carry a slope in its low bits, as in MODE_BOOLEAN | 10.
  int mode;
  // Must not be empty, since the test compares the raw value with its last element.
  std::vector<int> raw;
  // Temperatures are in tenths of a degree. Raw 785 is 0 °C and 705, 80 counts lower, is 100, so a
  // degree takes 8 counts; in Fahrenheit that same 705 is 500. At the ends of the raw range the
  // value stops at -200 and 700.
  int value;
};

class Conversions : public ::testing::TestWithParam<Conversion> {};

TEST_P(Conversions, MakeTheValueOfTheReading) {
  const Conversion &c = GetParam();
  rcxsim::Rcx rcx({});
  send(rcx, {0x32, 0x01, static_cast<std::uint8_t>(c.type)});
  send(rcx, {0x42, 0x01, static_cast<std::uint8_t>(c.mode)});
  // The readings follow the mode request because setting a mode starts its count again.
  for (int raw : c.raw) rcx.set_input(1, raw);
  EXPECT_EQ(sensor(rcx, 1), c.value);
  EXPECT_EQ(get_value(rcx, rcxproto::source::SENSOR_RAW.number, 1), c.raw.back());
  EXPECT_EQ(sensor(rcx, 0), 45) << "another input is left as it was";
}

constexpr int TOUCH = rcxproto::SENSOR_TOUCH;
constexpr int LIGHT = rcxproto::SENSOR_LIGHT;
constexpr int TEMPERATURE = rcxproto::SENSOR_TEMPERATURE;
constexpr int ROTATION = rcxproto::SENSOR_ROTATION;

// Slope 10 switches only on a step greater than 10: from 712 to 701 is 11 and gives 1, while 712,
// 705, 698 falls by 7 each time and stays 0. A rise from 680 to 690 keeps the 1, and 691 ends it.
// In "edges" the starting 712 counts as released, so 100, 1023, 100 make three changes; 560 lies
// between the thresholds and adds none. "pulses" has five changes but only two full
// press-and-release pairs.
INSTANTIATE_TEST_SUITE_P(
    Sensor, Conversions,
    ::testing::Values(
        Conversion{"raw", LIGHT, rcxproto::MODE_RAW, {300}, 300},
        Conversion{"touch_pressed", TOUCH, rcxproto::MODE_BOOLEAN, {100}, 1},
        Conversion{"touch_released", TOUCH, rcxproto::MODE_BOOLEAN, {100, 1023}, 0},
        Conversion{"pressed_stays_between_the_thresholds", TOUCH, rcxproto::MODE_BOOLEAN, {100, 560}, 1},
        Conversion{"released_stays_between_the_thresholds", TOUCH, rcxproto::MODE_BOOLEAN, {1023, 462}, 0},
        Conversion{"slope_a_fast_fall", LIGHT, rcxproto::MODE_BOOLEAN | 10, {701}, 1},
        Conversion{"slope_a_slow_fall", LIGHT, rcxproto::MODE_BOOLEAN | 10, {705, 698}, 0},
        Conversion{"slope_then_a_slow_rise", LIGHT, rcxproto::MODE_BOOLEAN | 10, {700, 680, 690}, 1},
        Conversion{"slope_then_a_fast_rise", LIGHT, rcxproto::MODE_BOOLEAN | 10, {700, 680, 691}, 0},
        Conversion{"edges", TOUCH, rcxproto::MODE_EDGE_COUNT, {100, 1023, 100, 560, 100}, 3},
        Conversion{"pulses", TOUCH, rcxproto::MODE_PULSE_COUNT, {100, 1023, 100, 1023, 100}, 2},
        Conversion{"light_percent", LIGHT, rcxproto::MODE_PERCENT, {712}, 45},
        Conversion{"light_percent_bright", LIGHT, rcxproto::MODE_PERCENT, {300}, 100},
        Conversion{"light_percent_dark", LIGHT, rcxproto::MODE_PERCENT, {1023}, 0},
        Conversion{"touch_percent", TOUCH, rcxproto::MODE_PERCENT, {0}, 100},
        Conversion{"touch_percent_half", TOUCH, rcxproto::MODE_PERCENT, {512}, 49},
        Conversion{"celsius_zero", TEMPERATURE, rcxproto::MODE_CELSIUS, {785}, 0},
        Conversion{"celsius_ten", TEMPERATURE, rcxproto::MODE_CELSIUS, {705}, 100},
        Conversion{"celsius_below_zero", TEMPERATURE, rcxproto::MODE_CELSIUS, {801}, -20},
        Conversion{"celsius_lowest", TEMPERATURE, rcxproto::MODE_CELSIUS, {1023}, -200},
        Conversion{"celsius_highest", TEMPERATURE, rcxproto::MODE_CELSIUS, {0}, 700},
        Conversion{"fahrenheit_freezing", TEMPERATURE, rcxproto::MODE_FAHRENHEIT, {785}, 320},
        Conversion{"fahrenheit_ten_celsius", TEMPERATURE, rcxproto::MODE_FAHRENHEIT, {705}, 500},
        Conversion{"angle_of_a_light_sensor", LIGHT, rcxproto::MODE_ANGLE, {100}, 0},
        Conversion{"angle_of_a_still_rotation_sensor", ROTATION, rcxproto::MODE_ANGLE, {100}, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Drive, ACountStartsAgainWithItsModeAndWhenCleared) {
  rcxsim::Rcx rcx({});
  send(rcx, {0x42, 0x00, rcxproto::MODE_EDGE_COUNT});
  rcx.set_input(0, 100);
  rcx.set_input(0, 1023);
  EXPECT_EQ(sensor(rcx, 0), 2);
  // Clears the count but keeps the mode, as the next reading, counted as 1, shows.
  send(rcx, {0xd1, 0x00});
  EXPECT_EQ(sensor(rcx, 0), 0);
  rcx.set_input(0, 100);
  EXPECT_EQ(sensor(rcx, 0), 1);
  // The mode is already this one; sending it again still resets the count.
  send(rcx, {0x42, 0x00, rcxproto::MODE_EDGE_COUNT});
  EXPECT_EQ(sensor(rcx, 0), 0);
}

// Waits until sensor input reads past the bound (above it, or below it when
// falling); the motor turns it 80 sixteenths a second at full power.
int wait_past(rcxsim::Rcx &rcx, int input, int bound, bool falling) {
  // The limit keeps a sensor that never moves from hanging the test. The last value is returned
  // either way, so the caller has to check it against the bound.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int v = sensor(rcx, input);
  while ((falling ? v >= bound : v <= bound) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    v = sensor(rcx, input);
  }
  return v;
}

TEST(Drive, ARotationSensorFollowsItsMotor) {
  rcxsim::Rcx rcx({});
  send(rcx, {0x32, 0x01, rcxproto::SENSOR_ROTATION});
  send(rcx, {0x42, 0x01, rcxproto::MODE_ANGLE});
  // Sets the direction only; B does not run until it is switched on below.
  send(rcx, {0xe1, 0x82});  // B forward
  send(rcx, {0x21, 0x81});  // A on: not the motor of input 2
  // At 80 sixteenths a second, 50 ms would turn the sensor by about 4, enough to show if A drove
  // it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(sensor(rcx, 1), 0);
  send(rcx, {0x21, 0x82});  // B on
  int up = wait_past(rcx, 1, 8, false);
  EXPECT_GT(up, 8) << "counts up going forward";
  send(rcx, {0xe1, 0x42});  // flip: reverse
  // The bound is relative to up, because the motor ran on after that reading and the count may
  // have passed it before the flip.
  int down = wait_past(rcx, 1, up - 8, true);
  EXPECT_LT(down, up - 8) << "and down in reverse";
  send(rcx, {0x21, 0x42});  // B off
  // Read after B is off, so the pause that follows would expose any further turning.
  int held = sensor(rcx, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(sensor(rcx, 1), held) << "a stopped motor turns nothing";
  send(rcx, {0xd1, 0x01});
  EXPECT_EQ(sensor(rcx, 1), 0);
  // Switching off and on keeps the direction, so B still runs in reverse and the cleared count
  // goes negative, which also exercises the sign in get_value.
  send(rcx, {0x21, 0x82});
  EXPECT_LT(wait_past(rcx, 1, -8, true), -8) << "reverse from 0 goes below it";
}

}  // namespace
