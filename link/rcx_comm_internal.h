// Parts of the tower link that are not exported from the library.
#ifndef RCXCOMM_LINK_RCX_COMM_INTERNAL_H
#define RCXCOMM_LINK_RCX_COMM_INTERNAL_H

#include <sys/time.h>

// Every working buffer of the link is this size and lives on the stack.
inline constexpr int RCX_BUFSIZE = 4096;

// Discards pending input until 200 ms pass without a byte (serial) or 200
// empty polls (USB), or 4096 bytes were taken.
void rx_flush(int fd);

// Stopwatch: timer_reset stores the current time and returns 0;
// timer_read gives the seconds elapsed since.
float timer_reset(struct timeval *timer);
float timer_read(struct timeval *timer);

// The tower is in USB mode only while usb_flag is exactly 1.
bool usb_mode();

// Builds the frame of len (0 to RCX_MAX_DATA) data bytes into frame, which
// holds at least 2 * len + 5 bytes. Returns the frame's length.
int rcx_frame(unsigned char *frame, const unsigned char *data, int len, int use_comp);

// Checks a reply of n raw bytes (n may be a negative read status) and copies at
// most maxlen of its data bytes to out. Returns the count copied,
// RCX_NO_RESPONSE for n == 0 or RCX_BAD_RESPONSE. Touches no port.
int rcx_check_reply(const unsigned char *reply, int n, unsigned char *out, int maxlen, int use_comp);

#endif
