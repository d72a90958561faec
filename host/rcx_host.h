// The RCX host: what the library does beyond one exchange. Readers of the
// files users load (S-record firmware, RCX program images), the transfers as
// plans a face drives one attempt at a time, and the named requests with
// their range checks. It uses the link only through rcx_comm.h, and is no
// public interface: the C interface (rcxcomm.h) is its face.
//
// Nothing here throws but std::bad_alloc, which the faces turn into
// RCX_INTERNAL_ERR.
#ifndef RCXCOMM_HOST_RCX_HOST_H
#define RCXCOMM_HOST_RCX_HOST_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "rcxcomm/rcx_comm.h"

namespace rcxhost {

using Bytes = std::vector<std::uint8_t>;

// "1,048,576": counts in messages, grouped as the Java layer prints them.
std::string grouped(long long n);

// --- reading files within their bounds ---

// A file's bytes as read: all of a regular file within the bound (one over
// it is refused by its size before a byte is read), or up to one byte past
// the bound of anything else, which tells that it is too long.
struct FileData {
  std::vector<char> bytes;
  long long regular_size = -1;  // a regular file's size; -1 for anything else
};

// RCX_OK; RCX_BAD_FILE, with "cannot read PATH: REASON" and errno kept, when
// the file cannot be opened or read. A regular file over max is RCX_OK with
// nothing read: the reader refuses it by its size.
int read_file(const char *path, std::size_t max, FileData *out, std::string *message);

// --- S-record firmware ---

struct Firmware {
  std::string name;  // the header record's, or ""
  int start = 0;     // the image's first address
  Bytes image;       // from start to the last address, gaps filled with 0
  // The sum of the bytes below the ROM's checked end, modulo 65536.
  int checksum() const;
};

// The most bytes and the longest line an S-record file has.
inline constexpr std::size_t SREC_MAX_FILE = 1 << 20;
inline constexpr int SREC_MAX_LINE = 515;

// Reads S-records from text (len bytes; when it holds more than
// SREC_MAX_FILE it is a stream that went on). regular_size is the file's
// size when it is a regular file, else -1. RCX_OK, or RCX_BAD_FILE with
// "SOURCE:LINE: PROBLEM" (no line for the whole file's).
int read_firmware(const char *text, std::size_t len, long long regular_size, const char *source, Firmware *out,
                  std::string *message);

// --- RCX program images ---

inline constexpr std::size_t IMAGE_MAX_SIZE = 64 * 1024;

enum class Kind { task, subroutine, sound };
const char *kind_word(Kind kind);

struct Chunk {
  Kind kind;
  int number;
  Bytes code;        // without the padding
  std::string name;  // from the symbols; empty when it has none
  bool named = false;
  int offset;  // where its chunk starts in the file
};

struct Image {
  std::string name;
  int target = 0;
  std::vector<Chunk> chunks;  // by kind, then number
  std::map<int, std::string> variables;
  // "RCX", "RCX 2.0", "Scout", or "target N".
  std::string target_name() const;
};

// Reads an image (len bytes; more than IMAGE_MAX_SIZE: a stream that went
// on). RCX_OK, or RCX_BAD_FILE with "NAME: byte N: PROBLEM".
int read_image(const std::uint8_t *bytes, std::size_t len, long long regular_size, const char *name, Image *out,
               std::string *message);

// Whether the RCX's standard firmware takes the image: a program for the RCX
// with a task and no sounds. RCX_OK, or RCX_BAD_FILE with why.
int check_for_rcx(const Image &image, std::string *message);

// --- the datalog ---

// "variable 3", "timer 0", "sensor 1", "clock", or "type N".
std::string datalog_type_name(int type);

struct DatalogEntry {
  int type;
  int value;
};

// --- requests ---

// What each request of a tower's named calls and transfers makes.
struct Settings {
  int attempts;
  int reply_timeout_ms;
  int mode = RCX_MODE_SHARED;  // the tower's link mode, as rcx_request::mode
};

// The opcode's name in the table ("transfer-data"), or null.
const char *opcode_name(std::uint8_t opcode);

// One request, its attempts until one counts or the tower goes. The reply's
// data bytes (opcode first) go to reply, which holds the table's length.
// RCX_OK, or the last attempt's status.
int request(int fd, rcx_request_state &state, const Settings &settings, const std::uint8_t *data, int len,
            std::uint8_t *reply);

// The named requests: each checks its arguments first (RCX_BAD_ARGUMENT,
// nothing sent), then makes one request.
int get_value(int fd, rcx_request_state &state, const Settings &s, int source, int argument, int *value);
int set_variable(int fd, rcx_request_state &state, const Settings &s, int variable, int value);
int battery(int fd, rcx_request_state &state, const Settings &s, int *millivolts);
int versions(int fd, rcx_request_state &state, const Settings &s, int out[4]);
int select_program(int fd, rcx_request_state &state, const Settings &s, int slot);
int start_task(int fd, rcx_request_state &state, const Settings &s, int task);
int stop_all_tasks(int fd, rcx_request_state &state, const Settings &s);
int play_sound(int fd, rcx_request_state &state, const Settings &s, int sound);
int send_message(int fd, rcx_request_state &state, const Settings &s, int message);
int set_time(int fd, rcx_request_state &state, const Settings &s, int hours, int minutes);
int set_range(int fd, rcx_request_state &state, const Settings &s, bool far);
int set_sleep(int fd, rcx_request_state &state, const Settings &s, int minutes);
int set_datalog_size(int fd, rcx_request_state &state, const Settings &s, int entries);
int clear(int fd, rcx_request_state &state, const Settings &s);
// Driving: motors a mask of bits 0 to 2 and the request's bits (rcxproto::MOTOR_ON ...), sensors 1 to 3,
// types and modes as the RCX numbers them, what the display shows 0 to 6, a tone's length in ms.
int set_motors(int fd, rcx_request_state &state, const Settings &s, int motors, int bits);
int set_direction(int fd, rcx_request_state &state, const Settings &s, int motors, int bits);
int set_power(int fd, rcx_request_state &state, const Settings &s, int motors, int power);
int set_sensor_type(int fd, rcx_request_state &state, const Settings &s, int sensor, int type);
int set_sensor_mode(int fd, rcx_request_state &state, const Settings &s, int sensor, int mode, int slope);
// The sensor's type, or its mode with its slope.
int get_sensor_setting(int fd, rcx_request_state &state, const Settings &s, int sensor, bool mode, int *value);
int clear_sensor(int fd, rcx_request_state &state, const Settings &s, int sensor);
int set_display(int fd, rcx_request_state &state, const Settings &s, int what);
int play_tone(int fd, rcx_request_state &state, const Settings &s, int hz, int ms);

// --- transfers ---

struct Progress {
  long done = 0, total = 0;
  int blocks_done = 0, blocks_total = 0;
  int retries = 0;
};

// What one step did.
struct StepReport {
  Progress progress;
  int status = RCX_OK;  // the attempt's
  rcx_rejected rejected = rcx_rejected::none;
  int attempt = 0, attempts = 0;
  char step[64] = "";
  char cause[160] = "";
};

// A transfer as a list of requests, each stepped one attempt at a time
// through the request engine. Made once; a step allocates nothing (the
// datalog's entries are allocated once, when its size is known).
class Plan {
 public:
  enum class Job { firmware, program, datalog };

  // A program's code by number: tasks[n] for task n, empty for none.
  static int firmware(const Firmware &firmware, const Settings &settings, Plan *out);
  static int program(int slot, const std::vector<Bytes> &tasks, const std::vector<Bytes> &subroutines, bool run,
                     const Settings &settings, Plan *out, std::string *message);
  static int datalog(const Settings &settings, Plan *out);
  // RCX_OK for a program slot 1 to 5, else RCX_BAD_ARGUMENT and why.
  static int check_slot(int slot, std::string *message);

  // One attempt. 1 while the job goes on; RCX_OK when it ended well; its
  // final status when it ended otherwise (and again on every later call).
  int step(int fd, rcx_request_state &state, StepReport *report);
  // Ends the job before its next attempt, with RCX_CANCELLED.
  void cancel();
  // The tower went away under the job (closed): ends it with status.
  void abandon(int status);

  bool ended() const { return ended_; }
  int status() const { return status_; }
  Job job() const { return job_; }
  const Progress &progress() const { return progress_; }
  // The final message's parts ("" while the job goes on): what failed and
  // where, what the RCX holds, what to try; and the whole line.
  const char *failed() const { return failed_; }
  const char *holds() const { return ended_ && status_ != RCX_OK ? holds_ : ""; }
  const char *hint() const { return hint_; }
  int message(char *buf, std::size_t size) const;
  const int *versions() const { return versions_; }
  const std::vector<DatalogEntry> &entries() const { return entries_; }

 private:
  enum class What : std::uint8_t {
    alive, delete_firmware, start_firmware, block, unlock, versions,
    select, stop_all, delete_tasks, delete_subroutines, start_code, run,
    datalog_size, chunk,
  };
  struct Request {
    What what;
    std::uint32_t at;  // its bytes in pool_
    int len;
    int reply_min, reply_max;  // opcode included
    long bytes = 0;            // a block's data bytes
    int piece = -1;            // the task or subroutine: pieces_
    int holds = -2;            // what the RCX holds from its start on: holds_texts_; -2 as before
  };

  void add(What what, const std::uint8_t *data, int len, int holds = -2, int piece = -1);
  void add_blocks(const Bytes &data, int piece);
  int holding(std::string text);
  void begin(Job job, const Settings &settings);
  void end(int status, const char *failed, const char *holds, const char *hint);
  void where(bool after, char *buf, std::size_t size) const;
  void name_step(const Request &r, char *buf, std::size_t size) const;
  void describe(const rcx_attempt_result &result, const Request &r, char *buf, std::size_t size) const;
  int succeeded(const Request &r, StepReport *report);
  int failed_attempt(const Request &r, const rcx_attempt_result &result, StepReport *report);
  void done(long bytes);
  int refuse(const char *text);
  void stop(int status, const char *how, bool after, const char *why);
  void next_chunk();
  const char *holds_now() const;

  Job job_ = Job::firmware;
  const char *job_name_ = "";
  const char *unit_ = "block";
  Settings settings_{};
  Bytes pool_;
  std::vector<Request> requests_;
  std::vector<std::string> pieces_;       // "task 0"
  std::vector<std::string> holds_texts_;  // what the RCX holds, as the job goes
  std::size_t next_ = 0;                  // the request in hand
  int attempt_ = 1;                       // its next attempt
  int budget_ = 0;                        // its attempts in all
  int left_ = 0;                          // a block's attempts left, its resends included
  bool resending_ = false;                // the block is sent again as a new request
  int holds_index_ = -1;                  // -1: holds_first_
  const char *holds_first_ = "the RCX is unchanged";
  Progress progress_;
  bool ended_ = false;
  int status_ = RCX_OK;
  std::uint8_t reply_[256] = {};
  int versions_[4] = {};
  // The datalog: its entries and the chunk in hand.
  std::vector<DatalogEntry> entries_;
  int log_size_ = 0;
  int chunk_first_ = 0;
  std::uint8_t chunk_request_[5] = {};
  char failed_[640] = "";
  const char *holds_ = "";
  char hint_[160] = "";
};

}  // namespace rcxhost

#endif
