// The virtual RCX's outputs and inputs: its motors, sensors, display and
// tones, and the state file that shows them. doc/rcxsim.md describes the
// conversions; keep the two together.
#include <algorithm>
#include <cmath>
#include <string>

#include "virtual_tower.h"

namespace rcxsim {

namespace {

constexpr int INPUTS = rcxproto::source::SENSOR.last + 1;
constexpr int RAW_MAX = 1023;
// Without a slope the boolean value is 1 below the first reading and 0 above
// the second, and keeps its value in between.
constexpr int PRESSED_BELOW = 460;
constexpr int RELEASED_ABOVE = 562;
// A motor at power P turns a rotation sensor (P + 1) * 10 sixteenths of a
// turn a second: five turns a second at full power.
constexpr double TURN_RATE = 10;
constexpr std::size_t TONES_KEPT = 16;

const char *const TYPE_NAMES[] = {"none", "touch", "temperature", "light", "rotation"};
const char *const MODE_NAMES[] = {"raw",     "boolean", "edge-count", "pulse-count",
                                  "percent", "celsius", "fahrenheit", "angle"};

int mode_of(int mode) { return mode & ~rcxproto::MODE_SLOPE; }
int slope_of(int mode) { return mode & rcxproto::MODE_SLOPE; }

int word_at(const Bytes &data, std::size_t at) { return data[at] | data[at + 1] << 8; }

// Each motor of a motor request's first byte.
template <class F>
void each_motor(std::uint8_t motors, F &&f) {
  for (int m = 0; m < rcxproto::MOTORS; m++)
    if (motors & (1 << m)) f(m);
}

int percent(int type, int raw) {
  // A light sensor's own scale: its raw 712 in a room's light is 45.
  int p = type == rcxproto::SENSOR_LIGHT ? 146 - raw / 7 : (RAW_MAX - raw) * 100 / RAW_MAX;
  return std::clamp(p, 0, 100);
}

// Tenths of a degree: the temperature sensor's raw 785 is 0 °C, and each
// raw step down an eighth of a degree more, from -20 to 70 °C.
int celsius(int raw) { return std::clamp((785 - raw) * 10 / 8, -200, 700); }

}  // namespace

void Rcx::power_on() {
  turned_at_ = Clock::now();
  for (int n = 0; n < INPUTS; n++) {
    Sensor &s = sensors_[n];
    s.raw = std::clamp(settings_.inputs[static_cast<std::size_t>(n)], 0, RAW_MAX);
    s.on = s.raw < PRESSED_BELOW;
  }
  changed();
}

void Rcx::set_input(int input, int raw) {
  if (input < 0 || input >= INPUTS || raw < 0 || raw > RAW_MAX) return;
  sense(sensors_[input], raw);
}

void Rcx::sense(Sensor &s, int raw) {
  int slope = slope_of(s.mode);
  bool on = s.on;
  if (slope == 0) {
    if (raw < PRESSED_BELOW) on = true;
    if (raw > RELEASED_ABOVE) on = false;
  } else if (raw < s.raw - slope) {
    on = true;  // a fall faster than the slope
  } else if (raw > s.raw + slope) {
    on = false;
  }
  int mode = mode_of(s.mode);
  if (on != s.on && (mode == rcxproto::MODE_EDGE_COUNT || (mode == rcxproto::MODE_PULSE_COUNT && !on))) s.count++;
  s.on = on;
  s.raw = raw;
}

void Rcx::turn(Clock::time_point now) {
  double seconds = std::chrono::duration<double>(now - turned_at_).count();
  turned_at_ = now;
  for (int n = 0; n < INPUTS; n++) {
    const Motor &m = motors_[n];
    if (sensors_[n].type != rcxproto::SENSOR_ROTATION || m.run != Run::on) continue;
    sensors_[n].turned += (m.forward ? 1 : -1) * (m.power + 1) * TURN_RATE * seconds;
  }
}

int Rcx::sensor_value(int input) {
  turn(Clock::now());
  const Sensor &s = sensors_[input];
  switch (mode_of(s.mode)) {
    case rcxproto::MODE_RAW:
      return s.raw;
    case rcxproto::MODE_BOOLEAN:
      return s.on ? 1 : 0;
    case rcxproto::MODE_EDGE_COUNT:
    case rcxproto::MODE_PULSE_COUNT:
      return s.count;
    case rcxproto::MODE_PERCENT:
      return percent(s.type, s.raw);
    case rcxproto::MODE_CELSIUS:
      return celsius(s.raw);
    case rcxproto::MODE_FAHRENHEIT:
      return celsius(s.raw) * 9 / 5 + 320;
    default:  // angle: only a rotation sensor turns
      return s.type == rcxproto::SENSOR_ROTATION ? static_cast<int>(std::trunc(s.turned)) : 0;
  }
}

// motor-on-off, the motors with on, off or neither (float).
void Rcx::motor_on_off(const Bytes &request, Bytes *) {
  turn(Clock::now());
  std::uint8_t b = request[1];
  Run run = b & rcxproto::MOTOR_ON ? Run::on : b & rcxproto::MOTOR_OFF ? Run::off : Run::floating;
  each_motor(b, [&](int m) { motors_[m].run = run; });
  changed();
}

// motor-direction, the motors with forward, flip or neither (reverse).
void Rcx::motor_direction(const Bytes &request, Bytes *) {
  turn(Clock::now());
  std::uint8_t b = request[1];
  each_motor(b, [&](int m) {
    Motor &motor = motors_[m];
    motor.forward = b & rcxproto::MOTOR_FORWARD ? true : b & rcxproto::MOTOR_FLIP ? !motor.forward : false;
  });
  changed();
}

// motor-power, the motors, the power's source and argument. A power outside
// 0 to 7 changes nothing.
void Rcx::motor_power(const Bytes &request, Bytes *) {
  turn(Clock::now());
  int power = value(request[2], request[3]);
  if (power < 0 || power > rcxproto::MOTOR_POWER_MAX) return;
  each_motor(request[1], [&](int m) { motors_[m].power = power; });
  changed();
}

// set-sensor-type, the input, the type.
void Rcx::set_sensor_type(const Bytes &request, Bytes *) {
  if (request[1] >= INPUTS || request[2] > rcxproto::SENSOR_ROTATION) return;
  turn(Clock::now());
  sensors_[request[1]].type = request[2];
  changed();
}

// set-sensor-mode, the input, the mode with its slope.
void Rcx::set_sensor_mode(const Bytes &request, Bytes *) {
  if (request[1] >= INPUTS) return;
  Sensor &s = sensors_[request[1]];
  s.mode = request[2];
  s.count = 0;
  changed();
}

// clear-sensor, the input: its count and angle back to 0.
void Rcx::clear_sensor(const Bytes &request, Bytes *) {
  if (request[1] >= INPUTS) return;
  turn(Clock::now());
  sensors_[request[1]].count = 0;
  sensors_[request[1]].turned = 0;
}

// set-display, the source and its 16-bit argument: what the display shows.
void Rcx::set_display(const Bytes &request, Bytes *) {
  int what = value(request[1], word_at(request, 2));
  if (what < rcxproto::DISPLAY_CLOCK || what >= rcxproto::DISPLAY_MOTOR + rcxproto::MOTORS) return;
  display_ = what;
  changed();
}

// play-tone, the frequency in Hz (low byte first), the length in 10 ms.
void Rcx::play_tone(const Bytes &request, Bytes *) {
  if (tones_.size() == TONES_KEPT) tones_.erase(tones_.begin());
  tones_.emplace_back(word_at(request, 1), request[3] * 10);
  changed();
}

std::string Rcx::state() const {
  std::string text;
  for (int m = 0; m < rcxproto::MOTORS; m++) {
    const Motor &motor = motors_[m];
    const char *run = motor.run == Run::on ? "on" : motor.run == Run::off ? "off" : "float";
    text += std::string("motor ") + static_cast<char>('A' + m) + " " + run + (motor.forward ? " forward " : " reverse ") +
            std::to_string(motor.power) + "\n";
  }
  for (int n = 0; n < INPUTS; n++) {
    const Sensor &s = sensors_[n];
    text += "sensor " + std::to_string(n + 1) + " " + TYPE_NAMES[s.type] + " " + MODE_NAMES[mode_of(s.mode) >> 5];
    if (slope_of(s.mode)) text += " slope " + std::to_string(slope_of(s.mode));
    text += "\n";
  }
  if (display_ == rcxproto::DISPLAY_CLOCK)
    text += "display clock\n";
  else if (display_ < rcxproto::DISPLAY_MOTOR)
    text += "display sensor " + std::to_string(display_ - rcxproto::DISPLAY_SENSOR + 1) + "\n";
  else
    text += std::string("display motor ") + static_cast<char>('A' + display_ - rcxproto::DISPLAY_MOTOR) + "\n";
  for (const auto &[hz, ms] : tones_) text += "tone " + std::to_string(hz) + " " + std::to_string(ms) + "\n";
  return text;
}

void Rcx::changed() const {
  if (settings_.state_out.empty()) return;
  std::string text = state();
  write_out(settings_.state_out, Bytes(text.begin(), text.end()));
}

}  // namespace rcxsim
