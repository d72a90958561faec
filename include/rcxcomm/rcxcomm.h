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

// Sends a request and receives its reply, as rcxcomm_send and
// rcxcomm_receive, making up to attempts attempts in all until a reply passes
// its checks (a retry is sent unchanged). Returns the reply's data byte count
// copied; else the last attempt's status; 0 when attempts is 0 or less.
RCX_EXPORT int rcxcomm_exchange(int fd, const void *request, int len, void *reply, int max,
                                int timeout_ms, int attempts);

// The alive check: 1 when an RCX answers the alive message (opcode 0x10,
// up to 5 attempts), else 0, a closed tower included.
RCX_EXPORT int rcxcomm_is_alive(int fd);

// The message of a status code, such as "no response from rcx"; "unknown
// error" for any other value. Never NULL; static storage, not to be freed.
RCX_EXPORT const char *rcxcomm_strerror(int status);

// Closes the tower. RCX_OK; RCX_ALREADY_CLOSED for a negative descriptor or
// one that is not open.
RCX_EXPORT int rcxcomm_close(int fd);

// The version of the library loaded, such as "0.1.0": RCXCOMM_VERSION of the
// build that made it, which need not be that of the header a program was
// compiled with.
RCX_EXPORT const char *rcxcomm_version(void);

#ifdef __cplusplus
}
#endif

#endif
