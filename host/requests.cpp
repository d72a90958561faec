// Requests through the engine: one request's attempts, and the named
// requests with the range checks that come before anything is sent.
#include "rcx_host.h"
#include "rcx_opcodes.h"

namespace rcxhost {

namespace {

// Both ends are inclusive. The named requests test the caller's full int with this before u8()
// cuts it to a byte, since afterwards 256 would look like 0.
bool in(int value, int low, int high) { return value >= low && value <= high; }

// A request of fixed bytes whose reply carries nothing the caller wants.
template <std::size_t N>
int plain(int fd, rcx_request_state &state, const Settings &s, const std::uint8_t (&data)[N]) {
  // request() is given no buffer size and takes the reply length from the table, so only opcodes
  // whose whole reply, opcode included, fits in 8 bytes may go through here. The reply is dropped
  // and the status alone goes back.
  std::uint8_t reply[8];
  return request(fd, state, s, data, static_cast<int>(N), reply);
}

// Keeps the low byte only. Two-byte values are sent as u8(v), u8(v >> 8), low byte first: 1000 is
// 0x03e8 and goes out as e8 03.
std::uint8_t u8(int v) { return static_cast<std::uint8_t>(v & 0xff); }

}  // namespace

// An opcode that the table lacks gives null, so test the result before printing it.
const char *opcode_name(std::uint8_t opcode) {
  const rcxproto::Opcode *op = rcxproto::opcode_of(opcode);
  return op ? op->name : nullptr;
}

int request(int fd, rcx_request_state &state, const Settings &settings, const std::uint8_t *data, int len,
            std::uint8_t *reply) {
  // The table's length is passed as both bounds of the reply, so a named request expects one exact
  // length. The caller's reply buffer must hold that many bytes.
  int length = rcx_reply_length(data, len);
  rcx_request r{data, len, reply, length, length, settings.reply_timeout_ms, settings.attempts, settings.mode};
  rcx_attempt_result result{};
  // Attempts count from 1 and the number is handed to the engine with the same request and state
  // each time.
  for (int attempt = 1; attempt <= settings.attempts; attempt++) {
    result = rcx_attempt(fd, state, r, attempt);
    // A tower that is gone ends the loop early, as further attempts could not reach it. Otherwise
    // a failure is retried until the attempts run out, and the last one's status is returned.
    if (result.status == RCX_OK || result.gone) break;
  }
  return result.status;
}

int get_value(int fd, rcx_request_state &state, const Settings &s, int source, int argument, int *value) {
  if (!value || !in(source, 0, 255) || !in(argument, 0, 255)) return RCX_BAD_ARGUMENT;
  const std::uint8_t data[] = {rcxproto::GET_VALUE, u8(source), u8(argument)};
  std::uint8_t reply[3];
  int status = request(fd, state, s, data, sizeof data, reply);
  // The value is signed and comes low byte first: 18 fc makes 0xfc18, which the cast turns into
  // -1000. On failure *value is left as it was.
  if (status == RCX_OK) *value = static_cast<std::int16_t>(reply[1] | reply[2] << 8);
  return status;
}

int set_variable(int fd, rcx_request_state &state, const Settings &s, int variable, int value) {
  if (!in(variable, rcxproto::source::VARIABLE.first, rcxproto::source::VARIABLE.last) ||
      !in(value, rcxproto::source::CONSTANT.first, rcxproto::source::CONSTANT.last))
    return RCX_BAD_ARGUMENT;
  const std::uint8_t data[] = {rcxproto::SET_VARIABLE, u8(variable),
                               static_cast<std::uint8_t>(rcxproto::source::CONSTANT.number), u8(value),
                               u8(value >> 8)};
  return plain(fd, state, s, data);
}

int battery(int fd, rcx_request_state &state, const Settings &s, int *millivolts) {
  if (!millivolts) return RCX_BAD_ARGUMENT;
  const std::uint8_t data[] = {rcxproto::BATTERY};
  std::uint8_t reply[3];
  int status = request(fd, state, s, data, sizeof data, reply);
  // Low byte first as in get_value, but without the signed cast: 28 23 makes 0x2328, 9000 mV.
  if (status == RCX_OK) *millivolts = reply[1] | reply[2] << 8;
  return status;
}

int versions(int fd, rcx_request_state &state, const Settings &s, int out[4]) {
  if (!out) return RCX_BAD_ARGUMENT;
  // The request is the opcode followed by the whole key, so its size follows the key's. The copy
  // loop uses sizeof as the element count, which holds for an array of single bytes.
  std::uint8_t data[1 + sizeof rcxproto::FIRMWARE_KEY] = {rcxproto::GET_VERSIONS};
  for (std::size_t i = 0; i < sizeof rcxproto::FIRMWARE_KEY; i++) data[1 + i] = rcxproto::FIRMWARE_KEY[i];
  std::uint8_t reply[9];
  int status = request(fd, state, s, data, sizeof data, reply);
  // Here the high byte comes first, unlike the other replies read in these functions. The eight
  // bytes after the opcode make four numbers: 00 03 00 01 gives 3, then 1.
  if (status == RCX_OK)
    for (int i = 0; i < 4; i++) out[i] = reply[1 + 2 * i] << 8 | reply[2 + 2 * i];
  return status;
}

int select_program(int fd, rcx_request_state &state, const Settings &s, int slot) {
  if (!in(slot, 1, rcxproto::PROGRAM_SLOTS)) return RCX_BAD_ARGUMENT;
  // Callers count slots from 1, the request from 0: slot 5 is sent as 4.
  const std::uint8_t data[] = {rcxproto::SELECT_PROGRAM, u8(slot - 1)};
  return plain(fd, state, s, data);
}

int start_task(int fd, rcx_request_state &state, const Settings &s, int task) {
  if (!in(task, 0, rcxproto::TASKS - 1)) return RCX_BAD_ARGUMENT;
  const std::uint8_t data[] = {rcxproto::START_TASK, u8(task)};
  return plain(fd, state, s, data);
}

int stop_all_tasks(int fd, rcx_request_state &state, const Settings &s) {
  const std::uint8_t data[] = {rcxproto::STOP_ALL_TASKS};
  return plain(fd, state, s, data);
}

int play_sound(int fd, rcx_request_state &state, const Settings &s, int sound) {
  if (!in(sound, 0, rcxproto::SOUNDS - 1)) return RCX_BAD_ARGUMENT;
  const std::uint8_t data[] = {rcxproto::PLAY_SOUND, u8(sound)};
  return plain(fd, state, s, data);
}

int send_message(int fd, rcx_request_state &state, const Settings &s, int message) {
  if (!in(message, 0, 255)) return RCX_BAD_ARGUMENT;
  const std::uint8_t data[] = {rcxproto::SET_MESSAGE, u8(message)};
  return plain(fd, state, s, data);
}

int set_time(int fd, rcx_request_state &state, const Settings &s, int hours, int minutes) {
  if (!in(hours, 0, 23) || !in(minutes, 0, 59)) return RCX_BAD_ARGUMENT;
  const std::uint8_t data[] = {rcxproto::SET_TIME, u8(hours), u8(minutes)};
  return plain(fd, state, s, data);
}

int set_range(int fd, rcx_request_state &state, const Settings &s, bool far) {
  const std::uint8_t data[] = {rcxproto::RANGE, static_cast<std::uint8_t>(far ? 1 : 0)};
  return plain(fd, state, s, data);
}

int set_sleep(int fd, rcx_request_state &state, const Settings &s, int minutes) {
  if (!in(minutes, 0, 255)) return RCX_BAD_ARGUMENT;
  const std::uint8_t data[] = {rcxproto::POWER_DOWN_DELAY, u8(minutes)};
  return plain(fd, state, s, data);
}

int set_datalog_size(int fd, rcx_request_state &state, const Settings &s, int entries) {
  if (!in(entries, 0, 32767)) return RCX_BAD_ARGUMENT;
  // Two bytes, low first. Zero entries is a valid size, and clear() relies on it.
  const std::uint8_t data[] = {rcxproto::DATALOG_SIZE, u8(entries), u8(entries >> 8)};
  return plain(fd, state, s, data);
}

// As the tool's clear: the program that was selected stays selected.
int clear(int fd, rcx_request_state &state, const Settings &s) {
  int selected = 0;
  // Must be read before the loop below, which selects each slot in turn and so loses the user's
  // choice.
  int status = get_value(fd, state, s, rcxproto::source::PROGRAM.number, 0, &selected);
  if (status != RCX_OK) return status;
  if ((status = stop_all_tasks(fd, state, s)) != RCX_OK) return status;
  const std::uint8_t tasks[] = {rcxproto::DELETE_TASKS};
  const std::uint8_t subroutines[] = {rcxproto::DELETE_SUBROUTINES};
  // The delete requests carry no slot number, so each pair has to follow the select for its slot.
  // A failure returns at once: earlier slots stay emptied and the selection stays where the loop
  // left it.
  for (int slot = 1; slot <= rcxproto::PROGRAM_SLOTS; slot++) {
    if ((status = select_program(fd, state, s, slot)) != RCX_OK) return status;
    if ((status = plain(fd, state, s, tasks)) != RCX_OK) return status;
    if ((status = plain(fd, state, s, subroutines)) != RCX_OK) return status;
  }
  if ((status = set_datalog_size(fd, state, s, 0)) != RCX_OK) return status;
  // The source counts programs from 0 and select_program() from 1, so a reading of 2 restores slot
  // 3. A reading outside the slots falls back to slot 1, as otherwise the last step would end a
  // finished clear with RCX_BAD_ARGUMENT.
  selected += 1;
  return select_program(fd, state, s, in(selected, 1, rcxproto::PROGRAM_SLOTS) ? selected : 1);
}

// --- driving: motors named by a mask of bits 0 to 2, sensors 1 to 3 ---

namespace {

// With three motors the mask runs from 1 to 7. Zero is refused because it names no motor.
bool motor_mask(int motors) { return in(motors, 1, (1 << rcxproto::MOTORS) - 1); }

// The source's arguments count from 0, so its last one plus 1 is the highest sensor number a
// caller may give. The requests below send sensor - 1.
constexpr int SENSORS = rcxproto::source::SENSOR.last + 1;

}  // namespace

int set_motors(int fd, rcx_request_state &state, const Settings &s, int motors, int bits) {
  // Compared for equality, so the two flags cannot be combined; 0 is accepted as a third setting.
  // Mask and flag then share one byte.
  if (!motor_mask(motors) || (bits != rcxproto::MOTOR_ON && bits != rcxproto::MOTOR_OFF && bits != 0))
    return RCX_BAD_ARGUMENT;
  const std::uint8_t data[] = {rcxproto::MOTOR_ON_OFF, u8(motors | bits)};
  return plain(fd, state, s, data);
}

int set_direction(int fd, rcx_request_state &state, const Settings &s, int motors, int bits) {
  if (!motor_mask(motors) || (bits != rcxproto::MOTOR_FORWARD && bits != rcxproto::MOTOR_FLIP && bits != 0))
    return RCX_BAD_ARGUMENT;
  const std::uint8_t data[] = {rcxproto::MOTOR_DIRECTION, u8(motors | bits)};
  return plain(fd, state, s, data);
}

int set_power(int fd, rcx_request_state &state, const Settings &s, int motors, int power) {
  if (!motor_mask(motors) || !in(power, 0, rcxproto::MOTOR_POWER_MAX)) return RCX_BAD_ARGUMENT;
  // The power is sent as a source and its argument, here a constant, just as set_variable() sends
  // its value.
  const std::uint8_t data[] = {rcxproto::MOTOR_POWER, u8(motors),
                               static_cast<std::uint8_t>(rcxproto::source::CONSTANT.number), u8(power)};
  return plain(fd, state, s, data);
}

int set_sensor_type(int fd, rcx_request_state &state, const Settings &s, int sensor, int type) {
  if (!in(sensor, 1, SENSORS) || !in(type, rcxproto::SENSOR_NONE, rcxproto::SENSOR_ROTATION)) return RCX_BAD_ARGUMENT;
  const std::uint8_t data[] = {rcxproto::SET_SENSOR_TYPE, u8(sensor - 1), u8(type)};
  return plain(fd, state, s, data);
}

int set_sensor_mode(int fd, rcx_request_state &state, const Settings &s, int sensor, int mode, int slope) {
  // MODE_SLOPE is both the mask that mode must leave clear and the highest slope. The two can then
  // be joined in one byte without the slope altering the mode.
  if (!in(sensor, 1, SENSORS) || !in(mode, 0, 0xff) || (mode & rcxproto::MODE_SLOPE) != 0 ||
      !in(slope, 0, rcxproto::MODE_SLOPE))
    return RCX_BAD_ARGUMENT;
  const std::uint8_t data[] = {rcxproto::SET_SENSOR_MODE, u8(sensor - 1), u8(mode | slope)};
  return plain(fd, state, s, data);
}

int get_sensor_setting(int fd, rcx_request_state &state, const Settings &s, int sensor, bool mode, int *value) {
  if (!in(sensor, 1, SENSORS) || !value) return RCX_BAD_ARGUMENT;
  // Both settings are read as ordinary sources, differing only in the source number. For the mode,
  // the value still has the slope in it, as set_sensor_mode() joined them.
  const rcxproto::Source &source = mode ? rcxproto::source::SENSOR_MODE : rcxproto::source::SENSOR_TYPE;
  return get_value(fd, state, s, source.number, sensor - 1, value);
}

int clear_sensor(int fd, rcx_request_state &state, const Settings &s, int sensor) {
  if (!in(sensor, 1, SENSORS)) return RCX_BAD_ARGUMENT;
  const std::uint8_t data[] = {rcxproto::CLEAR_SENSOR, u8(sensor - 1)};
  return plain(fd, state, s, data);
}

int set_display(int fd, rcx_request_state &state, const Settings &s, int what) {
  // The motor displays follow one another from DISPLAY_MOTOR, one per motor, so the last of three
  // is DISPLAY_MOTOR + 2.
  if (!in(what, rcxproto::DISPLAY_CLOCK, rcxproto::DISPLAY_MOTOR + rcxproto::MOTORS - 1)) return RCX_BAD_ARGUMENT;
  // The closing 0 is the value's high byte, as what always fits in the low one.
  const std::uint8_t data[] = {rcxproto::SET_DISPLAY, static_cast<std::uint8_t>(rcxproto::source::CONSTANT.number),
                               u8(what), 0};
  return plain(fd, state, s, data);
}

// The length goes in tens of milliseconds, the nearest.
int play_tone(int fd, rcx_request_state &state, const Settings &s, int hz, int ms) {
  // The bounds on ms keep the rounded length within one byte and above zero: 10 gives 1 and 2550
  // gives 255. Between them 14 gives 1 and 15 gives 2. The pitch goes low byte first, so 440 Hz is
  // b8 01.
  if (!in(hz, 1, 0xffff) || !in(ms, 10, 2550)) return RCX_BAD_ARGUMENT;
  const std::uint8_t data[] = {rcxproto::PLAY_TONE, u8(hz), u8(hz >> 8), u8((ms + 5) / 10)};
  return plain(fd, state, s, data);
}

}  // namespace rcxhost
