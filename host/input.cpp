// Reading a file a user names in memory bounded by what such a file can hold.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "rcx_host.h"

namespace rcxhost {

std::string grouped(long long n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); i++) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

namespace {

int cannot_read(const char *path, std::string *message) {
  int error = errno;
  *message = std::string("cannot read ") + path + ": " + strerror(error);
  errno = error;
  return RCX_BAD_FILE;
}

}  // namespace

int read_file(const char *path, std::size_t max, FileData *out, std::string *message) {
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return cannot_read(path, message);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int error = errno;
    close(fd);
    errno = error;
    return cannot_read(path, message);
  }
  out->bytes.clear();
  out->regular_size = S_ISREG(st.st_mode) ? static_cast<long long>(st.st_size) : -1;
  if (S_ISDIR(st.st_mode)) {
    close(fd);
    errno = EISDIR;
    return cannot_read(path, message);
  }
  if (out->regular_size > static_cast<long long>(max)) {
    close(fd);
    return RCX_OK;  // refused by its size, unread
  }
  // One byte past the bound tells a stream that goes on.
  std::size_t want = max + 1;
  out->bytes.resize(want);
  std::size_t have = 0;
  while (have < want) {
    ssize_t n = read(fd, out->bytes.data() + have, want - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      close(fd);
      errno = error;
      return cannot_read(path, message);
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  close(fd);
  out->bytes.resize(have);
  return RCX_OK;
}

}  // namespace rcxhost
