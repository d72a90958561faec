// Counters interposed in the benchmark binary: the system calls and the heap
// allocations of the calling thread, while it has counting switched on.
//
// The binary defines the C library's entry points itself, so the link (linked
// into it statically) calls these first; they count and forward. The library
// that is shipped is not touched. Calls inside the C library (usleep's own
// nanosleep, say) are not seen: one call of the link counts once.
#ifndef RCXCOMM_BENCH_COUNTERS_H
#define RCXCOMM_BENCH_COUNTERS_H

#include <string>

namespace bench {

// Entry points that enter the kernel, in the order they are reported.
enum Call { c_read, c_write, c_poll, c_select, c_sleep, c_ioctl, c_fcntl, c_open, c_close, c_other, c_count };

struct Counts {
  long calls[c_count] = {};
  long clock = 0;   // gettimeofday and clock_gettime: vDSO, not kernel entries
  long allocs = 0;  // malloc, calloc, realloc, aligned allocations (new included)

  long syscalls() const;
  // "5 (write 1, poll 2, read 2)", divided by n exchanges, with the clock
  // reads after a semicolon when there were any.
  std::string describe(long n) const;
};

// Switches counting on or off for the calling thread; on resets the counts.
void count_start();
Counts count_stop();

}  // namespace bench

#endif
