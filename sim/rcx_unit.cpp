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
// The key that get-versions and delete-firmware carry, and unlock-firmware's.
const std::uint8_t KEY[5] = {1, 3, 5, 7, 11};
const std::uint8_t UNLOCK_KEY[5] = {'L', 'E', 'G', 'O', 0xae};
// The ROM unlocks only an image that holds this text, and answers with the other.
constexpr std::string_view KNOCK = "Do you byte, when I knock?";
constexpr std::string_view UNLOCKED = "Just a bit off the block!";

constexpr unsigned FIRMWARE_START = 0x8000;
constexpr unsigned CHECKED_END = 0xcc00;  // the ROM sums the image up to here
constexpr unsigned ADDRESS_END = 0x10000;
constexpr unsigned PROGRAM_MEMORY = 0x8150;  // where programs and the datalog start
constexpr unsigned MEMORY_END = 0xcc00;
constexpr int MEMORY_MAP_WORDS = 94;
constexpr int SLOTS = 5;
constexpr int TASKS = 10;
constexpr int SUBROUTINES = 8;

// A download's reply statuses.
enum Status : std::uint8_t {
  STORED = 0,
  NO_MEMORY = 1,
  BAD_NUMBER = 2,
  BAD_BLOCK_CHECKSUM = 3,
  BAD_IMAGE_CHECKSUM = 4,
  OUT_OF_ORDER = 6,  // or no download in progress
};

enum Source { VARIABLE = 0, TIMER = 1, CONSTANT = 2, SENSOR_VALUE = 9, SENSOR_RAW = 12, WATCH = 14 };
// Datalog entry types: variable n, timer n, sensor n + 1, the clock.
enum LogType : std::uint8_t {
  LOG_VARIABLE = 0x00,
  LOG_TIMER = 0x20,
  LOG_SENSOR = 0x40,
  LOG_CLOCK = 0x80,
  LOG_SIZE = 0xff,
};

std::uint16_t word_at(const Bytes &data, std::size_t at) {
  return static_cast<std::uint16_t>(data[at] | data[at + 1] << 8);
}

void put_word(Bytes *out, unsigned value) {
  out->push_back(static_cast<std::uint8_t>(value & 0xff));
  out->push_back(static_cast<std::uint8_t>((value >> 8) & 0xff));
}

bool carries(const Bytes &request, std::size_t at, const std::uint8_t (&key)[5]) {
  return request.size() >= at + 5 && std::equal(key, key + 5, request.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace

struct Rcx::Handler {
  std::uint8_t opcode;
  bool rom;  // answered without firmware too
  bool (Rcx::*answer)(const Bytes &request, Bytes *reply);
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
  datalog_ = {LOG_SIZE, 0, 0};
  for (int i = 0; i < settings.datalog; i++) {
    // A light sensor on a slow swing, as a logging program records it, now
    // and then a timer, a variable and the clock beside it.
    int sensor = 45 + static_cast<int>(std::lround(10 * std::sin(i / 4.0)));
    switch (i % 8) {
      case 3:
        datalog_.push_back(LOG_TIMER);
        put_word(&datalog_, static_cast<unsigned>(10 * i));
        break;
      case 5:
        datalog_.push_back(LOG_VARIABLE + 3);
        put_word(&datalog_, static_cast<unsigned>(i));
        break;
      case 7:
        datalog_.push_back(LOG_CLOCK);
        put_word(&datalog_, static_cast<unsigned>(i / 6));
        break;
      default:
        datalog_.push_back(LOG_SENSOR);
        put_word(&datalog_, static_cast<unsigned>(sensor));
    }
  }
  unsigned entries = static_cast<unsigned>(datalog_.size() / 3);
  datalog_[1] = static_cast<std::uint8_t>(entries & 0xff);
  datalog_[2] = static_cast<std::uint8_t>(entries >> 8);
}

Rcx::~Rcx() = default;

const Rcx::Handler *Rcx::handler(std::uint8_t opcode) {
  static const Handler TABLE[] = {
      {0x10, true, &Rcx::nothing},  // alive
      {0x12, false, &Rcx::get_value},
      {0x14, false, &Rcx::set_variable},
      {0x15, true, &Rcx::versions},
      {0x20, false, &Rcx::memory_map},
      {0x25, false, &Rcx::start_program_download},
      {0x30, true, &Rcx::battery},
      {0x35, false, &Rcx::start_program_download},
      {0x40, false, &Rcx::delete_tasks},
      {0x45, true, &Rcx::transfer_data},
      {0x52, false, &Rcx::datalog_size},
      {0x60, true, &Rcx::nothing},  // power off
      {0x65, true, &Rcx::delete_firmware},
      {0x70, false, &Rcx::delete_subroutines},
      {0x75, true, &Rcx::start_firmware_download},
      {0x91, false, &Rcx::select_program},
      {0xa4, false, &Rcx::upload_datalog},
      {0xa5, true, &Rcx::unlock_firmware},
  };
  std::uint8_t code = opcode & ~0x08;
  for (const Handler &h : TABLE)
    if (h.opcode == code) return &h;
  return nullptr;
}

int Rcx::value(int source, int argument) const {
  auto elapsed = Clock::now() - start_;
  switch (source) {
    case VARIABLE:
      return variables_[argument & 31];
    case TIMER:  // counts tenths of a second
      return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() / 100 & 0x7fff);
    case CONSTANT:
      return argument;
    case SENSOR_VALUE:
      return 45;
    case SENSOR_RAW:
      return 712;
    case WATCH:  // minutes since power-on
      return static_cast<int>(std::chrono::duration_cast<std::chrono::minutes>(elapsed).count() % 1440);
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
  const rcxproto::Opcode *op = find_opcode(opcode);
  if (op && op->reply == rcxproto::REPLY_NONE) return false;
  const Handler *h = handler(opcode);
  // Without firmware only the ROM listens.
  if (!firmware_ && !(h && h->rom)) return false;
  reply->push_back(static_cast<std::uint8_t>(~opcode));
  if (!h) return true;
  return (this->*h->answer)(request, reply);
}

bool Rcx::nothing(const Bytes &, Bytes *) { return true; }

bool Rcx::get_value(const Bytes &request, Bytes *reply) {
  put_word(reply, static_cast<unsigned>(value(request[1], request[2])));
  return true;
}

bool Rcx::set_variable(const Bytes &request, Bytes *) {
  variables_[request[1] & 31] = static_cast<std::uint16_t>(value(request[2], word_at(request, 3)));
  return true;
}

bool Rcx::versions(const Bytes &, Bytes *reply) {
  reply->insert(reply->end(), ROM_VERSION, ROM_VERSION + 4);
  const std::uint8_t *firmware = firmware_ ? FIRMWARE_VERSION : NO_FIRMWARE_VERSION;
  reply->insert(reply->end(), firmware, firmware + 4);
  return true;
}

bool Rcx::memory_map(const Bytes &, Bytes *reply) {
  // Every program slot empty, at the start of free memory.
  for (int i = 0; i < MEMORY_MAP_WORDS; i++) put_word(reply, i == MEMORY_MAP_WORDS - 1 ? MEMORY_END : PROGRAM_MEMORY);
  return true;
}

bool Rcx::battery(const Bytes &, Bytes *reply) {
  put_word(reply, static_cast<unsigned>(settings_.battery_mv));
  return true;
}

bool Rcx::datalog_size(const Bytes &, Bytes *) {
  datalog_ = {LOG_SIZE, 1, 0};  // a fresh, empty log
  return true;
}

bool Rcx::upload_datalog(const Bytes &request, Bytes *reply) {
  // Entries past the log's end read as zeros.
  unsigned first = word_at(request, 1);
  unsigned count = word_at(request, 3);
  for (unsigned i = first; i < first + count; i++)
    for (unsigned b = 0; b < 3; b++) reply->push_back(3 * i + b < datalog_.size() ? datalog_[3 * i + b] : 0);
  return true;
}

bool Rcx::select_program(const Bytes &request, Bytes *) {
  if (request[1] < SLOTS) slot_ = request[1];
  return true;
}

bool Rcx::delete_tasks(const Bytes &, Bytes *) {
  std::erase_if(programs_, [&](const auto &p) { return std::get<0>(p) == slot_ && std::get<1>(p) == 't'; });
  return true;
}

bool Rcx::delete_subroutines(const Bytes &, Bytes *) {
  std::erase_if(programs_, [&](const auto &p) { return std::get<0>(p) == slot_ && std::get<1>(p) == 's'; });
  return true;
}

// 25 (task) or 35 (subroutine), 00, its number, 00, its length.
bool Rcx::start_program_download(const Bytes &request, Bytes *reply) {
  char kind = (request[0] & ~0x08) == 0x25 ? 't' : 's';
  int number = request[2];
  unsigned length = word_at(request, 4);
  unsigned used = 0;
  for (const auto &p : programs_)
    if (!(std::get<0>(p) == slot_ && std::get<1>(p) == kind && std::get<2>(p) == number))
      used += static_cast<unsigned>(std::get<3>(p).size());
  if (number >= (kind == 't' ? TASKS : SUBROUTINES)) {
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
  return true;
}

bool Rcx::delete_firmware(const Bytes &request, Bytes *) {
  if (carries(request, 1, KEY)) {
    firmware_ = false;
    image_.clear();
    download_.reset();
    programs_.clear();  // they lived in the firmware's memory
  }
  return true;
}

// 75, the image's address, its checksum, 00.
bool Rcx::start_firmware_download(const Bytes &request, Bytes *reply) {
  unsigned start = word_at(request, 1);
  if (start < FIRMWARE_START) {
    reply->push_back(OUT_OF_ORDER);
    return true;
  }
  firmware_ = false;  // the image overwrites it
  image_.clear();
  download_ = std::make_unique<Download>();
  download_->kind = 'f';
  download_->start = start;
  download_->checksum = word_at(request, 3);
  reply->push_back(STORED);
  return true;
}

// 45, the block's index, its length, its data, the sum of its data.
bool Rcx::transfer_data(const Bytes &request, Bytes *reply) {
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
    return true;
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
  return true;
}

std::uint8_t Rcx::store_block(unsigned index, const Bytes &request) {
  Download &d = *download_;
  unsigned length = word_at(request, 3);
  if (d.kind == 'f' && d.start + d.data.size() + length > ADDRESS_END) return OUT_OF_ORDER;
  d.data.insert(d.data.end(), request.begin() + 5, request.begin() + 5 + length);
  d.last = static_cast<int>(index);
  d.next = index + 1;
  d.last_status = index == 0 ? finish_download() : std::uint8_t{STORED};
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

bool Rcx::unlock_firmware(const Bytes &request, Bytes *reply) {
  if (!carries(request, 1, UNLOCK_KEY)) return false;
  if (!firmware_) {
    // A refused image gets no answer.
    if (image_.empty() ||
        std::search(image_.begin(), image_.end(), KNOCK.begin(), KNOCK.end()) == image_.end())
      return false;
    firmware_ = true;
    download_.reset();
    if (!settings_.firmware_out.empty()) write_out(settings_.firmware_out, image_);
  }
  // An unlocked unit answers a repeat too: the first answer may have been lost.
  reply->insert(reply->end(), UNLOCKED.begin(), UNLOCKED.end());
  return true;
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
