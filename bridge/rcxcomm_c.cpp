// The C interface: each function a thin call of the link's C++ one, in
// complement framing. A negative descriptor is the closed tower's, as in
// Tower's fh, so it is "not open" rather than a failed system call.
//
// Requests go through the request engine, whose state is kept here for each
// tower rcxcomm_open returned, until rcxcomm_close.
#include "rcxcomm/rcxcomm.h"

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "rcxcomm/rcx_comm.h"

namespace {

constexpr int COMPLEMENT = 1;

// Towers open at once through this interface.
constexpr int MAX_TOWERS = 64;

struct Tower {
  int fd_plus_one;  // 0: a free slot, so that the table starts empty
  rcx_request_state state;
};

// The lock guards the slots' owners only: a tower's state is used by its
// calls, which the caller serialises, never while the lock is held.
std::mutex towers_lock;
Tower towers[MAX_TOWERS];

// A fresh session for a descriptor: the slot it had (a descriptor closed
// without rcxcomm_close and given out again), else a free one.
bool track(int fd) {
  std::lock_guard<std::mutex> guard(towers_lock);
  Tower *slot = nullptr;
  for (Tower &t : towers) {
    if (t.fd_plus_one == fd + 1) {
      slot = &t;
      break;
    }
    if (!slot && t.fd_plus_one == 0) slot = &t;
  }
  if (!slot) return false;
  slot->state = rcx_request_state{};
  slot->fd_plus_one = fd + 1;
  return true;
}

void untrack(int fd) {
  std::lock_guard<std::mutex> guard(towers_lock);
  for (Tower &t : towers)
    if (t.fd_plus_one == fd + 1) t.fd_plus_one = 0;
}

rcx_request_state *state_of(int fd) {
  if (fd < 0) return nullptr;
  std::lock_guard<std::mutex> guard(towers_lock);
  for (Tower &t : towers)
    if (t.fd_plus_one == fd + 1) return &t.state;
  return nullptr;
}

// The request's attempts until one counts, the tower goes or none are left.
int exchange(int fd, rcx_request_state &state, const rcx_request &request) {
  rcx_attempt_result result{};
  for (int attempt = 1; attempt <= request.attempts; attempt++) {
    result = rcx_attempt(fd, state, request, attempt);
    if (result.status == RCX_OK || result.gone) break;
  }
  return result.status == RCX_OK ? result.length : result.status;
}

}  // namespace

extern "C" {

int rcxcomm_open(const char *port) {
  rcx_opened opened = rcx_open_port(port, RCX_OPEN_SHARED_MODE | RCX_OPEN_CHARACTER_DEVICE);
  if (opened.status == RCX_OK && !track(opened.fd)) {
    snprintf(opened.message, sizeof opened.message, "rcxcomm_open: %s: more than %d towers open",
             opened.port.device, MAX_TOWERS);
    opened.error = EMFILE;
    opened.status = RCX_OPEN_FAIL;
  }
  if (opened.message[0]) fprintf(stderr, "%s\n", opened.message);
  if (opened.status != RCX_OK) {
    // The caller gets no descriptor to close, and errno should tell why the
    // open failed, not what close said.
    if (opened.fd >= 0) rcx_close(opened.fd);
    errno = opened.error;
    return opened.status;
  }
  return opened.fd;
}

int rcxcomm_wakeup(int fd) {
  if (fd < 0) return RCX_NOT_OPEN;
  return rcx_wakeup_tower(fd, RCX_WAKEUP_BUDGET_MS);
}

int rcxcomm_send(int fd, const void *data, int len) {
  if (fd < 0) return RCX_NOT_OPEN;
  return rcx_send(fd, data, len, COMPLEMENT);
}

int rcxcomm_receive(int fd, void *buf, int max, int timeout_ms) {
  if (fd < 0) return RCX_NOT_OPEN;
  return rcx_recv(fd, buf, max, timeout_ms, COMPLEMENT);
}

int rcxcomm_exchange(int fd, const void *request, int len, void *reply, int max, int timeout_ms,
                     int attempts) {
  rcx_request_state *state = state_of(fd);
  if (!state) return RCX_NOT_OPEN;
  if (attempts <= 0) return 0;
  if (len < 1 || len > RCX_MAX_DATA || !request) return RCX_WRITE_FAIL;
  const unsigned char *data = static_cast<const unsigned char *>(request);
  int expected = rcx_reply_length(data, len);
  // A reply the buffer cannot take whole could never count: ask for none.
  if (max < 0 || (max > 0 && !reply) || expected > max) return RCX_BAD_RESPONSE;
  unsigned char *out = static_cast<unsigned char *>(reply);
  rcx_request r = {data, len, out, expected == 0 ? max : expected, expected == 0 ? 1 : expected, timeout_ms,
                   attempts};
  if (r.reply_max == 0) return RCX_BAD_RESPONSE;
  return exchange(fd, *state, r);
}

int rcxcomm_is_alive(int fd) {
  rcx_request_state *state = state_of(fd);
  return state ? rcx_request_alive(fd, *state) : 0;
}

const char *rcxcomm_strerror(int status) { return rcx_strerror(status); }

int rcxcomm_close(int fd) {
  if (fd < 0) return RCX_ALREADY_CLOSED;
  untrack(fd);
  // Linux releases the descriptor whatever else close reports.
  if (rcx_close(fd) != 0 && errno == EBADF) return RCX_ALREADY_CLOSED;
  return RCX_OK;
}

const char *rcxcomm_version(void) { return RCXCOMM_VERSION; }

}  // extern "C"
