// Keeps a virtual tower's pseudo-terminal fit for one client after another,
// for a tower that outlives its clients (rcxsim).
//
// A bare pseudo-terminal hangs up when its last client leaves, keeps the
// settings that client applied (and may refuse the same settings from the
// next one), and keeps whatever was sent to the client for whoever opens it
// next. The keeper holds the client's side open, so the line never hangs up;
// marks the line with settings no client uses, so that each client's own read
// back as a change; and tells when the last client has gone, however it went,
// so that the tower can drop what was queued for it.
//
// After a close of the device the clients are counted again, from the locks
// on it (every client of the library holds one) or else from the system's
// list of open descriptors, not from the open and close events themselves:
// the kernel merges identical events that are not read yet.
#ifndef RCXCOMM_SIM_LINE_KEEPER_H
#define RCXCOMM_SIM_LINE_KEEPER_H

#include <string>

#include <termios.h>

#include "unique_fd.h"

namespace rcxsim {

class LineKeeper {
 public:
  // Takes over the line of master, whose client side is path; puts the master
  // in packet mode. Throws std::system_error.
  LineKeeper(int master, const std::string &path);
  LineKeeper(const LineKeeper &) = delete;
  LineKeeper &operator=(const LineKeeper &) = delete;

  // Readable when a client has opened or closed the device; then call update().
  int watch_fd() const { return watch_.get(); }
  // Takes note of opens and closes, and after a close counts the clients
  // again. True when the last one has just gone: the keeper has then
  // discarded what was sent to it and cleared the terminal's exclusive mode,
  // which a client that was killed leaves set.
  bool update();
  // Whether some client has the line open, as far as the keeper can tell.
  bool present() const { return clients_ > 0 || input_since_count_; }
  // Input proves a client, even one the count has not seen yet.
  void saw_input() { input_since_count_ = true; }

  // Marks the line again when a client has changed it.
  void check_line();
  // What the client last applied, given the line as it reads now: the mark
  // hides it.
  struct termios line(const struct termios &now) const;

  // Closes the client's side that the keeper holds (the tower hangs up).
  void release();

 private:
  int count_clients() const;
  bool locked() const;  // a client holds a lock on the device

  int master_;
  std::string path_;
  rcxcomm::UniqueFd own_slave_;
  rcxcomm::UniqueFd watch_;
  int clients_ = 0;
  bool input_since_count_ = false;

  // The line as the keeper last marked it, and as the client set it.
  struct termios applied_ {};
  struct termios client_line_ {};
};

}  // namespace rcxsim

#endif
