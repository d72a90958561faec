// The C interface's host calls: transfers, the datalog and the named
// requests, each a thin call of the host (host/) on a tower the interface
// holds. A failed allocation is RCX_INTERNAL_ERR: no exception leaves here.
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "c_towers.h"
#include "rcx_host.h"
#include "rcx_opcodes.h"
#include "rcxcomm/rcxcomm.h"

using rcxc::Held;
using rcxc::hold;

// Gives C callers integer-status calls on a tower named by its descriptor, either as one request
// or as a transfer in steps. A request goes through named, which holds the tower, takes its
// settings and passes both to the host. A transfer starts in begin, which builds a plan, ties it
// to the tower in a heap-allocated job and sets the tower's transfer flag. rcxcomm_step then makes
// one attempt per call, and rcxcomm_end reads the result, clears the flag and deletes the job. The
// one-call downloads and the datalog upload run that same sequence, with a progress function
// called between steps.
struct rcxcomm_job {
  // Not owned: the job keeps a plain pointer and takes the tower again through hold for each
  // attempt, so no lock is kept between steps.
  rcxc::Tower *tower;
  // The tower's generation when the job began; hold compares by it, so a job left over from an
  // earlier opening does not act on a later one.
  unsigned long generation;
  rcxhost::Plan plan;
};

namespace {

// Reads the tower's fields, so the caller must be holding the tower. The initializer is positional
// and follows the field order of rcxhost::Settings.
rcxhost::Settings settings_of(const rcxc::Tower &t) { return {t.attempts, t.reply_timeout_ms, t.mode}; }

// A null buffer or a size of zero is accepted and nothing is written. Longer text is cut and still
// terminated: with size 4, "the tower is not open" becomes "the".
void put(char *message, size_t size, const char *text) {
  if (message && size > 0) snprintf(message, size, "%s", text);
}

// Callers pass lambdas whose return type is deduced, so the returns in one lambda must have the
// same type; that is why status constants are cast to int in them.
template <class Call>
int guarded(Call call) {
  try {
    return call();
  } catch (const std::bad_alloc &) {
    return RCX_INTERNAL_ERR;
  }
}

// A named request on the tower, made while its lock is held.
template <class Call>
int named(int fd, Call call) {
  return guarded([&] {
    // The tower stays held until call has returned, so request and reply are not interleaved with
    // another named request or a transfer step. The transfer flag is not consulted: a named
    // request may run between two steps of a job.
    Held tower = hold(fd);
    // Tested before call runs, so a descriptor that is not open gives RCX_NOT_OPEN even when the
    // other arguments are bad too.
    if (!tower) return static_cast<int>(RCX_NOT_OPEN);
    return call(tower->state, settings_of(*tower));
  });
}

// Ties a plan made by make to the tower: one transfer at a time on it.
template <class Make>
int begin(int fd, rcxcomm_job **job, char *message, size_t size, Make make) {
  // Cleared before anything can fail, so a caller that passes an uninitialized pointer finds null
  // in it after a failed begin.
  if (job) *job = nullptr;
  // Empties the message first, so that a failure without a text of its own, such as a bad
  // argument, does not leave old text in the buffer.
  put(message, size, "");
  return guarded([&] {
    if (!job) return static_cast<int>(RCX_BAD_ARGUMENT);
    Held tower = hold(fd);
    if (!tower) {
      put(message, size, "the tower is not open");
      return static_cast<int>(RCX_NOT_OPEN);
    }
    // The flag is tested here and set below under one hold of the tower, so two concurrent begins
    // cannot both pass.
    if (tower->transfer) {
      put(message, size, "another transfer is under way on the tower");
      return static_cast<int>(RCX_ALREADY_OPEN);
    }
    // The job is made first because make fills the plan in place inside it.
    rcxcomm_job *made = new rcxcomm_job{&*tower, tower->generation, {}};
    std::string text;
    int status = make(settings_of(*tower), &made->plan, &text);
    if (status != RCX_OK) {
      // The transfer flag is not yet set here, so dropping the job leaves the tower free for the
      // next begin.
      delete made;
      put(message, size, text.c_str());
      return status;
    }
    // Set once the plan is complete; from here the tower refuses other transfers until rcxcomm_end
    // clears the flag, even if the job has already finished or been cancelled.
    tower->transfer = true;
    *job = made;
    return static_cast<int>(RCX_OK);
  });
}

int begin_firmware(int fd, const char *text, size_t len, long long regular_size, const char *name,
                   rcxcomm_job **job, char *message, size_t size) {
  return begin(fd, job, message, size, [&](const rcxhost::Settings &s, rcxhost::Plan *plan, std::string *why) {
    // Null text is accepted with a length of zero and then reaches the parser as an empty string,
    // so the parser decides what empty input means.
    if (!text && len > 0) return static_cast<int>(RCX_BAD_ARGUMENT);
    rcxhost::Firmware firmware;
    int status = rcxhost::read_firmware(text ? text : "", len, regular_size, name ? name : "(memory)", &firmware, why);
    if (status != RCX_OK) return status;
    return rcxhost::Plan::firmware(firmware, s, plan);
  });
}

// The image's code by number, as the plan takes it: empty for a number without one.
std::vector<rcxhost::Bytes> by_number(const rcxhost::Image &image, rcxhost::Kind kind) {
  // The index is the chunk's number. Tasks numbered 0 and 2 give three elements with the middle
  // one empty; if a number occurs twice, the later chunk replaces the earlier.
  std::vector<rcxhost::Bytes> code;
  for (const rcxhost::Chunk &c : image.chunks) {
    // Tasks and subroutines are numbered separately, so the caller makes one pass per kind.
    if (c.kind != kind) continue;
    // Grows only when the number lies past the end, so chunks may come in any order: 2 then 0
    // sizes the vector to 3 once.
    if (code.size() <= static_cast<std::size_t>(c.number)) code.resize(static_cast<std::size_t>(c.number) + 1);
    code[static_cast<std::size_t>(c.number)] = c.code;
  }
  return code;
}

int begin_program(int fd, const void *image, size_t len, long long regular_size, const char *name, int slot, int run,
                  rcxcomm_job **job, char *message, size_t size) {
  return begin(fd, job, message, size, [&](const rcxhost::Settings &s, rcxhost::Plan *plan, std::string *why) {
    if (!image && len > 0) return static_cast<int>(RCX_BAD_ARGUMENT);
    int status = rcxhost::Plan::check_slot(slot, why);  // before the file
    if (status != RCX_OK) return status;
    // Gives read_image a real address when a null image comes with length zero.
    static const std::uint8_t none = 0;
    rcxhost::Image read;
    status = rcxhost::read_image(image ? static_cast<const std::uint8_t *>(image) : &none, len, regular_size,
                                     name ? name : "(memory)", &read, why);
    // The check needs a fully read image, so it is skipped when reading has failed and the
    // reader's status and text stand.
    if (status == RCX_OK) status = rcxhost::check_for_rcx(read, why);
    if (status != RCX_OK) return status;
    return rcxhost::Plan::program(slot, by_number(read, rcxhost::Kind::task),
                                  by_number(read, rcxhost::Kind::subroutine), run != 0, s, plan, why);
  });
}

// A one-call transfer: the steps, with the progress function between them.
int run(rcxcomm_job *job, rcxcomm_progress_fn progress, void *ctx) {
  // Zeroed because a step that finds the tower gone returns without filling it; the progress
  // function then sees the figures of the step before, or zeros on the first.
  rcxcomm_step_info info{};
  // One call before the first step lets a progress line start at its beginning. A non-zero answer
  // here cancels before anything is sent.
  if (progress) {
    rcxcomm_progress first{};
    const rcxhost::Progress &p = job->plan.progress();
    first = {p.done, p.total, p.blocks_done, p.blocks_total, p.retries};
    if (progress(ctx, &first) != 0) return rcxcomm_cancel(job);
  }
  int status;
  do {
    // A status of 1 means there is more to do. The step has let go of the tower when it returns,
    // so the progress function runs without the lock. Its non-zero answer counts only while the
    // status is 1, so a finished transfer is not turned into a cancelled one.
    status = rcxcomm_step(job, &info);
    // After the last step too, so that a progress line ends at its whole.
    if (progress && progress(ctx, &info.progress) != 0 && status == 1) return rcxcomm_cancel(job);
  } while (status == 1);
  return status;
}

int download(int status, rcxcomm_job *job, rcxcomm_progress_fn progress, void *ctx, char *message, size_t size) {
  // A failed begin has written the message and left no job to end.
  if (status != RCX_OK) return status;
  // The result is dropped because rcxcomm_end takes the final status from the plan itself.
  run(job, progress, ctx);
  return rcxcomm_end(job, message, size);
}

// One attempt of the job, on its tower while that is still the one it was begun on.
int step(rcxcomm_job *job, rcxcomm_step_info *info) {
  rcxhost::StepReport report;
  int status;
  // An ended plan needs no tower, so asking again still gives its result after the tower has been
  // closed.
  if (job->plan.ended()) {
    status = job->plan.step(-1, job->tower->state, &report);  // the end again; nothing is sent
  } else {
    // Held for one attempt and released at the end of this block, which lets other calls use the
    // tower between steps.
    Held tower = hold(job->tower, job->generation);
    if (!tower) {
      // The plan is told as well, because rcxcomm_end reports the plan's status and not what this
      // call returned.
      job->plan.abandon(RCX_NOT_OPEN);
      return RCX_NOT_OPEN;
    }
    status = job->plan.step(tower->fd, tower->state, &report);
  }
  // The caller may pass null when the status is enough.
  if (info) {
    const rcxhost::Progress &p = report.progress;
    info->progress = {p.done, p.total, p.blocks_done, p.blocks_total, p.retries};
    info->status = report.status;
    // A reason other than the two named here is reported as no rejection, so a new value in
    // rcx_rejected needs its own branch.
    info->rejected = report.rejected == rcx_rejected::other_request ? RCXCOMM_REJECTED_OTHER_REQUEST
                     : report.rejected == rcx_rejected::wrong_length ? RCXCOMM_REJECTED_WRONG_LENGTH
                                                                     : RCXCOMM_REJECTED_NONE;
    info->attempt = report.attempt;
    info->attempts = report.attempts;
    snprintf(info->step, sizeof info->step, "%s", report.step);
    snprintf(info->cause, sizeof info->cause, "%s", report.cause);
  }
  return status;
}

}  // namespace

extern "C" {

// Accepts 1 to 100 inclusive. The value is stored on the tower and read by settings_of when the
// next request or transfer begins.
int rcxcomm_set_attempts(int fd, int attempts) {
  Held tower = hold(fd);
  if (!tower) return RCX_NOT_OPEN;
  if (attempts < 1 || attempts > 100) return RCX_BAD_ARGUMENT;
  tower->attempts = attempts;
  return RCX_OK;
}

int rcxcomm_set_reply_timeout(int fd, int ms) {
  Held tower = hold(fd);
  if (!tower) return RCX_NOT_OPEN;
  // Accepts 1 to 60000 milliseconds inclusive; a value outside leaves the old timeout in place.
  if (ms < 1 || ms > 60000) return RCX_BAD_ARGUMENT;
  tower->reply_timeout_ms = ms;
  return RCX_OK;
}

int rcxcomm_get_value(int fd, int source, int argument, int *value) {
  return named(fd, [&](rcx_request_state &st, const rcxhost::Settings &s) {
    return rcxhost::get_value(fd, st, s, source, argument, value);
  });
}

// Ranges are not checked at this level, here or in the similar calls below; the host's status is
// returned as it comes.
int rcxcomm_set_variable(int fd, int variable, int value) {
  return named(fd, [&](rcx_request_state &st, const rcxhost::Settings &s) {
    return rcxhost::set_variable(fd, st, s, variable, value);
  });
}

int rcxcomm_battery(int fd, int *millivolts) {
  return named(fd, [&](rcx_request_state &st, const rcxhost::Settings &s) {
    return rcxhost::battery(fd, st, s, millivolts);
  });
}

int rcxcomm_get_versions(int fd, rcxcomm_versions *versions) {
  return named(fd, [&](rcx_request_state &st, const rcxhost::Settings &s) {
    if (!versions) return static_cast<int>(RCX_BAD_ARGUMENT);
    // Read into a local array first, so the caller's structure is unchanged when the request
    // fails.
    int v[4];
    int status = rcxhost::versions(fd, st, s, v);
    if (status == RCX_OK) *versions = {v[0], v[1], v[2], v[3]};
    return status;
  });
}

int rcxcomm_select_program(int fd, int slot) {
  return named(fd, [&](rcx_request_state &st, const rcxhost::Settings &s) {
    return rcxhost::select_program(fd, st, s, slot);
  });
}

int rcxcomm_start_task(int fd, int task) {
  return named(fd, [&](rcx_request_state &st, const rcxhost::Settings &s) {
    return rcxhost::start_task(fd, st, s, task);
  });
}

int rcxcomm_stop_all_tasks(int fd) {
  return named(fd, [&](rcx_request_state &st, const rcxhost::Settings &s) {
    return rcxhost::stop_all_tasks(fd, st, s);
  });
}

int rcxcomm_play_sound(int fd, int sound) {
  return named(fd, [&](rcx_request_state &st, const rcxhost::Settings &s) {
    return rcxhost::play_sound(fd, st, s, sound);
  });
}

int rcxcomm_send_message(int fd, int message) {
  return named(fd, [&](rcx_request_state &st, const rcxhost::Settings &s) {
    return rcxhost::send_message(fd, st, s, message);
  });
}

int rcxcomm_set_time(int fd, int hours, int minutes) {
  return named(fd, [&](rcx_request_state &st, const rcxhost::Settings &s) {
    return rcxhost::set_time(fd, st, s, hours, minutes);
  });
}

int rcxcomm_set_range(int fd, int far) {
  return named(fd, [&](rcx_request_state &st, const rcxhost::Settings &s) {
    return rcxhost::set_range(fd, st, s, far != 0);
  });
}

int rcxcomm_set_sleep(int fd, int minutes) {
  return named(fd, [&](rcx_request_state &st, const rcxhost::Settings &s) {
    return rcxhost::set_sleep(fd, st, s, minutes);
  });
}

int rcxcomm_set_datalog_size(int fd, int entries) {
  return named(fd, [&](rcx_request_state &st, const rcxhost::Settings &s) {
    return rcxhost::set_datalog_size(fd, st, s, entries);
  });
}

int rcxcomm_clear(int fd) {
  return named(fd, [&](rcx_request_state &st, const rcxhost::Settings &s) { return rcxhost::clear(fd, st, s); });
}

int rcxcomm_set_motors(int fd, int motors, int state) {
  return named(fd, [&](rcx_request_state &st, const rcxhost::Settings &s) {
    return rcxhost::set_motors(fd, st, s, motors, state);
  });
}

int rcxcomm_set_direction(int fd, int motors, int direction) {
  return named(fd, [&](rcx_request_state &st, const rcxhost::Settings &s) {
    return rcxhost::set_direction(fd, st, s, motors, direction);
  });
}

int rcxcomm_set_power(int fd, int motors, int power) {
  return named(fd, [&](rcx_request_state &st, const rcxhost::Settings &s) {
    return rcxhost::set_power(fd, st, s, motors, power);
  });
}

int rcxcomm_set_sensor_type(int fd, int sensor, int type) {
  return named(fd, [&](rcx_request_state &st, const rcxhost::Settings &s) {
    return rcxhost::set_sensor_type(fd, st, s, sensor, type);
  });
}

int rcxcomm_set_sensor_mode(int fd, int sensor, int mode, int slope) {
  return named(fd, [&](rcx_request_state &st, const rcxhost::Settings &s) {
    return rcxhost::set_sensor_mode(fd, st, s, sensor, mode, slope);
  });
}

int rcxcomm_get_sensor_type(int fd, int sensor, int *type) {
  return named(fd, [&](rcx_request_state &st, const rcxhost::Settings &s) {
    // The flag chooses which half of the sensor's setting is returned: false for the type, true
    // for the mode in rcxcomm_get_sensor_mode.
    return rcxhost::get_sensor_setting(fd, st, s, sensor, false, type);
  });
}

int rcxcomm_get_sensor_mode(int fd, int sensor, int *mode) {
  return named(fd, [&](rcx_request_state &st, const rcxhost::Settings &s) {
    return rcxhost::get_sensor_setting(fd, st, s, sensor, true, mode);
  });
}

int rcxcomm_clear_sensor(int fd, int sensor) {
  return named(fd, [&](rcx_request_state &st, const rcxhost::Settings &s) {
    return rcxhost::clear_sensor(fd, st, s, sensor);
  });
}

int rcxcomm_display(int fd, int what) {
  return named(fd, [&](rcx_request_state &st, const rcxhost::Settings &s) {
    return rcxhost::set_display(fd, st, s, what);
  });
}

int rcxcomm_play_tone(int fd, int hz, int ms) {
  return named(fd, [&](rcx_request_state &st, const rcxhost::Settings &s) {
    return rcxhost::play_tone(fd, st, s, hz, ms);
  });
}

// The header's numbers are the RCX's own.
static_assert(RCXCOMM_MOTOR_A == 1 << 0 && RCXCOMM_MOTOR_C == 1 << (rcxproto::MOTORS - 1));
// These checks matter because the calls above hand the caller's numbers to the host without
// translating them; a mismatch stops the build.
static_assert(RCXCOMM_MOTOR_ON == rcxproto::MOTOR_ON && RCXCOMM_MOTOR_OFF == rcxproto::MOTOR_OFF);
static_assert(RCXCOMM_FORWARD == rcxproto::MOTOR_FORWARD && RCXCOMM_FLIP == rcxproto::MOTOR_FLIP);
static_assert(RCXCOMM_SENSOR_NONE == rcxproto::SENSOR_NONE && RCXCOMM_SENSOR_TOUCH == rcxproto::SENSOR_TOUCH &&
              RCXCOMM_SENSOR_TEMPERATURE == rcxproto::SENSOR_TEMPERATURE &&
              RCXCOMM_SENSOR_LIGHT == rcxproto::SENSOR_LIGHT && RCXCOMM_SENSOR_ROTATION == rcxproto::SENSOR_ROTATION);
static_assert(RCXCOMM_MODE_RAW == rcxproto::MODE_RAW && RCXCOMM_MODE_BOOLEAN == rcxproto::MODE_BOOLEAN &&
              RCXCOMM_MODE_EDGE_COUNT == rcxproto::MODE_EDGE_COUNT &&
              RCXCOMM_MODE_PULSE_COUNT == rcxproto::MODE_PULSE_COUNT &&
              RCXCOMM_MODE_PERCENT == rcxproto::MODE_PERCENT && RCXCOMM_MODE_CELSIUS == rcxproto::MODE_CELSIUS &&
              RCXCOMM_MODE_FAHRENHEIT == rcxproto::MODE_FAHRENHEIT && RCXCOMM_MODE_ANGLE == rcxproto::MODE_ANGLE);
static_assert(RCXCOMM_DISPLAY_CLOCK == rcxproto::DISPLAY_CLOCK &&
              RCXCOMM_DISPLAY_SENSOR_1 == rcxproto::DISPLAY_SENSOR && RCXCOMM_DISPLAY_MOTOR_A == rcxproto::DISPLAY_MOTOR);

// Returns the full length of the name, even if it was cut. A name of 10 characters with size 4
// stores 3 and returns 10; a null buffer just measures.
int rcxcomm_datalog_type_name(int type, char *buf, int size) {
  return guarded([&] {
    std::string name = rcxhost::datalog_type_name(type);
    if (buf && size > 0) snprintf(buf, static_cast<size_t>(size), "%s", name.c_str());
    return static_cast<int>(name.size());
  });
}

int rcxcomm_begin_firmware(int fd, const char *text, size_t len, const char *name, rcxcomm_job **job, char *message,
                           size_t size) {
  return begin_firmware(fd, text, len, -1, name, job, message, size);
}

int rcxcomm_begin_program(int fd, const void *image, size_t len, const char *name, int slot, int run,
                          rcxcomm_job **job, char *message, size_t size) {
  return begin_program(fd, image, len, -1, name, slot, run, job, message, size);
}

int rcxcomm_begin_program_code(int fd, int slot, const void *const *tasks, const int *task_lengths, int task_count,
                               const void *const *subroutines, const int *subroutine_lengths, int subroutine_count,
                               int run, rcxcomm_job **job, char *message, size_t size) {
  return begin(fd, job, message, size, [&](const rcxhost::Settings &s, rcxhost::Plan *plan, std::string *why) {
    struct List {
      const void *const *code;
      const int *lengths;
      int count;
      const char *kind;
      std::vector<rcxhost::Bytes> out;
    } lists[] = {{tasks, task_lengths, task_count, "task", {}},
                 {subroutines, subroutine_lengths, subroutine_count, "subroutine", {}}};
    for (List &l : lists) {
      // A count of zero may come with null arrays; a positive count needs both the pointers and
      // the lengths.
      if (l.count < 0 || (l.count > 0 && (!l.code || !l.lengths))) {
        *why = std::string("no ") + l.kind + "s given for a count of " + std::to_string(l.count);
        return static_cast<int>(RCX_BAD_ARGUMENT);
      }
      for (int n = 0; n < l.count; n++) {
        // The element is added before the null test, so a null entry keeps its place: {a, null, b}
        // gives three elements, and b stays number 2. The length of a null entry is not read.
        l.out.emplace_back();
        if (!l.code[n]) continue;
        if (l.lengths[n] < 1 || l.lengths[n] > 0xffff) {
          *why = std::string("a ") + l.kind + " has 1 to 65535 bytes, not " + std::to_string(l.lengths[n]);
          return static_cast<int>(RCX_BAD_ARGUMENT);
        }
        const std::uint8_t *b = static_cast<const std::uint8_t *>(l.code[n]);
        l.out.back().assign(b, b + l.lengths[n]);
      }
    }
    return rcxhost::Plan::program(slot, lists[0].out, lists[1].out, run != 0, s, plan, why);
  });
}

int rcxcomm_begin_datalog(int fd, rcxcomm_job **job, char *message, size_t size) {
  // The text argument is unnamed because Plan::datalog gives no text; if it fails, the message
  // stays empty.
  return begin(fd, job, message, size, [&](const rcxhost::Settings &s, rcxhost::Plan *plan, std::string *) {
    return rcxhost::Plan::datalog(s, plan);
  });
}

int rcxcomm_step(rcxcomm_job *job, rcxcomm_step_info *info) {
  if (!job) return RCX_BAD_ARGUMENT;
  return guarded([&] { return step(job, info); });
}

// Stops the plan but keeps the job and the tower's transfer flag, so rcxcomm_end must still
// follow. No lock is taken here, so calls on one job should not overlap.
int rcxcomm_cancel(rcxcomm_job *job) {
  if (!job) return RCX_BAD_ARGUMENT;
  job->plan.cancel();
  return job->plan.status();
}

int rcxcomm_job_text(const rcxcomm_job *job, int part, char *buf, size_t size) {
  if (!job) return RCX_BAD_ARGUMENT;
  const rcxhost::Plan &plan = job->plan;
  switch (part) {
    case RCXCOMM_TEXT_MESSAGE: return plan.message(buf, size);
    // Until the plan has ended, this text and the hint are given as empty. The result is
    // snprintf's: the full length, even when the buffer was too small.
    case RCXCOMM_TEXT_FAILED: return snprintf(buf, size, "%s", plan.ended() ? plan.failed() : "");
    case RCXCOMM_TEXT_HOLDS: return snprintf(buf, size, "%s", plan.holds());
    case RCXCOMM_TEXT_HINT: return snprintf(buf, size, "%s", plan.ended() ? plan.hint() : "");
    default: return RCX_BAD_ARGUMENT;
  }
}

int rcxcomm_job_versions(const rcxcomm_job *job, rcxcomm_versions *versions) {
  // Versions are handed out for a firmware job that has ended well; another kind of job, or one
  // still running or failed, is a bad argument.
  if (!job || !versions || job->plan.job() != rcxhost::Plan::Job::firmware || !job->plan.ended() ||
      job->plan.status() != RCX_OK)
    return RCX_BAD_ARGUMENT;
  const int *v = job->plan.versions();
  *versions = {v[0], v[1], v[2], v[3]};
  return RCX_OK;
}

int rcxcomm_job_datalog(const rcxcomm_job *job, rcxcomm_datalog_entry *entries, int max) {
  // A max of zero with null entries is valid and just asks for the count.
  if (!job || job->plan.job() != rcxhost::Plan::Job::datalog || (max > 0 && !entries)) return RCX_BAD_ARGUMENT;
  const std::vector<rcxhost::DatalogEntry> &log = job->plan.entries();
  // The index is compared as a signed number, so a negative max copies nothing instead of turning
  // into a huge unsigned limit. With 50 entries and max 20, 20 are copied and 50 is returned.
  for (std::size_t i = 0; i < log.size() && static_cast<long long>(i) < max; i++)
    entries[i] = {log[i].type, log[i].value};
  return static_cast<int>(log.size());
}

int rcxcomm_end(rcxcomm_job *job, char *message, size_t size) {
  if (!job) return RCX_BAD_ARGUMENT;
  job->plan.cancel();  // nothing when it has ended
  // Message, status and entry count are taken from the plan before the job is deleted below.
  job->plan.message(message, size);
  int status = job->plan.status();
  if (status == RCX_OK && job->plan.job() == rcxhost::Plan::Job::datalog)
    status = static_cast<int>(job->plan.entries().size());
  {
    // The generation matters here: if the tower was closed and opened again, its flag may belong
    // to a newer job and must be left alone. The inner block releases the tower before the delete.
    Held tower = hold(job->tower, job->generation);
    if (tower) tower->transfer = false;
  }
  // The pointer is invalid from here on, so a job is ended exactly once.
  delete job;
  return status;
}

int rcxcomm_download_firmware(int fd, const char *path, rcxcomm_progress_fn progress, void *ctx, char *message,
                              size_t size) {
  return guarded([&] {
    rcxhost::FileData file;
    std::string why;
    if (!path) return static_cast<int>(RCX_BAD_ARGUMENT);
    // The file is read before the tower is taken, so slow storage does not keep others off it.
    int status = rcxhost::read_file(path, rcxhost::SREC_MAX_FILE, &file, &why);
    if (status != RCX_OK) {
      // begin has not run yet, so the reader's text must be copied out here.
      put(message, size, why.c_str());
      return status;
    }
    rcxcomm_job *job;
    status = begin_firmware(fd, file.bytes.data(), file.bytes.size(), file.regular_size, path, &job, message, size);
    return download(status, job, progress, ctx, message, size);
  });
}

int rcxcomm_download_firmware_data(int fd, const char *text, size_t len, const char *name,
                                   rcxcomm_progress_fn progress, void *ctx, char *message, size_t size) {
  rcxcomm_job *job;
  int status = rcxcomm_begin_firmware(fd, text, len, name, &job, message, size);
  return download(status, job, progress, ctx, message, size);
}

int rcxcomm_download_program(int fd, const char *path, int slot, int run, rcxcomm_progress_fn progress, void *ctx,
                             char *message, size_t size) {
  return guarded([&] {
    rcxhost::FileData file;
    std::string why;
    if (!path) return static_cast<int>(RCX_BAD_ARGUMENT);
    // The file comes first, so an unreadable path is reported even when the slot is also wrong.
    int status = rcxhost::read_file(path, rcxhost::IMAGE_MAX_SIZE, &file, &why);
    if (status != RCX_OK) {
      put(message, size, why.c_str());
      return status;
    }
    rcxcomm_job *job;
    status = begin_program(fd, file.bytes.data(), file.bytes.size(), file.regular_size, path, slot, run, &job,
                           message, size);
    return download(status, job, progress, ctx, message, size);
  });
}

int rcxcomm_download_program_data(int fd, const void *image, size_t len, const char *name, int slot, int run,
                                  rcxcomm_progress_fn progress, void *ctx, char *message, size_t size) {
  rcxcomm_job *job;
  int status = rcxcomm_begin_program(fd, image, len, name, slot, run, &job, message, size);
  return download(status, job, progress, ctx, message, size);
}

int rcxcomm_upload_datalog(int fd, rcxcomm_datalog_entry *entries, int max, rcxcomm_progress_fn progress, void *ctx,
                           char *message, size_t size) {
  // Checked before the transfer begins, so bad arguments cost no traffic with the RCX. Unlike
  // rcxcomm_job_datalog, a negative max is refused.
  if (max < 0 || (max > 0 && !entries)) return RCX_BAD_ARGUMENT;
  rcxcomm_job *job;
  int status = rcxcomm_begin_datalog(fd, &job, message, size);
  if (status != RCX_OK) return status;
  run(job, progress, ctx);
  // Must come before rcxcomm_end, which deletes the job and its entries. It runs after a failed
  // transfer too, so the caller's array may have been written although an error is returned.
  int count = rcxcomm_job_datalog(job, entries, max);
  status = rcxcomm_end(job, message, size);
  // For a datalog that ended well, rcxcomm_end gives the number of entries, so a negative value
  // alone marks failure. The count returned may exceed max, which tells the caller that entries
  // were left out.
  return status < 0 ? status : count;
}

}  // extern "C"
