// Parts of the tower link that are not exported from the library.
#ifndef RCXCOMM_LINK_RCX_COMM_INTERNAL_H
#define RCXCOMM_LINK_RCX_COMM_INTERNAL_H

#include <chrono>

// The IR message format and the working buffer's size.
#include "rcx_comm_frame.h"

// --- fixed time-outs (milliseconds) and counts ---
// Silence that ends the wait for a probe's echo.
inline constexpr int RCX_PROBE_TIMEOUT = 50;
// The tower's settling time after the wake-up preamble.
inline constexpr std::chrono::milliseconds RCX_PREAMBLE_PAUSE{20};
// Silence that ends a flush of the line.
inline constexpr int RCX_FLUSH_TIMEOUT = 200;
// The longest a flush may take, however noisy the line.
inline constexpr int RCX_DRAIN_LIMIT_MS = 2000;
// Silence that ends the read of a message's echo.
inline constexpr int RCX_ECHO_TIMEOUT = 100;
// The alive check: reply time-out and attempts.
inline constexpr int RCX_ALIVE_TIMEOUT = 50;
inline constexpr int RCX_ALIVE_ATTEMPTS = 5;
// USB reads: the fewest empty polls a read makes, and the longest each waits.
inline constexpr int RCX_USB_MIN_POLLS = 100;
inline constexpr int RCX_USB_POLL_MS = 1;
// USB writes: attempts that may find the device full, and the pause around each.
inline constexpr int RCX_USB_WRITE_BUDGET = 250;
inline constexpr std::chrono::microseconds RCX_USB_WRITE_PAUSE{50};
// The USB tower's driver (legousbtower) takes a write as one transfer of at
// most this many bytes, and refuses the next (EAGAIN) until the tower has
// taken it in, at the line's pace.
inline constexpr int RCX_USB_TRANSFER_MAX = 480;
// The driver hands received bytes over only once the line has been still this
// long (its packet time-out).
inline constexpr int RCX_USB_PACKET_MS = 50;

// A byte's time on the IR line at 2400 baud, 11 bits at 8O1, in microseconds
// (rounded up). Neither tower can bring bytes faster.
inline constexpr int RCX_LINE_BYTE_US = 4584;

// Milliseconds that count bytes take on the IR line, rounded up.
inline constexpr int rcx_line_ms(int count) {
  return static_cast<int>((static_cast<long long>(count < 0 ? 0 : count) * RCX_LINE_BYTE_US + 999) / 1000);
}

// --- deadlines ---

// A point on the monotonic clock after which an operation waits no more.
using rcx_deadline = std::chrono::steady_clock::time_point;

// No deadline: waits are bounded by their time-outs alone.
inline constexpr rcx_deadline RCX_NO_DEADLINE = rcx_deadline::max();

// The deadline ms milliseconds from now.
rcx_deadline rcx_deadline_in(int ms);

// Milliseconds left before the deadline, rounded up; 0 once it has passed.
int rcx_ms_left(rcx_deadline deadline);

// The latest a read of count bytes from the tower can end, given timeout (as
// for nbread): one time-out, then the time the bytes take on the IR line, or
// at_least_ms when that is longer. Noise that keeps coming just inside the
// time-out must not make a read take longer.
rcx_deadline rcx_line_deadline(int count, int timeout, int at_least_ms = 0);

// --- the port ---

// The mode a call runs in: RCX_MODE_SHARED becomes what usb_flag says now,
// once at the call's entry, so that the call runs in one mode throughout.
int rcx_mode(int mode);
inline bool rcx_usb(int mode) { return rcx_mode(mode) == RCX_MODE_USB; }

// rcx_init in a mode of the caller's, without a word: the line a failure would
// print (without its newline) goes into message, of size bytes, and errno
// tells why.
int rcx_init_quietly(const char *tty, int is_fast, int mode, char *message, int size);

// nbread that also gives up waiting at the deadline and returns what it has.
// In USB mode usb_first_extra more empty polls are allowed before the first
// byte comes (the trace still shows timeout).
int nbread_until(int fd, void *buf, int maxlen, int timeout, rcx_deadline deadline, int usb_first_extra = 0,
                 int mode = RCX_MODE_SHARED);

// USB: waits until the driver has passed the last transfer of a write of
// count bytes on to the tower, at most as long as that transfer takes on the
// line and a margin; the next read then starts with the request on its way.
void usb_wait_sent(int fd, int count);

// Discards pending input until RCX_FLUSH_TIMEOUT ms pass without a byte
// (serial) or as many empty polls (USB), but never past the deadline nor for
// longer than RCX_DRAIN_LIMIT_MS.
void rx_flush(int fd, rcx_deadline deadline = RCX_NO_DEADLINE, int mode = RCX_MODE_SHARED);

// The tower is in USB mode only while usb_flag is exactly 1. Read atomically:
// an open on another thread may be writing it.
bool usb_mode();

// --- messages ---

// rcx_send_as, also telling how long the serial echo was (-1 when none was
// read: USB mode, or a frame refused or not written whole).
int rcx_send_echoed(int fd, const void *buf, int len, int use_comp, int *echo_length, int mode);

// --- the line between exchanges (what the Java layer asks of it) ---

// Discards the input already waiting on the descriptor, without waiting for
// more. Returns the count discarded, or RCX_READ_FAIL.
int rx_discard(int fd);

#endif
