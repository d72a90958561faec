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

#endif
