/*
 * Defines C library entry points such as read, poll and malloc in the binary itself, so that calls
 * linked against it arrive here before the real function. A system call wrapper ticks its kind in
 * a thread-local tally and forwards through a pointer that next() looks up on first use; the
 * allocator wrappers bump their own count and forward straight to glibc's internal names. The
 * tally moves only between count_start() and count_stop() on the same thread, and count_stop()
 * hands back a copy that describe() turns into per-operation figures.
 */
#include "counters.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/time.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

extern "C" {
// The allocator goes by these glibc names rather than through next(): dlsym may allocate, so a
// malloc that called dlsym could re-enter itself before its pointer was set.
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);
}

namespace bench {

namespace {

// Per thread, so the wrappers need no locking and another thread's calls stay out of a
// measurement. Both start from constants, which lets malloc read them before any constructor has
// run.
thread_local bool counting = false;
thread_local Counts counts;

// Indexed by Call, so the order here must follow the enum; a name left out would shift the labels
// after it.
const char *const NAMES[c_count] = {"read",  "write", "poll", "select", "sleep",
                                    "ioctl", "fcntl", "open", "close",  "other"};

inline void tick(Call call) {
  if (counting) counts.calls[call]++;
}

// The C library's own definition, found once. dlsym may allocate, which the
// malloc below forwards without needing anything from here.
template <typename F>
F next(F &slot, const char *name) {
  // The slot is the wrapper's own static pointer, null until its first call. If that call falls in
  // a counted stretch, whatever dlsym allocates through malloc is counted too, so warm a path up
  // before counting its allocations.
  if (!slot) {
    slot = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
    if (!slot) {
      static const char msg[] = "bench counters: a C library entry point is missing\n";
      (void)!::write(2, msg, sizeof msg - 1);
      abort();
    }
  }
  return slot;
}

}  // namespace

// Sums the kernel entries alone: clock and allocs are separate fields, so they never raise this
// figure.
long Counts::syscalls() const {
  long total = 0;
  for (long n : calls) total += n;
  return total;
}

// With n = 50 and 100 reads, 50 writes and 100 polls, the total is 250 / 50 and the text "5 (read
// 2, write 1, poll 2)". An n of zero or less counts as 1, which avoids dividing by zero.
std::string Counts::describe(long n) const {
  if (n <= 0) n = 1;
  char buf[256];
  // snprintf returns the length it wanted to write, so the whole line must fit in buf: were at to
  // pass 256, the unsigned sizeof buf - at would wrap to a huge size.
  int at = snprintf(buf, sizeof buf, "%.4g (", static_cast<double>(syscalls()) / n);
  bool first = true;
  for (int i = 0; i < c_count; i++) {
    if (!calls[i]) continue;
    at += snprintf(buf + at, sizeof buf - at, "%s%s %.4g", first ? "" : ", ", NAMES[i],
                   static_cast<double>(calls[i]) / n);
    first = false;
  }
  // No kind was printed, so the line reads "0 (none" before its ending.
  if (first) at += snprintf(buf + at, sizeof buf - at, "none");
  // Clock reads stay in user space (vDSO); shown apart, as they cost little.
  if (clock) {
    snprintf(buf + at, sizeof buf - at, "; clock reads %.4g)", static_cast<double>(clock) / n);
  } else {
    snprintf(buf + at, sizeof buf - at, ")");
  }
  return buf;
}

void count_start() {
  counts = Counts{};
  counting = true;
}

// Counting stops before the copy is made, so formatting the result later adds nothing to it. The
// tally itself stays until the next count_start().
Counts count_stop() {
  counting = false;
  return counts;
}

}  // namespace bench

using bench::tick;

extern "C" {

// Like the other wrappers, it ticks before forwarding, so a call that fails, with EAGAIN say,
// counts as much as one that moves data.
ssize_t read(int fd, void *buf, size_t n) {
  static ssize_t (*real)(int, void *, size_t);
  tick(bench::c_read);
  return bench::next(real, "read")(fd, buf, n);
}

ssize_t write(int fd, const void *buf, size_t n) {
  static ssize_t (*real)(int, const void *, size_t);
  tick(bench::c_write);
  return bench::next(real, "write")(fd, buf, n);
}

int poll(struct pollfd *fds, nfds_t n, int timeout) {
  static int (*real)(struct pollfd *, nfds_t, int);
  tick(bench::c_poll);
  return bench::next(real, "poll")(fds, n, timeout);
}

// Shares poll's counter, so moving between the two leaves the reported kinds unchanged.
int ppoll(struct pollfd *fds, nfds_t n, const struct timespec *timeout, const sigset_t *mask) {
  static int (*real)(struct pollfd *, nfds_t, const struct timespec *, const sigset_t *);
  tick(bench::c_poll);
  return bench::next(real, "ppoll")(fds, n, timeout, mask);
}

int select(int n, fd_set *r, fd_set *w, fd_set *e, struct timeval *timeout) {
  static int (*real)(int, fd_set *, fd_set *, fd_set *, struct timeval *);
  tick(bench::c_select);
  return bench::next(real, "select")(n, r, w, e, timeout);
}

int usleep(useconds_t us) {
  static int (*real)(useconds_t);
  tick(bench::c_sleep);
  return bench::next(real, "usleep")(us);
}

int nanosleep(const struct timespec *req, struct timespec *rem) {
  static int (*real)(const struct timespec *, struct timespec *);
  tick(bench::c_sleep);
  return bench::next(real, "nanosleep")(req, rem);
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec *req, struct timespec *rem) {
  static int (*real)(clockid_t, int, const struct timespec *, struct timespec *);
  tick(bench::c_sleep);
  return bench::next(real, "clock_nanosleep")(clock, flags, req, rem);
}

int ioctl(int fd, unsigned long request, ...) {
  static int (*real)(int, unsigned long, void *);
  va_list ap;
  va_start(ap, request);
  // The argument's type depends on the request, so it travels as one pointer-wide value,
  // uninterpreted.
  void *arg = va_arg(ap, void *);
  va_end(ap);
  tick(bench::c_ioctl);
  return bench::next(real, "ioctl")(fd, request, arg);
}

// The termios calls are one ioctl each inside the C library.
int tcsetattr(int fd, int action, const struct termios *ios) {
  static int (*real)(int, int, const struct termios *);
  tick(bench::c_ioctl);
  return bench::next(real, "tcsetattr")(fd, action, ios);
}

int tcgetattr(int fd, struct termios *ios) {
  static int (*real)(int, struct termios *);
  tick(bench::c_ioctl);
  return bench::next(real, "tcgetattr")(fd, ios);
}

int tcflush(int fd, int queue) {
  static int (*real)(int, int);
  tick(bench::c_ioctl);
  return bench::next(real, "tcflush")(fd, queue);
}

int tcdrain(int fd) {
  static int (*real)(int);
  tick(bench::c_ioctl);
  return bench::next(real, "tcdrain")(fd);
}

int isatty(int fd) {
  static int (*real)(int);
  tick(bench::c_ioctl);
  return bench::next(real, "isatty")(fd);
}

int open(const char *path, int flags, ...) {
  static int (*real)(const char *, int, mode_t);
  mode_t mode = 0;
  // The mode is an optional argument: for plain O_RDWR | O_NOCTTY none is fetched, and the 0
  // passed on is ignored by the real open.
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  tick(bench::c_open);
  return bench::next(real, "open")(path, flags, mode);
}

int fcntl(int fd, int cmd, ...) {
  static int (*real)(int, int, void *);
  va_list ap;
  va_start(ap, cmd);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  tick(bench::c_fcntl);
  return bench::next(real, "fcntl")(fd, cmd, arg);
}

int close(int fd) {
  static int (*real)(int);
  tick(bench::c_close);
  return bench::next(real, "close")(fd);
}

int gettimeofday(struct timeval *tv, void *tz) {
  static int (*real)(struct timeval *, void *);
  // Bypasses tick() because clock reads have their own field, outside the calls array that
  // syscalls() adds up.
  if (bench::counting) bench::counts.clock++;
  return bench::next(real, "gettimeofday")(tv, tz);
}

int clock_gettime(clockid_t clock, struct timespec *ts) {
  static int (*real)(clockid_t, struct timespec *);
  if (bench::counting) bench::counts.clock++;
  return bench::next(real, "clock_gettime")(clock, ts);
}

void *malloc(size_t n) {
  if (bench::counting) bench::counts.allocs++;
  return __libc_malloc(n);
}

void *calloc(size_t n, size_t size) {
  if (bench::counting) bench::counts.allocs++;
  return __libc_calloc(n, size);
}

// Counts one per call, even when the block is resized in place.
void *realloc(void *p, size_t n) {
  if (bench::counting) bench::counts.allocs++;
  return __libc_realloc(p, n);
}

void *aligned_alloc(size_t align, size_t n) {
  if (bench::counting) bench::counts.allocs++;
  return __libc_memalign(align, n);
}

void *memalign(size_t align, size_t n) {
  if (bench::counting) bench::counts.allocs++;
  return __libc_memalign(align, n);
}

// Failure is reported by the return value, and *out is written only once there is a block.
int posix_memalign(void **out, size_t align, size_t n) {
  if (bench::counting) bench::counts.allocs++;
  void *p = __libc_memalign(align, n);
  if (!p) return 12;  // ENOMEM
  *out = p;
  return 0;
}

// Must stay paired with the allocators above, whose blocks come from glibc's heap. Releases are
// not counted.
void free(void *p) { __libc_free(p); }

}  // extern "C"
