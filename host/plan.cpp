// The transfers as plans: firmware, a program and the datalog, each a list
// of requests that a face steps one attempt at a time through the request
// engine. A block whose reply is lost is sent again unchanged (a retry); one
// the RCX refuses for its checksum is sent again as a new request, so that
// the RCX does not take it for a repeat, and both count against the block's
// attempts. The words of where a job stopped and what the RCX holds then are
// written here once, for every face.
#include <cstdio>
#include <cstring>

#include "rcx_host.h"
#include "rcx_opcodes.h"

namespace rcxhost {

namespace {

// Data bytes a transfer-data block carries; the last block carries the rest.
constexpr int BLOCK = 200;
// Datalog entries asked for in one upload request.
constexpr int CHUNK = 50;

constexpr const char *CHECK_RCX = "check that the RCX is on, in range and facing the tower";
constexpr const char *CHECK_ECHO = "the tower's IR echo was wrong: check its batteries, and keep bright light away";
constexpr const char *RECONNECT = "reconnect the tower and open it again";
constexpr const char *GONE = "the tower is gone (the line hung up or the device was removed)";

// Rounds up: 0 bytes need 0 blocks, 200 need 1, 201 need 2 and 16,000 need 80.
int blocks_of(long bytes) { return static_cast<int>((bytes + BLOCK - 1) / BLOCK); }

// Words for a refusal only. A caller tests for DOWNLOAD_STORED first, as that status would read as
// unknown here.
const char *meaning(int status) {
  switch (status) {
    case rcxproto::DOWNLOAD_NO_MEMORY: return "not enough memory";
    case rcxproto::DOWNLOAD_BAD_NUMBER: return "no such task or subroutine number";
    case rcxproto::DOWNLOAD_BAD_BLOCK_CHECKSUM: return "the block's checksum was wrong";
    case rcxproto::DOWNLOAD_BAD_IMAGE_CHECKSUM: return "the image's checksum does not match the one announced";
    case rcxproto::DOWNLOAD_OUT_OF_ORDER: return "no download in progress, or a block out of order";
    default: return "unknown to this program";
  }
}

// What the line's failure suggests trying, or null.
const char *hint_of(int status) {
  switch (status) {
    case RCX_NO_RESPONSE:
    case RCX_BAD_RESPONSE: return CHECK_RCX;
    case RCX_BAD_ECHO: return CHECK_ECHO;
    default: return nullptr;
  }
}

std::string grouped_n(long n) { return grouped(n); }

// Copies text into buf, cut to fit, as snprintf would.
void copy(char *buf, std::size_t size, const char *text) {
  // Without this, size - 1 would wrap and the copy would run past the buffer.
  if (size == 0) return;
  std::size_t n = strlen(text);
  if (n >= size) n = size - 1;
  memcpy(buf, text, n);
  buf[n] = '\0';
}

}  // namespace

std::string datalog_type_name(int type) {
  struct Range {
    int base;
    const rcxproto::Source &source;
    const char *word;
    // The number shown for the range's base type: the first sensor is "sensor 1", but the first
    // variable is "variable 0".
    int shown_from;
  };
  const Range ranges[] = {{rcxproto::DATALOG_VARIABLE, rcxproto::source::VARIABLE, "variable", 0},
                          {rcxproto::DATALOG_TIMER, rcxproto::source::TIMER, "timer", 0},
                          {rcxproto::DATALOG_SENSOR, rcxproto::source::SENSOR, "sensor", 1}};
  for (const Range &r : ranges) {
    // The type's offset from its base must lie within the source's own range; otherwise the next
    // range is tried, and at last the clock.
    int n = type - r.base;
    if (n >= r.source.first && n <= r.source.last) return std::string(r.word) + " " + std::to_string(n + r.shown_from);
  }
  return type == rcxproto::DATALOG_CLOCK ? "clock" : "type " + std::to_string(type);
}

// Sets the job and its words but clears nothing. The builders below append to the request, pool
// and text lists, so a Plan is built once, from its initial state.
void Plan::begin(Job job, const Settings &settings) {
  job_ = job;
  settings_ = settings;
  job_name_ = job == Job::firmware ? "the firmware download"
              : job == Job::program ? "the program download"
                                    : "the datalog upload";
  unit_ = job == Job::datalog ? "chunk" : "block";
  // What a stop message says until a request that carries its own text is first sent.
  holds_first_ = job == Job::datalog ? "the datalog on the RCX is unchanged" : "the RCX is unchanged";
}

// Stores a text of what the RCX holds and returns its index. Requests keep the index, which stays
// right as the list grows.
int Plan::holding(std::string text) {
  holds_texts_.push_back(std::move(text));
  return static_cast<int>(holds_texts_.size() - 1);
}

// Copies the request's bytes into the shared pool, so a caller may reuse its buffer at once. A
// request keeps an offset rather than a pointer, because the pool may move as it grows.
void Plan::add(What what, const std::uint8_t *data, int len, int holds, int piece) {
  Request r{what, static_cast<std::uint32_t>(pool_.size()), len, 0, 0};
  pool_.insert(pool_.end(), data, data + len);
  int length = rcx_reply_length(data, len);
  r.reply_max = length;
  // The text that unlocks firmware differs in length between RCXs: any counts.
  r.reply_min = what == What::unlock ? 2 : length;
  // Takes effect when the request is first sent; a negative value leaves the text in force as it
  // is.
  r.holds = holds;
  r.piece = piece;
  requests_.push_back(r);
}

// Transfer-data blocks: indices from 1, the last block's 0.
void Plan::add_blocks(const Bytes &data, int piece) {
  int count = blocks_of(static_cast<long>(data.size()));
  for (int b = 0; b < count; b++) {
    // 450 bytes make three blocks of 200, 200 and 50 bytes, with the indices 1, 2 and 0. Empty
    // data makes none.
    int from = b * BLOCK;
    int length = static_cast<int>(data.size()) - from < BLOCK ? static_cast<int>(data.size()) - from : BLOCK;
    int index = b == count - 1 ? 0 : b + 1;
    // The 6 are the opcode, two index bytes, two length bytes and the checksum; both numbers go
    // low byte first.
    std::uint8_t request[6 + BLOCK];
    request[0] = rcxproto::TRANSFER_DATA;
    request[1] = static_cast<std::uint8_t>(index);
    request[2] = static_cast<std::uint8_t>(index >> 8);
    request[3] = static_cast<std::uint8_t>(length);
    request[4] = static_cast<std::uint8_t>(length >> 8);
    int sum = 0;
    for (int i = 0; i < length; i++) {
      request[5 + i] = data[from + i];
      sum += data[from + i];
    }
    // The low byte of the sum over the data alone; opcode, index and length are not in it.
    request[5 + length] = static_cast<std::uint8_t>(sum);
    // The negative holds value keeps the text set by the start request in force for all of its
    // blocks.
    add(What::block, request, 6 + length, -2, piece);
    // What succeeded adds to the progress once the RCX has stored the block.
    requests_.back().bytes = length;
  }
}

// Queues the alive check, delete, start, blocks, unlock and versions, in that order. Each text
// given to holding must be true from the moment its request goes out, whether or not the RCX
// carried it out.
int Plan::firmware(const Firmware &firmware, const Settings &settings, Plan *p) {
  p->begin(Job::firmware, settings);
  p->progress_.total = static_cast<long>(firmware.image.size());
  p->progress_.blocks_total = blocks_of(p->progress_.total);
  const std::uint8_t alive[] = {rcxproto::ALIVE};
  // First because it changes nothing: if it fails, the job ends with the old firmware untouched.
  p->add(What::alive, alive, sizeof alive);
  std::uint8_t keyed[1 + sizeof rcxproto::FIRMWARE_KEY];
  keyed[0] = rcxproto::DELETE_FIRMWARE;
  memcpy(keyed + 1, rcxproto::FIRMWARE_KEY, sizeof rcxproto::FIRMWARE_KEY);
  // A request whose answer is lost may still have been carried out.
  p->add(What::delete_firmware, keyed, sizeof keyed,
         p->holding("the RCX may have deleted its firmware (a request whose answer is lost may still have been "
                    "carried out), and the download must be started again"));
  // Both go low byte first: a start of 0x8000 is sent as 00 80.
  int start = firmware.start, sum = firmware.checksum();
  const std::uint8_t begin[] = {rcxproto::START_FIRMWARE_DOWNLOAD, static_cast<std::uint8_t>(start),
                                static_cast<std::uint8_t>(start >> 8), static_cast<std::uint8_t>(sum),
                                static_cast<std::uint8_t>(sum >> 8), 0};
  p->add(What::start_firmware, begin, sizeof begin,
         p->holding("the RCX now holds no firmware, and the download must be started again"));
  // Piece -1: a firmware block belongs to no task or subroutine, so messages name none.
  p->add_blocks(firmware.image, -1);
  std::uint8_t unlock[1 + sizeof rcxproto::UNLOCK_KEY];
  unlock[0] = rcxproto::UNLOCK_FIRMWARE;
  memcpy(unlock + 1, rcxproto::UNLOCK_KEY, sizeof rcxproto::UNLOCK_KEY);
  // The RCX does not answer the unlock of an image it refuses, and an answer may be lost.
  p->add(What::unlock, unlock, sizeof unlock,
         p->holding("the RCX holds no firmware if it refused the image, or the new firmware if only its answer was "
                    "lost: its versions tell (firmware 0.0 is none); if it holds none, check the file and start the "
                    "download again"));
  // The delete request is already copied to the pool, so its buffer serves again: only the opcode
  // changes and the key behind it stays.
  keyed[0] = rcxproto::GET_VERSIONS;
  p->add(What::versions, keyed, sizeof keyed, p->holding("the firmware is loaded"));
  return RCX_OK;
}

// Slots count from 1 here and in messages; the select request sends slot - 1.
int Plan::check_slot(int slot, std::string *message) {
  if (slot >= 1 && slot <= rcxproto::PROGRAM_SLOTS) return RCX_OK;
  *message = "slot must be 1 to " + std::to_string(rcxproto::PROGRAM_SLOTS) + ", not " + std::to_string(slot);
  return RCX_BAD_ARGUMENT;
}

// Checks the slot and all the code before it touches the plan, so a refused call leaves p as it
// was. A position in a list is the task's or subroutine's number.
int Plan::program(int slot, const std::vector<Bytes> &tasks, const std::vector<Bytes> &subroutines, bool run,
                  const Settings &settings, Plan *p, std::string *message) {
  int status = check_slot(slot, message);
  if (status != RCX_OK) return status;
  long total = 0;
  struct List {
    const std::vector<Bytes> &code;
    int most;
    Kind kind;
  };
  // Subroutines first, so that every task finds the ones it calls.
  const List lists[] = {{subroutines, rcxproto::SUBROUTINES, Kind::subroutine}, {tasks, rcxproto::TASKS, Kind::task}};
  for (const List &l : lists) {
    std::string kind = kind_word(l.kind);
    if (l.code.size() > static_cast<std::size_t>(l.most)) {
      *message = "at most " + std::to_string(l.most) + " " + kind + "s, not " + std::to_string(l.code.size());
      return RCX_BAD_ARGUMENT;
    }
    for (const Bytes &code : l.code) {
      // The start request has two bytes for the length, so 65,535 is the most it can announce.
      if (code.size() > 0xffff) {
        *message = "a " + kind + " has 1 to 65535 bytes, not " + std::to_string(code.size());
        return RCX_BAD_ARGUMENT;
      }
      total += static_cast<long>(code.size());
    }
  }
  p->begin(Job::program, settings);
  p->progress_.total = total;
  // The names of the pieces in sending order. The sending loop below takes them by position
  // through done, so both loops must walk the lists alike and skip the same empty entries.
  std::vector<std::string> missing;
  for (const List &l : lists)
    for (std::size_t n = 0; n < l.code.size(); n++)
      if (!l.code[n].empty()) {
        missing.push_back(std::string(kind_word(l.kind)) + " " + std::to_string(n));
        p->progress_.blocks_total += blocks_of(static_cast<long>(l.code[n].size()));
      }
  std::string program = "program " + std::to_string(slot);
  const std::uint8_t select[] = {rcxproto::SELECT_PROGRAM, static_cast<std::uint8_t>(slot - 1)};
  const std::uint8_t stop[] = {rcxproto::STOP_ALL_TASKS};
  const std::uint8_t delete_tasks[] = {rcxproto::DELETE_TASKS};
  const std::uint8_t delete_subroutines[] = {rcxproto::DELETE_SUBROUTINES};
  p->add(What::select, select, sizeof select);
  p->add(What::stop_all, stop, sizeof stop);
  p->add(What::delete_tasks, delete_tasks, sizeof delete_tasks,
         p->holding(program + " may have lost its tasks and subroutines (a request whose answer is lost may still "
                              "have been carried out): download it again"));
  // Carries no text of its own: the one set by the delete of the tasks already covers the
  // subroutines.
  p->add(What::delete_subroutines, delete_subroutines, sizeof delete_subroutines);
  // From here on, holds is the text for the next start request: what the slot contains before that
  // piece is stored.
  int holds = p->holding(program + " is left empty: download it again");
  std::string stored;
  std::size_t done = 0;
  for (const List &l : lists) {
    for (std::size_t n = 0; n < l.code.size(); n++) {
      const Bytes &code = l.code[n];
      // An empty entry sends nothing but keeps its place, so the entries after it keep their
      // numbers.
      if (code.empty()) continue;
      int piece = static_cast<int>(p->pieces_.size());
      p->pieces_.push_back(missing[done]);
      std::uint8_t opcode = l.kind == Kind::task ? rcxproto::START_TASK_DOWNLOAD : rcxproto::START_SUBROUTINE_DOWNLOAD;
      // The piece's number is in the third byte and its length in the last two, low byte first.
      const std::uint8_t begin[] = {opcode, 0, static_cast<std::uint8_t>(n), 0, static_cast<std::uint8_t>(code.size()),
                                    static_cast<std::uint8_t>(code.size() >> 8)};
      // Sent with the text built after the previous piece, since this one is not complete until
      // its last block is stored.
      p->add(What::start_code, begin, sizeof begin, holds, piece);
      p->add_blocks(code, piece);
      stored += (stored.empty() ? "" : ", ") + missing[done];
      done++;
      std::string rest;
      for (std::size_t m = done; m < missing.size(); m++) rest += (rest.empty() ? "" : ", ") + missing[m];
      // With subroutine 0 and tasks 0 and 1, the text after the first piece is "with subroutine 0
      // but not task 0, task 1". After the last piece nothing is missing and the program counts as
      // loaded.
      holds = p->holding(rest.empty() ? "the program is loaded"
                                      : program + " is left incomplete, with " + stored + " but not " + rest +
                                            ": download it again");
    }
  }
  if (run) {
    // If only this start fails, the message can still say that the program is loaded.
    const std::uint8_t start[] = {rcxproto::START_TASK, 0};
    p->add(What::run, start, sizeof start, holds);
  }
  return RCX_OK;
}

// Queues a single request, for entry 0 alone, which holds the log's size. next_chunk later
// rewrites that request in place for each chunk, since the number of chunks is not known before
// the size arrives.
int Plan::datalog(const Settings &settings, Plan *p) {
  p->begin(Job::datalog, settings);
  const std::uint8_t size[] = {rcxproto::UPLOAD_DATALOG, 0, 0, 1, 0};
  p->add(What::datalog_size, size, sizeof size);
  return RCX_OK;
}

// Negative until a request with a text of its own has been sent.
const char *Plan::holds_now() const {
  return holds_index_ < 0 ? holds_first_ : holds_texts_[static_cast<std::size_t>(holds_index_)].c_str();
}

// "at block 7 of 80 (1,200 of 16,000 bytes done)" while a block is on its
// way, else after the last done; a program's names its task or subroutine.
void Plan::where(bool after, char *buf, std::size_t size) const {
  // There may be no next request once the last one has succeeded.
  const Request *r = next_ < requests_.size() ? &requests_[next_] : nullptr;
  bool sending = r && (r->what == What::block || r->what == What::chunk);
  // A stop between attempts passes after = true, so the place is given by the last block done even
  // when another is due.
  bool at = sending && !after;
  const int done = progress_.blocks_done;
  std::string bytes = grouped_n(progress_.done) + " of " + grouped_n(progress_.total) + " bytes done";
  // Tested before the equality below: a datalog whose size is not yet known has 0 of 0 chunks done
  // and would otherwise read as finished.
  if (done == 0 && !at) {
    snprintf(buf, size, "before its first %s", unit_);
  } else if (done == progress_.blocks_total) {
    snprintf(buf, size, "after its last %s (%s)", unit_, bytes.c_str());
  } else {
    // Named only when the next request is a block; a start or a run in between leaves the piece
    // out.
    const char *piece = r && r->what == What::block && r->piece >= 0 ? pieces_[r->piece].c_str() : nullptr;
    snprintf(buf, size, "%s %s %d of %d%s%s (%s)", at ? "at" : "after", unit_, at ? done + 1 : done,
             progress_.blocks_total, piece ? ", in " : "", piece ? piece : "", bytes.c_str());
  }
}

void Plan::name_step(const Request &r, char *buf, std::size_t size) const {
  const char *piece = r.piece >= 0 ? pieces_[r.piece].c_str() : "";
  switch (r.what) {
    case What::alive: snprintf(buf, size, "the alive check"); break;
    case What::delete_firmware: snprintf(buf, size, "the delete"); break;
    case What::start_firmware: snprintf(buf, size, "the start"); break;
    case What::block:
      // The block on its way is one more than those done, so this must run before done counts it.
      snprintf(buf, size, "block %d of %d%s%s", progress_.blocks_done + 1, progress_.blocks_total,
               r.piece >= 0 ? ", in " : "", piece);
      break;
    case What::unlock: snprintf(buf, size, "the unlock"); break;
    case What::versions: snprintf(buf, size, "the versions"); break;
    case What::select: snprintf(buf, size, "the program's selection"); break;
    case What::stop_all: snprintf(buf, size, "the stop of all tasks"); break;
    case What::delete_tasks: snprintf(buf, size, "the delete of the tasks"); break;
    case What::delete_subroutines: snprintf(buf, size, "the delete of the subroutines"); break;
    case What::start_code: snprintf(buf, size, "the start of %s", piece); break;
    case What::run: snprintf(buf, size, "the start of task 0"); break;
    case What::datalog_size: snprintf(buf, size, "the datalog's size"); break;
    case What::chunk: snprintf(buf, size, "chunk %d of %d", progress_.blocks_done + 1, progress_.blocks_total); break;
  }
}

// An attempt's failure as a retry listener or the job's message tells it:
// "0x45 (transfer-data) failed after 5 attempts: no response from rcx".
void Plan::describe(const rcx_attempt_result &result, const Request &r, char *buf, std::size_t size) const {
  // The first byte of a stored request is its opcode.
  const std::uint8_t *data = pool_.data() + r.at;
  const char *name = opcode_name(data[0]);
  char request[48];
  snprintf(request, sizeof request, "0x%02x%s%s%s", data[0], name ? " (" : "", name ? name : "", name ? ")" : "");
  char outcome[48];
  // Reads attempt_ as the attempt just made, so it must be called before failed_attempt counts up.
  if (attempt_ < budget_)
    snprintf(outcome, sizeof outcome, "attempt %d of %d failed", attempt_, budget_);
  else
    snprintf(outcome, sizeof outcome, "failed after %d %s", budget_, budget_ == 1 ? "attempt" : "attempts");
  // A frame of the right form that did not answer this request.
  char what[160] = "";
  if (result.status == RCX_BAD_RESPONSE && result.rejected != rcx_rejected::none) {
    // Shows no more bytes than reply_max, the size given to the engine for the reply buffer.
    int n = result.length < r.reply_max ? result.length : r.reply_max;
    char got[120];
    if (n <= 0) {
      snprintf(got, sizeof got, "a reply without data");
    } else {
      int at = snprintf(got, sizeof got, "the reply");
      // Each byte adds three characters and snprintf its NUL; stopping 4 short of the end keeps
      // the last byte shown whole.
      for (int i = 0; i < n && at < static_cast<int>(sizeof got) - 4; i++)
        at += snprintf(got + at, sizeof got - at, " %02x", reply_[i]);
    }
    if (result.rejected == rcx_rejected::other_request)
      snprintf(what, sizeof what, " (%s answers another request than %02x)", got, result.form);
    else
      snprintf(what, sizeof what, " (%s is not %d bytes long)", got, r.reply_max);
  }
  snprintf(buf, size, "%s %s: %s%s", request, outcome, rcx_strerror(result.status), what);
}

// Fixes the outcome: after this, step returns the status without using the line. The failure and
// hint texts are copied because callers build them in local buffers; a null becomes an empty text.
void Plan::end(int status, const char *failed, const char *holds, const char *hint) {
  ended_ = true;
  status_ = status;
  copy(failed_, sizeof failed_, failed ? failed : "");
  holds_ = holds ? holds : "";
  copy(hint_, sizeof hint_, hint ? hint : "");
}

// Joins the failure, what the RCX holds and the hint with "; ", leaving out empty parts. The text
// is empty while the job runs and after success. The result is snprintf's, so one of size or more
// means the text was cut.
int Plan::message(char *buf, std::size_t size) const {
  if (!ended_ || status_ == RCX_OK) return snprintf(buf, size, "%s", "");
  const char *holds = this->holds();
  return snprintf(buf, size, "%s%s%s%s%s", failed_, *holds ? "; " : "", holds, *hint_ ? "; " : "", hint_);
}

// Does nothing once the job has ended, so a late cancel cannot replace the real outcome.
void Plan::cancel() {
  if (!ended_) stop(RCX_CANCELLED, "was stopped", true, "");
}

// Unlike cancel, it takes the caller's status and tells a block that was due as the place where
// the job failed.
void Plan::abandon(int status) {
  if (!ended_) stop(status, "failed", false, ": the tower was closed");
}

// Ends the job between attempts: "the firmware download was stopped after block 3 of 80 (...)".
void Plan::stop(int status, const char *how, bool after, const char *why) {
  char where_text[160];
  where(after, where_text, sizeof where_text);
  char text[320];
  snprintf(text, sizeof text, "%s %s %s%s", job_name_, how, where_text, why);
  end(status, text, holds_now(), nullptr);
}

// Gives no hint, as the RCX refused and the line is not to blame.
int Plan::refuse(const char *text) {
  end(RCX_REFUSED, text, holds_now(), nullptr);
  return status_;
}

// Only stored blocks and received chunks come here, so the progress never counts what was merely
// sent.
void Plan::done(long bytes) {
  progress_.done += bytes;
  progress_.blocks_done++;
}

// The datalog's next chunk, or the end of the upload.
void Plan::next_chunk() {
  int first = chunk_first_;
  // Log entries count from 1, as entry 0 is the size. An empty log therefore ends here at once,
  // with success.
  if (first > log_size_) {
    end(RCX_OK, nullptr, nullptr, nullptr);
    return;
  }
  // A log of 120 entries is asked for as 1 to 50, 51 to 100 and 101 to 120.
  int count = log_size_ - first + 1 < CHUNK ? log_size_ - first + 1 : CHUNK;
  const std::uint8_t request[] = {rcxproto::UPLOAD_DATALOG, static_cast<std::uint8_t>(first),
                                  static_cast<std::uint8_t>(first >> 8), static_cast<std::uint8_t>(count),
                                  static_cast<std::uint8_t>(count >> 8)};
  Request &r = requests_.back();
  // Fits exactly: this request has the same five bytes as the size request queued by datalog, so
  // its offset and length stay right.
  memcpy(pool_.data() + r.at, request, sizeof request);
  r.what = What::chunk;
  r.reply_min = r.reply_max = rcx_reply_length(request, sizeof request);
  // Makes step treat the rewritten request as new, with the full number of attempts.
  attempt_ = 1;
}

// Handles an answer that passed the engine's checks. It returns 1 while the job goes on, else the
// final status.
int Plan::succeeded(const Request &r, StepReport *report) {
  // The byte after the reply's opcode. It is a status for downloads, an entry's type for the
  // datalog, and plain data for the versions.
  const std::uint8_t status = reply_[1];
  switch (r.what) {
    case What::start_firmware:
    case What::start_code:
      if (status != rcxproto::DOWNLOAD_STORED) {
        char text[200];
        snprintf(text, sizeof text, "the RCX would not %s%s: status %d (%s)",
                 r.what == What::start_firmware ? "start the download" : "take ",
                 r.what == What::start_firmware ? "" : pieces_[r.piece].c_str(), status, meaning(status));
        return refuse(text);
      }
      break;
    case What::block:
      if (status != rcxproto::DOWNLOAD_STORED) {
        // left_ has already been lowered for this attempt, so it is what remains. Once it is 0,
        // the refusal ends the job.
        if (status == rcxproto::DOWNLOAD_BAD_BLOCK_CHECKSUM && left_ > 0) {
          // Heard and refused: sent again as a new request, or the RCX would take it for a repeat.
          progress_.retries++;
          attempt_ = 1;
          // Tells step to give the new request only what is left. With 5 attempts, a lost reply
          // and then a refusal leave 3, so the resent block gets a budget of 3, not 5.
          resending_ = true;
          report->progress = progress_;
          return 1;
        }
        char where_text[160];
        where(false, where_text, sizeof where_text);
        char text[400];
        snprintf(text, sizeof text, "%s failed %s: the RCX refused the %s with status %d (%s)", job_name_,
                 where_text, unit_, status, meaning(status));
        return refuse(text);
      }
      done(r.bytes);
      break;
    case What::versions:
      // Four numbers, high byte first, unlike the datalog's values.
      for (int i = 0; i < 4; i++) versions_[i] = reply_[1 + 2 * i] << 8 | reply_[2 + 2 * i];
      break;
    case What::datalog_size: {
      if (status != rcxproto::DATALOG_SIZE_ENTRY) {
        char text[80];
        snprintf(text, sizeof text, "the datalog's first entry is not its size (type %02x)", status);
        end(RCX_BAD_RESPONSE, text, nullptr, nullptr);
        return status_;
      }
      int size = reply_[2] | reply_[3] << 8;
      // The size counts its own entry: 121 means 120 entries to fetch, and 0 or 1 means an empty
      // log.
      log_size_ = size > 1 ? size - 1 : 0;
      // An entry is three bytes: its type and a 16-bit value.
      progress_.total = 3L * log_size_;
      progress_.blocks_total = (log_size_ + CHUNK - 1) / CHUNK;
      entries_.reserve(static_cast<std::size_t>(log_size_));
      chunk_first_ = 1;
      next_chunk();
      report->progress = progress_;
      // An empty log has already ended in next_chunk, so the final status goes back without
      // another step.
      return ended_ ? status_ : 1;
    }
    case What::chunk: {
      // Taken before next_chunk runs, because r is the very request that it rewrites. A reply of
      // 151 bytes gives (151 - 1) / 3 = 50 entries.
      int count = (r.reply_max - 1) / 3;
      for (int i = 0; i < count; i++)
        entries_.push_back({reply_[1 + 3 * i], static_cast<std::int16_t>(reply_[2 + 3 * i] | reply_[3 + 3 * i] << 8)});
      done(3L * count);
      chunk_first_ += count;
      next_chunk();
      report->progress = progress_;
      return ended_ ? status_ : 1;
    }
    // For the remaining requests the answer itself is the success; there is no status to check.
    default:
      break;
  }
  // Datalog requests return above and never get here: their one request stays current until
  // next_chunk ends the job.
  next_++;
  attempt_ = 1;
  report->progress = progress_;
  if (next_ == requests_.size()) {
    end(RCX_OK, nullptr, nullptr, nullptr);
    return RCX_OK;
  }
  return 1;
}

// Either sets up the next attempt and returns 1, or ends the job and returns its status.
int Plan::failed_attempt(const Request &r, const rcx_attempt_result &result, StepReport *report) {
  char reason[200];
  describe(result, r, reason, sizeof reason);
  // A tower that is gone ends the job at once, even with attempts left.
  if (!result.gone && attempt_ < budget_) {
    // The cause is filled only when another attempt follows; a final failure is told through
    // message.
    copy(report->cause, sizeof report->cause, reason);
    progress_.retries++;
    attempt_++;
    report->progress = progress_;
    return 1;
  }
  report->progress = progress_;
  char where_text[160];
  where(false, where_text, sizeof where_text);
  char text[640];
  if (r.what == What::alive) {
    // Before anything is deleted: an RCX that does not answer is left as it is.
    if (result.gone) {
      end(result.status, GONE, nullptr, RECONNECT);
    } else if (result.status == RCX_NO_RESPONSE || result.status == RCX_BAD_RESPONSE) {
      // A garbled answer is reported as no answer too. No holds text is given, since nothing has
      // been changed yet.
      end(RCX_NO_RESPONSE, "no RCX answers; the download did not start", nullptr, CHECK_RCX);
    } else {
      end(result.status, reason, nullptr, hint_of(result.status));
    }
    return status_;
  }
  if (result.gone) {
    snprintf(text, sizeof text, "%s: %s failed %s", GONE, job_name_, where_text);
    // Uses the holds text in force, because requests already sent may have changed the RCX.
    end(result.status, text, holds_now(), RECONNECT);
    return status_;
  }
  // Reached only after the last attempt. The job then ends as RCX_REFUSED rather than
  // RCX_NO_RESPONSE.
  if (r.what == What::unlock && result.status == RCX_NO_RESPONSE) {
    // An unanswered unlock means a refusal, not the line's fault: the line's hint goes.
    snprintf(text, sizeof text,
             "%s failed %s: the RCX did not answer the unlock, as happens when it refuses an image whose checksum "
             "does not match or that is not RCX firmware",
             job_name_, where_text);
    return refuse(text);
  }
  snprintf(text, sizeof text, "%s failed %s: %s", job_name_, where_text, reason);
  end(result.status, text, holds_now(), hint_of(result.status));
  return status_;
}

// Makes one attempt at the current request and returns 1 while there is more to do, else the job's
// final status. Once the job has ended, further calls return that status again and send nothing.
int Plan::step(int fd, rcx_request_state &state, StepReport *report) {
  // The report is reset before the early return, so a call after the end does not leave old values
  // in it.
  report->progress = progress_;
  report->status = RCX_OK;
  report->rejected = rcx_rejected::none;
  report->attempt = report->attempts = 0;
  report->step[0] = report->cause[0] = '\0';
  if (ended_) return status_;
  const Request &r = requests_[next_];
  // Attempt 1 marks a new request, and only then is a budget set; retries go on within the one
  // they have.
  if (attempt_ == 1) {
    if (resending_) {
      budget_ = left_;  // a new request of the block, within its attempts
      resending_ = false;
    } else {
      budget_ = left_ = settings_.attempts;
      // Switched before sending, since a request whose answer is lost may have been carried out.
      if (r.holds >= 0) holds_index_ = r.holds;
    }
  }
  // Written before the attempt, as success moves on to the next request and block number.
  name_step(r, report->step, sizeof report->step);
  rcx_request request{pool_.data() + r.at, r.len, reply_, r.reply_max, r.reply_min, settings_.reply_timeout_ms,
                      budget_, settings_.mode};
  rcx_attempt_result result = rcx_attempt(fd, state, request, attempt_);
  report->status = result.status;
  report->rejected = result.rejected;
  // Stored before the outcome is handled, because that changes attempt_ for the next call.
  report->attempt = attempt_;
  report->attempts = budget_;
  // Each sending of a block counts, whether lost or refused, and it must count before succeeded
  // asks what is left.
  if (r.what == What::block) left_--;
  if (result.status == RCX_OK) return succeeded(r, report);
  return failed_attempt(r, result, report);
}

}  // namespace rcxhost
