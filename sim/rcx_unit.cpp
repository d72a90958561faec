// The virtual RCX: its ROM, which takes firmware, and the firmware's own
// requests once an image is unlocked. Each request it acts on has a row in
// Rcx::handler; the line and its faults are the tower's business.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "virtual_tower.h"

namespace rcxsim {

namespace {

const std::uint8_t ROM_VERSION[4] = {0x00, 0x03, 0x00, 0x01};
const std::uint8_t FIRMWARE_VERSION[4] = {0x00, 0x03, 0x00, 0x09};
const std::uint8_t NO_FIRMWARE_VERSION[4] = {0x00, 0x00, 0x00, 0x00};
// The ROM unlocks only an image that holds the knock text, and answers with this.
constexpr std::string_view KNOCK = FIRMWARE_KNOCK;
constexpr std::string_view UNLOCKED = "Just a bit off the block!";

constexpr unsigned FIRMWARE_START = rcxproto::FIRMWARE_START;
constexpr unsigned CHECKED_END = rcxproto::FIRMWARE_CHECKED_END;
constexpr unsigned ADDRESS_END = 0x10000;
constexpr unsigned PROGRAM_MEMORY = 0x8150;  // where programs and the datalog start
constexpr unsigned MEMORY_END = 0xcc00;
constexpr int MEMORY_MAP_WORDS = 94;

// A download's reply statuses, as bytes of the reply.
constexpr std::uint8_t STORED = rcxproto::DOWNLOAD_STORED;
constexpr std::uint8_t NO_MEMORY = rcxproto::DOWNLOAD_NO_MEMORY;
constexpr std::uint8_t BAD_NUMBER = rcxproto::DOWNLOAD_BAD_NUMBER;
constexpr std::uint8_t BAD_BLOCK_CHECKSUM = rcxproto::DOWNLOAD_BAD_BLOCK_CHECKSUM;
constexpr std::uint8_t BAD_IMAGE_CHECKSUM = rcxproto::DOWNLOAD_BAD_IMAGE_CHECKSUM;
constexpr std::uint8_t OUT_OF_ORDER = rcxproto::DOWNLOAD_OUT_OF_ORDER;

std::uint16_t word_at(const Bytes &data, std::size_t at) {
  return static_cast<std::uint16_t>(data[at] | data[at + 1] << 8);
}

void put_word(Bytes *out, unsigned value) {
  out->push_back(static_cast<std::uint8_t>(value & 0xff));
  out->push_back(static_cast<std::uint8_t>((value >> 8) & 0xff));
}

template <std::size_t N>
bool carries(const Bytes &request, std::size_t at, const std::uint8_t (&key)[N]) {
  return request.size() >= at + N && std::equal(key, key + N, request.begin() + static_cast<std::ptrdiff_t>(at));
}

void put_entry(Bytes *log, int type, unsigned value) {
  log->push_back(static_cast<std::uint8_t>(type));
  put_word(log, value);
}

}  // namespace

Bytes synthetic_firmware(std::size_t size) {
  // xorshift64, so that an image of a size is the same on every machine and run.
  std::uint64_t state = 0x9e3779b97f4a7c15ULL ^ size;
  Bytes image(size);
  for (std::uint8_t &b : image) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    b = static_cast<std::uint8_t>(state >> 56);
  }
  if (size >= KNOCK.size())
    std::copy(KNOCK.begin(), KNOCK.end(), image.begin() + static_cast<std::ptrdiff_t>((size - KNOCK.size()) / 2));
  return image;
}

// A handler appends its reply's data to the reply, which holds the opcode's
// complement already; one that must leave the request unanswered clears it.
struct Rcx::Handler {
  std::uint8_t opcode;
  bool rom;  // answered without firmware too
  void (Rcx::*answer)(const Bytes &request, Bytes *reply);
};

struct Rcx::Download {
  char kind = 0;  // 'f' firmware, 't' task, 's' subroutine
  unsigned start = 0;     // firmware: the image's address
  unsigned checksum = 0;  // firmware: as announced
  int slot = 0;
  int number = 0;
  unsigned next = 1;      // index of the next block
  int last = -1;          // index of the block stored last
  std::uint8_t last_status = STORED;
  bool ended = false;     // the block with index 0 came
  Bytes data;
};

Rcx::Rcx(const Settings &settings) : settings_(settings), start_(Clock::now()), firmware_(settings.firmware) {
  datalog_.clear();
  put_entry(&datalog_, rcxproto::DATALOG_SIZE_ENTRY, 0);
  for (int i = 0; i < settings.datalog; i++) {
    // A light sensor on a slow swing, as a logging program records it, now
    // and then a timer, a variable and the clock beside it.
    int sensor = 45 + static_cast<int>(std::lround(10 * std::sin(i / 4.0)));
    switch (i % 8) {
      case 3:
        put_entry(&datalog_, rcxproto::DATALOG_TIMER, static_cast<unsigned>(10 * i));
        break;
      case 5:
        put_entry(&datalog_, rcxproto::DATALOG_VARIABLE + 3, static_cast<unsigned>(i));
        break;
      case 7:
        put_entry(&datalog_, rcxproto::DATALOG_CLOCK, static_cast<unsigned>(i / 6));
        break;
      default:
        put_entry(&datalog_, rcxproto::DATALOG_SENSOR, static_cast<unsigned>(sensor));
    }
  }
  unsigned entries = static_cast<unsigned>(datalog_.size() / 3);
  datalog_[1] = static_cast<std::uint8_t>(entries & 0xff);
  datalog_[2] = static_cast<std::uint8_t>(entries >> 8);
  power_on();
}

Rcx::~Rcx() = default;

const Rcx::Handler *Rcx::handler(std::uint8_t opcode) {
  static const Handler TABLE[] = {
      {rcxproto::ALIVE, true, &Rcx::nothing},
      {rcxproto::GET_VALUE, false, &Rcx::get_value},
      {rcxproto::SET_VARIABLE, false, &Rcx::set_variable},
      {rcxproto::GET_VERSIONS, true, &Rcx::versions},
      {rcxproto::MEMORY_MAP, false, &Rcx::memory_map},
      {rcxproto::START_TASK_DOWNLOAD, false, &Rcx::start_program_download},
      {rcxproto::BATTERY, true, &Rcx::battery},
      {rcxproto::START_SUBROUTINE_DOWNLOAD, false, &Rcx::start_program_download},
      {rcxproto::DELETE_TASKS, false, &Rcx::delete_tasks},
      {rcxproto::TRANSFER_DATA, true, &Rcx::transfer_data},
      {rcxproto::DATALOG_SIZE, false, &Rcx::datalog_size},
      {rcxproto::POWER_OFF, true, &Rcx::nothing},
      {rcxproto::DELETE_FIRMWARE, true, &Rcx::delete_firmware},
      {rcxproto::DELETE_SUBROUTINES, false, &Rcx::delete_subroutines},
      {rcxproto::START_FIRMWARE_DOWNLOAD, true, &Rcx::start_firmware_download},
      {rcxproto::SELECT_PROGRAM, false, &Rcx::select_program},
      {rcxproto::SET_TIME, false, &Rcx::set_time},
      {rcxproto::UPLOAD_DATALOG, false, &Rcx::upload_datalog},
      {rcxproto::UNLOCK_FIRMWARE, true, &Rcx::unlock_firmware},
      {rcxproto::MOTOR_ON_OFF, false, &Rcx::motor_on_off},
      {rcxproto::MOTOR_DIRECTION, false, &Rcx::motor_direction},
      {rcxproto::MOTOR_POWER, false, &Rcx::motor_power},
      {rcxproto::SET_SENSOR_TYPE, false, &Rcx::set_sensor_type},
      {rcxproto::SET_SENSOR_MODE, false, &Rcx::set_sensor_mode},
      {rcxproto::CLEAR_SENSOR, false, &Rcx::clear_sensor},
      {rcxproto::SET_DISPLAY, false, &Rcx::set_display},
      {rcxproto::PLAY_TONE, false, &Rcx::play_tone},
  };
  int code = opcode & ~rcxproto::TOGGLE;
  for (const Handler &h : TABLE)
    if (h.opcode == code) return &h;
  return nullptr;
}

int Rcx::value(int source, int argument) {
  auto elapsed = Clock::now() - start_;
  switch (source) {
    case rcxproto::source::VARIABLE.number:
      return variables_[argument & rcxproto::source::VARIABLE.last];
    case rcxproto::source::TIMER.number:  // counts tenths of a second
      return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() / 100 & 0x7fff);
    case rcxproto::source::CONSTANT.number:
      return argument;
    case rcxproto::source::SENSOR.number:
      return argument <= rcxproto::source::SENSOR.last ? sensor_value(argument) : 0;
    case rcxproto::source::SENSOR_TYPE.number:
      return argument <= rcxproto::source::SENSOR.last ? sensors_[argument].type : 0;
    case rcxproto::source::SENSOR_MODE.number:
      return argument <= rcxproto::source::SENSOR.last ? sensors_[argument].mode : 0;
    case rcxproto::source::SENSOR_RAW.number:
      return argument <= rcxproto::source::SENSOR.last ? sensors_[argument].raw : 0;
    case rcxproto::source::PROGRAM.number:  // 0 to 4, as on the line
      return slot_;
    case rcxproto::source::CLOCK.number:  // minutes since midnight: since power-on until set
      return static_cast<int>(
          (clock_set_ + std::chrono::duration_cast<std::chrono::minutes>(Clock::now() - clock_since_).count()) % 1440);
    default:
      return 0;
  }
}

bool Rcx::reply(const Bytes &request, Bytes *reply) {
  reply->clear();
  if (request.empty()) return false;
  // The ROM tells a retry from a new request only by the toggle bit, so a
  // message equal to the one before is the same request sent again.
  if (settings_.strict_toggle && !last_request_.empty() && request == last_request_) {
    *reply = last_reply_;
    return last_answered_;
  }
  last_request_ = request;
  last_answered_ = act(request, reply);
  last_reply_ = *reply;
  return last_answered_;
}

bool Rcx::act(const Bytes &request, Bytes *reply) {
  std::uint8_t opcode = request[0];
  const rcxproto::Opcode *op = rcxproto::opcode_of(opcode);
  if (op && !op->answered) return false;
  const Handler *h = handler(opcode);
  // Without firmware only the ROM listens.
  if (!firmware_ && !(h && h->rom)) return false;
  reply->push_back(static_cast<std::uint8_t>(~opcode));
  if (h) (this->*h->answer)(request, reply);
  return !reply->empty();
}

void Rcx::nothing(const Bytes &, Bytes *) {}

void Rcx::get_value(const Bytes &request, Bytes *reply) {
  put_word(reply, static_cast<unsigned>(value(request[1], request[2])));
}

void Rcx::set_variable(const Bytes &request, Bytes *) {
  variables_[request[1] & rcxproto::source::VARIABLE.last] = static_cast<std::uint16_t>(value(request[2], word_at(request, 3)));
}

void Rcx::versions(const Bytes &, Bytes *reply) {
  reply->insert(reply->end(), ROM_VERSION, ROM_VERSION + 4);
  const std::uint8_t *firmware = firmware_ ? FIRMWARE_VERSION : NO_FIRMWARE_VERSION;
  reply->insert(reply->end(), firmware, firmware + 4);
}

void Rcx::memory_map(const Bytes &, Bytes *reply) {
  // Every program slot empty, at the start of free memory.
  for (int i = 0; i < MEMORY_MAP_WORDS; i++) put_word(reply, i == MEMORY_MAP_WORDS - 1 ? MEMORY_END : PROGRAM_MEMORY);
}

void Rcx::battery(const Bytes &, Bytes *reply) {
  put_word(reply, static_cast<unsigned>(settings_.battery_mv));
}

void Rcx::datalog_size(const Bytes &, Bytes *) {
  datalog_.clear();  // a fresh, empty log
  put_entry(&datalog_, rcxproto::DATALOG_SIZE_ENTRY, 1);
}

void Rcx::upload_datalog(const Bytes &request, Bytes *reply) {
  // Entries past the log's end read as zeros.
  unsigned first = word_at(request, 1);
  unsigned count = word_at(request, 3);
  for (unsigned i = first; i < first + count; i++)
    for (unsigned b = 0; b < 3; b++) reply->push_back(3 * i + b < datalog_.size() ? datalog_[3 * i + b] : 0);
}

void Rcx::select_program(const Bytes &request, Bytes *) {
  if (request[1] < rcxproto::PROGRAM_SLOTS) slot_ = request[1];
}

// set-time, hours, minutes.
void Rcx::set_time(const Bytes &request, Bytes *) {
  if (request[1] > 23 || request[2] > 59) return;
  clock_set_ = request[1] * 60 + request[2];
  clock_since_ = Clock::now();
}

void Rcx::delete_tasks(const Bytes &, Bytes *) {
  std::erase_if(programs_, [&](const auto &p) { return std::get<0>(p) == slot_ && std::get<1>(p) == 't'; });
}

void Rcx::delete_subroutines(const Bytes &, Bytes *) {
  std::erase_if(programs_, [&](const auto &p) { return std::get<0>(p) == slot_ && std::get<1>(p) == 's'; });
}

// start-task-download or start-subroutine-download, 00, its number, 00, its length.
void Rcx::start_program_download(const Bytes &request, Bytes *reply) {
  char kind = (request[0] & ~rcxproto::TOGGLE) == rcxproto::START_TASK_DOWNLOAD ? 't' : 's';
  int number = request[2];
  unsigned length = word_at(request, 4);
  unsigned used = 0;
  for (const auto &p : programs_)
    if (!(std::get<0>(p) == slot_ && std::get<1>(p) == kind && std::get<2>(p) == number))
      used += static_cast<unsigned>(std::get<3>(p).size());
  if (number >= (kind == 't' ? rcxproto::TASKS : rcxproto::SUBROUTINES)) {
    reply->push_back(BAD_NUMBER);
  } else if (used + length > MEMORY_END - PROGRAM_MEMORY) {
    reply->push_back(NO_MEMORY);
  } else {
    download_ = std::make_unique<Download>();
    download_->kind = kind;
    download_->slot = slot_;
    download_->number = number;
    reply->push_back(STORED);
  }
}

void Rcx::delete_firmware(const Bytes &request, Bytes *) {
  if (carries(request, 1, rcxproto::FIRMWARE_KEY)) {
    firmware_ = false;
    image_.clear();
    download_.reset();
    programs_.clear();  // they lived in the firmware's memory
  }
}

// start-firmware-download, the image's address, its checksum, 00.
void Rcx::start_firmware_download(const Bytes &request, Bytes *reply) {
  unsigned start = word_at(request, 1);
  if (start < FIRMWARE_START) {
    reply->push_back(OUT_OF_ORDER);
    return;
  }
  firmware_ = false;  // the image overwrites it
  image_.clear();
  download_ = std::make_unique<Download>();
  download_->kind = 'f';
  download_->start = start;
  download_->checksum = word_at(request, 3);
  reply->push_back(STORED);
}

// transfer-data, the block's index, its length, its data, the sum of its data.
void Rcx::transfer_data(const Bytes &request, Bytes *reply) {
  unsigned index = word_at(request, 1);
  unsigned length = word_at(request, 3);
  unsigned sum = 0;
  for (unsigned i = 0; i < length; i++) sum += request[5 + i];
  bool good = (sum & 0xff) == request[5 + length];
  if (!download_) {
    // A block outside any download is acknowledged by its checksum alone and
    // kept nowhere, as the firmware's answer has always been; the ROM has no
    // download to put it in.
    reply->push_back(!firmware_ ? OUT_OF_ORDER : good ? STORED : BAD_BLOCK_CHECKSUM);
    return;
  }
  Download &d = *download_;
  if (static_cast<int>(index) == d.last) {
    reply->push_back(d.last_status);  // the block stored last, again: answered, not stored twice
  } else if (d.ended || (index != d.next && index != 0)) {
    reply->push_back(OUT_OF_ORDER);
  } else if (!good) {
    reply->push_back(BAD_BLOCK_CHECKSUM);
  } else {
    reply->push_back(store_block(index, request));
  }
}

std::uint8_t Rcx::store_block(unsigned index, const Bytes &request) {
  Download &d = *download_;
  unsigned length = word_at(request, 3);
  if (d.kind == 'f' && d.start + d.data.size() + length > ADDRESS_END) return OUT_OF_ORDER;
  d.data.insert(d.data.end(), request.begin() + 5, request.begin() + 5 + length);
  d.last = static_cast<int>(index);
  d.next = index + 1;
  d.last_status = index == 0 ? finish_download() : STORED;
  return d.last_status;
}

std::uint8_t Rcx::finish_download() {
  Download &d = *download_;
  d.ended = true;
  if (d.kind != 'f') {
    std::erase_if(programs_, [&](const auto &p) {
      return std::get<0>(p) == d.slot && std::get<1>(p) == d.kind && std::get<2>(p) == d.number;
    });
    programs_.emplace_back(d.slot, d.kind, d.number, d.data);
    if (!settings_.program_out.empty())
      write_out(settings_.program_out + "/program" + std::to_string(d.slot + 1) + (d.kind == 't' ? "-task" : "-sub") +
                    std::to_string(d.number) + ".bin",
                d.data);
    return STORED;
  }
  unsigned sum = 0;
  for (std::size_t i = 0; i < d.data.size() && d.start + i < CHECKED_END; i++) sum += d.data[i];
  if ((sum & 0xffff) != d.checksum) return BAD_IMAGE_CHECKSUM;
  image_ = d.data;
  image_start_ = d.start;
  return STORED;
}

void Rcx::unlock_firmware(const Bytes &request, Bytes *reply) {
  // A wrong key, or a refused image, gets no answer.
  if (!carries(request, 1, rcxproto::UNLOCK_KEY)) return reply->clear();
  if (!firmware_) {
    if (image_.empty() ||
        std::search(image_.begin(), image_.end(), KNOCK.begin(), KNOCK.end()) == image_.end())
      return reply->clear();
    firmware_ = true;
    download_.reset();
    if (!settings_.firmware_out.empty()) write_out(settings_.firmware_out, image_);
  }
  // An unlocked unit answers a repeat too: the first answer may have been lost.
  reply->insert(reply->end(), UNLOCKED.begin(), UNLOCKED.end());
}

// Whole or not at all: a reader never sees half an image.
void Rcx::write_out(const std::string &path, const Bytes &bytes) const {
  std::string part = path + ".part";
  std::FILE *f = std::fopen(part.c_str(), "wbe");
  bool ok = f && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  if (f && std::fclose(f) != 0) ok = false;
  if (ok && std::rename(part.c_str(), path.c_str()) == 0) return;
  std::fprintf(stderr, "rcxsim: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
  std::remove(part.c_str());
}

}  // namespace rcxsim
