// The tower link: everything that touches the port of an RCX infrared tower.
//
// Every operation returns an int: a byte count (or a descriptor) of 0 or more
// on success, one of the negative status codes of rcx_status.h on failure. Three give
// the system's -1 instead, with errno set: rcx_init, rcx_close and mywrite.
// That -1 is no status code, although rcx_strerror reads it as "tower not
// responding": a caller reports it as the system's error (the Java layer as a
// write or open failure), never as a tower that does not respond.
//
// Threading: the link keeps no locks and no per-tower state, but the link mode
// (usb_flag) and the trace switch (__comm_debug) are process-wide. Through the
// exported operations, use one tower per process, or towers of one mode; the
// request engine takes each request's mode (rcx_request::mode), so towers of
// both kinds may be used at once. Serialise the calls on one tower.
//
// Signals: a wait that a signal interrupts goes on to the same deadline and
// keeps what it has read. A negative time-out means no wait at all.
// A null buffer with a positive length gets the status of a bad length.
#ifndef RCXCOMM_RCX_COMM_H
#define RCXCOMM_RCX_COMM_H

// RCXCOMM_VERSION, the version as a string, and its numbers.
#include <rcxcomm/rcx_version.h>

// RCX_EXPORT, and the status codes (enum rcx_status) with their messages.
#include <rcxcomm/rcx_status.h>

// Link mode: 1 selects the USB tower (non-blocking device, polled, no echo),
// any other value the serial tower. Starts at 0; set it before rcx_init.
// The exported operations read it at each call.
RCX_EXPORT extern int usb_flag;

// A tower's link mode as its caller gives it, so that towers of both kinds
// can be used in one process: the request engine takes it from the request
// (rcx_request::mode), and the library's faces from each tower they hold.
// RCX_MODE_SHARED, 0 and so what a request that does not set it has, means
// what usb_flag says at the call.
inline constexpr int RCX_MODE_SHARED = 0;
inline constexpr int RCX_MODE_SERIAL = 1;
inline constexpr int RCX_MODE_USB = 2;

// Trace switch: while non-zero, operations print traces on standard output.
RCX_EXPORT extern int __comm_debug;

// --- status codes and traces ---

// The message of a status code; "unknown error" for anything outside -16..0.
// Never null; static storage.
RCX_EXPORT const char *rcx_strerror(int status);

// perror(text), but only while tracing.
RCX_EXPORT void myperror(const char *text);

// Hex dump on standard output, whatever the trace switch: rows of 16 bytes,
// each row "<prefix> " (when prefix is not null), "%04x: " and "%02x " per byte,
// with an extra space after every 4th byte. Prints nothing when len <= 0 or
// buf is null.
RCX_EXPORT void hexdump(const char *prefix, const void *buf, int len);

// --- the port ---

// The port names: a device path, or "usb" for the USB tower. The serial port
// used when neither the caller nor RCXTTY names one, the USB tower driver's
// node unless RCXUSB names another, and the name that selects the USB tower.
inline constexpr const char *RCX_DEFAULT_SERIAL = "/dev/ttyS0";
inline constexpr const char *RCX_DEFAULT_USB = "/dev/lego0";
inline constexpr const char *RCX_USB_NAME = "usb";

struct rcx_port {
  const char *name;    // the port named: the argument, RCXTTY or RCX_DEFAULT_SERIAL
  const char *device;  // the path to open: name, or the USB tower's node
  int usb;             // 1 for the USB tower (set usb_flag to it), else 0
};

// Resolves a port name as the open native does, given the values of RCXTTY
// and RCXUSB (null when unset), for example
//   rcx_port p = rcx_resolve_port(name, getenv("RCXTTY"), getenv("RCXUSB"));
//   usb_flag = p.usb;
//   int fd = rcx_init(p.device, 0);
// A null or empty name means RCXTTY, or RCX_DEFAULT_SERIAL when that is unset
// or empty; the name "usb", given or from RCXTTY, means the USB tower at
// RCXUSB, or RCX_DEFAULT_USB when that is unset or empty. The results point
// into the arguments or at static strings. Reads no environment, keeps no state.
RCX_EXPORT rcx_port rcx_resolve_port(const char *name, const char *rcxtty, const char *rcxusb);

// Opens the tower device. Serial mode: read-write, must be a terminal, set to
// raw 2400 baud 8O1 (fast != 0: 4800 baud 8N1). USB mode: read-write,
// non-blocking, O_DSYNC, no line settings. One program per port: both modes
// hold an exclusive flock on the descriptor, and a serial port is also put in
// the terminal's exclusive mode (TIOCEXCL), so a port that another open holds
// fails at once with errno EBUSY and its user is not disturbed. Returns the
// descriptor, or -1 after an error line on standard error (errno tells why).
RCX_EXPORT int rcx_init(const char *tty, int is_fast);

// Closes the descriptor, clearing a terminal's exclusive mode first so that
// the next open works for any user; returns close's result.
RCX_EXPORT int rcx_close(int fd);

// Writes len bytes. Serial: one write, its result unchanged (a write a signal
// cuts short writes the rest). USB: retries what the device does not take yet,
// with 50 us pauses, until 250 attempts would have blocked (then the short
// count). -1 on a hard error, and (errno EFAULT) for a null buf with len > 0.
RCX_EXPORT int mywrite(int fd, const void *buf, unsigned int len);

// Reads up to maxlen bytes. Serial: gathers until timeout ms pass without a
// byte. USB: polls until max(timeout, 100) reads in a row found nothing, each
// empty one waiting up to 1 ms for input, so about that many ms of silence.
// A negative timeout takes what is there without waiting. Returns the count
// (0 for a null buf or a maxlen of 0 or less), or RCX_READ_FAIL.
RCX_EXPORT int nbread(int fd, void *buf, int maxlen, int timeout);

// Wakes the serial tower and checks that its echo of a probe comes back whole
// (IR noise around it does not matter), trying for timeout_ms. Each probe's
// echo may take as long as a message's echo (see rcx_send), so a tower behind
// a path of up to 30 ms each way is woken. 0 when awake; RCX_NO_TOWER when nothing at all came
// back, RCX_BAD_LINK when only bad echoes did; RCX_WRITE_FAIL, RCX_READ_FAIL.
// Returns 0 at once in USB mode.
RCX_EXPORT int rcx_wakeup_tower(int fd, int timeout_ms);

// The time the open native and rcxcomm_open give a serial tower to wake.
inline constexpr int RCX_WAKEUP_BUDGET_MS = 4000;

// mywrite, nbread, rcx_wakeup_tower, rcx_send and rcx_recv in the mode the
// caller gives (RCX_MODE_*) instead of usb_flag's. For the library's faces;
// not exported.
int mywrite_as(int fd, const void *buf, unsigned int len, int mode);
int nbread_as(int fd, void *buf, int maxlen, int timeout, int mode);
int rcx_wakeup_tower_as(int fd, int timeout_ms, int mode);
int rcx_send_as(int fd, const void *buf, int len, int use_comp, int mode);
int rcx_recv_as(int fd, void *buf, int maxlen, int timeout, int use_comp, int mode);

// Whether the line has gone: the other side hung up, the device was removed or
// the descriptor is not open. Asks without waiting and consumes nothing.
bool rcx_line_gone(int fd);

// --- opening a tower in one call, as the library's faces do ---
//
// Declared for the faces inside the library (the JNI natives, the C
// interface); not exported.

// rcx_resolve_port in this process's environment: RCXTTY names the default
// port, RCXUSB the USB tower's node.
rcx_port rcx_port_from_env(const char *name);

// What rcx_open_port did. A failure's line is what the caller prints on
// standard error for it (without the newline), or "" when it has none.
struct rcx_opened {
  int fd;            // the descriptor, or -1 when status is RCX_OPEN_FAIL
  int status;        // RCX_OK, RCX_OPEN_FAIL, or the serial wake-up's status
  int error;         // errno of a failure (as it was left after a wake-up), else 0
  rcx_port port;     // the name, the device and the mode, resolved
  char message[512];
};

// rcx_open_port's options.
// Refuses a USB tower's node that is not a character device (errno ENODEV).
inline constexpr int RCX_OPEN_CHARACTER_DEVICE = 1;
// Sets usb_flag to the port's mode, for a face that keeps the process-wide
// link mode (Tower's natives).
inline constexpr int RCX_OPEN_SHARED_MODE = 2;

// Resolves a port name (rcx_port_from_env), turns tracing on when
// RCXCOMM_DEBUG is exactly "Y", opens the device as rcx_init does at the slow
// line settings and wakes a serial tower within RCX_WAKEUP_BUDGET_MS, all in
// the port's own mode, whatever usb_flag says. Prints nothing. A port whose
// wake-up failed stays open: the caller closes it.
rcx_opened rcx_open_port(const char *name, int options);

// --- messages ---
//
// Framing: a non-zero use_comp selects complement framing, 55 FF 00, each data
// byte followed by its complement, then the checksum (sum of the data bytes,
// low 8 bits) and its complement. Zero selects plain framing: FF, the data
// bytes, the checksum; a plain reply still starts with 55 FF 00.

// Most data bytes one message may carry.
inline constexpr int RCX_MAX_DATA = 255;

// Frames and writes one message of len data bytes (0 to RCX_MAX_DATA). In
// serial mode it then reads back the tower's echo, waiting up to 100 ms for each
// next byte but no longer in all than the frame takes on a 2400-baud line plus
// 100 ms, and compares its length only. Returns len; RCX_WRITE_FAIL when the
// frame was refused (len out of range, or buf null with len > 0) or not
// written whole, RCX_BAD_ECHO when
// the echo was short (pending input is then flushed).
RCX_EXPORT int rcx_send(int fd, const void *buf, int len, int use_comp);

// Silence that ends the read and receive natives, in milliseconds.
inline constexpr int RCX_READ_TIMEOUT = 500;

// Most data bytes, opcode included, of a complement-framed reply that
// rcx_recv reads whole.
inline constexpr int RCX_MAX_REPLY_DATA = 2045;

// Reads one reply (timeout as for nbread) and copies at most maxlen of its data
// bytes into buf. A rejected reply is drained until the line is silent. However
// noisy the line, the read and the drain end together one time-out plus 2 s
// after the call, or later by as much as a reply of the read's size takes on a
// 2400-baud line. Returns the count copied; RCX_NO_RESPONSE when no byte came,
// RCX_BAD_RESPONSE when the reply fails a check (buf then holds no meaning), or
// at once, without reading, for a negative maxlen or a null buf with maxlen > 0.
// In complement framing only 2 * maxlen + 5 bytes (at most 4096) are read, so a
// longer reply arrives cut and fails; in plain framing up to 4096 are read and
// data beyond maxlen is checked but not copied.
RCX_EXPORT int rcx_recv(int fd, void *buf, int maxlen, int timeout, int use_comp);

// Sends a request and receives its reply, retrying the pair up to retries times
// in all (a negative count makes no attempt). Returns the reply's data byte
// count, or the last attempt's status; 0 when no attempt was made. A reply
// buffer rcx_recv would refuse gives RCX_BAD_RESPONSE before anything is sent.
RCX_EXPORT int rcx_sendrecv(int fd, const void *send, int slen, void *recv, int rlen, int timeout,
                            int retries, int use_comp);

// The alive check: 1 when an RCX answers the message 0x10 (5 attempts) with a
// reply that carries a data byte, else 0.
RCX_EXPORT int rcx_is_alive(int fd, int use_comp);

// --- requests: the rule that keeps a reply from passing for another's ---
//
// rcx_sendrecv checks a reply's form only, and resends a retry as the same
// bytes, so a late reply or the request's own echo can pass for the answer.
// rcx_attempt makes one attempt of a request under a rule that prevents it,
// over a state the caller owns, one per tower and session:
// - a new request of an opcode flips its toggle bit (0x08) from that opcode's
//   last request, so the RCX acts on it; a retry goes out unchanged, which the
//   RCX answers again without acting on it twice;
// - a reply counts only when its opcode is the complement of the form sent and
//   its length fits; pending input is discarded before each transmission;
// - a reply up to RCX_REPLY_BOUND_MS after the transmission it answers never
//   passes for another request's answer: the next request of a form whose
//   transmission went unanswered, or needed a retry, first waits out what may
//   still come, and after a request that went wholly unanswered an alive or
//   battery exchange makes the RCX's last answer one of this session's own;
// - a session starts in a known state: its first request is preceded by one
//   alive exchange (unless it is the alive request), so that the RCX's last
//   message and answer are the session's own. It counts as no attempt of the
//   request, and its failure is not the request's;
// - a serial tower that echoes nothing at all has fallen asleep (a battery
//   tower stops relaying after a while without traffic) or is gone: once per
//   request it is woken again (rcx_wakeup_tower, with open's budget of 4 s) and,
//   when it wakes, the attempt is sent again unchanged before it counts.
// Where it ends: a reply later than the bound, or one that comes after a
// previous process's exit and this session's start, is not told apart.
// Messages travel in complement framing. The state holds no descriptor and no
// lock; calls on one state are serialised by the caller.

// How late a reply may come after the transmission it answers and still be
// told from the answer to another request.
inline constexpr int RCX_REPLY_BOUND_MS = 1000;

// rcx_request::reply_max of a request the RCX never answers: sent, not awaited.
inline constexpr int RCX_NO_REPLY = -1;

// The rule's memory of a session. All zero bytes (rcx_request_state state{};
// or zeroed memory of rcx_request_state_size() bytes) is a new session. Its
// fields are the engine's: a caller reads none and writes none.
struct rcx_request_state {
  // Per form: until when (steady clock, ns) an answer to one of its
  // transmissions that was not taken may still come, while held is set.
  long long held_until[256];
  // Per opcode with the toggle bit clear: the form of its last request, once
  // sent is set.
  unsigned char last_form[256];
  bool sent[256];
  bool held[256];
  // The forms whose answer the RCX may have sent last: that of the last answer
  // taken, and every form sent since without one.
  bool may_be_last[256];
  bool started;         // the session's first exchange is made
  bool probing;         // an exchange of the engine's own is under way
  unsigned char form;   // the form of the request in hand
  bool rewoken;         // the request in hand has woken the tower once
};

// The size of the state, for callers that hold it in memory of their own.
RCX_EXPORT int rcx_request_state_size();

struct rcx_request {
  const unsigned char *data;  // the request's data bytes, its opcode first (toggle bit managed)
  int len;                    // 1 to RCX_MAX_DATA
  unsigned char *reply;       // the reply's data bytes go here, its opcode first
  int reply_max;              // reply's size, opcode included (at most 2045), or RCX_NO_REPLY
  int reply_min;              // the shortest reply that counts, opcode included
  int timeout_ms;             // the reply's time-out, as for rcx_recv
  int attempts;               // the request's attempts in all; the engine's own exchanges make as
                              // many, at most 5 (as rcx_is_alive makes)
  int mode = RCX_MODE_SHARED;  // the tower's link mode, RCX_MODE_*; RCX_MODE_SHARED: usb_flag's
};

// Why a reply that passed the framing checks did not count.
enum class rcx_rejected : unsigned char {
  none,
  other_request,  // its opcode is not the complement of the form sent
  wrong_length,   // it is shorter than reply_min or longer than reply_max
};

struct rcx_attempt_result {
  int status;             // RCX_OK: the reply counted, or a request without reply went out
  int length;             // bytes in reply, opcode included: the reply counted or rejected
  bool gone;              // the tower has gone (hung up, removed, closed): do not retry
  bool no_echo;           // serial: RCX_BAD_ECHO with no echo at all (a tower asleep or absent)
  unsigned char form;     // the opcode as sent
  rcx_rejected rejected;  // with RCX_BAD_RESPONSE: why a well-formed reply did not count
};

// One attempt of a request: attempt 1 for its first, 2 and on for its retries.
// The first picks the form, makes the session's first exchange or the check
// after an unanswered request, and waits out the form's hold (at most
// RCX_REPLY_BOUND_MS plus the USB frame's line time). Every attempt then
// discards pending input without waiting, sends, in USB mode waits until the
// request has crossed the line ((2 * len + 5) byte times), and receives: so it
// ends within that, the serial echo's wait and one receive's bound. The state
// is brought up to date at once, so an attempt cut short leaves it consistent.
// A serial attempt that got no echo at all may take one wake-up's budget more
// (4 s) and a second transmission, once per request.
// A request out of range gets RCX_WRITE_FAIL, a reply buffer out of range
// RCX_BAD_RESPONSE, before anything is sent. Allocates nothing.
RCX_EXPORT rcx_attempt_result rcx_attempt(int fd, rcx_request_state &state, const rcx_request &request,
                                          int attempt);

// The reply's length to a request, opcode included, as the RCX's opcode table
// gives it: RCX_NO_REPLY for a request the RCX never answers, 0 when the table
// cannot tell (an opcode it lacks, or a request too short to hold the count
// its reply's length depends on). Not exported.
int rcx_reply_length(const unsigned char *request, int len);

// The alive check under the rule, with rcx_is_alive's attempts and time-out:
// 1 when an RCX answers, else 0. Not exported.
int rcx_request_alive(int fd, rcx_request_state &state, int mode);

// --- the Java bridge ---

// The calling thread's errno: what the open native stores in the Java
// object's err field when it fails.
RCX_EXPORT int GetLastError();

#endif
