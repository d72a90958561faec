// The one owner of a descriptor, for the link, the simulator and the tests:
// it closes the descriptor when it goes, unless the descriptor was handed on.
// Header-only, so that the simulator shares it without linking the link.
#ifndef RCXCOMM_POSIX_UNIQUE_FD_H
#define RCXCOMM_POSIX_UNIQUE_FD_H

#include <cerrno>

#include <unistd.h>

namespace rcxcomm {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
  UniqueFd &operator=(UniqueFd &&other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd &) = delete;
  UniqueFd &operator=(const UniqueFd &) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands the descriptor on; the owner holds none after.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes what it holds and takes fd instead. Closing keeps errno, which may
  // still have to say why a set-up failed.
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      int saved = errno;
      close(fd_);
      errno = saved;
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace rcxcomm

#endif
