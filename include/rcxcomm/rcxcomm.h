// rcxcomm's C interface: the tower link under C linkage, for C programs and
// for foreign-function interfaces (Python's ctypes, Rust, Go, ...). Valid C99
// and later, and C++. Link with -lrcxcomm (pkg-config --cflags --libs rcxcomm).
//
// A tower is an int descriptor, 0 or more while open. Every function returns
// an int: 0 or more on success (a descriptor, a byte count, 0), or one of the
// negative status codes of enum rcx_status (rcx_status.h), whose message
// rcxcomm_strerror gives. Messages always travel in complement framing, as the
// RCX expects them; the C++ interface (rcx_comm.h) offers plain framing too.
//
// State: for each tower rcxcomm_open returned, the interface keeps what its
// requests need to tell their answers from others' (up to 64 towers), until
// rcxcomm_close.
//
// Threading: the link mode (serial or USB) and the trace switch are
// process-wide, and rcxcomm_open sets them. Use one tower per process, or
// towers of one mode, and serialise the calls on one tower. Every call blocks
// the calling thread for at most the time its description gives.
#ifndef RCXCOMM_RCXCOMM_H
#define RCXCOMM_RCXCOMM_H

// RCXCOMM_VERSION ("0.1.0"), the version this header came with, and its numbers.
#include <rcxcomm/rcx_version.h>
// RCX_EXPORT and the status codes: RCX_OK, RCX_NO_TOWER, ... RCX_NOT_OPEN.
#include <rcxcomm/rcx_status.h>

#ifdef __cplusplus
extern "C" {
#endif

// Opens a tower and makes it ready. The port is a device path; "usb" for the
// USB tower, at the device RCXUSB names, else "/dev/lego0"; NULL or "" for the
// port RCXTTY names (which may be "usb"), else "/dev/ttyS0". Sets the link mode
// to the port's kind, turns traces on (standard output) when RCXCOMM_DEBUG is
// "Y", opens and sets up the port, and wakes a serial tower, which takes up to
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
// RCX_READ_FAIL; RCX_NOT_OPEN for a negative descriptor.
RCX_EXPORT int rcxcomm_wakeup(int fd);

// Sends one message of len data bytes (0 to 255): the opcode and its
// arguments. The serial tower's echo is read back and its length checked.
// Returns len; RCX_WRITE_FAIL when len is out of range, data is NULL with len
// above 0 (nothing is written then), or the message was not written whole;
// RCX_BAD_ECHO when the echo was short (pending input is then discarded);
// RCX_NOT_OPEN for a negative descriptor.
RCX_EXPORT int rcxcomm_send(int fd, const void *data, int len);

// Receives one reply and copies at most max of its data bytes (the reply's
// opcode first) into buf. timeout_ms is the silence that ends the wait, for
// the first byte and between bytes; the whole call ends within the time-out
// plus 2 s, however noisy the line. Returns the count copied; RCX_NO_RESPONSE
// when no byte came; RCX_BAD_RESPONSE when the reply failed a check (buf then
// holds no meaning) or had more than max data bytes, and for a NULL buf with
// max above 0 (nothing is read then); RCX_NOT_OPEN for a negative descriptor.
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

// Closes the tower and drops its request state. RCX_OK; RCX_ALREADY_CLOSED
// for a negative descriptor or one that is not open.
RCX_EXPORT int rcxcomm_close(int fd);

// The version of the library loaded, such as "0.1.0": RCXCOMM_VERSION of the
// build that made it, which need not be that of the header a program was
// compiled with.
RCX_EXPORT const char *rcxcomm_version(void);

#ifdef __cplusplus
}
#endif

#endif
