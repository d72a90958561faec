// rcxcomm's C interface: the tower link and the RCX host over it (firmware
// and program downloads, the datalog, named requests) under C linkage, for C
// programs and for foreign-function interfaces (Python's ctypes, Rust, Go,
// ...). Valid C99
// and later, and C++. Link with -lrcxcomm (pkg-config --cflags --libs rcxcomm).
//
// A tower is an int descriptor, 0 or more while open. Every function returns
// an int: 0 or more on success (a descriptor, a byte count, 0), or one of the
// negative status codes of enum rcx_status (rcx_status.h), whose message
// rcxcomm_strerror gives. Messages always travel in complement framing, as the
// RCX expects them; the C++ interface (rcx_comm.h) offers plain framing too.
//
// State: for each tower rcxcomm_open returned, the interface keeps its link
// mode (serial or USB) and what its requests need to tell their answers from
// others' (up to 64 towers), until rcxcomm_close. A descriptor is that tower
// only while it is the same file: one closed with close() and given out
// again, and any descriptor that rcxcomm_open did not return, is not open
// (RCX_NOT_OPEN), and no call writes to it or closes it.
//
// Threading: calls on one tower take turns (a call waits for the one under
// way; a transfer lets others in between its steps). Towers of both kinds may
// be open and used at once, each from a thread of its own; usb_flag is
// neither read nor set. The trace switch is process-wide, and rcxcomm_open
// turns it on. Every call blocks the calling thread for at most the time its
// description gives, and the wait for a call before it.
#ifndef RCXCOMM_RCXCOMM_H
#define RCXCOMM_RCXCOMM_H

// RCXCOMM_VERSION ("0.1.0"), the version this header came with, and its numbers.
#include <rcxcomm/rcx_version.h>
// RCX_EXPORT and the status codes: RCX_OK, RCX_NO_TOWER, ... RCX_NOT_OPEN.
#include <rcxcomm/rcx_status.h>

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Opens a tower and makes it ready. The port is a device path; "usb" for the
// USB tower, at the device RCXUSB names, else "/dev/lego0"; NULL or "" for the
// port RCXTTY names (which may be "usb"), else "/dev/ttyS0". Keeps the port's
// kind as the tower's link mode, turns traces on (standard output) when
// RCXCOMM_DEBUG is "Y", opens and sets up the port, and wakes a serial tower, which takes up to
// 4 s. Returns the descriptor; RCX_OPEN_FAIL when the port cannot be opened or
// set up (errno tells why, and a line on standard error names the device), or
// when the USB tower's node is not a character device (errno ENODEV, and the
// line "PATH: not a character device"; nothing is written to it); or the
// wake-up's status (as rcxcomm_wakeup), the port then closed again.
RCX_EXPORT int rcxcomm_open(const char *port);

// Wakes the serial tower again and checks that it echoes a probe cleanly: a
// serial tower sleeps after a few seconds without traffic. Takes up to 4 s.
// RCX_OK when awake (at once for the USB tower); RCX_NO_TOWER when nothing
// came back, RCX_BAD_LINK when only bad echoes did; RCX_WRITE_FAIL,
// RCX_READ_FAIL; RCX_NOT_OPEN for a descriptor that is not open.
RCX_EXPORT int rcxcomm_wakeup(int fd);

// Sends one message of len data bytes (0 to 255): the opcode and its
// arguments. The serial tower's echo is read back and its length checked.
// Returns len; RCX_WRITE_FAIL when len is out of range, data is NULL with len
// above 0 (nothing is written then), or the message was not written whole;
// RCX_BAD_ECHO when the echo was short (pending input is then discarded);
// RCX_NOT_OPEN for a descriptor that is not open.
RCX_EXPORT int rcxcomm_send(int fd, const void *data, int len);

// Receives one reply and copies at most max of its data bytes (the reply's
// opcode first) into buf. timeout_ms is the silence that ends the wait, for
// the first byte and between bytes; the whole call ends within the time-out
// plus 2 s, however noisy the line. Returns the count copied; RCX_NO_RESPONSE
// when no byte came; RCX_BAD_RESPONSE when the reply failed a check (buf then
// holds no meaning) or had more than max data bytes, and for a NULL buf with
// max above 0 (nothing is read then); RCX_NOT_OPEN for a descriptor that is
// not open.
RCX_EXPORT int rcxcomm_receive(int fd, void *buf, int max, int timeout_ms);

// One new request and its reply, made up to attempts times until a reply
// answers it. Never another request's answer: the opcode's toggle bit is
// flipped from its last request (a retry goes out unchanged), a reply counts
// only when its opcode is the complement of the form sent and its length is
// the one the RCX's opcode table gives (any up to max for an opcode outside
// it), input waiting is discarded before each transmission, and a request
// that follows an unanswered one of its form first waits out the rest of 1 s.
// The first request after rcxcomm_open is preceded by one alive exchange.
// Each call is a new request: retry through attempts, never by calling again.
// Returns the reply's data byte count copied (its opcode first); 0 for a
// request the RCX never answers, sent once, and when attempts is 0 or less;
// else the last attempt's status. RCX_WRITE_FAIL for a len outside 1 to 255
// or a NULL request; RCX_BAD_RESPONSE, before anything is sent, when the
// reply cannot fit in max; RCX_NOT_OPEN for a descriptor rcxcomm_open did
// not return or rcxcomm_close closed. Blocks for its attempts, and before
// the first for up to 1 s and one alive or battery exchange.
RCX_EXPORT int rcxcomm_exchange(int fd, const void *request, int len, void *reply, int max,
                                int timeout_ms, int attempts);

// The alive check, under the same rule: 1 when an RCX answers the alive
// message (opcode 0x10, up to 5 attempts), else 0, also for a descriptor
// rcxcomm_open did not return.
RCX_EXPORT int rcxcomm_is_alive(int fd);

// The message of a status code, such as "no response from rcx"; "unknown
// error" for any other value. Never NULL; static storage, not to be freed.
RCX_EXPORT const char *rcxcomm_strerror(int status);

// Closes the tower and drops its request state, after a call under way on it
// has ended. RCX_OK; RCX_ALREADY_CLOSED, closing nothing, for a descriptor
// that is not open (closed already, or not a tower rcxcomm_open returned).
RCX_EXPORT int rcxcomm_close(int fd);

// --- settings kept with each tower ---

// The attempts each request of the named calls and the transfers makes, 1 to
// 100 (5 when the tower is opened). RCX_OK; RCX_BAD_ARGUMENT out of range;
// RCX_NOT_OPEN for a descriptor rcxcomm_open did not return.
RCX_EXPORT int rcxcomm_set_attempts(int fd, int attempts);

// The silence that ends the wait for a reply in the named calls and the
// transfers, 1 to 60000 ms (500 when the tower is opened). RCX_OK;
// RCX_BAD_ARGUMENT out of range; RCX_NOT_OPEN.
RCX_EXPORT int rcxcomm_set_reply_timeout(int fd, int ms);

// --- named requests ---
//
// Each is one request with the tower's attempts and reply time-out, under the
// rule of rcxcomm_exchange. Arguments are checked before anything is sent:
// RCX_BAD_ARGUMENT when one is out of the range given, or an output pointer
// is NULL. Otherwise RCX_OK, or the last attempt's status (RCX_NO_RESPONSE
// when the RCX does not answer); RCX_NOT_OPEN for a descriptor rcxcomm_open
// did not return.

// A value by its source and argument as the RCX's bytecode names them (0 to
// 255 each: source 0 a variable, 1 a timer, 9 a sensor's value, ...), a
// signed 16-bit number.
RCX_EXPORT int rcxcomm_get_value(int fd, int source, int argument, int *value);

// Sets variable 0 to 31 to a value of -32768 to 32767.
RCX_EXPORT int rcxcomm_set_variable(int fd, int variable, int value);

// The battery's voltage in millivolts (about 9000 when fresh).
RCX_EXPORT int rcxcomm_battery(int fd, int *millivolts);

// The versions the RCX reports: its ROM's and its firmware's (0.0: none).
typedef struct {
  int rom_major, rom_minor, firmware_major, firmware_minor;
} rcxcomm_versions;
RCX_EXPORT int rcxcomm_get_versions(int fd, rcxcomm_versions *versions);

// Selects program slot 1 to 5, as the RCX's display shows it.
RCX_EXPORT int rcxcomm_select_program(int fd, int slot);

// Starts task 0 to 9 of the selected program.
RCX_EXPORT int rcxcomm_start_task(int fd, int task);

RCX_EXPORT int rcxcomm_stop_all_tasks(int fd);

// Plays system sound 0 to 5.
RCX_EXPORT int rcxcomm_play_sound(int fd, int sound);

// Sets the RCX's message (0 to 255), as another RCX would. The RCX never
// answers it: RCX_OK once it is sent.
RCX_EXPORT int rcxcomm_send_message(int fd, int message);

// Sets the RCX's clock to hours 0 to 23 and minutes 0 to 59.
RCX_EXPORT int rcxcomm_set_time(int fd, int hours, int minutes);

// The IR transmitter's range: far (non-zero) or near (0).
RCX_EXPORT int rcxcomm_set_range(int fd, int far);

// Minutes 1 to 255 without use before the RCX switches itself off; 0 never.
RCX_EXPORT int rcxcomm_set_sleep(int fd, int minutes);

// Sets the datalog's size, 0 to 32767 entries, which empties it.
RCX_EXPORT int rcxcomm_set_datalog_size(int fd, int entries);

// Stops all tasks, deletes the tasks and subroutines of all five program
// slots and clears the datalog; the selected program stays selected.
RCX_EXPORT int rcxcomm_clear(int fd);

// --- driving the RCX: motors, sensors, the display, tones ---
//
// Named requests as above. Motors are a mask of RCXCOMM_MOTOR_A, _B and _C
// (at least one); sensors are 1 to 3, as the RCX labels its inputs.

enum { RCXCOMM_MOTOR_A = 1, RCXCOMM_MOTOR_B = 2, RCXCOMM_MOTOR_C = 4 };

// What motors do: run, brake (off) or coast (float).
enum rcxcomm_motor_state { RCXCOMM_MOTOR_ON = 0x80, RCXCOMM_MOTOR_OFF = 0x40, RCXCOMM_MOTOR_FLOAT = 0 };

// Which way they turn; flip: the other way than before.
enum rcxcomm_direction { RCXCOMM_FORWARD = 0x80, RCXCOMM_REVERSE = 0, RCXCOMM_FLIP = 0x40 };

// What is plugged into a sensor input.
enum rcxcomm_sensor_type {
  RCXCOMM_SENSOR_NONE = 0,
  RCXCOMM_SENSOR_TOUCH = 1,
  RCXCOMM_SENSOR_TEMPERATURE = 2,
  RCXCOMM_SENSOR_LIGHT = 3,
  RCXCOMM_SENSOR_ROTATION = 4
};

// How the RCX makes a sensor's value of its raw reading.
enum rcxcomm_sensor_mode {
  RCXCOMM_MODE_RAW = 0x00,          // 0 to 1023
  RCXCOMM_MODE_BOOLEAN = 0x20,      // 1 or 0
  RCXCOMM_MODE_EDGE_COUNT = 0x40,   // changes of the boolean value
  RCXCOMM_MODE_PULSE_COUNT = 0x60,  // its falls from 1 to 0
  RCXCOMM_MODE_PERCENT = 0x80,      // 0 to 100
  RCXCOMM_MODE_CELSIUS = 0xa0,      // tenths of a degree
  RCXCOMM_MODE_FAHRENHEIT = 0xc0,   // tenths of a degree
  RCXCOMM_MODE_ANGLE = 0xe0         // sixteenths of a turn
};

// What the display shows: the clock, sensor 1 to 3 or motor A to C.
enum rcxcomm_display {
  RCXCOMM_DISPLAY_CLOCK = 0,
  RCXCOMM_DISPLAY_SENSOR_1 = 1,
  RCXCOMM_DISPLAY_SENSOR_2 = 2,
  RCXCOMM_DISPLAY_SENSOR_3 = 3,
  RCXCOMM_DISPLAY_MOTOR_A = 4,
  RCXCOMM_DISPLAY_MOTOR_B = 5,
  RCXCOMM_DISPLAY_MOTOR_C = 6
};

// Turns motors on, off or lets them float (enum rcxcomm_motor_state). A
// motor runs at the direction and power it was given last.
RCX_EXPORT int rcxcomm_set_motors(int fd, int motors, int state);

// Sets which way motors turn (enum rcxcomm_direction).
RCX_EXPORT int rcxcomm_set_direction(int fd, int motors, int direction);

// Sets the power motors run at, 0 to 7.
RCX_EXPORT int rcxcomm_set_power(int fd, int motors, int power);

// Tells the RCX what is plugged into sensor 1 to 3 (enum rcxcomm_sensor_type).
RCX_EXPORT int rcxcomm_set_sensor_type(int fd, int sensor, int type);

// Sets how sensor 1 to 3 is read (enum rcxcomm_sensor_mode), with a slope of
// 0 (fixed thresholds) to 31; its count starts again at 0.
RCX_EXPORT int rcxcomm_set_sensor_mode(int fd, int sensor, int mode, int slope);

// What the RCX was told of sensor 1 to 3: its type; its mode, the slope in
// its low 5 bits (mode & 0xe0 is an enum rcxcomm_sensor_mode).
RCX_EXPORT int rcxcomm_get_sensor_type(int fd, int sensor, int *type);
RCX_EXPORT int rcxcomm_get_sensor_mode(int fd, int sensor, int *mode);

// Sets sensor 1 to 3's count or angle back to 0.
RCX_EXPORT int rcxcomm_clear_sensor(int fd, int sensor);

// Chooses what the display shows (enum rcxcomm_display).
RCX_EXPORT int rcxcomm_display(int fd, int what);

// Plays a tone of 1 to 65535 Hz for 10 to 2550 ms, in tens of ms (the nearest).
RCX_EXPORT int rcxcomm_play_tone(int fd, int hz, int ms);

// --- transfers: firmware, programs and the datalog ---
//
// A transfer is a job of many requests, each with the tower's attempts. A
// block whose reply is lost is sent again unchanged; one the RCX refuses for
// its checksum is sent again as a new request, and both count against the
// block's attempts. Between requests the job calls progress (when not NULL)
// on the calling thread, holding no lock; a non-zero return stops the job
// after the attempt on the air, with RCX_CANCELLED. The progress function
// must not call rcxcomm on the same descriptor.
//
// message and size (NULL and 0 allowed) receive one line, cut as snprintf
// cuts it: the file's fault ("firm.srec:12: ..."), "cannot read PATH: ...", or
// where the transfer stopped and what the RCX holds then; "" on success.
//
// Results: RCX_OK (the datalog's upload: its entry count); RCX_BAD_FILE for a
// file that cannot be read or is no firmware or image (nothing sent, errno
// kept when a read failed); RCX_BAD_ARGUMENT for an argument out of range
// (nothing sent); RCX_REFUSED when the RCX answered with a refusal, or was
// silent at the unlock after the last block; RCX_CANCELLED; RCX_ALREADY_OPEN
// while another transfer is under way on the tower; else the failed request's
// status.

typedef struct {
  long done, total;              // bytes done, of all
  int blocks_done, blocks_total; // blocks done (the datalog: chunks), of all
  int retries;                   // attempts beyond each request's first, so far
} rcxcomm_progress;

typedef int (*rcxcomm_progress_fn)(void *ctx, const rcxcomm_progress *progress);

// Loads S-record firmware from a file: the alive check (nothing is deleted
// when no RCX answers), the delete, the blocks and the unlock. About 2 min
// 40 s for 16 KB at 2400 baud.
RCX_EXPORT int rcxcomm_download_firmware(int fd, const char *path, rcxcomm_progress_fn progress, void *ctx,
                                         char *message, size_t size);

// The same from the S-record text in memory (len bytes); name stands for the
// file in messages.
RCX_EXPORT int rcxcomm_download_firmware_data(int fd, const char *text, size_t len, const char *name,
                                              rcxcomm_progress_fn progress, void *ctx, char *message,
                                              size_t size);

// Downloads an RCX program image into slot 1 to 5 (as the display shows it),
// replacing what it held, and starts its task 0 when run is non-zero.
RCX_EXPORT int rcxcomm_download_program(int fd, const char *path, int slot, int run,
                                        rcxcomm_progress_fn progress, void *ctx, char *message, size_t size);

// The same from the image's bytes in memory; name stands for the file.
RCX_EXPORT int rcxcomm_download_program_data(int fd, const void *image, size_t len, const char *name, int slot,
                                             int run, rcxcomm_progress_fn progress, void *ctx, char *message,
                                             size_t size);

// One datalog entry: the RCX's type byte and its value (signed 16 bits).
typedef struct {
  int type;
  int value;
} rcxcomm_datalog_entry;

// The name of an entry's type as the tool prints it: "variable 3", "timer 0",
// "sensor 1" (for 0x40), "clock", or "type N". Returns its length, cut into
// buf (size bytes, NULL and 0 allowed) as snprintf cuts.
RCX_EXPORT int rcxcomm_datalog_type_name(int type, char *buf, int size);

// Reads the datalog: returns how many entries the log holds and copies at
// most max of them into entries (NULL allowed when max is 0). A stop returns
// RCX_CANCELLED with the entries read so far copied.
RCX_EXPORT int rcxcomm_upload_datalog(int fd, rcxcomm_datalog_entry *entries, int max,
                                      rcxcomm_progress_fn progress, void *ctx, char *message, size_t size);

// --- the step form: a transfer driven one attempt at a time ---
//
// What the calls above do in one call, for callers that drive the job
// themselves (a foreign interface that tells its own listeners and stops
// between attempts). A begin call checks its arguments and the file and makes
// the plan, which allocates nothing after; it ties the job to the tower, and
// a second begin on that tower gives RCX_ALREADY_OPEN until rcxcomm_end.
// rcxcomm_step runs one attempt; rcxcomm_end frees the job.

typedef struct rcxcomm_job rcxcomm_job;

// Each begin returns RCX_OK with *job set, or a status with *job NULL and the
// message (as for the calls above) in message.
RCX_EXPORT int rcxcomm_begin_firmware(int fd, const char *text, size_t len, const char *name, rcxcomm_job **job,
                                      char *message, size_t size);
RCX_EXPORT int rcxcomm_begin_program(int fd, const void *image, size_t len, const char *name, int slot, int run,
                                     rcxcomm_job **job, char *message, size_t size);
// A program from its code: tasks[n] (task_lengths[n] bytes, 1 to 65535) for
// task n, at most 10, and subroutines[n] for subroutine n, at most 8; a NULL
// entry is none of that number.
RCX_EXPORT int rcxcomm_begin_program_code(int fd, int slot, const void *const *tasks, const int *task_lengths,
                                          int task_count, const void *const *subroutines,
                                          const int *subroutine_lengths, int subroutine_count, int run,
                                          rcxcomm_job **job, char *message, size_t size);
RCX_EXPORT int rcxcomm_begin_datalog(int fd, rcxcomm_job **job, char *message, size_t size);

// Why a well-formed reply did not count (rcxcomm_step_info.rejected).
enum rcxcomm_rejected { RCXCOMM_REJECTED_NONE, RCXCOMM_REJECTED_OTHER_REQUEST, RCXCOMM_REJECTED_WRONG_LENGTH };

// What one step did.
typedef struct {
  rcxcomm_progress progress;  // after the step
  int status;                 // the attempt's: RCX_OK when its reply counted
  int rejected;               // with RCX_BAD_RESPONSE, an enum rcxcomm_rejected
  int attempt, attempts;      // the attempt's number in its request (1 first), and of how many
  char step[64];              // which step of the job: "the alive check", "block 7 of 41", "the unlock", ...
  // A failed attempt's cause, as a retry listener is told it: "0x45 (transfer-data) attempt 1 of 5
  // failed: no response from rcx"; "" when the attempt's reply counted.
  char cause[160];
} rcxcomm_step_info;

// Runs the job's next attempt and tells what it did in *info (may be NULL).
// 1 while the job goes on; RCX_OK when it has ended well; a negative status
// when it has ended in failure (the status rcxcomm_end gives); RCX_NOT_OPEN
// when the tower was closed; RCX_BAD_ARGUMENT for a NULL job. An ended job
// gives its end again and sends nothing.
RCX_EXPORT int rcxcomm_step(rcxcomm_job *job, rcxcomm_step_info *info);

// Stops the job before its next attempt: it ends with RCX_CANCELLED, and its
// message says where it stopped. Nothing is sent.
RCX_EXPORT int rcxcomm_cancel(rcxcomm_job *job);

// The parts of an ended job's message, each kept apart so that every face
// words it alike: RCXCOMM_TEXT_MESSAGE is the whole line.
enum rcxcomm_text {
  RCXCOMM_TEXT_MESSAGE,  // the whole line, as rcxcomm_end gives it
  RCXCOMM_TEXT_FAILED,   // what failed, where: "the firmware download failed at block 7 of 80 (...): ..."
  RCXCOMM_TEXT_HOLDS,    // what the RCX holds now: "the RCX now holds no firmware, ..."
  RCXCOMM_TEXT_HINT,     // what to try, or ""
};

// Copies a part of the job's message into buf as snprintf does, returning
// its length; "" while the job goes on or when it ended well.
RCX_EXPORT int rcxcomm_job_text(const rcxcomm_job *job, int part, char *buf, size_t size);

// The versions the RCX reported after a firmware download. RCX_OK, or
// RCX_BAD_ARGUMENT for another job or one that has not ended well.
RCX_EXPORT int rcxcomm_job_versions(const rcxcomm_job *job, rcxcomm_versions *versions);

// A datalog upload's entries, as rcxcomm_upload_datalog copies them: returns
// the count the log holds (or read so far, when it stopped) and copies at
// most max.
RCX_EXPORT int rcxcomm_job_datalog(const rcxcomm_job *job, rcxcomm_datalog_entry *entries, int max);

// Ends the job: stops it (as rcxcomm_cancel) if it goes on, copies its
// message, frees it and releases the tower. The job's final status: RCX_OK
// (a datalog: its entry count), RCX_CANCELLED, or its failure's status.
// RCX_BAD_ARGUMENT for NULL.
RCX_EXPORT int rcxcomm_end(rcxcomm_job *job, char *message, size_t size);

// The version of the library loaded, such as "0.1.0": RCXCOMM_VERSION of the
// build that made it, which need not be that of the header a program was
// compiled with.
RCX_EXPORT const char *rcxcomm_version(void);

#ifdef __cplusplus
}
#endif

#endif
