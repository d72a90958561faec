// The C interface: each function a thin call of the link's C++ one, in
// complement framing, on a tower that rcxcomm_open returned.
//
// Each tower has a slot, kept until rcxcomm_close, with its link mode (so
// that towers of both kinds may be open at once; usb_flag is not used), its
// request state and a lock held through each call, so that calls from several threads on one
// tower take turns. A descriptor is the slot's while it is the same file
// (device and inode): one that was closed behind the interface's back and
// given out again is not open, and nothing is written to it or closed.
#include "rcxcomm/rcxcomm.h"

#include <cerrno>
#include <cstdio>
#include <mutex>

#include <sys/stat.h>

#include "c_towers.h"
#include "rcxcomm/rcx_comm.h"

namespace rcxc {
namespace {

constexpr int COMPLEMENT = 1;

// Towers open at once through this interface.
constexpr int MAX_TOWERS = 64;

// Guards the slots' fd, dev, ino and generation; a slot's own lock is taken
// first where both are held.
std::mutex towers_lock;
Tower towers[MAX_TOWERS];

// Takes a new descriptor into a slot: the one it had (closed without
// rcxcomm_close, its number given out again), else a free one.
bool track(int fd, int mode) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  for (;;) {
    Tower *slot = nullptr;
    unsigned long generation = 0;
    {
      std::lock_guard<std::mutex> guard(towers_lock);
      for (Tower &t : towers) {
        if (t.fd == fd) {
          slot = &t;
          break;
        }
        if (!slot && t.fd == -1) slot = &t;
      }
      if (!slot) return false;
      generation = slot->generation;
    }
    // A call on the stale descriptor ends before its slot is taken.
    std::lock_guard<std::mutex> call(slot->call);
    std::lock_guard<std::mutex> guard(towers_lock);
    if (slot->generation != generation) continue;  // taken meanwhile
    slot->fd = fd;
    slot->dev = st.st_dev;
    slot->ino = st.st_ino;
    slot->generation++;
    slot->state = rcx_request_state{};
    slot->mode = mode;
    slot->attempts = DEFAULT_ATTEMPTS;
    slot->reply_timeout_ms = DEFAULT_REPLY_TIMEOUT_MS;
    slot->transfer = false;
    return true;
  }
}

bool same_file(const Tower &t, const struct stat &st) { return t.dev == st.st_dev && t.ino == st.st_ino; }

}  // namespace

Held hold(int fd) {
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return {};
  Tower *tower = nullptr;
  unsigned long generation = 0;
  {
    std::lock_guard<std::mutex> guard(towers_lock);
    for (Tower &t : towers) {
      if (t.fd == fd && same_file(t, st)) {
        tower = &t;
        generation = t.generation;
        break;
      }
    }
  }
  if (!tower) return {};
  return hold(tower, generation);
}

Held hold(Tower *tower, unsigned long generation) {
  std::unique_lock<std::mutex> call(tower->call);
  // Closed, or opened again, while this call waited for the one before.
  if (tower->generation != generation || tower->fd < 0) return {};
  struct stat st;
  if (fstat(tower->fd, &st) != 0 || !same_file(*tower, st)) return {};
  return Held(tower, std::move(call));
}

namespace {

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
}  // namespace rcxc

using rcxc::Held;
using rcxc::hold;

extern "C" {

int rcxcomm_open(const char *port) {
  rcx_opened opened = rcx_open_port(port, RCX_OPEN_CHARACTER_DEVICE);
  int mode = opened.port.usb == 1 ? RCX_MODE_USB : RCX_MODE_SERIAL;
  if (opened.status == RCX_OK && !rcxc::track(opened.fd, mode)) {
    snprintf(opened.message, sizeof opened.message, "rcxcomm_open: %s: more than %d towers open",
             opened.port.device, rcxc::MAX_TOWERS);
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
  Held tower = hold(fd);
  if (!tower) return RCX_NOT_OPEN;
  return rcx_wakeup_tower_as(fd, RCX_WAKEUP_BUDGET_MS, tower->mode);
}

int rcxcomm_send(int fd, const void *data, int len) {
  Held tower = hold(fd);
  if (!tower) return RCX_NOT_OPEN;
  return rcx_send_as(fd, data, len, rcxc::COMPLEMENT, tower->mode);
}

int rcxcomm_receive(int fd, void *buf, int max, int timeout_ms) {
  Held tower = hold(fd);
  if (!tower) return RCX_NOT_OPEN;
  return rcx_recv_as(fd, buf, max, timeout_ms, rcxc::COMPLEMENT, tower->mode);
}

int rcxcomm_exchange(int fd, const void *request, int len, void *reply, int max, int timeout_ms,
                     int attempts) {
  Held tower = hold(fd);
  if (!tower) return RCX_NOT_OPEN;
  if (attempts <= 0) return 0;
  if (len < 1 || len > RCX_MAX_DATA || !request) return RCX_WRITE_FAIL;
  const unsigned char *data = static_cast<const unsigned char *>(request);
  int expected = rcx_reply_length(data, len);
  // A reply the buffer cannot take whole could never count: ask for none.
  if (max < 0 || (max > 0 && !reply) || expected > max) return RCX_BAD_RESPONSE;
  unsigned char *out = static_cast<unsigned char *>(reply);
  rcx_request r = {data, len, out, expected == 0 ? max : expected, expected == 0 ? 1 : expected, timeout_ms,
                   attempts, tower->mode};
  if (r.reply_max == 0) return RCX_BAD_RESPONSE;
  return rcxc::exchange(fd, tower->state, r);
}

int rcxcomm_is_alive(int fd) {
  Held tower = hold(fd);
  return tower ? rcx_request_alive(fd, tower->state, tower->mode) : 0;
}

const char *rcxcomm_strerror(int status) { return rcx_strerror(status); }

int rcxcomm_close(int fd) {
  // Only a tower this interface opened, once: a second close must not close
  // the file the caller opened in between.
  Held tower = hold(fd);
  if (!tower) return RCX_ALREADY_CLOSED;
  {
    std::lock_guard<std::mutex> guard(rcxc::towers_lock);
    tower->fd = -1;
    tower->generation++;
    tower->transfer = false;
  }
  // Linux releases the descriptor whatever else close reports.
  rcx_close(fd);
  return RCX_OK;
}

const char *rcxcomm_version(void) { return RCXCOMM_VERSION; }

}  // extern "C"
