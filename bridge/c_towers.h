// The towers the C interface opened: a slot for each, with the request
// engine's state, the tower's settings and the lock that serialises its calls.
#ifndef RCXCOMM_BRIDGE_C_TOWERS_H
#define RCXCOMM_BRIDGE_C_TOWERS_H

#include <mutex>

#include <sys/types.h>

#include "rcxcomm/rcx_comm.h"

namespace rcxc {

// What a tower starts with: the Java layer's defaults.
inline constexpr int DEFAULT_ATTEMPTS = 5;
inline constexpr int DEFAULT_REPLY_TIMEOUT_MS = 500;

struct Tower {
  int fd = -1;  // -1: a free slot
  // What the descriptor was when it was opened: one closed behind the
  // interface's back and given out again is another file.
  dev_t dev = 0;
  ino_t ino = 0;
  // Grows at each open and close of the slot, so that a call that waited, or
  // a job that outlived its tower, finds the slot no longer its own.
  unsigned long generation = 0;
  std::mutex call;  // held through each call on the tower (a transfer: each step)
  rcx_request_state state{};
  int mode = RCX_MODE_SERIAL;  // the tower's link mode: towers of both kinds may be open at once
  int attempts = DEFAULT_ATTEMPTS;
  int reply_timeout_ms = DEFAULT_REPLY_TIMEOUT_MS;
  bool transfer = false;  // a job is under way
};

// A tower held for one call: its lock is taken, and the slot is the
// descriptor's. Empty when the descriptor is not a tower this interface has
// open (then the call is not made).
class Held {
 public:
  Held() = default;
  Held(Tower *tower, std::unique_lock<std::mutex> lock) : tower_(tower), lock_(std::move(lock)) {}
  explicit operator bool() const { return tower_ != nullptr; }
  Tower *operator->() const { return tower_; }
  Tower &operator*() const { return *tower_; }

 private:
  Tower *tower_ = nullptr;
  std::unique_lock<std::mutex> lock_;
};

// The tower open at fd; waits for a call under way on it.
Held hold(int fd);

// The tower a job was begun on, while it is still that one.
Held hold(Tower *tower, unsigned long generation);

}  // namespace rcxc

#endif
